// Loading plug-ins by path, their failures, and the order in which devices, managers and
// libraries go away.
#include <dlfcn.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "observer.h"
#include "zeda/loader.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path plugin_dir = ZEDA_TEST_PLUGIN_DIR;
const fs::path recording = plugin_dir / "libzeda_test_recording.so";

// The observer is a plain function pointer and cannot carry state, so the log lives at namespace
// scope.
std::vector<std::string> events;
void record_event(const char* event) { events.emplace_back(event); }

bool is_loaded(const fs::path& path) {
  // RTLD_NOLOAD yields a handle only for a library that is already loaded. That handle counts as a
  // reference, so without the dlclose the check itself would keep the library in memory.
  void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle) dlclose(handle);
  return handle != nullptr;
}

// Loads the recording plug-in once more for the test itself, to watch its lifetime events.
class Observed {
 public:
  // Opening a library that is already loaded gives the same instance, so the observer also sees
  // managers and devices made through the loader.
  Observed() : handle_(dlopen(recording.c_str(), RTLD_LAZY | RTLD_LOCAL)) {
    set(record_event);
    events.clear();
  }
  // The observer is removed while this handle still keeps the library mapped, since the setter is
  // code inside it.
  ~Observed() {
    set(nullptr);
    dlclose(handle_);
  }
  void* handle() const { return handle_; }

 private:
  void set(zeda_test_observer observer) {
    auto set_observer = reinterpret_cast<zeda_test_set_observer_function>(
        dlsym(handle_, "zeda_test_set_observer"));
    set_observer(observer);
  }
  void* handle_;
};

class TempDir {
 public:
  // The process ID keeps test processes running side by side apart. Within one process the name
  // repeats, so two of these must not be alive at once.
  TempDir() : path_(fs::temp_directory_path() / ("zeda-loader-" + std::to_string(getpid()))) {
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A manager that does load is dropped at once.
std::string failure(const fs::path& path) {
  try {
    zeda::get_device_manager(path);
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no failure";
}

TEST(Loader, RefusesWhatIsNotAPlugin) {
  TempDir dir;
  std::ofstream(dir.path() / "text.so") << "not a library\n";
  const struct {
    fs::path path;
    std::string message;
  } cases[] = {
      {"no/such/plugin.so", "Device Manager not found: no/such/plugin.so"},
      {dir.path(), "Not a regular file: " + dir.path().native()},
      {plugin_dir / "libzeda_test_no_factory.so",
       "Device Manager does not have create_manager function: " +
           (plugin_dir / "libzeda_test_no_factory.so").native()},
      {plugin_dir / "libzeda_test_throwing.so",
       "Failed to create manager: " + (plugin_dir / "libzeda_test_throwing.so").native() +
           " factory refused"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(c.path), c.message);
    // The last two libraries are loaded before they are refused, so this checks that the failure
    // path releases them again.
    EXPECT_FALSE(is_loaded(c.path)) << c.path;
  }
}

TEST(Loader, PassesTheLoadErrorOn) {
  TempDir dir;
  const auto path = dir.path() / "text.so";
  std::ofstream(path) << "not a library\n";
  try {
    zeda::get_device_manager(path);
    FAIL() << "loaded a text file";
  } catch (const boost::system::system_error& error) {
    // Only the start is compared; the exception type shows that the loader did not wrap the error.
    EXPECT_TRUE(std::string(error.what()).starts_with("boost::dll::shared_library::load() failed"))
        << error.what();
  }
}

TEST(Loader, NullFactoryGivesAnOwnerWithoutManager) {
  const auto path = plugin_dir / "libzeda_test_null.so";
  auto manager = zeda::get_device_manager(path);
  EXPECT_EQ(manager.get(), nullptr);
  // A shared_ptr made from a null pointer and a deleter still owns that deleter, and with it the
  // library, until reset.
  ASSERT_NE(std::get_deleter<zeda::manager_deleter>(manager), nullptr);
  EXPECT_TRUE(is_loaded(path));
  manager.reset();
  EXPECT_FALSE(is_loaded(path));
}

TEST(Loader, LocationNamesTheFileItWasLoadedFrom) {
  TempDir dir;
  const auto link = dir.path() / "linked.so";
  fs::create_symlink(recording, link);
  EXPECT_EQ(zeda::get_device_manager(recording)->location(), recording);
  EXPECT_EQ(zeda::get_device_manager(link)->location(), link);

  const auto cwd = fs::current_path();
  fs::current_path(plugin_dir);
  auto relative = zeda::get_device_manager(recording.filename());
  fs::current_path(cwd);
  // The working directory is already restored here, so the location matches only if the path was
  // made absolute during loading.
  EXPECT_EQ(relative->location(), plugin_dir / recording.filename());
}

TEST(Loader, DeviceGoesFirstThenManagerThenLibrary) {
  auto manager = zeda::get_device_manager(recording);
  auto device = manager->create_device("{}");
  {
    // This extra reference keeps the library mapped while the events are read, so the block must
    // end before the unload check.
    Observed observed;
    manager.reset();
    // The device keeps its manager alive, so dropping the caller's pointer deletes nothing yet.
    EXPECT_TRUE(events.empty());
    device.reset();
    EXPECT_EQ(events, (std::vector<std::string>{"device deleted", "manager deleted"}));
  }
  EXPECT_FALSE(is_loaded(recording));
}

TEST(Loader, ReleasingTheOwnerWithoutDevicesUnloads) {
  auto manager = zeda::get_device_manager(recording);
  {
    Observed observed;
    manager.reset();
    EXPECT_EQ(events, std::vector<std::string>{"manager deleted"});
  }
  EXPECT_FALSE(is_loaded(recording));
}

TEST(Manager, CreateDeviceWithoutSharedOwnerThrowsBadWeakPtr) {
  Observed observed;
  // The symbol is a variable holding the factory's address, hence the extra dereference after
  // dlsym.
  auto create = *reinterpret_cast<zeda::DeviceManager* (**)()>(
      dlsym(observed.handle(), "create_manager"));
  // Declared after `observed`, so the manager is deleted while its library is still mapped. Having
  // no shared_ptr owner is what makes create_device throw, and the device it had begun must be
  // deleted.
  std::unique_ptr<zeda::DeviceManager> manager(create());
  EXPECT_THROW(manager->create_device("{}"), std::bad_weak_ptr);
  EXPECT_EQ(events, std::vector<std::string>{"device deleted"});
}

TEST(Stream, StopsOnceAndFreesBlocksNotTaken) {
  auto manager = zeda::get_device_manager(recording);
  auto device = manager->create_device(R"({"stream_blocks": 3})");
  Observed observed;
  std::vector<std::size_t> kinds;
  std::mutex mutex;
  std::condition_variable delivered;
  auto stream = device->start_read_stream(
      0xA0,
      [&](zeda::StreamEvent&& event) {
        std::lock_guard lock(mutex);
        kinds.push_back(event.index());
        delivered.notify_one();
      },
      64);
  ASSERT_TRUE(stream.has_value());
  {
    std::unique_lock lock(mutex);
    // Three blocks and the event of index 1 arrive before any stop. The fifth event, index 0, is
    // expected only after stop; if it came earlier, the exact comparison with 4 could miss its
    // moment and wait forever.
    delivered.wait(lock, [&] { return kinds.size() == 4; });
  }
  (*stream)->stop();
  (*stream)->stop();
  stream->reset();
  // The callback takes nothing out of the events, so all three blocks must be freed with them. Two
  // stops and the release of the stream must still count as one stop.
  EXPECT_EQ(kinds, (std::vector<std::size_t>{2, 2, 2, 1, 0}));
  EXPECT_EQ(std::count(events.begin(), events.end(), "block freed"), 3);
  EXPECT_EQ(std::count(events.begin(), events.end(), "stream stopped"), 1);
}

}  // namespace

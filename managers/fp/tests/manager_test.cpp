// The plug-in's manager, loaded by path as a host loads it: its texts, its device list, the
// bitfile search and opening boards from configurations.
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "device_list.hpp"
#include "fp_test_support.hpp"

namespace {

using namespace fp_test;

// Tests that need boards load a simulated USB world first, then call the plug-in through plugin()
// or a manager loaded from a copied path. Results are judged by the returned text, the exception's
// message, the log and the simulator's record of calls and live handles. Faults are added after
// the world they act on. The bitfile tests recognise the loaded file by the build stamp or mode
// that the opened board reports.
class fp_manager : public sim_test {};

TEST_F(fp_manager, describes_itself) {
  auto m = plugin();
  const std::string info = m->info();
  // The exact length pins the spacing of the text, which the comparison of parsed JSON below
  // cannot see.
  EXPECT_EQ(info.size(), 115u);
  EXPECT_EQ(json::parse(info), (json{{"name", "ZEDA OpalKelly USB"},
                                     {"description",
                                      "The manager supports the classic OpalKelly USB "
                                      "interfaces."}}));
  const std::string schema = m->get_device_options();
  EXPECT_EQ(schema.size(), 362u);
  auto parsed = json::parse(schema);
  EXPECT_EQ(parsed["required"], json::array({"serial"}));
  EXPECT_EQ(parsed["properties"]["mode"],
            (json{{"type", "string"}, {"enum", {"rhd", "rhs"}}, {"default", "rhd"}}));
  EXPECT_EQ(parsed["properties"]["bitfile_dir"],
            (json{{"type", "string"}, {"default", "bitfiles"}}));
  // Compares the files themselves, so another spelling of the same path or a symbolic link to it
  // also passes.
  EXPECT_TRUE(std::filesystem::equivalent(m->location(), FP_PLUGIN_PATH));
}

TEST_F(fp_manager, lists_boards_of_model_43_by_serial) {
  struct list_case {
    json boards;
    std::string expected;
  };
  // Boards of model 42 and 0 are left out. In the third case the skipped board sits between two
  // listed ones, so it must leave neither an empty element nor a second comma.
  const std::vector<list_case> cases{
      {json::array(), "[]"},
      {json::array({board("A1", 42), board("A2", 0)}), "[]"},
      {json::array({board("A1"), board("X", 42), board("A2")}),
       R"([{"serial": "A1"},{"serial": "A2"}])"},
      {json::array({board("ABCDEFGHIJ")}), R"([{"serial": "ABCDEFGHIJ"}])"},
  };
  for (const auto& c : cases) {
    load(usb_world(c.boards));
    EXPECT_EQ(plugin()->list_devices(), c.expected) << c.boards;
  }
}

TEST_F(fp_manager, leaves_out_a_board_whose_serial_reads_empty) {
  load(usb_world(json::array({board("A1"), board("A2"), board("A3")})));
  // The fault hits index 1, which is A2, at every read of its serial. The warning names that same
  // zero-based index, and A3 behind it must still be listed.
  add_fault(1, {{"op", "GetDeviceListSerial"}, {"count", "always"}});
  logs.clear();
  EXPECT_EQ(plugin()->list_devices(), R"([{"serial": "A1"},{"serial": "A3"}])");
  EXPECT_TRUE(logs.has(spdlog::level::warn,
                       "Board 1 of the device list has no readable serial: it is not listed"));
}

TEST(fp_device_list, stays_json_for_any_serial) {
  struct serial_case {
    std::string serial;
    std::string element;
  };
  // The strings are compared as text, so they also fix how each character is escaped. The two
  // invalid bytes of the last case each become one U+FFFD, the three bytes EF BF BD.
  const std::vector<serial_case> cases{
      {"SIM0000001", R"({"serial": "SIM0000001"})"},
      {"", R"({"serial": ""})"},
      {"a\"b\\c", R"({"serial": "a\"b\\c"})"},
      {"x\ny\t", R"({"serial": "x\ny\t"})"},
      {"\xff\xfe", "{\"serial\": \"\xef\xbf\xbd\xef\xbf\xbd\"}"},  // not UTF-8: replaced
  };
  for (const auto& c : cases) {
    EXPECT_EQ(device_list({c.serial}), "[" + c.element + "]") << c.serial;
    // A second serial shows that the list still parses as a whole and that a quote or bad byte in
    // the first element does not spill into the next.
    EXPECT_EQ(json::parse(device_list({c.serial, "B"}))[1]["serial"], "B") << c.serial;
  }
  EXPECT_EQ(device_list({}), "[]");
}

TEST_F(fp_manager, lists_and_opens_nothing_when_the_library_makes_no_handle) {
  load(usb_world(json::array({board("B1")})));
  // The handle is made before any serial is opened, so the fault is given -1 where the other tests
  // give a board index.
  const int fault = add_fault(-1, {{"op", "Construct"}, {"count", "always"}});
  EXPECT_EQ(plugin()->list_devices(), "[]");
  expect_refused(*plugin(), R"({"serial": "B1"})", "Device could not be opened");
  // One hit comes from listing and one from opening: neither call tries a second time.
  EXPECT_EQ(fault_hits(fault), 2);
  EXPECT_EQ(zeda_sim_live_objects("frontpanel"), 0);
}

TEST_F(fp_manager, every_element_of_the_list_opens_its_board) {
  load(usb_world(json::array({board("B1"), board("B2")})));
  for (auto& element : json::parse(plugin()->list_devices())) {
    // An element of the list serves as a configuration without change, as mode and bitfile_dir
    // have defaults. The device goes out of scope at the end of each turn, before the next board
    // is opened.
    auto device = plugin()->create_device(element.dump());
    auto info = json::parse(device->get_info().value());
    EXPECT_EQ(info["FPGA Vender"], "Opal Kelly");
  }
  // Listing and opening leave no FrontPanel handle behind.
  EXPECT_EQ(zeda_sim_live_objects("frontpanel"), 0);
}

TEST_F(fp_manager, refuses_invalid_configurations) {
  load_default();
  struct config_case {
    std::string config;
    std::string prefix;
  };
  // The first three are valid JSON that breaks the options: no serial, a mode outside the enum, a
  // serial that is not a string. The empty text is not JSON at all and gets the other prefix.
  const std::vector<config_case> cases{
      {"{}", "Invalid configuration: "},
      {R"({"serial": "SIM0000001", "mode": "np"})", "Invalid configuration: "},
      {R"({"serial": 1})", "Invalid configuration: "},
      {"", "Failed to parse configuration: "},
  };
  for (const auto& c : cases) expect_refused(*plugin(), c.config, c.prefix);
}

// Runs each test with a temporary directory as the working directory, because a relative
// bitfile_dir is resolved against it. The working directory belongs to the whole process, so these
// tests must not share a process with others running at the same time.
class fp_bitfile_search : public sim_test {
 protected:
  void SetUp() override {
    load_default();
    root_ = temporary_directory("fp_bitfiles");
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(root_);
  }
  void TearDown() override {
    // Leave the directory before deleting it, or the process would be left with a working
    // directory that no longer exists.
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(root_);
  }

  // The build stamp that the opened board reports: which bitfile was loaded.
  static std::string build_of(zeda::DeviceHandle& device) {
    return json::parse(device->get_status().value())["Build"];
  }

  // A copy of the plug-in four directories below the root, in a tree without resources.
  std::filesystem::path copied_plugin() const {
    auto plugins = root_ / "a" / "b" / "c" / "d";
    std::filesystem::create_directories(plugins);
    for (const auto& file :
         {std::filesystem::path(FP_PLUGIN_PATH), std::filesystem::path(FRONTPANEL_PATH)}) {
      // copy_file reports an error when the target exists, so this helper works once per root.
      std::filesystem::copy_file(file, plugins / file.filename());
    }
    return plugins;
  }

  std::filesystem::path root_;
  std::filesystem::path previous_;
};

TEST_F(fp_bitfile_search, the_configured_directory_comes_first) {
  // Relative to the working directory, "bitfiles" by default.
  write_bitfile(root_ / "bitfiles" / "rhd.bit", "rhd", "2023010203");
  auto device = plugin()->create_device(R"({"serial": "SIM0000001"})");
  // The stamp is year, month, day and hour: 2023010203 is reported as 2023-01-02 03:00:00.
  EXPECT_EQ(build_of(device), "2023-01-02 03:00:00");
  // Assigning alone would create the second device while the first still had the board open.
  device.reset();

  write_bitfile(root_ / "mine" / "rhs.bit", "rhs", "2022111009");
  device =
      plugin()->create_device(R"({"serial": "SIM0000001", "mode": "rhs", "bitfile_dir": "mine"})");
  EXPECT_EQ(build_of(device), "2022-11-10 09:00:00");
  EXPECT_EQ(json::parse(device->get_status().value())["Mode"], "rhs");
}

TEST_F(fp_bitfile_search, falls_back_to_the_resources_beside_the_plug_in) {
  // The root is empty here, so "none" does not exist in it.
  auto device = plugin()->create_device(R"({"serial": "SIM0000001", "bitfile_dir": "none"})");
  EXPECT_EQ(json::parse(device->get_status().value())["Mode"], "rhd");
}

TEST_F(fp_bitfile_search, a_directory_named_like_the_bitfile_counts_as_found) {
  // The search stops at this entry although the plug-in's own resources hold a usable rhd.bit, and
  // the refusal comes only from the configuration.
  std::filesystem::create_directories(root_ / "bitfiles" / "rhd.bit");
  expect_refused(*plugin(), R"({"serial": "SIM0000001"})",
                 "FPGA configuration failed with error : ");
}

TEST_F(fp_bitfile_search, a_directory_with_a_nul_is_refused_before_any_board_is_touched) {
  // Cut at the NUL, the first names a bitfile of another mode, the second a directory.
  write_bitfile(root_ / "bitfiles" / "notes.txt", "rhs", "2022111009");
  // The length of 3 is needed: built from the bare literal, the string would end at its leading
  // NUL and be empty.
  const std::string directories[] = {(root_ / "bitfiles" / "notes.txt").string() + '\0',
                                     root_.string() + std::string("\0/x", 3)};
  for (const auto& directory : directories) {
    clear_trace();
    expect_refused(*plugin(), json{{"serial", "SIM0000001"}, {"bitfile_dir", directory}}.dump(),
                   "Invalid configuration: bitfile_dir holds a NUL character");
    // Not even a handle is constructed, so the check precedes every FrontPanel call.
    EXPECT_TRUE(fp_calls().empty()) << directory;
  }
}

TEST_F(fp_bitfile_search, names_the_first_two_directories_when_nothing_is_found) {
  auto plugins = copied_plugin();
  // Loading the copy moves the search to its own tree; plugin() would find the resources beside
  // the original.
  auto manager = zeda::get_device_manager(plugins / "libfp_device_manager.so");
  try {
    manager->create_device(R"({"serial": "SIM0000001", "bitfile_dir": "nowhere"})");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    // The plug-in lies in a/b/c/d, so the second directory is a/b/c/resources. The first is quoted
    // as configured, not made absolute.
    EXPECT_EQ(std::string(e.what()), "No bitfile found, searched in: \"nowhere\" and \"" +
                                         (plugins.parent_path() / "resources").string() + "\"");
  }
}

TEST_F(fp_bitfile_search, the_installed_resources_come_last) {
  // From lib/zeda/plugins of an installed tree up to lib/zeda/resources.
  auto plugins = copied_plugin();
  // Three levels up from a/b/c/d is a, and lib/zeda/resources is looked up below it.
  write_bitfile(root_ / "a" / "lib" / "zeda" / "resources" / "rhd.bit", "rhd", "2021020304");
  auto manager = zeda::get_device_manager(plugins / "libfp_device_manager.so");
  auto device = manager->create_device(R"({"serial": "SIM0000001", "bitfile_dir": "nowhere"})");
  EXPECT_EQ(build_of(device), "2021-02-03 04:00:00");
}

TEST_F(fp_bitfile_search, an_unknown_serial_is_not_opened) {
  try {
    plugin()->create_device(R"({"serial": "NOSUCHBOARD"})");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Device could not be opened.  Is one connected?");
  }
  // The handle made for the failed attempt has been destructed as well.
  EXPECT_EQ(zeda_sim_live_objects("frontpanel"), 0);
}

}  // namespace

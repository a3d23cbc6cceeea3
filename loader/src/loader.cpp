/*
 * Turns a path into a shared manager, checking the file first, then the library's factory symbol.
 * Errors from loading the library pass through unchanged, while a std::exception from the factory
 * is rethrown with the path.
 */
#include "zeda/loader.hpp"

#include <stdexcept>
#include <string>

#include <boost/dll/import.hpp>

namespace zeda {

std::shared_ptr<DeviceManager> get_device_manager(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  const auto type = fs::status(path).type();
  if (type == fs::file_type::not_found || type == fs::file_type::none) {
    throw std::runtime_error("Device Manager not found: " + path.native());
  }
  if (!fs::is_regular_file(fs::status(fs::canonical(path)))) {
    throw std::runtime_error("Not a regular file: " + path.native());
  }

  // A relative path is loaded from the current directory, never searched for.
  auto library = std::make_shared<boost::dll::shared_library>(fs::absolute(path).native());
  if (!library->has("create_manager")) {
    throw std::runtime_error("Device Manager does not have create_manager function: " +
                             path.native());
  }
  auto factory = boost::dll::import_alias<DeviceManager*()>(*library, "create_manager");

  try {
    // The deleter's copy of `library` keeps the code mapped after this function returns, even when
    // the factory gives null.
    return std::shared_ptr<DeviceManager>(factory(), manager_deleter{library});
  } catch (const std::exception& error) {
    throw std::runtime_error("Failed to create manager: " + path.native() + " " + error.what());
  }
}

}  // namespace zeda

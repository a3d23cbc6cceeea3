// validate_and_set_default over configuration texts, against the options schema of every plug-in
// in the build's plug-in directory. It either returns a configuration that validates again
// unchanged, or throws std::runtime_error with one of its two prefixes.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "driver.hpp"
#include "zeda/config.hpp"
#include "zeda/loader.hpp"

namespace {

std::vector<std::string> schemas;

void check(const std::string& config, const std::string& schema) {
  nlohmann::json result;
  try {
    result = validate_and_set_default(config, schema);
  } catch (const std::runtime_error& error) {
    std::string_view text = error.what();
    if (!text.starts_with("Failed to parse configuration: ") &&
        !text.starts_with("Invalid configuration: ")) {
      fail(std::string("unexpected message: ") + error.what(), config);
    }
    return;
  } catch (const std::exception& error) {
    fail(std::string("unexpected exception: ") + error.what(), config);
  }
  // The defaults it filled in are valid, and nothing is left to fill in.
  nlohmann::json again;
  try {
    again = validate_and_set_default(result.dump(), schema);
  } catch (const std::exception& error) {
    fail(std::string("the result does not validate: ") + error.what(), config);
  }
  if (again != result) fail("the result gets other defaults: " + again.dump(), config);
}

}  // namespace

void fuzz_setup() {
  std::vector<std::filesystem::path> plugins;
  for (const auto& entry : std::filesystem::directory_iterator(ZEDA_PLUGIN_DIR)) {
    if (entry.path().filename().string().ends_with("_device_manager.so")) {
      plugins.push_back(entry.path());
    }
  }
  std::ranges::sort(plugins);
  for (const auto& path : plugins) {
    schemas.push_back(zeda::get_device_manager(path)->get_device_options());
  }
  if (schemas.empty()) {
    std::cerr << "no plug-in in " << ZEDA_PLUGIN_DIR << '\n';
    std::exit(2);
  }
}

void fuzz_one(std::span<const std::uint8_t> input) {
  const std::string config(input.begin(), input.end());
  for (const auto& schema : schemas) check(config, schema);
}

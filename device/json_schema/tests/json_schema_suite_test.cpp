// The official JSON-Schema-Test-Suite for draft-07, a test per file. Groups whose schema needs
// another document (refRemote.json, the meta-schema) count as skipped: there is no schema loader.
// optional/ is run and reported, but its failures ("format" and content checks) are expected.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "zeda/json_schema.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zeda::json_schema::json_validator;

// Defined by the build. suite_files cuts this prefix off the paths it lists, and the tests put it
// back before run_file opens them.
const fs::path suite_directory{ZEDA_JSON_SCHEMA_SUITE};

struct counts {
  int passed = 0;
  int failed = 0;
  int skipped = 0;
};

// Shared by the tests of one process: each adds its file's counts, and totals_report prints the
// sums at the end.
counts draft7_total;
counts optional_total;

std::ostream& operator<<(std::ostream& out, const counts& c) {
  return out << c.passed << " passed, " << c.failed << " failed, " << c.skipped << " skipped";
}

class remembering_handler final : public zeda::json_schema::error_handler {
 public:
  void error(const json::json_pointer&, const json&, const std::string&) override { failed = true; }
  bool failed = false;
};

// Recognised by the wording of the exception alone, so rewording that message would turn skipped
// groups into failures.
bool needs_loader(const std::exception& error) {
  return std::string(error.what()).find("schema loader") != std::string::npos;
}

// Runs every case of a suite file; `failures` collects a line per failed case.
counts run_file(const fs::path& file, std::vector<std::string>& failures) {
  std::ifstream input(file);
  const json groups = json::parse(input);
  counts result;
  for (const auto& group : groups) {
    const auto& tests = group.at("tests");
    const auto group_name = group.at("description").get<std::string>();
    // Optional so that it can be built inside the try and still be used after it, once per group.
    std::optional<json_validator> validator;
    try {
      validator.emplace(group.at("schema"));
    } catch (const std::exception& error) {
      // No case of a refused group can run, so all of them are counted at once, though a refusal
      // adds a single line to `failures`.
      const int cases = static_cast<int>(tests.size());
      if (needs_loader(error)) {
        result.skipped += cases;
      } else {
        result.failed += cases;
        failures.push_back(group_name + ": schema refused: " + error.what());
      }
      continue;
    }
    for (const auto& test : tests) {
      const bool expected = test.at("valid").get<bool>();
      const auto name = group_name + " / " + test.at("description").get<std::string>();
      try {
        remembering_handler handler;
        validator->validate(test.at("data"), handler);
        // Reads as (!failed) == expected: no reported error must go with "valid": true. The
        // continue skips the shared ++failed below, which mismatches and exceptions both reach.
        if (!handler.failed == expected) {
          ++result.passed;
          continue;
        }
        failures.push_back(name + ": expected " + (expected ? "valid" : "invalid"));
      } catch (const std::exception& error) {
        failures.push_back(name + ": threw " + error.what());
      }
      ++result.failed;
    }
  }
  return result;
}

// Runs while gtest registers the tests. A missing directory gives an empty list rather than an
// exception, and sorting makes the order independent of the file system.
std::vector<std::string> suite_files(const fs::path& directory, bool recursive) {
  std::vector<std::string> files;
  if (!fs::is_directory(directory)) return files;
  auto add = [&](const fs::directory_entry& entry) {
    if (entry.is_regular_file() && entry.path().extension() == ".json") {
      files.push_back(fs::relative(entry.path(), suite_directory).string());
    }
  };
  // The top level is listed without descending, which keeps optional/ out of Draft7.
  if (recursive) {
    for (const auto& entry : fs::recursive_directory_iterator(directory)) add(entry);
  } else {
    for (const auto& entry : fs::directory_iterator(directory)) add(entry);
  }
  std::ranges::sort(files);
  return files;
}

// gtest takes only letters, digits and underscores here: "optional/a-b.json" becomes
// "optional_a_b". Files that differ only in replaced characters would clash, and gtest stops on
// duplicate names.
std::string test_name(const testing::TestParamInfo<std::string>& info) {
  std::string name = fs::path(info.param).replace_extension().string();
  std::ranges::replace_if(
      name, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  return name;
}

void add(counts& total, const counts& file) {
  total.passed += file.passed;
  total.failed += file.failed;
  total.skipped += file.skipped;
}

class Draft7 : public testing::TestWithParam<std::string> {};
class Draft7Optional : public testing::TestWithParam<std::string> {};

TEST(Draft7Suite, IsInstalled) {
  EXPECT_TRUE(fs::is_directory(suite_directory)) << suite_directory << " is missing";
}

TEST_P(Draft7, EveryCasePasses) {
  std::vector<std::string> failures;
  const auto result = run_file(suite_directory / GetParam(), failures);
  add(draft7_total, result);
  std::cout << GetParam() << ": " << result << "\n";
  // ADD_FAILURE does not end the test, so every failed case is listed.
  for (const auto& failure : failures) ADD_FAILURE() << failure;
}

TEST_P(Draft7Optional, IsReported) {
  std::vector<std::string> failures;
  const auto result = run_file(suite_directory / GetParam(), failures);
  add(optional_total, result);
  std::cout << GetParam() << ": " << result << " (optional)\n";
  // Printed without failing the test; an exception that leaves run_file, as for a file that does
  // not parse, still fails it.
  for (const auto& failure : failures) std::cout << "  not met: " << failure << "\n";
}

INSTANTIATE_TEST_SUITE_P(Suite, Draft7, testing::ValuesIn(suite_files(suite_directory, false)),
                         test_name);
INSTANTIATE_TEST_SUITE_P(Suite, Draft7Optional,
                         testing::ValuesIn(suite_files(suite_directory / "optional", true)),
                         test_name);
// gtest fails a parameterized suite that has no parameters. With this, a missing suite directory
// shows as the one failure of IsInstalled.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Draft7);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Draft7Optional);

// Totals of a run of the whole program (ctest runs each file in a process of its own).
class totals_report final : public testing::Environment {
 public:
  void TearDown() override {
    std::cout << "draft7: " << draft7_total << "\ndraft7 optional: " << optional_total << "\n";
  }
};

// gtest takes ownership and deletes the object. Registering in an initializer puts it in place
// before the tests run, without a main of its own.
[[maybe_unused]] const auto* const totals = testing::AddGlobalTestEnvironment(new totals_report);

}  // namespace

// validate_and_set_default over the options schemas of the two managers.
#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "zeda/config.hpp"

namespace {

using nlohmann::json;

// The texts that the Thunderbolt and the USB manager return from get_device_options().
constexpr std::string_view thunderbolt_schema =
    "{\n    \"type\": \"object\",\n    \"properties\": {\n        \"id\": {\n            \"type\": "
    "\"integer\",\n            \"default\": 0\n        },\n        \"mode\": {\n            "
    "\"type\": \"string\",\n            \"enum\": [\"bootloader\", \"rhd\", \"rhs\"]\n        "
    "}\n    },\n    \"required\": [\"id\"]\n}";
constexpr std::string_view usb_schema =
    "{\n    \"type\": \"object\",\n    \"properties\": {\n        \"serial\": {\n            "
    "\"type\": \"string\"\n        },\n        \"mode\": {\n            \"type\": \"string\",\n    "
    "        \"enum\": [\"rhd\", \"rhs\"],\n            \"default\": \"rhd\"\n        },\n        "
    "\"bitfile_dir\": {\n            \"type\": \"string\",\n            \"default\": "
    "\"bitfiles\"\n        }\n    },\n    \"required\": [\"serial\"]\n}";
static_assert(thunderbolt_schema.size() == 265);
static_assert(usb_schema.size() == 362);

// The message of the std::runtime_error that validate_and_set_default throws.
std::string failure(const std::string& config, std::string_view schema) {
  try {
    validate_and_set_default(config, std::string(schema));
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "(no exception)";
}

std::string parse_error(const std::string& text) {
  try {
    return "(parsed " + json::parse(text).dump() + ")";
  } catch (const json::parse_error& error) {
    return error.what();
  }
}

struct filled_case {
  const char* name;
  std::string_view schema;
  const char* config;
  const char* result;
};

void PrintTo(const filled_case& c, std::ostream* out) { *out << c.name; }

class Filled : public testing::TestWithParam<filled_case> {};

TEST_P(Filled, ReturnsTheConfigurationWithDefaults) {
  const auto& c = GetParam();
  EXPECT_EQ(validate_and_set_default(c.config, std::string(c.schema)), json::parse(c.result));
}

const filled_case filled_cases[] = {
    {"UsbSerialOnlyGetsModeAndBitfileDir", usb_schema, R"({"serial": "1234ABCD"})",
     R"({"serial": "1234ABCD", "mode": "rhd", "bitfile_dir": "bitfiles"})"},
    {"PresentMemberKeepsItsValue", usb_schema, R"({"serial": "X", "mode": "rhs"})",
     R"({"serial": "X", "mode": "rhs", "bitfile_dir": "bitfiles"})"},
    {"EveryDefaultPresentIsUnchanged", usb_schema,
     R"({"serial": "X", "mode": "rhs", "bitfile_dir": "/opt/bits"})",
     R"({"serial": "X", "mode": "rhs", "bitfile_dir": "/opt/bits"})"},
    {"UnlistedMembersAreKept", usb_schema, R"({"serial": "X", "extra": [1, {"a": null}]})",
     R"({"serial": "X", "extra": [1, {"a": null}], "mode": "rhd", "bitfile_dir": "bitfiles"})"},
    {"ThunderboltIdOnly", thunderbolt_schema, R"({"id": 0})", R"({"id": 0})"},
    {"ThunderboltMode", thunderbolt_schema, R"({"id": 1, "mode": "bootloader"})",
     R"({"id": 1, "mode": "bootloader"})"},
    // Range is the manager's business: -1 is an integer.
    {"ThunderboltNegativeId", thunderbolt_schema, R"({"id": -1})", R"({"id": -1})"},
    {"ThunderboltUnlistedMember", thunderbolt_schema, R"({"id": 0, "note": "x"})",
     R"({"id": 0, "note": "x"})"},
    // The patch's pointer escapes "/" and "~"; applying it must undo that.
    {"DefaultForNameWithSlashAndTilde", R"({"properties": {"a/b~c": {"default": {"d": 1}}}})", "{}",
     R"({"a/b~c": {"d": 1}})"},
};

INSTANTIATE_TEST_SUITE_P(ValidateAndSetDefault, Filled, testing::ValuesIn(filled_cases),
                         [](const testing::TestParamInfo<filled_case>& param) {
                           return std::string(param.param.name);
                         });

TEST(ValidateAndSetDefault, IdWithZeroFractionIsAnIntegerAndKeepsItsForm) {
  const auto result = validate_and_set_default(R"({"id": 1.0})", std::string(thunderbolt_schema));
  EXPECT_TRUE(result.at("id").is_number_float());
}

struct invalid_case {
  const char* name;
  std::string_view schema;
  const char* config;
  const char* message;
};

void PrintTo(const invalid_case& c, std::ostream* out) { *out << c.name; }

class Invalid : public testing::TestWithParam<invalid_case> {};

TEST_P(Invalid, ThrowsWithTheValidatorsFirstError) {
  const auto& c = GetParam();
  EXPECT_EQ(failure(c.config, c.schema), c.message);
}

const invalid_case invalid_cases[] = {
    // Required wins over the schema's default for "id".
    {"ThunderboltEmptyObject", thunderbolt_schema, "{}",
     "Invalid configuration: At  of {} - required property 'id' not found in object\n"},
    {"ThunderboltModeNotListed", thunderbolt_schema, R"({"id": 0, "mode": "np"})",
     "Invalid configuration: At /mode of \"np\" - instance not found in required enum\n"},
    {"ThunderboltIdAsString", thunderbolt_schema, R"({"id": "0"})",
     "Invalid configuration: At /id of \"0\" - unexpected instance type\n"},
    {"ThunderboltIdWithFraction", thunderbolt_schema, R"({"id": 0.5})",
     "Invalid configuration: At /id of 0.5 - unexpected instance type\n"},
    {"ThunderboltNotAnObject", thunderbolt_schema, "[]",
     "Invalid configuration: At  of [] - unexpected instance type\n"},
    {"UsbMissingSerial", usb_schema, R"({"mode": "rhd"})",
     "Invalid configuration: At  of {\"mode\":\"rhd\"} - required property 'serial' not found in "
     "object\n"},
    {"UsbModeNotListed", usb_schema, R"({"serial": "X", "mode": "np"})",
     "Invalid configuration: At /mode of \"np\" - instance not found in required enum\n"},
    {"UsbBitfileDirNotAString", usb_schema, R"({"serial": "X", "bitfile_dir": 7})",
     "Invalid configuration: At /bitfile_dir of 7 - unexpected instance type\n"},
};

INSTANTIATE_TEST_SUITE_P(ValidateAndSetDefault, Invalid, testing::ValuesIn(invalid_cases),
                         [](const testing::TestParamInfo<invalid_case>& param) {
                           return std::string(param.param.name);
                         });

TEST(ValidateAndSetDefault, ConfigurationThatIsNotJson) {
  for (const std::string text : {"", "{\"id\": 0", "{id: 0}", "/* comment */ {\"id\": 0}"}) {
    EXPECT_EQ(failure(text, thunderbolt_schema),
              "Failed to parse configuration: " + parse_error(text))
        << text;
  }
}

// A message quotes the bytes where parsing stopped; those that are not UTF-8 show as U+FFFD, so
// that a host which decodes the message strictly still gets it.
TEST(ValidateAndSetDefault, ParseMessagesAreUtf8) {
  EXPECT_EQ(
      failure("{\"id\":\xff}", thunderbolt_schema),
      "Failed to parse configuration: [json.exception.parse_error.101] parse error at line 1, "
      "column 7: syntax error while parsing value - invalid literal; last read: "
      "'\"id\":\xEF\xBF\xBD'");
  struct text_case {
    std::string config;
    std::string schema;
  };
  const std::string options(thunderbolt_schema);
  for (const auto& [config, schema] : std::vector<text_case>{
           {"{\"id\": \"\xff\"}", options},
           {"\xc3", options},
           {"{\"a\xed\xa0\x80\": 1}", options},
           {"{\"id\": 0} \xfe\xff", options},
           {R"({"id": 0})", "{\"type\": \xff}"},
       }) {
    const std::string message = failure(config, schema);
    EXPECT_TRUE(message.starts_with("Failed to parse configuration: [json.exception.parse_error"))
        << message;
    EXPECT_NE(message.find("\xEF\xBF\xBD"), std::string::npos) << message;
    EXPECT_NO_THROW(static_cast<void>(json(message).dump())) << message;
  }
}

TEST(ValidateAndSetDefault, SchemaIsCheckedBeforeTheConfiguration) {
  EXPECT_EQ(failure(R"({"id": 0})", "{\"type\": "),
            "Failed to parse configuration: " + parse_error("{\"type\": "));
  // Both broken: the schema's error is the one reported.
  EXPECT_EQ(failure("", "nope"), "Failed to parse configuration: " + parse_error("nope"));
}

TEST(ValidateAndSetDefault, SchemaTheValidatorRefuses) {
  const auto unusable = failure(R"({"id": 0})", R"({"type": "int"})");
  EXPECT_TRUE(unusable.starts_with("Failed to parse configuration: invalid schema")) << unusable;
  const auto remote = failure(R"({"id": 0})", R"({"$ref": "http://example.com/options.json"})");
  EXPECT_TRUE(remote.starts_with("Failed to parse configuration: ")) << remote;
  EXPECT_NE(remote.find("schema loader"), std::string::npos) << remote;
}

TEST(ValidateAndSetDefault, PatternOverALongText) {
  const std::string schema = R"({"properties": {"serial": {"pattern": "^(?:[A-Z]|\\d)+$"}}})";
  const std::string serial(100000, 'A');
  EXPECT_EQ(validate_and_set_default(json{{"serial", serial}}.dump(), schema).at("serial"), serial);
}

TEST(ValidateAndSetDefault, PatternThatBacktracksWithoutEndIsAnInvalidConfiguration) {
  const auto message = failure(R"({"serial": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA-"})",
                               R"({"properties": {"serial": {"pattern": "^(A+)+$"}}})");
  EXPECT_TRUE(message.starts_with("Invalid configuration: At /serial of ")) << message;
  EXPECT_TRUE(message.ends_with("gave up on the instance: match limit exceeded\n")) << message;
}

TEST(ValidateAndSetDefault, FormatIsNotChecked) {
  const auto schema = R"({"properties": {"host": {"type": "string", "format": "ipv4"}}})";
  EXPECT_EQ(validate_and_set_default(R"({"host": "not an address"})", schema),
            json::parse(R"({"host": "not an address"})"));
}

}  // namespace

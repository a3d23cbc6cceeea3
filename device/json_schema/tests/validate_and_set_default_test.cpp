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
// Here "serial" is required and has no default, so a caller must supply it, while "mode" and
// "bitfile_dir" can be filled in. In the Thunderbolt text "id" is both required and given a
// default.
constexpr std::string_view usb_schema =
    "{\n    \"type\": \"object\",\n    \"properties\": {\n        \"serial\": {\n            "
    "\"type\": \"string\"\n        },\n        \"mode\": {\n            \"type\": \"string\",\n    "
    "        \"enum\": [\"rhd\", \"rhs\"],\n            \"default\": \"rhd\"\n        },\n        "
    "\"bitfile_dir\": {\n            \"type\": \"string\",\n            \"default\": "
    "\"bitfiles\"\n        }\n    },\n    \"required\": [\"serial\"]\n}";
// The lengths pin the two escaped literals: a dropped space or newline stops the build. An edit
// that keeps the length passes, so compare the text itself when a manager's schema changes.
static_assert(thunderbolt_schema.size() == 265);
static_assert(usb_schema.size() == 362);

// The message of the std::runtime_error that validate_and_set_default throws.
std::string failure(const std::string& config, std::string_view schema) {
  // Only std::runtime_error is caught. The JSON library's own exceptions derive from
  // std::exception instead, so one that came through unwrapped would leave this helper and fail
  // the test.
  try {
    validate_and_set_default(config, std::string(schema));
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  // Success yields a text that no expected message equals, so a missing exception shows up as a
  // readable mismatch.
  return "(no exception)";
}

// Gives the JSON library's own message for a text, so expectations need not copy its wording. If
// the text parses after all, the marker with the dumped value makes the comparison fail.
std::string parse_error(const std::string& text) {
  try {
    return "(parsed " + json::parse(text).dump() + ")";
  } catch (const json::parse_error& error) {
    return error.what();
  }
}

// Names a table's test after its case.
template <typename Case>
std::string case_name(const testing::TestParamInfo<Case>& param) {
  // googletest accepts only letters, digits and underscores here, and a name may occur once per
  // instantiation, so every row's name must keep to that.
  return param.param.name;
}

// The result is JSON text that is parsed before comparing, so member order and spacing in a row do
// not matter.
struct filled_case {
  const char* name;
  std::string_view schema;
  const char* config;
  const char* result;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct. It makes reports show the case name in place of the struct's raw bytes.
void PrintTo(const filled_case& c, std::ostream* out) { *out << c.name; }

class Filled : public testing::TestWithParam<filled_case> {};

TEST_P(Filled, ReturnsTheConfigurationWithDefaults) {
  const auto& c = GetParam();
  // JSON equality compares numbers by value, so 1 and 1.0 count as equal here; a change of number
  // type needs a separate check.
  EXPECT_EQ(validate_and_set_default(c.config, std::string(c.schema)), json::parse(c.result));
}

// Rows cover defaults that are added, values that must survive and members the schema does not
// list. In the last row the name a/b~c becomes a~1b~0c inside a JSON pointer, and the result must
// carry the plain name again.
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
                         case_name<filled_case>);

// A number without a fractional part satisfies "integer" even when written as 1.0, whereas 0.5 is
// refused in the table of invalid cases.
TEST(ValidateAndSetDefault, IdWithZeroFractionIsAnIntegerAndKeepsItsForm) {
  const auto result = validate_and_set_default(R"({"id": 1.0})", std::string(thunderbolt_schema));
  // Comparing with json 1 would also pass for a converted integer, so the stored type is tested.
  EXPECT_TRUE(result.at("id").is_number_float());
}

// The message is the complete expected text, including the final newline. It names the place as a
// JSON pointer, which is empty for the root; hence the two spaces in "At  of".
struct invalid_case {
  const char* name;
  std::string_view schema;
  const char* config;
  const char* message;
};

void PrintTo(const invalid_case& c, std::ostream* out) { *out << c.name; }

class Invalid : public testing::TestWithParam<invalid_case> {};

// The whole message is compared, so a second error appended after the first would fail the case.
TEST_P(Invalid, ThrowsWithTheValidatorsFirstError) {
  const auto& c = GetParam();
  EXPECT_EQ(failure(c.config, c.schema), c.message);
}

// Messages quote the parsed value in compact form, not the caller's text: {"mode": "rhd"} with a
// space is reported as {"mode":"rhd"}.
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
                         case_name<invalid_case>);

// Where validation gives up (a pattern past its limits, a schema that refers to itself without
// end), it ends with that reason whatever keyword holds the check: none takes it for an answer.
#define GIVES_UP R"("^(a+)+$|b")"
// The closing b defeats the first alternative only after the ways to split the run of a's have
// been tried, and n letters split in 2^(n-1) ways: 4 for three letters. The second alternative
// would match that b, so giving up is not the same as finding no match.
#define FORTY_A_AND_B "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab"
// The argument must be a string literal, since it is joined to its neighbours at compile time. It
// is the pointer to the value being matched, such as /0 for the first array element.
#define PATTERN_GAVE_UP(at)                              \
  "Invalid configuration: At " at " of \"" FORTY_A_AND_B \
  "\" - regex pattern ^(a+)+$|b gave up "                \
  "on the instance: match limit exceeded\n"
#define REFERS_TO_ITSELF(value)          \
  "Invalid configuration: At  of " value \
  " - the schema refers to itself without end for this instance\n"

// In most rows, taking the failure for a plain "no match" would let the configuration pass: "not"
// would turn it into success, and the "true" branch of anyOf or oneOf would accept. In the
// contains row the second element, "b", would satisfy the keyword. For propertyNames the quoted
// instance is the name itself, with an empty pointer.
const invalid_case refused_cases[] = {
    {"PatternUnderNot", R"({"not": {"pattern": )" GIVES_UP "}}", "\"" FORTY_A_AND_B "\"",
     PATTERN_GAVE_UP("")},
    {"PatternUnderIf", R"({"if": {"pattern": )" GIVES_UP R"(}, "then": true})",
     "\"" FORTY_A_AND_B "\"", PATTERN_GAVE_UP("")},
    {"PatternUnderAnyOf", R"({"anyOf": [{"pattern": )" GIVES_UP "}, true]}",
     "\"" FORTY_A_AND_B "\"", PATTERN_GAVE_UP("")},
    {"PatternUnderOneOf", R"({"oneOf": [{"pattern": )" GIVES_UP "}, true]}",
     "\"" FORTY_A_AND_B "\"", PATTERN_GAVE_UP("")},
    {"PatternUnderAllOf", R"({"allOf": [{"pattern": )" GIVES_UP "}]}", "\"" FORTY_A_AND_B "\"",
     PATTERN_GAVE_UP("")},
    {"PatternUnderContains", R"({"contains": {"pattern": )" GIVES_UP "}}",
     "[\"" FORTY_A_AND_B "\", \"b\"]", PATTERN_GAVE_UP("/0")},
    {"PatternUnderDependencies",
     R"({"dependencies": {"a": {"not": {"properties": {"a": {"pattern": )" GIVES_UP "}}}}}}",
     "{\"a\": \"" FORTY_A_AND_B "\"}", PATTERN_GAVE_UP("/a")},
    {"PatternUnderAdditionalProperties", R"({"additionalProperties": {"pattern": )" GIVES_UP "}}",
     "{\"a\": \"" FORTY_A_AND_B "\"}", PATTERN_GAVE_UP("/a")},
    {"PropertyNameUnderNot", R"({"not": {"propertyNames": {"pattern": )" GIVES_UP "}}}",
     "{\"" FORTY_A_AND_B "\": 1}", PATTERN_GAVE_UP("")},
    {"PatternPropertyUnderNot", R"({"not": {"patternProperties": {"^(a|aa)+$": {}}}})",
     R"({"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!": 1})",
     "Invalid configuration: At  of "
     "{\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!\""
     ":1} - regex pattern ^(a|aa)+$ gave up on the property name "
     "'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!': match limit exceeded\n"},
    {"RefToRootUnderNot", R"({"not": {"$ref": "#"}})", "1", REFERS_TO_ITSELF("1")},
    {"RefToRootUnderIf", R"({"if": {"$ref": "#"}})", "1", REFERS_TO_ITSELF("1")},
    {"RefToRootUnderAnyOf", R"({"anyOf": [{"$ref": "#"}, true]})", "1", REFERS_TO_ITSELF("1")},
    {"RefToRootUnderAllOf", R"({"allOf": [{"$ref": "#"}]})", "1", REFERS_TO_ITSELF("1")},
    {"RefCycleUnderOneOf",
     R"({"oneOf": [{"$ref": "#/definitions/a"}, true], "definitions": {"a": {"$ref": "#/definitions/b"}, "b": {"$ref": "#/definitions/a"}}})",
     "{}", REFERS_TO_ITSELF("{}")},
};

#undef GIVES_UP
#undef FORTY_A_AND_B
#undef PATTERN_GAVE_UP
#undef REFERS_TO_ITSELF

// A second instantiation of the same suite needs its own prefix; the test body is shared with the
// table above.
INSTANTIATE_TEST_SUITE_P(ValidateAndSetDefaultRefusal, Invalid, testing::ValuesIn(refused_cases),
                         case_name<invalid_case>);

// The texts are empty, cut short, with an unquoted name, and with a comment, which the parser
// refuses by default.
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
  // The six bytes {"id": come first, so the bad byte is column 7. The expected text ends with EF
  // BF BD, the UTF-8 form of U+FFFD, in its place.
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
  // The rows put bad bytes inside a string value, alone as a cut-off sequence, in a member name as
  // an encoded surrogate, after a complete document, and in the schema instead of the
  // configuration.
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
    // By default dump() throws on a string that is not valid UTF-8, so it serves as the check of
    // the whole message.
    EXPECT_NO_THROW(static_cast<void>(json(message).dump())) << message;
  }
}

// Schema and configuration errors share one prefix, so only the text after it tells them apart.
// The empty text and "nope" give different parser messages, which is how the last check shows the
// order.
TEST(ValidateAndSetDefault, SchemaIsCheckedBeforeTheConfiguration) {
  EXPECT_EQ(failure(R"({"id": 0})", "{\"type\": "),
            "Failed to parse configuration: " + parse_error("{\"type\": "));
  // Both broken: the schema's error is the one reported.
  EXPECT_EQ(failure("", "nope"), "Failed to parse configuration: " + parse_error("nope"));
}

// These schemas are well-formed JSON that cannot be used: an unknown type name, a reference to
// another document, and a pattern outside the regular expression dialect. Each is reported with
// the parse prefix, not as an invalid configuration.
TEST(ValidateAndSetDefault, SchemaTheValidatorRefuses) {
  const auto unusable = failure(R"({"id": 0})", R"({"type": "int"})");
  EXPECT_TRUE(unusable.starts_with("Failed to parse configuration: invalid schema")) << unusable;
  const auto remote = failure(R"({"id": 0})", R"({"$ref": "http://example.com/options.json"})");
  EXPECT_TRUE(remote.starts_with("Failed to parse configuration: ")) << remote;
  EXPECT_NE(remote.find("schema loader"), std::string::npos) << remote;
  // The raw string holds two backslashes, which JSON reads as one, so the pattern is \Ax. The
  // offset counts within the pattern, not within the schema text.
  EXPECT_EQ(failure(R"({"serial": "X"})", R"({"properties": {"serial": {"pattern": "\\Ax"}}})"),
            "Failed to parse configuration: invalid schema at '/properties/serial': the pattern "
            "\"\\Ax\" is not an ECMA-262 regular expression: \"\\A\" is no ECMA-262 escape (at "
            "offset 0)");
}

// A matcher that recurses for each repetition of the group could run out of stack on this length.
// Each letter fits just one alternative, so the match needs no backtracking and must not reach the
// limit either.
TEST(ValidateAndSetDefault, PatternOverALongText) {
  const std::string schema = R"({"properties": {"serial": {"pattern": "^(?:[A-Z]|\\d)+$"}}})";
  const std::string serial(100000, 'A');
  EXPECT_EQ(validate_and_set_default(json{{"serial", serial}}.dump(), schema).at("serial"), serial);
}

// The final "-" fits no repetition, so the nested quantifiers try split after split. Only the
// start and the end of the message are pinned, leaving the quoted value and pattern free.
TEST(ValidateAndSetDefault, PatternThatBacktracksWithoutEndIsAnInvalidConfiguration) {
  const auto message = failure(R"({"serial": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA-"})",
                               R"({"properties": {"serial": {"pattern": "^(A+)+$"}}})");
  EXPECT_TRUE(message.starts_with("Invalid configuration: At /serial of ")) << message;
  EXPECT_TRUE(message.ends_with("gave up on the instance: match limit exceeded\n")) << message;
}

// The value is no IPv4 address, yet it comes back unchanged: the keyword neither rejects it nor
// makes the schema unusable.
TEST(ValidateAndSetDefault, FormatIsNotChecked) {
  const auto schema = R"({"properties": {"host": {"type": "string", "format": "ipv4"}}})";
  EXPECT_EQ(validate_and_set_default(R"({"host": "not an address"})", schema),
            json::parse(R"({"host": "not an address"})"));
}

}  // namespace

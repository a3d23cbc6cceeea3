// The validator's keywords, its error messages, its patch of defaults and the schemas it refuses.
// Validity of every keyword is also covered by the official suite (json_schema_suite_test).
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "uri.hpp"
#include "zeda/json_schema.hpp"

namespace {

using nlohmann::json;
using zeda::json_schema::json_validator;

// Names a table's test after its case.
template <typename Case>
std::string case_name(const testing::TestParamInfo<Case>& param) {
  // gtest builds the test's full name from this, as in
  // Validator/Messages.FirstErrorIsReportedWithPointerValueAndReason/Enum, so a case can be picked
  // with a filter. Names must be unique within their table and hold only ASCII letters, digits and
  // underscores, since gtest aborts at registration otherwise.
  return param.param.name;
}

// One schema, one instance that fails it, and the report expected. Schema and instance are JSON
// texts that the test body parses; the pointers refer to string literals, so the table owns
// nothing.
struct message_case {
  const char* name;
  const char* schema;
  const char* instance;
  // Its form is "At POINTER of VALUE - REASON" and a newline. The pointer to the root is the empty
  // string, which is why messages about the whole instance have two spaces after "At", while one
  // about member "a" starts with "At /a of".
  const char* message;  // the full text of the validator's exception
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of the case
// type. Without it a failing parameter would be shown as the raw bytes of the struct, which are
// mostly pointers.
void PrintTo(const message_case& c, std::ostream* out) { *out << c.name; }

// Holds no state: gtest makes a new fixture object for each row, and the row reaches the body
// through GetParam.
class Messages : public testing::TestWithParam<message_case> {};

// The validator is built outside the try block, so a schema that is refused fails the test as an
// unexpected exception and is not mistaken for a validation message. A typing error in the JSON of
// a row does the same, because nlohmann's parse_error is not a std::invalid_argument.
TEST_P(Messages, FirstErrorIsReportedWithPointerValueAndReason) {
  const auto& c = GetParam();
  const json_validator validator{json::parse(c.schema)};
  try {
    validator.validate(json::parse(c.instance));
    // FAIL records the failure and returns from the test; by default it throws nothing that the
    // handler below could catch.
    FAIL() << "validated";
  } catch (const std::invalid_argument& error) {
    // The std::string on one side makes this a comparison of contents. Two const char pointers
    // would be compared by address.
    EXPECT_EQ(error.what(), std::string(c.message));
  }
}

// Besides the wording, the rows fix which error comes first and where it is reported. "required"
// is checked in the order the schema lists ("b" before "a"), and "type" before "enum". An error
// under "additionalProperties" or "propertyNames" is reported at the enclosing object, one under
// "properties", "patternProperties" or "items" at the member itself (/xy, /1). Up to four nested
// allOf repeat their text; five are summed up as "in 5 nested allOf". "äö" has two code points but
// four UTF-8 bytes, so minLength 3 must refuse it.
const message_case message_cases[] = {
    {"RequiredAtRoot", R"({"required": ["id"]})", "{}",
     "At  of {} - required property 'id' not found in object\n"},
    {"RequiredReportedAtItsObject", R"({"properties": {"a": {"required": ["b"]}}})",
     R"({"a": {"c": 1}})", "At /a of {\"c\":1} - required property 'b' not found in object\n"},
    {"FirstMissingRequiredWins", R"({"type": "object", "required": ["b", "a"]})", "{}",
     "At  of {} - required property 'b' not found in object\n"},
    {"Enum", R"({"properties": {"mode": {"enum": ["rhd", "rhs"]}}})", R"({"mode": "np"})",
     "At /mode of \"np\" - instance not found in required enum\n"},
    {"Type", R"({"properties": {"id": {"type": "integer"}}})", R"({"id": "0"})",
     "At /id of \"0\" - unexpected instance type\n"},
    {"TypeIntegerRefusesFraction", R"({"type": ["integer", "null"]})", "1.5",
     "At  of 1.5 - unexpected instance type\n"},
    {"TypeBeforeEnum", R"({"type": "string", "enum": [1]})", "1",
     "At  of 1 - unexpected instance type\n"},
    {"Const", R"({"const": {"a": [1]}})", R"({"a": [2]})",
     "At  of {\"a\":[2]} - instance not const\n"},
    {"Minimum", R"({"minimum": 2})", "1", "At  of 1 - instance is below minimum of 2\n"},
    {"Maximum", R"({"maximum": 2.5})", "3", "At  of 3 - instance exceeds maximum of 2.5\n"},
    {"ExclusiveMinimum", R"({"exclusiveMinimum": 2})", "2",
     "At  of 2 - instance is below or equals minimum of 2\n"},
    {"ExclusiveMaximum", R"({"exclusiveMaximum": 2})", "2.0",
     "At  of 2.0 - instance exceeds or equals maximum of 2\n"},
    {"MultipleOf", R"({"multipleOf": 3})", "7", "At  of 7 - instance is not a multiple of 3\n"},
    {"MinLength", R"({"minLength": 3})", R"("ab")",
     "At  of \"ab\" - instance is too short as per minLength:3\n"},
    {"MaxLength", R"({"maxLength": 2})", R"("abc")",
     "At  of \"abc\" - instance is too long as per maxLength: 2\n"},
    {"LengthCountsCodePoints", R"({"minLength": 3})", R"("äö")",
     "At  of \"äö\" - instance is too short as per minLength:3\n"},
    {"Pattern", R"({"pattern": "^[0-9]+$"})", R"("12a")",
     "At  of \"12a\" - instance does not match regex pattern: ^[0-9]+$\n"},
    {"PatternGivesUpOnEndlessBacktracking", R"({"pattern": "^(a+)+$"})",
     R"("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!")",
     "At  of \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!\" - regex pattern ^(a+)+$ gave up on the "
     "instance: match limit exceeded\n"},
    {"PatternPropertiesGiveUpOnEndlessBacktracking", R"({"patternProperties": {"^(a|aa)+$": {}}})",
     R"({"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!": 1})",
     "At  of {\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!\":1} - regex pattern "
     "^(a|aa)+$ gave up on the property name "
     "'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!': match limit exceeded\n"},
    {"MinItems", R"({"minItems": 1})", "[]", "At  of [] - array has too few items\n"},
    {"MaxItems", R"({"maxItems": 1})", "[1, 2]", "At  of [1,2] - array has too many items\n"},
    {"UniqueItemsComparesNumbersByValue", R"({"uniqueItems": true})", "[1, 1.0]",
     "At  of [1,1.0] - items have to be unique for this array\n"},
    {"Contains", R"({"contains": {"const": 3}})", "[1, 2]",
     "At  of [1,2] - array does not contain required element as per 'contains'\n"},
    {"ItemsPointToTheIndex", R"({"items": {"type": "string"}})", R"(["a", 2])",
     "At /1 of 2 - unexpected instance type\n"},
    {"AdditionalItems", R"({"items": [{}], "additionalItems": false})", "[1, 2]",
     "At /1 of 2 - instance invalid as per false-schema\n"},
    {"MinProperties", R"({"minProperties": 1})", "{}", "At  of {} - too few properties\n"},
    {"MaxProperties", R"({"maxProperties": 1})", R"({"a": 1, "b": 2})",
     "At  of {\"a\":1,\"b\":2} - too many properties\n"},
    {"PointerEscapesNames", R"({"properties": {"a/b~c": {"type": "string"}}})", R"({"a/b~c": 1})",
     "At /a~1b~0c of 1 - unexpected instance type\n"},
    {"AdditionalPropertiesFalse", R"({"properties": {"a": {}}, "additionalProperties": false})",
     R"({"a": 1, "x": 2})",
     "At  of {\"a\":1,\"x\":2} - validation failed for additional property 'x': instance invalid "
     "as per false-schema\n"},
    {"AdditionalPropertiesSchema", R"({"additionalProperties": {"type": "string"}})", R"({"b": 2})",
     "At  of {\"b\":2} - validation failed for additional property 'b': unexpected instance "
     "type\n"},
    {"PatternProperties", R"({"patternProperties": {"^x": {"type": "string"}}})", R"({"xy": 1})",
     "At /xy of 1 - unexpected instance type\n"},
    {"PropertyNames", R"({"propertyNames": {"maxLength": 1}})", R"({"ab": 1})",
     "At  of \"ab\" - instance is too long as per maxLength: 1\n"},
    {"DependencyMembers", R"({"dependencies": {"a": ["b"]}})", R"({"a": 1})",
     "At  of {\"a\":1} - required property 'b' not found in object\n"},
    {"DependencySchema", R"({"dependencies": {"a": {"properties": {"b": {"type": "null"}}}}})",
     R"({"a": 1, "b": 2})", "At /b of 2 - unexpected instance type\n"},
    {"AllOfNamesTheFirstSubError", R"({"allOf": [{}, {"properties": {"a": {"type": "string"}}}]})",
     R"({"a": 1})",
     "At /a of 1 - at least one subschema has failed, but all of them are required to validate - "
     "unexpected instance type\n"},
    {"AllOfNestedFourDeepRepeatsItsText",
     R"({"allOf": [{"allOf": [{"allOf": [{"allOf": [{"type": "string"}]}]}]}]})", "1",
     "At  of 1 - at least one subschema has failed, but all of them are required to validate - "
     "at least one subschema has failed, but all of them are required to validate - at least one "
     "subschema has failed, but all of them are required to validate - at least one subschema has "
     "failed, but all of them are required to validate - unexpected instance type\n"},
    {"AllOfNestedDeeperIsCounted",
     R"({"allOf": [{"allOf": [{"allOf": [{"allOf": [{"allOf": [{"type": "string"}]}]}]}]}]})", "1",
     "At  of 1 - at least one subschema has failed, but all of them are required to validate, in 5 "
     "nested allOf - unexpected instance type\n"},
    {"AllOfInsideAdditionalProperties",
     R"({"additionalProperties": {"allOf": [{"type": "string"}]}})", R"({"b": 2})",
     "At  of {\"b\":2} - validation failed for additional property 'b': at least one subschema "
     "has failed, but all of them are required to validate - unexpected instance type\n"},
    {"AdditionalPropertiesInsideAllOf",
     R"({"allOf": [{"additionalProperties": {"additionalProperties": false}}]})",
     R"({"b": {"c": 1}})",
     "At  of {\"b\":{\"c\":1}} - at least one subschema has failed, but all of them are required "
     "to validate - validation failed for additional property 'b': validation failed for "
     "additional property 'c': instance invalid as per false-schema\n"},
    {"PropertyNamesInsideAllOf", R"({"allOf": [{"propertyNames": {"maxLength": 1}}]})",
     R"({"ab": 1})",
     "At  of \"ab\" - at least one subschema has failed, but all of them are required to validate "
     "- instance is too long as per maxLength: 1\n"},
    {"AnyOf", R"({"anyOf": [{"type": "string"}, {"minimum": 5}]})", "1",
     "At  of 1 - no subschema has succeeded, but one of them is required to validate\n"},
    {"OneOfNone", R"({"oneOf": [{"type": "string"}, {"minimum": 5}]})", "1",
     "At  of 1 - no subschema has succeeded, but one of them is required to validate\n"},
    {"OneOfMoreThanOne", R"({"oneOf": [{"type": "integer"}, {"minimum": 0}]})", "1",
     "At  of 1 - more than one subschema has succeeded, but exactly one of them is required to "
     "validate\n"},
    {"OneOfMoreThanOneOfEitherKind",
     R"({"oneOf": [{"properties": {"a": {}}}, {"type": "string"}, {"type": "object"}]})", "{}",
     "At  of {} - more than one subschema has succeeded, but exactly one of them is required to "
     "validate\n"},
    {"Not", R"({"not": {"type": "integer"}})", "1",
     "At  of 1 - the subschema has succeeded, but it is required to not validate\n"},
    {"Then", R"({"if": {"minimum": 0}, "then": {"multipleOf": 2}, "else": {"const": -1}})", "3",
     "At  of 3 - instance is not a multiple of 2\n"},
    {"Else", R"({"if": {"minimum": 0}, "then": {"multipleOf": 2}, "else": {"const": -1}})", "-3",
     "At  of -3 - instance not const\n"},
    {"FalseSchema", "false", "null", "At  of null - instance invalid as per false-schema\n"},
    {"RefTargetReportsAtTheInstance",
     R"({"definitions": {"n": {"type": "integer"}}, "properties": {"x": {"$ref": "#/definitions/n"}}})",
     R"({"x": "s"})", "At /x of \"s\" - unexpected instance type\n"},
    // Without the guard these would recurse until the stack overflows.
    {"RefToItselfEnds", R"({"$ref": "#"})", "1",
     "At  of 1 - the schema refers to itself without end for this instance\n"},
    {"SelfReferenceInsideAnyOfEndsTheValidation",
     R"({"anyOf": [{"allOf": [{"$ref": "#"}]}, true]})", "1",
     "At  of 1 - the schema refers to itself without end for this instance\n"},
    {"SelfReferenceUnderNotEndsTheValidation", R"({"not": {"not": {"$ref": "#"}}})", "[1]",
     "At  of [1] - the schema refers to itself without end for this instance\n"},
    {"RefCycleEnds",
     R"({"definitions": {"a": {"$ref": "#/definitions/b"}, "b": {"$ref": "#/definitions/a"}},
         "properties": {"p": {"$ref": "#/definitions/a"}}})",
     R"({"p": 1})", "At /p of 1 - the schema refers to itself without end for this instance\n"},
};

// A TEST_P suite runs only once it is instantiated, and gtest reports a suite left without an
// instantiation as a failure. The last argument replaces the default names, which are plain
// indexes, by the names of the rows.
INSTANTIATE_TEST_SUITE_P(Validator, Messages, testing::ValuesIn(message_cases),
                         case_name<message_case>);

// For rows where only the verdict counts. A rule whose wording matters belongs in message_cases.
struct validity_case {
  const char* name;
  const char* schema;
  const char* instance;
  bool valid;
};

void PrintTo(const validity_case& c, std::ostream* out) { *out << c.name; }

class Validity : public testing::TestWithParam<validity_case> {};

// In the failing branch only std::invalid_argument satisfies the check, so an instance text that
// does not parse makes the row fail and cannot pass as an invalid instance.
TEST_P(Validity, MatchesExpectation) {
  const auto& c = GetParam();
  const json_validator validator{json::parse(c.schema)};
  if (c.valid) {
    EXPECT_NO_THROW(validator.validate(json::parse(c.instance)));
  } else {
    EXPECT_THROW(validator.validate(json::parse(c.instance)), std::invalid_argument);
  }
}

// Many rows lie where arithmetic on doubles gives another answer. 9007199254740993 rounds to
// 9007199254740992 as a double and would pass that maximum. 0.07 / 0.01 comes out slightly above 7
// in doubles, though the decimals divide exactly. 1e300 / 1e-300 is 10^600, beyond the range of a
// double, and still a whole number. 9e307 is 9 times a power of ten and so a multiple of 3, while
// 1e308 is a 1 followed by zeros and is not.
const validity_case validity_cases[] = {
    {"IntegerAcceptsZeroFraction", R"({"type": "integer"})", "1.0", true},
    {"IntegerAcceptsLargeUnsigned", R"({"type": "integer"})", "18446744073709551615", true},
    {"LengthCountsCodePointsNotBytes", R"({"maxLength": 2})", R"("äö")", true},
    // 2^53 + 1 equals 2^53 once converted to double; integers are compared as integers.
    {"MaximumIsExactForLargeIntegers", R"({"maximum": 9007199254740992})", "9007199254740993",
     false},
    {"MaximumIsExactAgainstUnsigned", R"({"maximum": 18446744073709551615})",
     "18446744073709551615", true},
    {"NegativeBelowUnsignedMinimum", R"({"minimum": 0})", "-1", false},
    {"IntegerAgainstFractionalBound", R"({"exclusiveMaximum": 2.5})", "2", true},
    {"IntegerEqualsDoubleBound", R"({"exclusiveMinimum": 2.0})", "2", false},
    {"MultipleOfIsExactForIntegers", R"({"multipleOf": 2})", "9007199254740993", false},
    {"MultipleOfDecimalFraction", R"({"multipleOf": 0.01})", "0.07", true},
    {"MultipleOfDecimalFractionFails", R"({"multipleOf": 0.01})", "0.075", false},
    {"MultipleOfHugeQuotient", R"({"multipleOf": 1e-300})", "1e300", true},
    // Doubles count as the decimals they are written as, exactly.
    {"MultipleOfThreeTenths", R"({"multipleOf": 0.1})", "0.3", true},
    {"MultipleOfNegativeFraction", R"({"multipleOf": 0.25})", "-0.75", true},
    {"MultipleOfHalfIsNoMultipleOfOne", R"({"multipleOf": 1.0})", "1000000000000000.5", false},
    {"MultipleOfSmallestDoubleIsNoMultipleOfTwo", R"({"multipleOf": 2})", "5e-324", false},
    {"MultipleOfLargeDoubleIsNoMultipleOfThree", R"({"multipleOf": 3})", "1e308", false},
    {"MultipleOfLargeDoubleOfThree", R"({"multipleOf": 3})", "9e307", true},
    {"MultipleOfQuotientBeyondDoubles", R"({"multipleOf": 0.123456789})", "1e308", false},
    {"MultipleOfDivisorAboveValue", R"({"multipleOf": 0.3})", "0.1", false},
    {"MultipleOfDoubleByInteger", R"({"multipleOf": 7})", "14.0", true},
    {"MultipleOfLargestUnsignedByHalf", R"({"multipleOf": 0.5})", "18446744073709551615", true},
    {"MultipleOfLargestUnsignedByTwo", R"({"multipleOf": 2})", "18446744073709551615", false},
    {"MultipleOfSmallestIntegerByTwo", R"({"multipleOf": 2})", "-9223372036854775808", true},
    {"UniqueItemsKeepsKindsApart", R"({"uniqueItems": true})", R"([null, false, 0, "", [], {}])",
     true},
    {"UniqueItemsOneAndTrue", R"({"uniqueItems": true})", "[1, true]", true},
    {"UniqueItemsOrderOfArrayItemsCounts", R"({"uniqueItems": true})", "[[1, 2], [2, 1]]", true},
    {"UniqueItemsObjectWithMoreMembers", R"({"uniqueItems": true})",
     R"([{"a": 1}, {"a": 1, "b": 2}])", true},
    {"UniqueItemsNestedNumbersByValue", R"({"uniqueItems": true})",
     R"([{"a": 1, "b": [1.0, "x"]}, 2, {"b": [1, "x"], "a": 1.0}])", false},
    {"UniqueItemsLargeIntegerAgainstDouble", R"({"uniqueItems": true})",
     "[9007199254740993, 9007199254740992.0]", true},
    {"ConstComparesNumbersByValue", R"({"const": [1, {"a": 2.0}]})", R"([1.0, {"a": 2}])", true},
    {"EnumKeepsTypesApart", R"({"enum": [0, "0"]})", "false", false},
    {"PatternIsNotAnchored", R"({"pattern": "b+"})", R"("abba")", true},
    {"PatternUsesEcmaScript", R"({"pattern": "^\\d{2}$"})", R"("42")", true},
    // Patterns match code points: an escape names one, "." and classes take a whole character.
    {"PatternUnicodeEscapeIsTheCodePoint", R"({"pattern": "^\\u4e2d$"})", R"("中")", true},
    {"PatternUnicodeEscapeIsNotItsLowByte", R"({"pattern": "^\\u4e2d$"})", R"("-")", false},
    {"PatternSurrogatePairEscapeIsOneCodePoint", R"({"pattern": "^[\\ud83d\\ude00]$"})", R"("😀")",
     true},
    {"PatternEscapedBackslashBeforeU", R"({"pattern": "^\\\\u0041$"})", R"("\\u0041")", true},
    {"PatternDotIsACharacter", R"({"pattern": "^.$"})", R"("中")", true},
    {"PatternQuantifierCountsCharacters", R"({"pattern": "^.{2}$"})", R"("中")", false},
    {"PatternClassOfCodePoints", R"({"pattern": "^[\\u4e00-\\u9fff]{2}$"})", R"("中文")", true},
    {"PatternDigitsAreAscii", R"({"pattern": "^\\d$"})", R"("\u0663")", false},
    {"PatternDollarOnlyAtTheEnd", R"({"pattern": "^a$"})", "\"a\\n\"", false},
    {"PatternNegatedEmptyClassIsAnyCharacter", R"({"pattern": "^[^]$"})", "\"\\n\"", true},
    {"PatternPropertiesMatchCharacters", R"({"patternProperties": {"^.$": {"type": "integer"}}})",
     R"({"中": "x"})", false},
    {"PropertyNamesPatternEscape", R"({"propertyNames": {"pattern": "^\\u4e2d"}})", R"({"-": 1})",
     false},
    {"FormatIsNotChecked", R"({"format": "ipv4"})", R"("not an address")", true},
    {"ContentIsNotChecked",
     R"({"contentEncoding": "base64", "contentMediaType": "application/json"})", R"("%%")", true},
    {"UnknownKeywordsAreIgnored", R"({"frobnicate": {"type": "string"}, "x-min": 3})", "1", true},
    {"RefSiblingsAreIgnored",
     R"({"definitions": {"s": {"type": "string"}}, "properties": {"a": {"$ref": "#/definitions/s", "maxLength": 1}}})",
     R"({"a": "long"})", true},
    {"RefWithPercentAndTildeEscapes",
     R"({"definitions": {"a/b%c~d": {"type": "string"}}, "properties": {"p": {"$ref": "#/definitions/a~1b%25c~0d"}}})",
     R"({"p": 1})", false},
    {"RefToIdRelativeToBase",
     R"({"$id": "http://example.com/root.json", "definitions": {"a": {"$id": "a.json", "type": "integer"}},
         "properties": {"p": {"$ref": "a.json"}, "q": {"$ref": "http://example.com/a.json"}}})",
     R"({"p": 1, "q": "s"})", false},
    {"RefToPlainNameAnchor",
     R"({"definitions": {"a": {"$id": "#number", "type": "number"}}, "properties": {"p": {"$ref": "#number"}}})",
     R"({"p": "s"})", false},
    {"RefPointerIntoNestedResource",
     R"({"$id": "http://example.com/r", "definitions": {"n": {"$id": "n/", "definitions": {"i": {"type": "integer"}}}},
         "properties": {"p": {"$ref": "n/#/definitions/i"}}})",
     R"({"p": "s"})", false},
    {"RefResolvesDotSegments",
     R"({"$id": "http://example.com/a/b/root", "definitions": {"t": {"$id": "../t", "type": "string"}},
         "properties": {"p": {"$ref": "http://example.com/a/t"}}})",
     R"({"p": 1})", false},
    {"RecursiveSchemaDescendsIntoTheInstance",
     R"({"properties": {"child": {"$ref": "#"}, "n": {"type": "integer"}}})",
     R"({"child": {"child": {"n": "x"}}})", false},
};

INSTANTIATE_TEST_SUITE_P(Validator, Validity, testing::ValuesIn(validity_cases),
                         case_name<validity_case>);

// The outcomes belong to two different moments: "refused" is decided while the validator is built,
// the other two when a text is validated. The test body branches on this first.
enum class reading { matches, does_not_match, refused };

struct ecma_case {
  const char* name;
  const char* pattern;
  // A string_view carries its length, so a text may contain a NUL. The rows for NUL write "\0"sv
  // for this reason: built from a plain "\0", the view would stop at the first NUL and be empty.
  std::string_view text;  // for a refused pattern, the construct that the message names
  reading expected;
};

void PrintTo(const ecma_case& c, std::ostream* out) { *out << c.name; }

class EcmaPatterns : public testing::TestWithParam<ecma_case> {};

// Patterns are ECMA-262 regular expressions, read as with the "u" flag (characters are code
// points, "\u{...}" and "\p{...}" exist): what PCRE2 reads otherwise is translated, and syntax
// that ECMA-262 does not have is refused rather than given PCRE2's meaning.
TEST_P(EcmaPatterns, MeanWhatEcma262Says) {
  const auto& c = GetParam();
  // nlohmann reads a braced list of pairs that start with a string as an object, so this is
  // {"pattern": ...}. Since no JSON text is parsed here, the pattern needs no second layer of
  // escaping, unlike the patterns in the tables above.
  const json schema = {{"pattern", c.pattern}};
  if (c.expected == reading::refused) {
    try {
      // Construction alone has to throw; no instance is involved in a refusal.
      json_validator validator{schema};
      FAIL() << "accepted";
    } catch (const std::invalid_argument& error) {
      const std::string message = error.what();
      // Starts with the quote that closes the pattern in the message. For the pattern \Aa the
      // whole expected beginning is: invalid schema at '': the pattern "\Aa" is not an ECMA-262
      // regular expression: "\A" and a space. The pair of single quotes holds the pointer to the
      // schema, empty at the root.
      const std::string reason =
          "\" is not an ECMA-262 regular expression: \"" + std::string(c.text) + "\" ";
      // Only the beginning is compared, up to and including the refused construct, so the
      // explanation after it can be reworded without touching the table. The message is streamed
      // because a failed EXPECT_TRUE would otherwise show just "false".
      EXPECT_TRUE(message.starts_with("invalid schema at '': the pattern \"" +
                                      std::string(c.pattern) + reason))
          << message;
    }
    // For a refused row the text column names a construct and is no instance, and building the
    // validator below would throw a second time outside any handler.
    return;
  }
  const json_validator validator{schema};
  // Copied by length through std::string, so that a NUL inside the text survives into the JSON
  // value.
  const json text = std::string(c.text);
  if (c.expected == reading::matches) {
    EXPECT_NO_THROW(validator.validate(text));
  } else {
    EXPECT_THROW(validator.validate(text), std::invalid_argument);
  }
}

using enum reading;
using namespace std::string_view_literals;

// In refused rows the third column is the exact part of the pattern that the message quotes, for
// instance {2}+ for a{2}+. The rows on back references mark a boundary. ^(?:(a)|b){1}\1$ is
// accepted, since its group runs once and cannot hold a capture from an earlier round, while {2},
// "+" and "*" around the same group are refused. ^(a)(b)*\1$ is accepted because group 1 lies
// outside the repeated one. A reference to a group that did not take part matches the empty text,
// so ^(?:(a)|b)\1$ matches "b".
const ecma_case ecma_cases[] = {
    // "." is any character but a line terminator.
    {"DotIsNotCarriageReturn", "^.$", "\r", does_not_match},
    {"DotIsNotLineSeparator", "^.$", "\u2028", does_not_match},
    {"DotIsNotParagraphSeparator", "^.$", "\u2029", does_not_match},
    {"DotIsNotNewline", "^.$", "\n", does_not_match},
    {"DotIsOtherControls", "^.$", "\v", matches},
    {"DotIsNextLine", "^.$", "\u0085", matches},
    {"DotInAClassIsADot", "^[.]$", "a", does_not_match},
    // "\s" is white space and line terminators, Unicode's too.
    {"SpaceIsNoBreakSpace", R"(^\s$)", "\u00a0", matches},
    {"SpaceIsByteOrderMark", R"(^\s$)", "\ufeff", matches},
    {"SpaceIsLineSeparator", R"(^\s$)", "\u2028", matches},
    {"SpaceIsIdeographicSpace", R"(^\s$)", "\u3000", matches},
    {"SpaceIsOghamSpaceMark", R"(^\s$)", "\u1680", matches},
    {"SpaceIsHairSpace", R"(^\s+$)", "\u2000\u200a\u202f\u205f", matches},
    {"SpaceIsVerticalTab", R"(^\s$)", "\v", matches},
    {"SpaceIsNotNextLine", R"(^\s$)", "\u0085", does_not_match},
    {"SpaceIsNotZeroWidthSpace", R"(^\s$)", "\u200b", does_not_match},
    {"NonSpaceIsNotNoBreakSpace", R"(^\S$)", "\u00a0", does_not_match},
    {"NonSpaceIsALetter", R"(^\S$)", "a", matches},
    {"SpaceInAClass", R"(^[\s]$)", "\u3000", matches},
    {"SpaceInAClassWithOthers", R"(^[a\s]+$)", "a\u00a0a", matches},
    {"SpaceInANegatedClass", R"(^[^\s]$)", "\u3000", does_not_match},
    {"NonSpaceInAClass", R"(^[\S]$)", "\u00a0", does_not_match},
    {"NonSpaceInAClassIsAnyOther", R"(^[\S]+$)", "x\u0085\u200b\U0010ffff", matches},
    {"NonSpaceInANegatedClass", R"(^[^\S]$)", "\ufeff", matches},
    // "\v" is the vertical tab alone.
    {"VerticalTabEscape", R"(^\v$)", "\v", matches},
    {"VerticalTabEscapeIsNotNewline", R"(^\v$)", "\n", does_not_match},
    {"VerticalTabEscapeInAClass", R"(^[\v]$)", "\u2028", does_not_match},
    // ASCII classes and anchors at the very ends of the text.
    {"WordIsAscii", R"(^\w$)", "é", does_not_match},
    {"WordBoundaryIsAscii", R"(\bé)", "é", does_not_match},
    {"DigitIsAscii", R"(^\d$)", "\u0663", does_not_match},
    {"DollarIsNotBeforeAFinalNewline", "^a$", "a\n", does_not_match},
    {"CaretIsNotAfterANewline", "^a", "\na", does_not_match},
    // Escapes, groups and classes that ECMA-262 has.
    {"ControlLetter", R"(^\cJ$)", "\n", matches},
    {"Nul", R"(^\0$)", "\0"sv, matches},
    {"NulInAClass", R"(^[\0]$)", "\0"sv, matches},
    {"HexEscape", R"(^\x41$)", "A", matches},
    {"CodePointEscape", R"(^\u{1F600}$)", "😀", matches},
    {"IdentityEscape", R"(^\-\/\"$)", "-/\"", matches},
    {"BackspaceInAClass", R"(^[\b]$)", "\b", matches},
    {"BackReference", R"(^(a)\1$)", "aa", matches},
    {"BackReferenceToAnUnsetGroupIsEmpty", R"(^(?:(a)|b)\1$)", "b", matches},
    {"ForwardReferenceIsEmpty", R"(^\1(a)$)", "a", matches},
    {"ReferenceFromARepeatedGroup", R"(^(a)(?:b\1)*$)", "ababa", matches},
    {"ReferenceToAGroupBesideARepeatedOne", R"(^(a)(b)*\1$)", "abba", matches},
    {"ReferenceToAGroupInAnOptionalGroup", R"(^(?:(a)|b)?\1$)", "aa", matches},
    {"ReferenceToAGroupInAnOptionalGroupWithALookahead", R"(^(?:(a)(?=a))?\1$)", "aa", matches},
    {"ReferenceToAGroupInAGroupRepeatedOnce", R"(^(?:(a)|b){1}\1$)", "aa", matches},
    {"ReferenceToAGroupRepeatedNoTime", R"(^(?:(a)|b){0}\1$)", "", matches},
    {"ReferenceToARepeatedGroupRepeatedNoTime", R"(^(?:(a)*){0,0}\1$)", "", matches},
    {"ReferenceToANegativeLookaheadInARepeatedGroup", R"(^(?:(?!(a))b)*\1$)", "bb", matches},
    {"ReferenceInANegativeLookaheadInARepeatedGroup", R"(^(?:(?!(a)\1)a)*$)", "a", matches},
    {"ReferenceToALookaheadAfterAnOptionalGroup", R"(^(?=(?:(a))?)\1a$)", "aa", matches},
    {"NamedGroupAndReference", R"(^(?<x>a)\k<x>$)", "aa", matches},
    {"Lookbehind", R"((?<=a)b)", "ab", matches},
    {"RepeatedLookahead", "(?=a)*a", "a", matches},
    {"EmptyClassRepeated", "^[]?$", "", matches},
    {"EmptyClassInALookbehind", "(?<![])a", "a", matches},
    {"BracketInAClassIsABracket", R"(^[[:alpha:]]$)", "a]", matches},
    {"BracketInAClassIsNoPosixClass", R"(^[[:alpha:]]$)", "a", does_not_match},
    {"ColonsAroundAClassAreCharacters", R"(^[:a-z:]+$)", "a:b", matches},
    {"ColonsAroundAClassAreNoPosixClass", R"(^[:alpha:]$)", "h", matches},
    {"DotsAroundAClassAreCharacters", R"(^[.0-9.]+$)", "1.2", matches},
    {"DotsAroundAClassAreNotAnyCharacter", R"(^[.0-9.]$)", "a", does_not_match},
    {"EqualsAroundAClassAreCharacters", R"(^[=a-z=]+$)", "=a=", matches},
    {"EqualsAroundANegatedClass", R"(^[^=a=]$)", "=", does_not_match},
    // A group repeated no time matches the empty text, whatever its alternatives assert.
    {"ZeroRepeatOfALookaheadAlternative", "(|(?=a)){0}", "b", matches},
    {"ZeroRepeatOfALookaheadAlternativeOnEmpty", "(?:x|(?=a)){0}", "", matches},
    {"ZeroToZeroRepeatOfALookaheadAlternative", "(?:x|(?=a)){0,0}", "b", matches},
    {"LazyZeroRepeatOfALookaheadAlternative", "(|(?=a)){0}?", "b", matches},
    {"ZeroRepeatOfALookaheadAlternativeThenMore", "(?:x|(?=a)){0}c", "c", matches},
    // Unicode properties as ECMA-262 names them.
    {"PropertyShortCategory", R"(^\p{L}$)", "é", matches},
    {"PropertyLongCategory", R"(^\p{Letter}$)", "é", matches},
    {"PropertyCategoryByName", R"(^\p{General_Category=Decimal_Number}$)", "\u0663", matches},
    {"PropertyNegated", R"(^\P{Lu}$)", "a", matches},
    {"PropertyScript", R"(^\p{Script=Greek}+$)", "αβ", matches},
    {"PropertyScriptIsNotExtensions", R"(^\p{sc=Greek}$)", "\u0342", does_not_match},
    {"PropertyScriptExtensions", R"(^\p{scx=Greek}$)", "\u0342", matches},
    {"PropertyBinary", R"(^\p{White_Space}$)", "\u0085", matches},
    {"PropertyAssigned", R"(^\p{Assigned}$)", "\U000e0080", does_not_match},
    {"PropertyInAClass", R"(^[\p{Lu}\d]+$)", "A1", matches},
    // Syntax that ECMA-262 does not have.
    {"StartOfText", R"(\Aa)", R"(\A)", refused},
    {"EndOfText", R"(a\Z)", R"(\Z)", refused},
    {"VeryEndOfText", R"(a\z)", R"(\z)", refused},
    {"StartOfMatch", R"(\Ga)", R"(\G)", refused},
    {"InlineOption", "(?i)a", "(?i", refused},
    {"InlineOptionGroup", "(?i:a)", "(?i", refused},
    {"Comment", "a(?#note)", "(?#", refused},
    {"AtomicGroup", "(?>a)", "(?>", refused},
    {"BranchReset", "(?|(a)|(b))", "(?|", refused},
    {"PythonNamedGroup", "(?P<x>a)", "(?P", refused},
    {"QuotedNamedGroup", "(?'x'a)", "(?'", refused},
    {"Recursion", "a(?R)?", "(?R", refused},
    {"Conditional", "(a)?(?(1)b|c)", "(?(", refused},
    {"Verb", "(*UTF)a", "(*", refused},
    {"PossessivePlus", "a++", "++", refused},
    {"PossessiveStar", "a*+", "*+", refused},
    {"PossessiveOptional", "a?+", "?+", refused},
    {"PossessiveBraces", "a{2}+", "{2}+", refused},
    {"PossessiveAfterLazy", "a+?+", "+?+", refused},
    {"RepeatedLookbehind", "(?<=a)?b", "(?<=a)?", refused},
    {"NotNewline", R"(\N)", R"(\N)", refused},
    {"Escape", R"(\e)", R"(\e)", refused},
    {"Bell", R"(\a)", R"(\a)", refused},
    {"HorizontalSpace", R"(\h)", R"(\h)", refused},
    {"NotHorizontalSpace", R"(\H)", R"(\H)", refused},
    {"NewlineSequence", R"(\R)", R"(\R)", refused},
    {"ResetStart", R"(a\Kb)", R"(\K)", refused},
    {"Quoting", R"(\Q.\E)", R"(\Q)", refused},
    {"GroupReference", R"((a)\g1)", R"(\g)", refused},
    {"GraphemeCluster", R"(\X)", R"(\X)", refused},
    {"OctalEscape", R"(\o{101})", R"(\o)", refused},
    {"LegacyOctal", R"(\01)", R"(\01)", refused},
    // ECMA-262 clears the groups of a repeated group on each repetition, and drops what an
    // optional group captured when it matched the empty text; PCRE2 keeps both.
    {"ReferenceToAGroupInARepeatedGroup", R"(^(?:(a)|b)*\1$)", R"(\1)", refused},
    {"ReferenceToARepeatedGroupThatMatchesNothing", R"(^(a?)*\1$)", R"(\1)", refused},
    {"ReferenceToAGroupInAGroupRepeatedTwice", R"(^(?:(a)|b){2}\1$)", R"(\1)", refused},
    {"ReferenceToAGroupInAGroupRepeatedAtLeastOnce", R"(^(?:(a)|b){1,}\1$)", R"(\1)", refused},
    {"ReferenceInsideTheRepeatedGroup", R"(^(a\1)+$)", R"(\1)", refused},
    {"ReferenceToAGroupDeepInARepeatedGroup", R"(^(?:x(?:(a)|b))+?\1$)", R"(\1)", refused},
    {"ForwardReferenceToAGroupInARepeatedGroup", R"(\1(?:(a)|b)*)", R"(\1)", refused},
    {"NamedReferenceToAGroupInARepeatedGroup", R"(^(?:(?<x>a)|b)+\k<x>$)", R"(\k<x>)", refused},
    {"ReferenceToALookaheadInAnOptionalGroup", R"(^(?:(?=(a)))?\1$)", R"(\1)", refused},
    {"ReferenceToALookbehindInAnOptionalGroup", R"(^a(?:(?<=(a)))??\1$)", R"(\1)", refused},
    {"ReferenceToAGroupInARepeatedLookahead", R"(^(?=(a))*\1$)", R"(\1)", refused},
    {"ReferenceToAGroupRepeatedInANegativeLookahead", R"((?!(?:(a)|b)*\1$))", R"(\1)", refused},
    {"ReferenceToAMissingGroup", R"((a)\2)", R"(\2)", refused},
    {"LongReferenceToAMissingGroup", R"((a)\10)", R"(\10)", refused},
    {"DecimalEscapeInAClass", R"([\1])", R"(\1)", refused},
    {"ControlNonLetter", R"(\c1)", R"(\c1)", refused},
    {"NonBoundaryInAClass", R"([\B])", R"(\B)", refused},
    {"ClassEscapeStartsARange", R"([\d-z])", R"(\d-)", refused},
    {"ClassEscapeEndsARange", R"([a-\s])", R"(-\s)", refused},
    {"PropertyWithoutBraces", R"(\pL)", R"(\pL)", refused},
    {"BareScriptName", R"(\p{Greek})", R"(\p{Greek})", refused},
    {"LooseCategoryName", R"(\p{lu})", R"(\p{lu})", refused},
    {"NegatedCategoryInside", R"(\p{^Lu})", R"(\p{^Lu})", refused},
    {"PerlCategoryName", R"(\p{L&})", R"(\p{L&})", refused},
    {"UnknownPropertyName", R"(\p{Block=Greek})", R"(\p{Block=Greek})", refused},
};

// The prefix puts these rows under Pattern/EcmaPatterns, apart from the plain Pattern suite that
// follows, so a filter on "Pattern*" runs both.
INSTANTIATE_TEST_SUITE_P(Pattern, EcmaPatterns, testing::ValuesIn(ecma_cases),
                         case_name<ecma_case>);

// Matching keeps its state off the stack: texts far longer than a recursive matcher survives.
TEST(Pattern, LongTextsMatchWithoutExhaustingTheStack) {
  const std::string text(100000, 'a');
  // A repeated class, a repeated capturing group and a repeated non-capturing one. In the last two
  // the group goes round once per character, 100,000 times, which would cost a recursive matcher
  // at least a stack frame per round.
  for (const char* pattern : {"^[a-z]*$", "^(a|b)*$", "^(?:[a-z]|\\d)+$"}) {
    SCOPED_TRACE(pattern);
    const json_validator validator{json{{"pattern", pattern}}};
    EXPECT_NO_THROW(validator.validate(text));
  }
  try {
    // The text has no "c", so the search must fail. It has to end with a real answer over the
    // whole length of the text.
    json_validator{json{{"pattern", "^(a|b)*c"}}}.validate(text);
    FAIL() << "validated";
  } catch (const std::invalid_argument& error) {
    // This phrase tells the two kinds of failure apart: a search stopped by the match limit
    // reports that the pattern "gave up on the instance" instead.
    EXPECT_NE(std::string_view(error.what()).find("does not match"), std::string_view::npos);
  }
}

TEST(Pattern, DeeplyNestedPatternIsRefusedNotRecursedInto) {
  // The parentheses balance and the expression is valid ECMA-262, so depth is the only ground for
  // refusing it.
  const std::string pattern = std::string(100000, '(') + "a" + std::string(100000, ')');
  try {
    json_validator validator{json{{"pattern", pattern}}};
    FAIL() << "accepted";
  } catch (const std::invalid_argument& error) {
    // Checked by its wording, because an ordinary syntax error would also arrive as
    // std::invalid_argument.
    EXPECT_NE(std::string_view(error.what()).find("too deeply nested"), std::string_view::npos);
  }
}

// A compiled pattern is shared; each search has state of its own.
TEST(Pattern, ValidatesOnSeveralThreadsAtOnce) {
  // One validator is shared by all threads through its const validate. Member names and member
  // values both go through patterns, so each call runs several searches over the same compiled
  // expressions.
  const json_validator validator{json::parse(
      R"({"patternProperties": {"^x": {"pattern": "^(?:[a-z]|\\d)+$"}}, "propertyNames": {"pattern": "^[xy]"}})")};
  std::vector<std::thread> threads;
  // Atomic because all four threads may increment it. Counting here and checking once after the
  // joins keeps the gtest assertion on the main thread.
  std::atomic<int> wrong = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Adding the thread number shifts the alternation: at the same i, threads 0 and 2 expect
        // the opposite verdict of threads 1 and 3. State leaking from one search into another
        // would therefore show up as a wrong verdict.
        const bool valid = (i + t) % 2 == 0;
        // "ab-c" fails because "-" is neither a letter from a to z nor a digit. The member "y"
        // passes propertyNames but matches no entry of patternProperties, so its long value is
        // subject to no schema and does not affect the verdict.
        const json instance{{"x" + std::to_string(i), valid ? "abc1" : "ab-c"},
                            {"y", std::string(1000, 'a')}};
        bool threw = false;
        try {
          validator.validate(instance);
        } catch (const std::invalid_argument&) {
          threw = true;
        }
        // Equal flags mean a wrong verdict: a valid instance that threw, or an invalid one that
        // did not. Only std::invalid_argument is caught above; any other exception would leave the
        // thread function and end the process through std::terminate.
        if (threw == valid) ++wrong;
      }
    });
  }
  // The joins must come before the counter is read, and before the validator and the counter,
  // which the threads hold by reference, go out of scope.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

TEST(UniqueItems, FindsTheOneRepeatAmongManyItems) {
  const json_validator validator{json::parse(R"({"uniqueItems": true})")};
  json items = json::array();
  // Even positions hold the number i, odd ones an object such as {"n": "1"}, so all 100,000 items
  // differ and both kinds are spread over the array. Comparing every pair would take about five
  // billion comparisons, so a quadratic check would show as a test that hardly ends.
  for (int i = 0; i < 100000; ++i) {
    items.push_back(i % 2 == 0 ? json(i) : json{{"n", std::to_string(i)}});
  }
  EXPECT_NO_THROW(validator.validate(items));
  // Equal to the item at index 1, almost the whole array away, so a check of neighbouring items in
  // their given order would miss it.
  items.push_back(json{{"n", "1"}});
  EXPECT_THROW(validator.validate(items), std::invalid_argument);
}

// Here the result of a successful validation is under test: the patch that validate returns.
struct defaults_case {
  const char* name;
  const char* schema;
  const char* instance;
  // A JSON Patch as text, an array of "add" operations with their path and value. "[]" states that
  // nothing is added.
  const char* patch;
};

void PrintTo(const defaults_case& c, std::ostream* out) { *out << c.name; }

class Defaults : public testing::TestWithParam<defaults_case> {};

TEST_P(Defaults, PatchAddsTheMissingDefaults) {
  const auto& c = GetParam();
  const json_validator validator{json::parse(c.schema)};
  // Arrays compare element by element, so the order of the operations is part of the expectation
  // and not just their set. Every instance in the table has to validate, or the exception fails
  // the row.
  EXPECT_EQ(validator.validate(json::parse(c.instance)), json::parse(c.patch));
}

// A branch that adds a default and then fails: "const" is checked after the object keywords.
#define FAILING_BRANCH R"({"properties": {"lost": {"default": 0}}, "const": "never"})"

// Defaults go only into objects that are present: {"a": {}} receives /a/b, while {} receives
// nothing for a nested default. Nested additions come before those of the object itself (/a/b,
// then /c), and members follow name order, so bitfile_dir precedes mode whatever order the schema
// text has. A branch that fails must take its additions back: FAILING_BRANCH on {} meets the
// default of "lost" and then fails on "const", so no expected patch contains /lost. In the
// "contains" row item 0 fails, item 1 matches and keeps its default, and item 2 adds nothing.
const defaults_case defaults_cases[] = {
    {"InPropertyNameOrder",
     R"({"properties": {"serial": {"type": "string"}, "mode": {"default": "rhd"}, "bitfile_dir": {"default": "bitfiles"}}})",
     R"({"serial": "X"})",
     R"([{"op": "add", "path": "/bitfile_dir", "value": "bitfiles"},
         {"op": "add", "path": "/mode", "value": "rhd"}])"},
    {"PresentMemberKeepsItsValue", R"({"properties": {"mode": {"default": "rhd"}}})",
     R"({"mode": "rhs"})", "[]"},
    {"NullIsADefaultToo", R"({"properties": {"a": {"default": null}}})", "{}",
     R"([{"op": "add", "path": "/a", "value": null}])"},
    {"NameIsEscapedInThePath", R"({"properties": {"a/b": {"default": 1}}})", "{}",
     R"([{"op": "add", "path": "/a~1b", "value": 1}])"},
    {"NestedObjectThatIsPresent", R"({"properties": {"a": {"properties": {"b": {"default": 1}}}}})",
     R"({"a": {}})", R"([{"op": "add", "path": "/a/b", "value": 1}])"},
    {"MissingObjectIsNotDescendedInto",
     R"({"properties": {"a": {"properties": {"b": {"default": 1}}}}})", "{}", "[]"},
    {"DefaultObjectIsAddedAsItStands",
     R"({"properties": {"a": {"default": {"x": 1}, "properties": {"y": {"default": 2}}}}})", "{}",
     R"([{"op": "add", "path": "/a", "value": {"x": 1}}])"},
    {"NestedBeforeOwn",
     R"({"properties": {"a": {"properties": {"b": {"default": 1}}}, "c": {"default": 2}}})",
     R"({"a": {}})",
     R"([{"op": "add", "path": "/a/b", "value": 1}, {"op": "add", "path": "/c", "value": 2}])"},
    {"RefTargetSuppliesTheDefault",
     R"({"definitions": {"m": {"type": "string", "default": "rhd"}}, "properties": {"mode": {"$ref": "#/definitions/m"}}})",
     "{}", R"([{"op": "add", "path": "/mode", "value": "rhd"}])"},
    {"RefChainSuppliesTheDefault",
     R"({"definitions": {"m": {"default": 1}, "n": {"$ref": "#/definitions/m"}}, "properties": {"p": {"$ref": "#/definitions/n"}}})",
     "{}", R"([{"op": "add", "path": "/p", "value": 1}])"},
    {"DefaultBesideRefWins",
     R"({"definitions": {"m": {"default": "a"}}, "properties": {"p": {"$ref": "#/definitions/m", "default": "b"}}})",
     "{}", R"([{"op": "add", "path": "/p", "value": "b"}])"},
    {"RefCycleGivesTheDefaultOnIt",
     R"({"definitions": {"a": {"$ref": "#/definitions/b", "default": 1}, "b": {"$ref": "#/definitions/a"}}, "properties": {"p": {"$ref": "#/definitions/b"}}})",
     "{}", R"([{"op": "add", "path": "/p", "value": 1}])"},
    {"RefCycleHasNoDefault",
     R"({"definitions": {"a": {"$ref": "#/definitions/b"}, "b": {"$ref": "#/definitions/a"}}, "properties": {"p": {"$ref": "#/definitions/a"}}})",
     "{}", "[]"},
    {"ItemsOfArrays", R"({"items": {"properties": {"a": {"default": 1}}}})", R"([{}, {"a": 2}])",
     R"([{"op": "add", "path": "/0/a", "value": 1}])"},
    {"AdditionalProperties", R"({"additionalProperties": {"properties": {"a": {"default": 0}}}})",
     R"({"x": {}})", R"([{"op": "add", "path": "/x/a", "value": 0}])"},
    {"AllOfKeepsEveryBranch",
     R"({"allOf": [{"properties": {"a": {"default": 1}}}, {"properties": {"b": {"default": 2}}}]})",
     "{}", R"([{"op": "add", "path": "/a", "value": 1}, {"op": "add", "path": "/b", "value": 2}])"},
    {"AnyOfDropsFailedBranch",
     R"({"anyOf": [)" FAILING_BRANCH R"(, {"properties": {"b": {"default": 2}}}]})", "{}",
     R"([{"op": "add", "path": "/b", "value": 2}])"},
    {"OneOfDropsFailedBranch",
     R"({"oneOf": [)" FAILING_BRANCH R"(, {"properties": {"b": {"default": 2}}}]})", "{}",
     R"([{"op": "add", "path": "/b", "value": 2}])"},
    {"OneOfAfterABranchThatEntersSubschemas",
     R"({"oneOf": [{"properties": {"a": {"default": 1}}}, {"type": "string"}, {"required": ["x"]}]})",
     "{}", R"([{"op": "add", "path": "/a", "value": 1}])"},
    {"AnyOfPastDecidedFailures",
     R"({"anyOf": [{"type": "string"}, )" FAILING_BRANCH
     R"(, {"properties": {"b": {"default": 2}}}, {"properties": {"c": {"default": 3}}}]})",
     "{}", R"([{"op": "add", "path": "/b", "value": 2}])"},
    {"NotNeverAddsDefaults", R"({"not": )" FAILING_BRANCH R"(})", "{}", "[]"},
    {"IfThatValidatesKeepsItsDefaults",
     R"({"if": {"properties": {"a": {"default": 1}}}, "then": {"properties": {"b": {"default": 2}}}})",
     "{}", R"([{"op": "add", "path": "/a", "value": 1}, {"op": "add", "path": "/b", "value": 2}])"},
    {"IfThatFailsDropsItsDefaults",
     R"({"if": )" FAILING_BRANCH R"(, "else": {"properties": {"c": {"default": 3}}}})", "{}",
     R"([{"op": "add", "path": "/c", "value": 3}])"},
    {"ContainsKeepsOnlyTheMatch",
     R"({"contains": {"properties": {"a": {"default": 1}}, "not": {"required": ["skip"]}}})",
     R"([{"skip": 1}, {}, {}])", R"([{"op": "add", "path": "/1/a", "value": 1}])"},
};

#undef FAILING_BRANCH

// The prefix makes the suite's name Validator/Defaults, so the plain TEST further down can use the
// name Defaults with no clash over fixtures.
INSTANTIATE_TEST_SUITE_P(Validator, Defaults, testing::ValuesIn(defaults_cases),
                         case_name<defaults_case>);

// Has no instance, since these schemas must be turned down before there is anything to validate.
struct refused_case {
  const char* name;
  const char* schema;
  // Matched anywhere in the exception's text. It has to be specific enough to show that the schema
  // was refused on the intended ground.
  const char* reason;  // a part of the message
};

void PrintTo(const refused_case& c, std::ostream* out) { *out << c.name; }

class RefusedSchemas : public testing::TestWithParam<refused_case> {};

// All checks of the schema happen at construction, so a caller learns of a bad one at once and not
// from the first instance that reaches the faulty keyword.
TEST_P(RefusedSchemas, FailWhenTheValidatorIsBuilt) {
  const auto& c = GetParam();
  try {
    json_validator validator{json::parse(c.schema)};
    FAIL() << "accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
  }
}

const refused_case refused_cases[] = {
    {"RemoteRef", R"({"$ref": "http://example.com/other.json"})", "schema loader"},
    {"RelativeRefToAnotherDocument", R"({"properties": {"a": {"$ref": "other.json#/x"}}})",
     "schema loader"},
    {"RemoteRefInUnusedDefinition", R"({"definitions": {"unused": {"$ref": "http://x/y"}}})",
     "schema loader"},
    {"RefToMissingPart", R"({"$ref": "#/definitions/missing"})", "names no part of the schema"},
    {"RefToMissingAnchor", R"({"$ref": "#nowhere"})", "names no anchor"},
    {"RefWithBadPointer", R"({"$ref": "#/a~2"})", "no valid JSON pointer"},
    {"RefToNonSchema", R"({"x": 5, "$ref": "#/x"})", "an object or a boolean"},
    {"NotASchema", "5", "an object or a boolean"},
    {"BadPattern", R"({"pattern": "("})", "no regular expression"},
    {"BadPatternProperty", R"({"patternProperties": {"[": {}}})", "no regular expression"},
    {"PatternWithLoneSurrogate", R"({"pattern": "\\ud83d"})", "no regular expression"},
    {"UnknownType", R"({"type": "int"})", "names no type"},
    {"NegativeLength", R"({"minLength": -1})", "non-negative integer"},
    {"FractionalCount", R"({"maxItems": 1.5})", "non-negative integer"},
    {"ZeroMultipleOf", R"({"multipleOf": 0})", "greater than 0"},
    {"BoundNotANumber", R"({"maximum": "3"})", "must be a number"},
    {"RequiredNotNames", R"({"required": [1]})", "member names"},
    {"EmptyAnyOf", R"({"anyOf": []})", "non-empty array"},
    {"DuplicateId", R"({"definitions": {"a": {"$id": "#x"}, "b": {"$id": "#x"}}})",
     "defined twice"},
};

INSTANTIATE_TEST_SUITE_P(Validator, RefusedSchemas, testing::ValuesIn(refused_cases),
                         case_name<refused_case>);

TEST(JsonValidator, RefusesCallbacks) {
  using zeda::json_schema::content_checker;
  // Default-constructed callbacks count as none given, so code that passes empty ones to this
  // constructor still works.
  EXPECT_NO_THROW(json_validator(zeda::json_schema::schema_loader{},
                                 zeda::json_schema::format_checker{}, content_checker{}));
  const zeda::json_schema::schema_loader loader = [](const std::string&, json&) {};
  // A callback that is set is refused outright, so the caller finds out that it would not be used.
  EXPECT_THROW(json_validator{loader}, std::invalid_argument);
  const zeda::json_schema::format_checker format = [](const std::string&, const std::string&) {};
  // The null pointer stands for the absent loader, which leaves the format checker as the only
  // possible reason for the exception.
  EXPECT_THROW(json_validator(json::object(), nullptr, format), std::invalid_argument);
}

// A validator that was default-constructed has no root schema yet. It must throw, since returning
// an empty patch would look like a successful validation.
TEST(JsonValidator, ValidateWithoutSchemaThrows) {
  const json_validator validator;
  EXPECT_THROW(validator.validate(json::object()), std::logic_error);
}

TEST(JsonValidator, OutlivesTheSchemaItWasBuiltFrom) {
  json_validator validator;
  {
    // Lives only until the end of the inner block. The default [1] and the enum are arrays, values
    // with storage of their own, so a validator that kept references into this object would read
    // freed memory below.
    auto schema = json::parse(R"({"properties": {"a": {"default": [1], "enum": [[1]]}}})");
    validator.set_root_schema(schema);
  }
  // Runs after the schema object is gone and needs the default; the check that follows needs the
  // stored enum values.
  EXPECT_EQ(validator.validate(json::object()),
            json::parse(R"([{"op": "add", "path": "/a", "value": [1]}])"));
  EXPECT_THROW(validator.validate(json::parse(R"({"a": [2]})")), std::invalid_argument);
}

// Covers the move constructor and then move assignment onto an empty validator. The moved-from
// objects are not used again.
TEST(JsonValidator, MovedValidatorKeepsItsSchema) {
  json_validator first{json::parse(R"({"required": ["id"]})")};
  json_validator second{std::move(first)};
  EXPECT_THROW(second.validate(json::object()), std::invalid_argument);
  json_validator third;
  third = std::move(second);
  EXPECT_THROW(third.validate(json::object()), std::invalid_argument);
  // Shows that the moved schema still tells instances apart: without this line, a validator that
  // threw on everything would pass the test.
  EXPECT_NO_THROW(third.validate(json::parse(R"({"id": 0})")));
}

// Both checks would come out the other way under the first schema, which accepts "s" and refuses
// 1. Together they show that the new schema replaces the old one and is not added to it.
TEST(JsonValidator, SetRootSchemaReplacesTheSchema) {
  json_validator validator{json::parse(R"({"type": "string"})")};
  validator.set_root_schema(json::parse(R"({"type": "integer"})"));
  EXPECT_NO_THROW(validator.validate(1));
  EXPECT_THROW(validator.validate("s"), std::invalid_argument);
}

// nested_arrays(3) is [[[]]]: the innermost array is empty and counts as a level. The argument
// must be at least 1, because an empty text is no JSON and parse throws. The result is returned
// without a copy, which matters at 100,000 levels, where nlohmann's copying would recurse.
json nested_arrays(std::size_t levels) {
  return json::parse(std::string(levels, '[') + std::string(levels, ']'));
}

TEST(JsonValidator, RefusesInstancesNestedTooDeeplyWithoutCrashing) {
  const json_validator validator{json::parse(R"({"items": {"$ref": "#"}})")};
  // The deepest instance that is accepted. The schema applies itself to each item, so validation
  // really goes down all 256 levels.
  EXPECT_NO_THROW(validator.validate(nested_arrays(256)));
  try {
    validator.validate(nested_arrays(100000));
    FAIL() << "validated";
  } catch (const std::invalid_argument& error) {
    // The value appears as "[...]" because writing it out would need the very recursion that the
    // limit prevents. The pointer is the root's, as the instance is refused as a whole.
    EXPECT_EQ(error.what(),
              std::string("At  of [...] - instance nests more than 256 levels deep\n"));
  }
}

TEST(JsonValidator, RefusesSchemasNestedTooDeeply) {
  json schema = json::object();
  // The count starts at 1 for the empty object: one round gives {"items": {}}, two levels deep,
  // and 255 rounds give 256.
  for (int i = 0; i < 255; ++i) schema = json{{"items", schema}};  // 256 levels
  EXPECT_NO_THROW(json_validator{schema});
  // One more wrapping makes 257 levels, the first depth that is refused.
  schema = json{{"items", schema}};
  EXPECT_THROW(json_validator{schema}, std::invalid_argument);
}

// Definitions "0" to "<links>": each but the last passes the value on to the next by `link`
// ("$ref" alone, or a keyword around it), the last is `end`; the root starts the chain.
json chain(int links, const json& end, const std::string& link = "$ref") {
  // The definitions stand beside this "$ref". Keywords next to a "$ref" do not take part in
  // validation, but the definitions can still be reached as targets of references.
  json schema = {{"$ref", "#/definitions/0"}};
  // chain(2, end) makes "0" refer to "1" and "1" to "2", and "2" is `end`: there are `links`
  // passing definitions and one more that closes the chain.
  for (int i = 0; i < links; ++i) {
    const json next = {{"$ref", "#/definitions/" + std::to_string(i + 1)}};
    // Each form keeps the meaning of `end`. "allOf" gets a list with one schema, and "not" is
    // written twice per link, because a single negation would make the result depend on whether
    // the number of links is odd or even.
    schema["definitions"][std::to_string(i)] =
        link == "$ref" ? next : json{{link, link == "not" ? json{{"not", next}} : json{next}}};
  }
  schema["definitions"][std::to_string(links)] = end;
  return schema;
}

// Each property takes the default at the end of the chain, or one beside a "$ref" on the way.
TEST(Defaults, ComeAlongLongChainsOfReferences) {
  json schema = chain(5000, {{"default", "end"}});
  // Beside a "$ref" the "properties" added below would be ignored, so the root must stop being a
  // reference.
  schema.erase("$ref");
  // Definition 2500 keeps its "$ref" and now also has a default, which wins over whatever lies
  // further along the chain.
  schema["definitions"]["2500"]["default"] = "middle";
  // Starting points before, at and just after the default in the middle, and the last link. "0"
  // passes 2,500 references and stops at "middle"; "2501" is already past it and runs on to "end".
  for (const char* start : {"0", "2500", "2501", "4999"}) {
    schema["properties"][start] = {{"$ref", std::string("#/definitions/") + start}};
  }
  EXPECT_EQ(json_validator{schema}.validate(json::object()), json::parse(R"([
      {"op": "add", "path": "/0", "value": "middle"},
      {"op": "add", "path": "/2500", "value": "middle"},
      {"op": "add", "path": "/2501", "value": "end"},
      {"op": "add", "path": "/4999", "value": "end"}])"));
}

// `count` "not"s around `inner`: each pair of them means `inner` again, one schema entered more.
json negations(int count, const json& inner) {
  json schema = inner;
  for (int i = 0; i < count; ++i) schema = json{{"not", schema}};
  return schema;
}

// The pointer to the array `levels` deep in nested_arrays.
std::string items_pointer(std::size_t levels) {
  std::string result;
  for (std::size_t i = 0; i < levels; ++i) result += "/0";
  return result;
}

// Holds JSON values and not texts, because these schemas and instances are built by functions. The
// table is therefore filled at program start, and the constants it uses must be defined above it
// in this file to be ready in time.
struct deep_case {
  const char* name;
  json schema;
  json instance;
  std::optional<std::string> message;  // the validator's message; none when the instance validates
};

void PrintTo(const deep_case& c, std::ostream* out) { *out << c.name; }

class DeepEvaluation : public testing::TestWithParam<deep_case> {};

// Runs `work` on a thread with a stack of `bytes`.
void on_stack_of(std::size_t bytes, const std::function<void()>& work) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, bytes), 0);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer that pthread_create takes;
  // the callable itself travels through the void pointer.
  const auto run = [](void* argument) -> void* {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
  };
  // The const_cast only fits the void* parameter: `run` casts the pointer back to a const function
  // and modifies nothing. Passing the address of `work` is sound because the join below ends the
  // thread before this function returns.
  ASSERT_EQ(pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&work)),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

// Long chains of schemas over one value, and recursive schemas over instances as deep as they may
// be, validate on a small stack (a recursion per schema entered would need megabytes, more under
// AddressSanitizer).
TEST_P(DeepEvaluation, EndsWithTheSchemasAnswerOnASmallStack) {
  // The validator is built on the test's ordinary stack, so the small stack measures validation
  // alone.
  const auto& c = GetParam();
  const json_validator validator{c.schema};
  // Stays empty when validation succeeds, which matches the rows that expect no message. The other
  // thread writes it and the join orders that write before the comparison, so no lock is needed.
  std::optional<std::string> message;
  // 512 KiB. With 2,000 to 5,000 links in a chain, a recursion would have to manage on roughly 100
  // to 260 bytes per schema entered.
  on_stack_of(512 * 1024, [&] {
    try {
      validator.validate(c.instance);
    } catch (const std::invalid_argument& error) {
      message = error.what();
    }
  });
  EXPECT_EQ(message, c.message);
}

// Objects `levels` deep, each with one member whose name is 1,000 `letter`s, the innermost 1.
json long_names(std::size_t levels, char letter) {
  json instance = 1;
  for (std::size_t i = 0; i < levels; ++i) {
    json outer = json::object();
    // Moving the inner value into place keeps each round cheap; a copy would duplicate all the
    // levels built so far.
    outer[std::string(1000, letter)] = std::move(instance);
    instance = std::move(outer);
  }
  return instance;
}

// The pointer to the innermost value of long_names(levels, 'x'). For 255 levels it is 255 times
// 1,001 characters long, 255,255 in all.
std::string long_names_pointer(std::size_t levels) {
  std::string result;
  for (std::size_t i = 0; i < levels; ++i) result += "/" + std::string(1000, 'x');
  return result;
}

// Applies itself to each member whose name starts with "x" and demands an object everywhere, so
// the first value that is no object ends the descent with an error at its full pointer.
const json long_names_schema =
    json::parse(R"({"patternProperties": {"^x": {"$ref": "#"}}, "type": "object"})");

// On the way to each item validation goes through anyOf, allOf and oneOf and then back to the
// root. The innermost array is empty, has no items to check, and so ends the recursion.
const json recursive_combinators =
    json::parse(R"({"items": {"anyOf": [{"allOf": [{"oneOf": [{"$ref": "#"}]}]}]}})");

// The last two rows sit on either side of the budget. chain(255) enters 256 schemas per level, and
// 256 levels make 65,536, which is allowed. chain(256) enters 257, so the first 255 levels use
// 65,535; the innermost array, at items_pointer(255), has room for one more and goes over the
// limit on the next, hence the error there. In the allOf row that fails, the count in the message
// equals the number of links.
const deep_case deep_cases[] = {
    {"RefChainEndingInTrue", chain(2000, true), 1, std::nullopt},
    {"RefChainEndingInASchema", chain(5000, {{"type", "integer"}}), "s",
     "At  of \"s\" - unexpected instance type\n"},
    {"AllOfChainOverOneValue", chain(2000, {{"minimum", 0}}, "allOf"), 1, std::nullopt},
    {"AllOfChainFailsWithTheInnermostReason", chain(2000, {{"type", "integer"}}, "allOf"), "s",
     "At  of \"s\" - at least one subschema has failed, but all of them are required to validate, "
     "in 2000 nested allOf - unexpected instance type\n"},
    {"NotChainOverOneValue", chain(2000, {{"minimum", 0}}, "not"), 1, std::nullopt},
    {"NotChainOverOneValueFails", chain(2000, {{"minimum", 0}}, "not"), -1,
     "At  of -1 - the subschema has succeeded, but it is required to not validate\n"},
    {"RecursiveCombinators250Deep", recursive_combinators, nested_arrays(250), std::nullopt},
    {"RecursiveCombinators256Deep", recursive_combinators, nested_arrays(256), std::nullopt},
    {"DeepMembersWithLongNames", long_names_schema, long_names(255, 'x'),
     "At " + long_names_pointer(255) + " of 1 - unexpected instance type\n"},
    // 256 levels of instance, 21 schemas entered on each.
    {"DeepestInstanceUnderNegations", negations(20, {{"items", {{"$ref", "#"}}}}),
     nested_arrays(256), std::nullopt},
    // Each level of the instance enters one schema more than the chain has links: 256 levels of
    // 256 schemas are as many as validation enters at once, one more is refused, whatever holds it.
    {"RecursionAtTheFrameBudget", chain(255, {{"items", {{"$ref", "#"}}}}, "allOf"),
     nested_arrays(256), std::nullopt},
    {"RecursionBeyondTheFrameBudget", chain(256, {{"items", {{"$ref", "#"}}}}, "allOf"),
     nested_arrays(256), "At " + items_pointer(255) + " of [] - the schema nests too deeply\n"},
};

INSTANTIATE_TEST_SUITE_P(Validator, DeepEvaluation, testing::ValuesIn(deep_cases),
                         case_name<deep_case>);

TEST(UriReference, ResolvesAsRfc3986Examples) {
  // RFC 3986, sections 5.4.1 and 5.4.2, against the base http://a/b/c/d;p?q.
  const std::pair<const char*, const char*> examples[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
  };
  for (const auto& [reference, expected] : examples) {
    EXPECT_EQ(zeda::json_schema::detail::resolve_uri("http://a/b/c/d;p?q", reference), expected)
        << reference;
  }
}

TEST(UriReference, DocumentWithoutBase) {
  using zeda::json_schema::detail::resolve_uri;
  // With an empty base the reference comes back unchanged. A schema without "$id" depends on this,
  // as its references have nothing to be resolved against.
  EXPECT_EQ(resolve_uri("", "#/definitions/a"), "#/definitions/a");
  EXPECT_EQ(resolve_uri("", "node"), "node");
  // "%25" becomes "%" and "%2f", in lower case, becomes "/". What is no complete escape stays as
  // it is: "%zz" has no hex digits and "%4" ends after one.
  EXPECT_EQ(zeda::json_schema::detail::percent_decode("/a%25b%2fc%zz%4"), "/a%b/c%zz%4");
}

// Takes errors in place of the exception that validate throws when no handler is passed. Each call
// overwrites the fields of the one before, so they are meaningful together with `calls`.
class recording_handler final : public zeda::json_schema::error_handler {
 public:
  void error(const json::json_pointer& at, const json& instance,
             const std::string& message) override {
    ++calls;
    where = at.to_string();
    // A copy, which can still be read when the validated instance was a temporary.
    value = instance;
    // Serves to find out which object was reported. It may be compared with addresses inside an
    // instance that is still alive, but not followed after validation when the instance was a
    // temporary.
    address = &instance;
    reason = message;
  }
  int calls = 0;
  std::string where;
  json value;
  // Null until an error is reported, so a handler that was not called cannot match the address of
  // a real value.
  const json* address = nullptr;
  std::string reason;
};

TEST(JsonValidator, HandlerHearsOfTheFirstErrorOnly) {
  const json_validator validator{json::parse(
      R"({"properties": {"a": {"type": "string"}, "b": {"type": "string"}, "c": {"default": 1}}})")};
  recording_handler handler;
  // Both "a" and "b" have the wrong type and only "a" may be reported. The instance is a temporary
  // that is gone after this statement, so the checks below read the handler's copies and not its
  // address.
  const auto patch = validator.validate(json::parse(R"({"a": 1, "b": 2})"), handler);
  EXPECT_EQ(handler.calls, 1);
  EXPECT_EQ(handler.where, "/a");
  EXPECT_EQ(handler.value, 1);
  // The handler receives the bare reason. The frame "At ... of ... -" belongs to the text of the
  // exception.
  EXPECT_EQ(handler.reason, "unexpected instance type");
  // "c" is missing and has a default, yet the patch is empty: a validation that failed returns no
  // partial list of additions.
  EXPECT_EQ(patch, json::array());
}

// Failures refer to the value rather than copy it: the handler hears of the value in the
// instance itself, whichever keyword failed, and of a copy only for a member's name.
TEST(JsonValidator, HandlerHearsOfTheValueInTheInstance) {
  // A named object, because the cases point into it and the addresses must stay valid through all
  // the calls. It is const, so the [] used below inserts nothing and its names must exist in the
  // text.
  const json instance = json::parse(R"({"a": {"b": [1, 2]}, "c": [3]})");
  const std::pair<const char*, const json*> cases[] = {
      {R"({"properties": {"a": {"properties": {"b": {"anyOf": [{"type": "string"}, false]}}}}})",
       &instance["a"]["b"]},
      {R"({"properties": {"a": {"allOf": [{"additionalProperties": {"type": "null"}}]}}})",
       &instance["a"]},
      {R"({"properties": {"c": {"items": {"not": {"type": "integer"}}}}})", &instance["c"][0]},
  };
  // The failures come from anyOf, from additionalProperties within allOf, and from not. In the
  // second case the failing member is "b", but the value reported is the object "a" that holds it.
  for (const auto& [schema, value] : cases) {
    SCOPED_TRACE(schema);
    recording_handler handler;
    json_validator{json::parse(schema)}.validate(instance, handler);
    EXPECT_EQ(handler.calls, 1);
    EXPECT_EQ(handler.address, value);
  }
  recording_handler handler;
  // The name "a" is no JSON value within the instance, so only its content is compared and not an
  // address. It is the first name in order, and any name with a character exceeds a maximum length
  // of 0.
  json_validator{json::parse(R"({"propertyNames": {"maxLength": 0}})")}.validate(instance, handler);
  EXPECT_EQ(handler.value, "a");
}

TEST(JsonValidator, ReportsInvalidUtf8WithoutThrowingAnotherError) {
  const json_validator validator{json::parse(R"({"type": "integer"})")};
  try {
    // Built directly from the bytes, since json::parse refuses text that is not valid UTF-8.
    validator.validate(json(std::string("\xff")));
    FAIL() << "validated";
  } catch (const std::invalid_argument& error) {
    // The invalid byte appears as U+FFFD, whose UTF-8 form is EF BF BD. By default nlohmann's dump
    // throws a type_error on such a string; that is no std::invalid_argument, so it would pass the
    // handler above and hide the validation error.
    EXPECT_EQ(error.what(), std::string("At  of \"\xEF\xBF\xBD\" - unexpected instance type\n"));
  }
}

}  // namespace

#include "zeda/config.hpp"

#include <stdexcept>

#include "zeda/json_schema.hpp"

using nlohmann::json;
using zeda::json_schema::json_validator;

namespace {

json parse(const std::string& text) {
  return json::parse(text, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
}

// The messages quote the input, which need not be UTF-8: such bytes become U+FFFD, as in the
// validator's reports, so that every host can show the message.
std::runtime_error failure(const char* prefix, const std::exception& error) {
  const std::string text = json(error.what()).dump(-1, ' ', false, json::error_handler_t::replace);
  return std::runtime_error(prefix + json::parse(text).get<std::string>());
}

}  // namespace

json validate_and_set_default(const std::string& config, const std::string& schema) {
  // Self-contained schemas only: no loader for other documents, no format or content checks.
  json_validator validator{zeda::json_schema::schema_loader{}, zeda::json_schema::format_checker{},
                           zeda::json_schema::content_checker{}};
  // The schema comes first, so a broken schema shows even with a valid configuration.
  try {
    validator = json_validator{parse(schema), nullptr, nullptr, nullptr};
  } catch (const std::exception& error) {
    throw failure("Failed to parse configuration: ", error);
  }

  json parsed;
  try {
    parsed = parse(config);
  } catch (const std::exception& error) {
    throw failure("Failed to parse configuration: ", error);
  }

  try {
    const json patch = validator.validate(parsed);
    if (patch.empty()) return parsed;
    json result = parsed;
    result.patch_inplace(patch);
    return result;
  } catch (const std::exception& error) {
    throw failure("Invalid configuration: ", error);
  }
}

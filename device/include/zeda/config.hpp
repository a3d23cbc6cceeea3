// Validation of a device configuration against a manager's options schema, with the schema's
// defaults filled in for missing members; the first step of every create_device.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

// The parsed `config` with the defaults of `schema` added. Throws std::runtime_error with
// "Failed to parse configuration: ..." when either text is not JSON (or the schema is unusable),
// and "Invalid configuration: ..." when the configuration does not validate.
nlohmann::json validate_and_set_default(const std::string& config, const std::string& schema);

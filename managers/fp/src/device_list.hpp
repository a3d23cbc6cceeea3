// The USB manager's device list: a JSON array with an object {"serial": ...} per unit.
#pragma once

#include <string>
#include <vector>

// Plain serials come out as they are; any other is escaped, so the list stays JSON.
std::string device_list(const std::vector<std::string>& serials);

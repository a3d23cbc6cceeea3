// What a device-manager plug-in compiles: its own file location and the export of its factory.
#pragma once

#include <filesystem>

#include <boost/dll/alias.hpp>

#include "zeda/manager.hpp"

namespace zeda {

// The path under which the dynamic loader loaded the plug-in that calls it.
std::filesystem::path plugin_location();

}  // namespace zeda

// Exports `create_manager`, a pointer to `factory` (zeda::DeviceManager* ()) in the section "boostdll".
#define ZEDA_EXPORT_MANAGER(factory) BOOST_DLL_ALIAS(factory, create_manager)

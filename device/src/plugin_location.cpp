// Compiled into each plug-in, so the address the loader is asked about lies inside that plug-in.
#include <boost/dll/runtime_symbol_info.hpp>

#include "zeda/plugin.hpp"

namespace zeda {

std::filesystem::path plugin_location() { return boost::dll::this_line_location().native(); }

}  // namespace zeda

// Plug-ins whose factory fails: ZEDA_TEST_FACTORY chooses throwing or returning null.
#include <stdexcept>

#include "zeda/plugin.hpp"

namespace {

zeda::DeviceManager* create() {
#if ZEDA_TEST_FACTORY_THROWS
  throw std::runtime_error("factory refused");
#else
  return nullptr;
#endif
}

}  // namespace

ZEDA_EXPORT_MANAGER(create)

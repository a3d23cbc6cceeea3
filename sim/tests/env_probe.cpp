// Prints what a fresh process finds at first use of the stand-in: the configuration error of
// ZEDA_SIM_CONFIG (if any), then one line per matching service with its vendor property.
#include <cstdio>

#include "zeda/sim.h"
#include "zeda/sim/iokit.h"

int main() {
  io_iterator_t iterator = 0;
  if (IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceNameMatching("ZEDA_Dext_Driver"),
                                   &iterator) != kIOReturnSuccess) {
    return 1;
  }
  std::printf("error: %s\n", zeda_sim_config_error());
  while (io_service_t service = IOIteratorNext(iterator)) {
    auto property = static_cast<CFStringRef>(
        IORegistryEntryCreateCFProperty(service, CFSTR("IOPCIPrimaryMatch"), nullptr, 0));
    char text[256] = "none";
    if (property) {
      CFStringGetCString(property, text, sizeof text, kCFStringEncodingUTF8);
      CFRelease(property);
    }
    std::printf("service: %s\n", text);
    IOObjectRelease(service);
  }
  IOObjectRelease(iterator);
  return 0;
}

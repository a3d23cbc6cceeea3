// A small host: loads a device-manager plug-in by path and prints what it offers.
#include <cstdio>
#include <exception>

#include "zeda/loader.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <plug-in path>\n", argv[0]);
    return 2;
  }
  try {
    auto manager = zeda::get_device_manager(argv[1]);
    if (!manager) {
      std::fprintf(stderr, "%s made no manager\n", argv[1]);
      return 1;
    }
    std::printf("plug-in: %s\ninfo: %s\ndevices: %s\n", manager->location().c_str(),
                manager->info().c_str(), manager->list_devices().c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}

// A small host of the Thunderbolt plug-in: loads it by path, lists the units, opens the first one
// in rhd mode (rebooting it when it runs another image), uses a register and prints its texts.
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "zeda/loader.hpp"

namespace {

const char* text_or_none(const std::optional<std::string>& text) {
  return text ? text->c_str() : "(none)";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <path of libzolt_device_manager.so>\n", argv[0]);
    return 2;
  }
  try {
    auto manager = zeda::get_device_manager(argv[1]);
    std::printf("manager: %s\ndevices: %s\n", manager->info().c_str(),
                manager->list_devices().c_str());

    auto device = manager->create_device(R"({"id": 0, "mode": "rhd"})");

    // Wire-in 0x01: write it, then read the pipeline's wire-out 0x22.
    auto written = device->set_register_sync(0x01, 0x1234, 0xFFFFFFFF);
    auto running = device->get_register_sync(0x22);
    std::printf("wire-in 0x01 <- 0x1234: %s\nwire-out 0x22: %s\n",
                written == zeda::BasicDeviceStatus::Success ? "ok" : "failed",
                running ? std::to_string(*running).c_str() : "(none)");

    std::printf("status: %s\ninfo: %s\n", text_or_none(device->get_status()),
                text_or_none(device->get_info()));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}

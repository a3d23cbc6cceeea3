// FPGA images as the simulated flash holds them: "ZSIM", a 4-byte little-endian length N, then
// N bytes of the image descriptor in JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "config.hpp"

namespace zeda::sim {

std::vector<uint8_t> encode_image(const image_config& image);
// The image stored at address, or nothing when the bytes there are not a valid image.
std::optional<image_config> decode_image(std::span<const uint8_t> flash, uint32_t address);

}  // namespace zeda::sim

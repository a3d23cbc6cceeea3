/*
 * Turns an image descriptor into length-prefixed JSON bytes for the flash and parses it back,
 * checking the magic and the length before it touches the text.
 */
#include "image.hpp"

#include <cstring>
#include <string_view>

namespace zeda::sim {
namespace {
constexpr std::string_view magic = "ZSIM";
constexpr size_t header_bytes = 8;
}  // namespace

std::vector<uint8_t> encode_image(const image_config& image) {
  auto text = image_to_json(image).dump();
  std::vector<uint8_t> bytes(magic.begin(), magic.end());
  auto length = static_cast<uint32_t>(text.size());
  for (int shift = 0; shift < 32; shift += 8)
    bytes.push_back(static_cast<uint8_t>(length >> shift));
  bytes.insert(bytes.end(), text.begin(), text.end());
  return bytes;
}

std::optional<image_config> decode_image(std::span<const uint8_t> flash, uint32_t address) {
  // The first test keeps the unsigned subtraction from wrapping when address lies past the end;
  // the second guarantees that the 8 header bytes can be read.
  if (address >= flash.size() || flash.size() - address < header_bytes) return {};
  auto bytes = flash.subspan(address);
  if (std::memcmp(bytes.data(), magic.data(), magic.size()) != 0) return {};
  uint32_t length = 0;
  for (size_t i = 0; i < 4; ++i) length |= uint32_t{bytes[4 + i]} << (8 * i);
  if (length > bytes.size() - header_bytes) return {};
  std::string_view text(reinterpret_cast<const char*>(bytes.data() + header_bytes), length);
  try {
    return parse_image(json::parse(text), "image");
  } catch (const std::exception&) {
    return {};  // corrupt or foreign bytes: not an image
  }
}

}  // namespace zeda::sim

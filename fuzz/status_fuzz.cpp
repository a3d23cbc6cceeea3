// The status text as the unit's registers hold it, through get_status: input byte i is the
// character in register 4·i (0x000-0x3FC), the next four bytes are 0x101C. The result is empty
// or a JSON object with Build, Mode and Version taken from the text's lines and the expander flag.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "driver.hpp"
#include "unit_fixture.hpp"

namespace {

bool plain(const std::string& text) {
  for (char c : text) {
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
  }
  return true;
}

}  // namespace

void fuzz_setup() { unit_fixture::open(); }

void fuzz_one(std::span<const std::uint8_t> input) {
  std::string text;
  for (std::uint32_t i = 0; i < 256; ++i) {
    const std::uint8_t character = i < input.size() ? input[i] : 0;
    unit_fixture::poke(4 * i, character);
    text.push_back(static_cast<char>(character));
  }
  const std::uint32_t expander =
      unit_fixture::word(input.subspan(std::min<std::size_t>(256, input.size())), 0);
  unit_fixture::poke(0x101C, expander);
  if (auto end = text.find('\0'); end != std::string::npos) text.resize(end);

  auto status = unit_fixture::device()->get_status();
  if (!status) return;
  auto parsed = unit_fixture::parse_object(*status);
  if (unit_fixture::keys(parsed) !=
      std::vector<std::string>{"Build", "Mode", "Version", "Expander"}) {
    fail("other members", *status);
  }
  if (parsed["Expander"] != (expander == 0x81)) fail("wrong expander flag", *status);
  // A value that needs no escaping stands in the text after its key.
  const std::pair<const char*, const char*> lines[] = {
      {"Build", "Build: "}, {"Mode", "Target: "}, {"Version", "Git: "}};
  for (const auto& [member, key] : lines) {
    if (!parsed[member].is_string()) fail("a value that is not a text", *status);
    const auto value = parsed[member].get<std::string>();
    if (plain(value) && text.find(key + value) == std::string::npos &&
        text.find(std::string(member) + ": " + value) == std::string::npos) {
      fail(std::string("a value not in the text: ") + member, *status);
    }
  }
}

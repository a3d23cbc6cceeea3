// Reboot: after IPROG the service leaves the matching list and comes back running the image at
// WBSTAR (or the image at 0 when that is not valid), through either configuration path.
#include <fmt/format.h>

#include "sim_test_support.hpp"

namespace zeda::sim::test {
namespace {

// The doubled braces are fmt escapes for single ones. The extra text lands right after the closing
// brace of "reboot", so a non-empty argument has to begin with a comma, as in , "boot":
// "0xB00000". It is inserted as it stands, so its own braces are not doubled.
std::string world_with(const char* unit_fields) {
  return fmt::format(R"({{"thunderbolt": {{"services": [{{"unit": {{
      "reboot": {{"leave_ms": 10, "return_ms": 50}}{}}}}}]}}}})",
                     unit_fields);
}

// Each 32-bit register holds one character in its low byte, so the 0x400 bytes of addresses give
// at most 256 characters. A failed read makes value() throw, which fails the test instead of
// returning a shortened text.
std::string status_text(const connection& link) {
  std::string text;
  for (uint32_t address = 0; address < 0x400; address += 4) {
    auto c = static_cast<char>(link.read(address).value() & 0xFF);
    if (c == '\0') break;
    text += c;
  }
  return text;
}

bool listed() { return zeda_sim_tb_is_listed(0) == 1; }

// The normal firmware's request block: one configuration register write.
void request(const connection& link, uint32_t reg, uint32_t value) {
  // Register number and value go in before the 1 at 0x408 that submits them. Bit 0 of 0x40C then
  // reports done, and the closing 0 withdraws the request so that the next one starts afresh.
  link.write(0x400, reg);
  link.write(0x404, value);
  link.write(0x408, 1);
  EXPECT_TRUE(wait_until([&] { return (link.read(0x40C).value() & 1) != 0; }));
  link.write(0x408, 0);
}

// The address goes to WBSTAR (0x10) first, because the 0x0F written to register 0x04 triggers the
// reboot. That second request is not polled: the reads would fail once the service is going, and
// value() would throw.
void iprog(const connection& link, uint32_t address) {
  request(link, 0x10, address);
  link.write(0x400, 0x04);
  link.write(0x404, 0x0F);
  link.write(0x408, 1);
}

TEST(reboot, leaves_and_returns_running_the_image_at_wbstar) {
  world_guard world(world_with(""));
  connection link;
  ASSERT_TRUE(link.open());
  EXPECT_NE(status_text(link).find("Target: bootloader"), std::string::npos);
  iprog(link, 0x300000);
  EXPECT_EQ(link.read(0x1800).error(), kIOReturnNotAttached);
  // Waiting for the absence first matters: the old listing may still be there just after IPROG,
  // and waiting for listed alone could succeed before the service has left.
  ASSERT_TRUE(wait_until([] { return !listed(); }));
  ASSERT_TRUE(wait_until(listed));

  connection again;
  ASSERT_TRUE(again.open());
  EXPECT_NE(status_text(again).find("Target: rhd"), std::string::npos);
  EXPECT_EQ(again.read(0x1800), 0x696C6958u);  // the identity survives: "Xili"
  EXPECT_EQ(again.read(0x1C04), 171u);
}

TEST(reboot, an_invalid_image_falls_back_to_the_image_at_0) {
  world_guard world(world_with(""));
  const uint8_t garbage[] = {'Z', 'S', 'I', 'M', 3, 0, 0, 0, '{', '{', '}'};
  // Asserted because the fallback could also happen with nothing written at 0x700000, and the test
  // would then pass without trying this image.
  ASSERT_EQ(zeda_sim_tb_flash_write(0, 0x700000, garbage, sizeof garbage), 0);
  connection link;
  iprog(link, 0x700000);
  ASSERT_TRUE(wait_until([] { return !listed(); }));
  ASSERT_TRUE(wait_until(listed));
  connection again;
  EXPECT_NE(status_text(again).find("Target: bootloader"), std::string::npos);
}

TEST(reboot, the_np_configuration_port_reads_the_idcode_and_reboots) {
  world_guard world(world_with(R"(, "boot": "0xB00000", "idcode": "0x03651093")"));
  connection link;
  ASSERT_TRUE(link.open());
  EXPECT_EQ(link.read(0x208), 0x4E500211u);
  EXPECT_EQ(link.read(0x008), 0x8E30DB5Eu);
  EXPECT_EQ(link.read(0x1600), 4660u);

  auto send = [&](std::initializer_list<uint32_t> words, uint32_t control) {
    for (uint32_t word : words) link.write(0x1500, word);
    link.write(0x150C, control);
  };
  auto done = [&](uint32_t control_bit) {
    return wait_until([&] { return (link.read(0x1510).value() & 1) != 0; }) &&
           wait_until([&] { return (link.read(0x150C).value() & control_bit) == 0; });
  };
  // The register number sits from bit 13 up in a packet header: 0x28018001 reads one word of
  // register 0x0C, the ID code.
  send({0xFFFFFFFF, 0xAA995566, 0x20000000, 0x20000000, 0x28018001, 0x20000000}, 1);
  ASSERT_TRUE(done(1));
  // One word is asked for, matching the count in the header, before control 2 starts the read-back
  // into 0x1504.
  link.write(0x1508, 1);
  link.write(0x150C, 2);
  ASSERT_TRUE(done(2));
  EXPECT_EQ(link.read(0x1504), 0x03651093u);

  // 0x30020001 writes one word to register 0x10 and 0x30008001 one word to register 0x04, so this
  // stream does the same as iprog().
  send({0xFFFFFFFF, 0xAA995566, 0x20000000, 0x30020001, 0x300000, 0x30008001, 0x0F, 0x20000000}, 1);
  ASSERT_TRUE(wait_until([] { return !listed(); }));
  ASSERT_TRUE(wait_until(listed));
  connection again;
  EXPECT_EQ(again.read(0x208), 0u);
  EXPECT_NE(status_text(again).find("Target: rhd"), std::string::npos);
}

TEST(reboot, no_leave_ignores_iprog) {
  world_guard world(world_with(R"(, "faults": [{"op": "no_leave"}])"));
  connection link;
  iprog(link, 0x300000);
  // After an effective IPROG this same read fails at once, as the first test expects, so its
  // success needs no wait.
  EXPECT_TRUE(link.read(0x1800).has_value());
  EXPECT_TRUE(listed());
}

TEST(reboot, no_return_leaves_for_good) {
  world_guard world(world_with(R"(, "faults": [{"op": "no_return"}])"));
  connection link;
  iprog(link, 0x300000);
  ASSERT_TRUE(wait_until([] { return !listed(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // past return_ms
  EXPECT_FALSE(listed());
  EXPECT_TRUE(matching_services().empty());
}

TEST(reboot, a_stuck_request_never_reports_done_and_is_not_carried_out) {
  world_guard world(world_with(R"(, "faults": [{"op": "icap_stuck"}])"));
  connection link;
  // Written out by hand because request() would wait its full ten seconds and record a failure.
  link.write(0x400, 0x10);
  link.write(0x404, 0x300000);
  link.write(0x408, 1);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(link.read(0x40C), 0u);
  link.write(0x408, 0);
  link.write(0x400, 0x04);
  link.write(0x404, 0x0F);
  // Had the first request been carried out, WBSTAR would hold 0x300000 and the rhd image would
  // come back instead.
  link.write(0x408, 1);  // IPROG from WBSTAR 0: the bootloader comes back
  ASSERT_TRUE(wait_until([] { return !listed(); }));
  ASSERT_TRUE(wait_until(listed));
  connection again;
  EXPECT_NE(status_text(again).find("Target: bootloader"), std::string::npos);
}

}  // namespace
}  // namespace zeda::sim::test

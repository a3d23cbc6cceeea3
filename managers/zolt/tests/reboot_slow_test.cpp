// The reboot's one-minute wait for a unit to come back.
#include "zolt_test_support.hpp"

namespace {

using namespace zolt_test;

class zolt_reboot_slow : public sim_test {};

TEST_F(zolt_reboot_slow, a_unit_that_does_not_come_back) {
  load_default();
  // The unit leaves but does not reappear. The exception reads the same as for a unit that never
  // leaves; the log tells them apart, with "Device closed" before the timeout on opening.
  add_fault({{"op", "no_return"}});
  try {
    plugin()->create_device(R"({"id": 0, "mode": "rhd"})");
    ADD_FAILURE() << "opened";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ZEDA Reboot Failed");
  }
  EXPECT_TRUE(logs.has(spdlog::level::debug, "Device closed"));
  EXPECT_TRUE(logs.has(spdlog::level::err, "Timeout open device"));
  EXPECT_EQ(zeda_sim_live_objects("connection"), 0);
}

}  // namespace

// The longest bring-up failure: a board that never becomes ready is configured six times, each
// time with three ready windows, before the constructor gives up (about 20 s).
#include <stdexcept>

#include "commands.hpp"
#include "fp_test_support.hpp"
#include "ok_device.hpp"

namespace {

using namespace fp_test;

class fp_bringup_slow : public sim_test {};

TEST_F(fp_bringup_slow, a_board_that_never_becomes_ready) {
  load(usb_world(json::array({board("SIM0000001", 43, {{"ready_after_ms", nullptr}})})));
  zeda::released_threads released;
  try {
    OkDevice device(resource_bitfile("rhd"), "SIM0000001", released);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ZEDA is not ready, please restart the device and try again");
  }
  const auto calls = fp_calls();
  EXPECT_EQ(count_calls(calls, "ConfigureFPGA"), 6u);
  EXPECT_EQ(count_calls(calls, "ResetFPGA"), 1u);
  EXPECT_EQ(count_calls(calls, "ActivateTriggerIn", 0x48, 3), 12u);
  // The board is free again for the next attempt to open it.
  Panel panel;
  EXPECT_EQ(panel.OpenBySerial("SIM0000001"), Panel::NoError);
}

}  // namespace

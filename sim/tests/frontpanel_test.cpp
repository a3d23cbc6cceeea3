// The FrontPanel stand-in over the simulated boards: staging and latching, the block read's wait
// and time-out, configuration results and readiness, open and unplug, faults, and the count of
// overlapping calls on one handle.
#include "zeda/sim/frontpanel.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "sim_test_support.hpp"

namespace zeda::sim::test {
namespace {

using std::chrono::milliseconds;

// A board that produces nothing unless the test fills it.
constexpr const char* quiet_world = R"({"usb": {"boards": [
    {"serial": "QUIET00001", "data": {"rate": 1, "fifo_bytes": 65536}}]}})";

// The file's name carries the process id: ctest runs each case in its own process, in parallel.
std::filesystem::path write_file(const std::string& name, const std::string& text) {
  // The same name gives the same path within a process, so a second call replaces the earlier
  // file. The unnamed stream closes at the end of its statement, and the file is complete when the
  // path is returned.
  auto path = std::filesystem::temp_directory_path() / (std::to_string(getpid()) + "_" + name);
  std::ofstream(path) << text;
  return path;
}

// A handle that has the world's first board open.
class panel {
 public:
  // Makes the handle without opening a board; a test calls open() when it needs one. Several tests
  // depend on this, to add a fault first or to call on a handle that is not open.
  panel() : h(okFrontPanel_Construct()) {}
  ~panel() { okFrontPanel_Destruct(h); }
  // The destructor destructs the handle, so a copy would lead to a second Destruct of the same
  // one.
  panel(const panel&) = delete;
  panel& operator=(const panel&) = delete;

  // The empty serial opens the first board, which is enough for the worlds with a single board.
  int open(const char* serial = "") { return okFrontPanel_OpenBySerial(h, serial); }
  // The temporary path lives until the call returns, so the pointer from c_str() stays valid for
  // the whole configuration.
  int configure(const std::string& text) {
    return okFrontPanel_ConfigureFPGA(h, write_file("zeda_fp_test.bit", text).c_str());
  }
  // Latches the board's wire-outs and then reads one. The update's result is dropped: after a
  // failed update the value read is 0. A test that wants the value latched earlier calls
  // GetWireOutValue directly.
  unsigned long wire_out(int ep) {
    okFrontPanel_UpdateWireOuts(h);
    return okFrontPanel_GetWireOutValue(h, ep);
  }
  // Reads from endpoint 0xA0 in blocks of 1024 bytes, so the vector's size must be a multiple of
  // 1024; it sets the length asked for. The result is the number of bytes moved or a negative
  // error code.
  long read_block(std::vector<unsigned char>& data) {
    return okFrontPanel_ReadFromBlockPipeOut(h, 0xA0, 1024, static_cast<long>(data.size()),
                                             data.data());
  }

  okFrontPanel_HANDLE h;
};

nlohmann::json board_state(int id = 0) {
  return nlohmann::json::parse(zeda_sim_usb_board_state(id));
}

// Reads a wire-in of board 0 from the board's side, where a value shows up after UpdateWireIns. It
// therefore tells staged values from committed ones.
uint32_t committed(int ep) {
  uint32_t value = 0;
  EXPECT_EQ(zeda_sim_usb_wire_in(0, ep, &value), 0) << zeda_sim_last_error();
  return value;
}

// Covers both directions. Two masked writes to one wire-in add up: 0xFF under mask 0x0F stages
// 0x0F, 0x30 under mask 0x30 adds 0x30, and one update commits 0x3F. For the wire-outs, a change
// on the board stays unseen until the next update.
TEST(frontpanel, wire_ins_are_staged_until_updated_and_wire_outs_latched) {
  world_guard world(quiet_world);
  panel p;
  ASSERT_EQ(p.open(), ok_NoError);
  EXPECT_EQ(okFrontPanel_SetWireInValue(p.h, 0x12, 0xFF, 0x0F), ok_NoError);
  EXPECT_EQ(okFrontPanel_SetWireInValue(p.h, 0x12, 0x30, 0x30), ok_NoError);
  EXPECT_EQ(committed(0x12), 0u) << "staged only";
  EXPECT_EQ(okFrontPanel_UpdateWireIns(p.h), ok_NoError);
  EXPECT_EQ(committed(0x12), 0x3Fu);
  // Wire-ins are 0x00 to 0x1F, so 0x20 is the first address past them.
  EXPECT_EQ(okFrontPanel_SetWireInValue(p.h, 0x20, 1, 1), ok_InvalidEndpoint);

  // The world sets no wire-outs, so 4660 is what the simulated board supplies on 0x32 by itself.
  EXPECT_EQ(p.wire_out(0x32), 4660u);
  ASSERT_EQ(zeda_sim_usb_set_wire_out(0, 0x32, 99), 0);
  EXPECT_EQ(okFrontPanel_GetWireOutValue(p.h, 0x32), 4660u) << "latched by the last update";
  EXPECT_EQ(p.wire_out(0x32), 99u);
  EXPECT_EQ(p.wire_out(0x2A), 0u) << "unset";
  // 4096 bytes are 2048 words of 16 bits. The direct read that follows still gives 0, because the
  // last update came before the fill.
  ASSERT_EQ(zeda_sim_usb_fill(0, 4096), 0);
  EXPECT_EQ(okFrontPanel_GetWireOutValue(p.h, 0x20), 0u);
  EXPECT_EQ(p.wire_out(0x20), 2048u) << "16-bit words waiting";
}

// The board produces one byte per second, so within the test the FIFO holds practically what the
// test puts there. A read for more than that must wait, and on a time-out must leave both the
// buffer and the FIFO as they were.
TEST(frontpanel, block_read_waits_up_to_the_time_out_and_then_moves_nothing) {
  world_guard world(quiet_world);
  panel p;
  ASSERT_EQ(p.open(), ok_NoError);
  okFrontPanel_SetTimeout(p.h, 30);
  ASSERT_EQ(zeda_sim_usb_fill(0, 1024), 0);
  // The 0xEE pattern makes a partial copy visible: a read that moved the 1024 waiting bytes before
  // giving up would change the first half of the buffer.
  std::vector<unsigned char> data(2048, 0xEE);
  EXPECT_EQ(p.read_block(data), ok_Timeout);
  EXPECT_EQ(data, std::vector<unsigned char>(2048, 0xEE));
  EXPECT_EQ(board_state()["fifo_bytes"], 1024) << "nothing taken";

  // Data that arrives while the read waits ends the wait.
  okFrontPanel_SetTimeout(p.h, 10000);
  // Adds the missing half during the wait. The 1024 bytes left by the failed read and these 1024
  // make up the 2048 asked for, and the long time-out means that the data, not the clock, ends the
  // wait.
  std::thread filler([] {
    std::this_thread::sleep_for(milliseconds(20));
    zeda_sim_usb_fill(0, 1024);
  });
  EXPECT_EQ(p.read_block(data), 2048);
  filler.join();
  // The data is a running count in words of 8 bytes, so 256 words cover all 2048 bytes. A start at
  // 0 also confirms that the timed-out read took nothing.
  for (size_t k = 0; k < 256; ++k) ASSERT_EQ(word_at(data.data(), k), k);
}

struct pipe_case {
  int ep;
  int block;
  long length;
  long result;
};

// GoogleTest allows letters, digits and underscores in a parameter name, so the sign is spelt out:
// a length of -1024 becomes "length_minus_1024".
std::string case_name(const pipe_case& c) {
  return "ep_" + std::to_string(c.ep) + "_block_" + std::to_string(c.block) + "_length_" +
         (c.length < 0 ? "minus_" : "") + std::to_string(c.length < 0 ? -c.length : c.length);
}
void PrintTo(const pipe_case& c, std::ostream* os) { *os << case_name(c); }

class block_read_refusal : public ::testing::TestWithParam<pipe_case> {};

// The FIFO holds 8192 bytes, more than any case asks for, so a shortage of data cannot cause the
// error. The same count afterwards shows that the refused read took none.
TEST_P(block_read_refusal, gives_the_error_and_moves_nothing) {
  world_guard world(quiet_world);
  panel p;
  ASSERT_EQ(p.open(), ok_NoError);
  ASSERT_EQ(zeda_sim_usb_fill(0, 8192), 0);
  std::vector<unsigned char> data(4096);
  auto [ep, block, length, result] = GetParam();
  EXPECT_EQ(okFrontPanel_ReadFromBlockPipeOut(p.h, ep, block, length, data.data()), result);
  EXPECT_EQ(board_state()["fifo_bytes"], 8192);
}

// Each row departs from a valid read in one argument: a block size of 512, a length of 1000 that
// is no multiple of 1024, a negative length, or a wrong endpoint. Of the endpoints, 0xA1 is a
// neighbour of 0xA0, while 0x9F and 0xC0 lie just outside the pipe-out range.
INSTANTIATE_TEST_SUITE_P(frontpanel, block_read_refusal,
                         ::testing::Values(pipe_case{0xA0, 512, 1024, ok_InvalidBlockSize},
                                           pipe_case{0xA0, 1024, 1000, ok_InvalidBlockSize},
                                           pipe_case{0xA0, 1024, -1024, ok_InvalidParameter},
                                           pipe_case{0xA1, 1024, 1024, ok_InvalidEndpoint},
                                           pipe_case{0x9F, 1024, 1024, ok_InvalidEndpoint},
                                           pipe_case{0xC0, 1024, 1024, ok_InvalidEndpoint}),
                         [](const auto& param_info) { return case_name(param_info.param); });

TEST(frontpanel, acquisition_runs_on_wire_in_0_bit_1_and_bit_17_empties_the_fifo) {
  world_guard world(R"({"usb": {"boards": [{"data": {"rate": "max", "fifo_bytes": 8192}}]}})");
  panel p;
  ASSERT_EQ(p.open(), ok_NoError);
  EXPECT_EQ(p.wire_out(0x20), 0u) << "not running";
  // Value 2 under mask 2 sets bit 1 and leaves the other bits of wire-in 0 alone. With the rate
  // "max" the FIFO is full by the next update: 8192 bytes, or 4096 words of 16 bits.
  okFrontPanel_SetWireInValue(p.h, 0x00, 2, 2);
  okFrontPanel_UpdateWireIns(p.h);
  EXPECT_EQ(p.wire_out(0x20), 4096u) << "a full FIFO";
  EXPECT_EQ(p.wire_out(0x22) & 1, 1u);
  std::vector<unsigned char> data(1024);
  ASSERT_EQ(p.read_block(data), 1024);
  // A full FIFO keeps its oldest data, so the first word read is still number 0.
  EXPECT_EQ(word_at(data.data(), 0), 0u);

  // 0x20000 is bit 17. Bit 1 is outside the mask and stays set, so the FIFO reads empty here
  // although acquisition has been switched on.
  okFrontPanel_SetWireInValue(p.h, 0x00, 0x20000, 0x20000);
  okFrontPanel_UpdateWireIns(p.h);
  EXPECT_EQ(p.wire_out(0x20), 0u) << "held empty";
  okFrontPanel_SetWireInValue(p.h, 0x00, 0, 0x22000);
  okFrontPanel_UpdateWireIns(p.h);
  // The full FIFO held 8192 / 8 = 1024 counter words and the read took 1024 / 8 = 128 of them, so
  // the flush discarded at least 896.
  auto lost = board_state()["lost_words"].get<uint64_t>();
  EXPECT_GE(lost, 1024u - 128u) << "the flushed words stay counted";
  zeda_sim_usb_fill(0, 1024);
  ASSERT_EQ(p.read_block(data), 1024);
  // Words 0 to 127 were read before the flush. The count goes on through discarded words, so the
  // next one read is above 128, and from there the words of the block follow each other without a
  // gap.
  EXPECT_GT(word_at(data.data(), 0), 128u) << "the consumer sees the gap";
  for (size_t k = 1; k < 128; ++k) ASSERT_EQ(word_at(data.data(), k), word_at(data.data(), 0) + k);
}

// One board's list of configuration results, the bitfile offered to it and what must follow. The
// length of `results` also decides how many times the test configures the board.
struct configure_case {
  const char* name;
  const char* configure;  // the board's "configure" list
  const char* bitfile;    // null: a path that does not exist; "": a directory
  std::vector<int> results;
  unsigned long mode;   // wire-out 0x3E after the last attempt
  unsigned long build;  // wire-out 0x3F after the last attempt
};

void PrintTo(const configure_case& c, std::ostream* os) { *os << c.name; }

class configuration : public ::testing::TestWithParam<configure_case> {};

// Configures the same board several times on one handle, then checks the wire-outs that the last
// attempt leaves behind.
TEST_P(configuration, gives_the_results_in_order) {
  const auto& c = GetParam();
  // The list is pasted into the JSON as it stands, so it must be valid JSON. The value given for
  // 0x3F is the build to expect when the bitfile names none or is refused.
  world_guard world(std::string(R"({"usb": {"boards": [{"configure": )") + c.configure +
                    R"(, "wire_outs": {"0x3F": 2024061512}}]}})");
  panel p;
  ASSERT_EQ(p.open(), ok_NoError);
  // The null test must come first, since the next condition reads the first character. An empty
  // text stands for a path that exists but is a directory.
  std::string path = c.bitfile == nullptr ? "/nonexistent/rhd.bit"
                     : *c.bitfile == '\0'
                         ? std::filesystem::temp_directory_path().string()
                         : write_file("zeda_fp_config_test.bit", c.bitfile).string();
  for (size_t i = 0; i < c.results.size(); ++i) {
    EXPECT_EQ(okFrontPanel_ConfigureFPGA(p.h, path.c_str()), c.results[i]) << "attempt " << i;
  }
  EXPECT_EQ(p.wire_out(0x3E), c.mode);
  EXPECT_EQ(p.wire_out(0x3F), c.build);
  // FrontPanel support counts as enabled when a configuration is in place, which is when the mode
  // is not 0.
  EXPECT_EQ(okFrontPanel_IsFrontPanelEnabled(p.h), c.mode ? 1 : 0);
  // Removes the path only if the test wrote it. For the directory case the path is the system's
  // temporary directory itself.
  if (c.bitfile != nullptr && *c.bitfile != '\0') std::filesystem::remove(path);
}

// Attempts past the end of a list repeat its last entry: [-6, 0, -1] gives -6, 0, -1, -1. The mode
// ends at 0 there, so a failure after a success also undoes the configuration. A good bitfile
// leaves 700 for rhd and 800 for rhs. A refused one changes nothing of the build: "no_mode" names
// 2025010203, yet 2024061512 stays. "short_build" has 8 digits where the accepted build has 10.
INSTANTIATE_TEST_SUITE_P(
    frontpanel, configuration,
    ::testing::Values(
        configure_case{"rhd", "[0]", "ZEDA-SIM-BITFILE\nmode: rhd\n", {0, 0}, 700, 2024061512},
        configure_case{"rhs_with_build",
                       "[0]",
                       "ZEDA-SIM-BITFILE\nmode: rhs\nbuild: 2025010203\n",
                       {0},
                       800,
                       2025010203},
        configure_case{"list_then_repeat_last",
                       "[-6, 0, -1]",
                       "ZEDA-SIM-BITFILE\nmode: rhs\n",
                       {-6, 0, -1, -1},
                       0,
                       2024061512},
        configure_case{"list_ends_well",
                       "[-3, 0]",
                       "ZEDA-SIM-BITFILE\nmode: rhs\n",
                       {-3, 0, 0},
                       800,
                       2024061512},
        configure_case{"missing_path", "[0]", nullptr, {ok_FileError}, 0, 2024061512},
        configure_case{"directory", "[0]", "", {ok_FileError}, 0, 2024061512},
        configure_case{"not_a_bitfile",
                       "[0]",
                       "MZ\x90\x03 not a bitfile",
                       {ok_InvalidBitstream},
                       0,
                       2024061512},
        configure_case{"no_mode",
                       "[0]",
                       "ZEDA-SIM-BITFILE\nbuild: 2025010203\n",
                       {ok_InvalidBitstream},
                       0,
                       2024061512},
        configure_case{"unknown_line",
                       "[0]",
                       "ZEDA-SIM-BITFILE\nmode: rhd\nextra\n",
                       {ok_InvalidBitstream},
                       0,
                       2024061512},
        configure_case{"short_build",
                       "[0]",
                       "ZEDA-SIM-BITFILE\nmode: rhd\nbuild: 20250102\n",
                       {ok_InvalidBitstream},
                       0,
                       2024061512}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Bit 2 of wire-out 0x22 is set while the board is not ready. It clears once 30 ms have passed
// since the configuration and two pulses have come on trigger 0x48, bit 3.
TEST(frontpanel, readiness_needs_the_delay_and_the_pulses_after_each_configuration) {
  world_guard world(R"({"usb": {"boards": [{"ready_after_ms": 30, "ready_after_pulses": 2}]}})");
  panel p;
  ASSERT_EQ(p.open(), ok_NoError);
  EXPECT_EQ(p.wire_out(0x22) & 4, 4u) << "not configured";
  auto bitfile = write_file("zeda_fp_ready.bit", "ZEDA-SIM-BITFILE\nmode: rhd\n");
  // The second round configures the same board again and must find it not ready after one pulse,
  // which shows that the pulses of the first round are forgotten.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(okFrontPanel_ConfigureFPGA(p.h, bitfile.c_str()), ok_NoError);
    // Of these three triggers one counts. The second has another bit and the third another
    // endpoint, so the state must report a single ready pulse.
    okFrontPanel_ActivateTriggerIn(p.h, 0x48, 3);
    okFrontPanel_ActivateTriggerIn(p.h, 0x48, 2);  // another bit does not count
    okFrontPanel_ActivateTriggerIn(p.h, 0x40, 3);
    EXPECT_TRUE(wait_until([&] { return board_state()["ready_pulses"] == 1; }));
    // 40 ms is longer than the 30 ms delay, so from here the missing pulse is the one thing that
    // keeps the board from being ready.
    std::this_thread::sleep_for(milliseconds(40));
    EXPECT_EQ(p.wire_out(0x22) & 4, 4u) << "one pulse of two, round " << round;
    okFrontPanel_ActivateTriggerIn(p.h, 0x48, 3);
    EXPECT_EQ(p.wire_out(0x22) & 4, 0u) << "round " << round;
  }
}

// A null delay is not a delay of 0: the board is configured and gets three pulses, and bit 2 of
// 0x22 must still be set.
TEST(frontpanel, a_board_without_ready_time_never_becomes_ready) {
  world_guard world(R"({"usb": {"boards": [{"ready_after_ms": null}]}})");
  panel p;
  ASSERT_EQ(p.open(), ok_NoError);
  ASSERT_EQ(p.configure("ZEDA-SIM-BITFILE\nmode: rhd\n"), ok_NoError);
  for (int i = 0; i < 3; ++i) okFrontPanel_ActivateTriggerIn(p.h, 0x48, 3);
  EXPECT_EQ(p.wire_out(0x22) & 4, 4u);
}

TEST(frontpanel, destructed_handles_are_gone) {
  // The count covers the whole process, so the test compares with the value at its start and does
  // not assume 0.
  int live = zeda_sim_live_objects("frontpanel");
  okFrontPanel_HANDLE h = okFrontPanel_Construct();
  EXPECT_EQ(zeda_sim_live_objects("frontpanel"), live + 1);
  okFrontPanel_Destruct(h);
  EXPECT_EQ(zeda_sim_live_objects("frontpanel"), live);
  EXPECT_EQ(okFrontPanel_OpenBySerial(h, ""), ok_DeviceNotOpen) << "a destructed handle";
  EXPECT_EQ(okFrontPanel_GetDeviceCount(nullptr), 0);
}

// Follows board 1 through two handles: opened by the first, refused to the second, unplugged,
// plugged in again, taken by the second and released by Close. The first handle does not close the
// board at any point, so its stale open has to be turned away after the replug.
TEST(frontpanel, a_board_opens_on_one_handle_and_fails_while_unplugged) {
  world_guard world(R"({"usb": {"boards": [{"serial": "A1"}, {"serial": "B2", "model": 7}]}})");
  panel first;
  panel second;
  EXPECT_EQ(okFrontPanel_GetWireOutValue(first.h, 0x32), 0u);
  EXPECT_EQ(okFrontPanel_UpdateWireIns(first.h), ok_DeviceNotOpen);
  ASSERT_EQ(okFrontPanel_GetDeviceCount(first.h), 2);
  EXPECT_EQ(okFrontPanel_GetDeviceListModel(first.h, 1), 7);
  // List positions count from 0, so with two boards position 2 is one past the end and gives model
  // 0.
  EXPECT_EQ(okFrontPanel_GetDeviceListModel(first.h, 2), 0);
  // Room for the 10 characters a serial may have and the terminating null. The filler shows
  // whether the call writes the terminator after the short "B2".
  char serial[11] = "xxxxxxxxxx";
  okFrontPanel_GetDeviceListSerial(first.h, 1, serial);
  EXPECT_STREQ(serial, "B2");

  EXPECT_EQ(first.open("B2"), ok_NoError);
  EXPECT_NE(second.open("B2"), ok_NoError) << "held by the first handle";
  EXPECT_NE(second.open("C3"), ok_NoError) << "no such board";
  EXPECT_EQ(first.wire_out(0x32), 4660u);

  // Faults and plugging address a board by its id, which is 1 for the second board of the world.
  // The unplugged board also leaves the listing, so the count falls from 2 to 1.
  ASSERT_EQ(zeda_sim_usb_unplug(1), 0);
  EXPECT_EQ(okFrontPanel_UpdateWireOuts(first.h), ok_CommunicationError);
  EXPECT_EQ(okFrontPanel_GetWireOutValue(first.h, 0x32), 0u);
  std::vector<unsigned char> data(1024);
  EXPECT_EQ(first.read_block(data), ok_CommunicationError);
  EXPECT_EQ(okFrontPanel_GetDeviceCount(second.h), 1);
  EXPECT_NE(second.open("B2"), ok_NoError);

  ASSERT_EQ(zeda_sim_usb_plug(1), 0);
  // Plugging in does not revive the open made before it. The unplug did end that handle's hold on
  // the board, though, so the second handle can open it next.
  EXPECT_EQ(okFrontPanel_UpdateWireOuts(first.h), ok_CommunicationError) << "an earlier open";
  EXPECT_EQ(second.open("B2"), ok_NoError);
  EXPECT_EQ(second.wire_out(0x32), 4660u);
  EXPECT_EQ(board_state(1)["mode"], "") << "plugged in unconfigured";
  okFrontPanel_Close(second.h);
  EXPECT_EQ(okFrontPanel_UpdateWireOuts(second.h), ok_DeviceNotOpen);
  EXPECT_EQ(first.open("B2"), ok_NoError) << "released by Close";
}

// The time-out is a minute and the board goes after about 20 ms. The error code tells the two
// endings apart: a read that ran out of time would give ok_Timeout.
TEST(frontpanel, a_read_waiting_when_the_board_goes_fails_at_once) {
  world_guard world(quiet_world);
  panel p;
  ASSERT_EQ(p.open(), ok_NoError);
  okFrontPanel_SetTimeout(p.h, 60000);
  std::thread unplug([] {
    std::this_thread::sleep_for(milliseconds(20));
    zeda_sim_usb_unplug(0);
  });
  std::vector<unsigned char> data(1024);
  EXPECT_EQ(p.read_block(data), ok_CommunicationError);
  unplug.join();
}

// ---- Calls of an earlier open -----------------------------------------------------------------

constexpr const char* rhd_bitfile = "ZEDA-SIM-BITFILE\nmode: rhd\n";

// A board opened by `earlier`, unplugged and plugged in again, then opened by `holder`.
struct replugged {
  // Leaves `earlier` with an open that the unplug made stale and `holder` with the valid one. The
  // checks are EXPECT because the ASSERT macros return from the function, which a constructor does
  // not allow. The last update fills the holder's latch, so that a later change to it can be
  // noticed.
  replugged() {
    EXPECT_EQ(earlier.open(), ok_NoError);
    EXPECT_EQ(earlier.configure(rhd_bitfile), ok_NoError);
    EXPECT_EQ(earlier.wire_out(0x3E), 700u);
    EXPECT_EQ(zeda_sim_usb_unplug(0), 0);
    EXPECT_EQ(zeda_sim_usb_plug(0), 0);
    EXPECT_EQ(holder.open(), ok_NoError);
    EXPECT_EQ(holder.configure(rhd_bitfile), ok_NoError);
    EXPECT_EQ(okFrontPanel_UpdateWireOuts(holder.h), ok_NoError);
  }
  panel earlier;
  panel holder;
};

// The latch belongs to the open handle and not to the board. A refused update through the stale
// handle must neither refresh nor clear what the holder latched.
TEST(frontpanel, a_refused_wire_out_update_leaves_the_latch_of_the_handle_holding_the_board) {
  world_guard world(quiet_world);
  replugged board;
  EXPECT_EQ(okFrontPanel_UpdateWireOuts(board.earlier.h), ok_CommunicationError);
  EXPECT_EQ(okFrontPanel_GetWireOutValue(board.holder.h, 0x3E), 700u);
  EXPECT_EQ(okFrontPanel_GetWireOutValue(board.holder.h, 0x32), 4660u);
  EXPECT_EQ(okFrontPanel_GetWireOutValue(board.earlier.h, 0x3E), 0u) << "refused";

  // The holder has to let go first, since a board opens on one handle at a time. The board keeps
  // its configuration across this, so mode 700 returns with the first update, while the fresh open
  // starts with an empty latch.
  okFrontPanel_Close(board.holder.h);
  ASSERT_EQ(board.earlier.open(), ok_NoError);
  EXPECT_EQ(okFrontPanel_GetWireOutValue(board.earlier.h, 0x3E), 0u) << "a new open latched none";
  EXPECT_EQ(board.earlier.wire_out(0x3E), 700u);
}

// What the handle holding the board sees of it.
struct holder_view {
  // Kept as the handle sees them, because an update made to collect them would overwrite the very
  // latch under test.
  std::vector<unsigned long> latched;  // wire-outs 0x20-0x3F, without an update
  nlohmann::json board;
  std::vector<uint32_t> committed;  // wire-ins 0x00-0x1F
  int commits = 0;
  int pulses = 0;
  int pipe_in_bytes = 0;
  // The defaulted comparison includes a member added later, so a new field in the view is compared
  // without further work.
  bool operator==(const holder_view&) const = default;
};

void PrintTo(const holder_view& v, std::ostream* os) {
  *os << nlohmann::json{{"latched", v.latched},     {"board", v.board},
                        {"committed", v.committed}, {"commits", v.commits},
                        {"pulses", v.pulses},       {"pipe_in_bytes", v.pipe_in_bytes}}
             .dump();
}

// Gathers the view through calls that change nothing: latched reads for the wire-outs and the
// simulator's own queries for the rest. The queries with a null buffer and size 0 return the
// counts alone. Bytes of the block pipe-in 0x81 and the plain pipe-in 0x82 are added together.
holder_view view_of(panel& holder) {
  holder_view view;
  for (int ep = 0x20; ep <= 0x3F; ++ep) {
    view.latched.push_back(okFrontPanel_GetWireOutValue(holder.h, ep));
  }
  view.board = board_state();
  for (int ep = 0x00; ep <= 0x1F; ++ep) view.committed.push_back(committed(ep));
  view.commits = zeda_sim_usb_wire_in_commits(0, nullptr, nullptr, 0);
  view.pulses = zeda_sim_usb_triggers(0, nullptr, nullptr, 0);
  view.pipe_in_bytes =
      zeda_sim_usb_pipe_in(0, 0x81, nullptr, 0) + zeda_sim_usb_pipe_in(0, 0x82, nullptr, 0);
  return view;
}

// One API call made through the stale handle, with its result widened to long so that functions of
// different return types fit one table. Functions that return nothing give 0.
struct stale_case {
  const char* function;
  std::function<long(okFrontPanel_HANDLE)> call;
  long result;
};

void PrintTo(const stale_case& c, std::ostream* os) { *os << c.function; }

class earlier_open : public ::testing::TestWithParam<stale_case> {};

// Sets up state that each kind of call could disturb, makes one call through the stale handle, and
// compares the holder's view before and after. What the view cannot show, such as staged values
// and the time-out, is checked by using it afterwards.
TEST_P(earlier_open, changes_nothing_that_the_handle_holding_the_board_sees) {
  const auto& c = GetParam();
  world_guard world(quiet_world);
  replugged board;
  panel& holder = board.holder;
  ASSERT_EQ(okFrontPanel_SetWireInValue(holder.h, 0x03, 0x77, 0xFF), ok_NoError);  // staged
  ASSERT_EQ(zeda_sim_usb_fill(0, 2048), 0);
  const uint8_t queued[3] = {7, 8, 9};
  ASSERT_EQ(zeda_sim_usb_queue_pipe_out(0, 0xA5, queued, 3), 0);
  // With a time-out of 0, a later read on the empty pipe returns at once.
  okFrontPanel_SetTimeout(holder.h, 0);
  const auto before = view_of(holder);

  // The board's faults do not see the call either.
  int unplug = zeda_sim_usb_add_fault(0, R"({"op": "unplug"})");
  // The fault has a delay and no code, because a delay is accepted for every function in the
  // table: those that return nothing refuse a code, and Destruct requires a delay.
  int own =
      zeda_sim_usb_add_fault(0, nlohmann::json{{"op", c.function}, {"delay_ms", 1}}.dump().c_str());
  ASSERT_GE(own, 0) << zeda_sim_last_error();
  EXPECT_EQ(c.call(board.earlier.h), c.result);
  EXPECT_EQ(zeda_sim_fault_hits(unplug), 0);
  EXPECT_EQ(zeda_sim_fault_hits(own), 0);
  // The faults must go before the holder makes its next calls. Otherwise the unplug fault would
  // strike the first of them and remove the board.
  ASSERT_EQ(zeda_sim_usb_clear_faults(0), 0);

  EXPECT_EQ(view_of(holder), before);
  // The holder's staged wire-ins, queued bytes, data and time-out are as it left them.
  EXPECT_EQ(okFrontPanel_UpdateWireIns(holder.h), ok_NoError);
  // The stale SetWireInValue used 0xFF00 under mask 0xFF00. Had it reached the holder's staged
  // value, 0xFF77 would be committed here instead of 0x77.
  EXPECT_EQ(committed(0x03), 0x77u);
  std::vector<unsigned char> out(8);
  // A plain pipe read returns what is there, 3 bytes of the 8 asked for. The next read then finds
  // the queue empty and times out.
  EXPECT_EQ(okFrontPanel_ReadFromPipeOut(holder.h, 0xA5, 8, out.data()), 3);
  EXPECT_EQ(out[2], 9);
  EXPECT_EQ(okFrontPanel_ReadFromPipeOut(holder.h, 0xA5, 8, out.data()), ok_Timeout);
  std::vector<unsigned char> data(2048);
  ASSERT_EQ(holder.read_block(data), 2048);
  for (size_t k = 0; k < 256; ++k) ASSERT_EQ(word_at(data.data(), k), k);
}

// Long enough for the largest write below, 16 bytes. The calls in the table capture nothing, so
// their buffers are at namespace scope; the one for reading holds a full block of 1024.
const unsigned char some_bytes[16] = {};
unsigned char read_buffer[1024];

// The arguments would be accepted on a valid open, so a refusal comes from the stale open and not
// from a bad endpoint or length. Functions without an error code show it by 0: GetWireOutValue
// gives 0 where the holder reads 700.
INSTANTIATE_TEST_SUITE_P(
    frontpanel, earlier_open,
    ::testing::Values(
        stale_case{"UpdateWireOuts", okFrontPanel_UpdateWireOuts, ok_CommunicationError},
        stale_case{"GetWireOutValue",
                   [](okFrontPanel_HANDLE h) {
                     return static_cast<long>(okFrontPanel_GetWireOutValue(h, 0x3E));
                   },
                   0},
        stale_case{"SetWireInValue",
                   [](okFrontPanel_HANDLE h) {
                     return okFrontPanel_SetWireInValue(h, 0x03, 0xFF00, 0xFF00);
                   },
                   ok_CommunicationError},
        stale_case{"UpdateWireIns", okFrontPanel_UpdateWireIns, ok_CommunicationError},
        stale_case{"ActivateTriggerIn",
                   [](okFrontPanel_HANDLE h) { return okFrontPanel_ActivateTriggerIn(h, 0x48, 3); },
                   ok_CommunicationError},
        stale_case{"WriteToPipeIn",
                   [](okFrontPanel_HANDLE h) {
                     return okFrontPanel_WriteToPipeIn(h, 0x82, 4, some_bytes);
                   },
                   ok_CommunicationError},
        stale_case{"WriteToBlockPipeIn",
                   [](okFrontPanel_HANDLE h) {
                     return okFrontPanel_WriteToBlockPipeIn(h, 0x81, 16, 16, some_bytes);
                   },
                   ok_CommunicationError},
        stale_case{"ReadFromBlockPipeOut",
                   [](okFrontPanel_HANDLE h) {
                     return okFrontPanel_ReadFromBlockPipeOut(h, 0xA0, 1024, 1024, read_buffer);
                   },
                   ok_CommunicationError},
        stale_case{"ReadFromPipeOut",
                   [](okFrontPanel_HANDLE h) {
                     return okFrontPanel_ReadFromPipeOut(h, 0xA5, 8, read_buffer);
                   },
                   ok_CommunicationError},
        stale_case{"ResetFPGA", okFrontPanel_ResetFPGA, ok_CommunicationError},
        stale_case{"ConfigureFPGA",
                   [](okFrontPanel_HANDLE h) {
                     // The bitfile says rhs while the board runs rhd, so a configuration that got
                     // through would change the mode in the holder's view.
                     auto path = write_file("zeda_fp_stale.bit", "ZEDA-SIM-BITFILE\nmode: rhs\n");
                     return okFrontPanel_ConfigureFPGA(h, path.c_str());
                   },
                   ok_CommunicationError},
        stale_case{"IsFrontPanelEnabled", okFrontPanel_IsFrontPanelEnabled, 0},
        stale_case{"SetTimeout",
                   [](okFrontPanel_HANDLE h) {
                     okFrontPanel_SetTimeout(h, 1);
                     return 0L;
                   },
                   0},
        stale_case{"Close",
                   [](okFrontPanel_HANDLE h) {
                     // The holder's open must survive this: closing the stale handle must not
                     // release a board that another handle has opened since.
                     okFrontPanel_Close(h);
                     return 0L;
                   },
                   0},
        stale_case{"Destruct",
                   [](okFrontPanel_HANDLE h) {
                     okFrontPanel_Destruct(h);
                     return 0L;
                   },
                   0}),
    [](const auto& param_info) { return std::string(param_info.param.function); });

struct fault_case {
  const char* fault;
  std::vector<int> results;  // of UpdateWireIns, call after call
};

void PrintTo(const fault_case& c, std::ostream* os) { *os << name_piece(c.fault); }

class frontpanel_fault : public ::testing::TestWithParam<fault_case> {};

// Calls UpdateWireIns as often as there are expected results and compares the whole sequence,
// which shows where a fault begins and where it ends.
TEST_P(frontpanel_fault, hits_the_chosen_calls) {
  world_guard world(quiet_world);
  panel p;
  ASSERT_EQ(p.open(), ok_NoError);
  int handle = zeda_sim_usb_add_fault(0, GetParam().fault);
  ASSERT_GE(handle, 0) << zeda_sim_last_error();
  std::vector<int> results;
  for (size_t i = 0; i < GetParam().results.size(); ++i) {
    results.push_back(okFrontPanel_UpdateWireIns(p.h));
  }
  EXPECT_EQ(results, GetParam().results);
}

// A fault without further fields hits one call with -1. "count": 2 gives -5, -5, 0, and "skip": 2
// with "always" gives 0, 0, -2, -2. A fault on another function, or one with a delay alone, leaves
// the results at 0. An unplug fault hits once, but its effect lasts: after one skipped call every
// further one gives -5, since the board is gone.
INSTANTIATE_TEST_SUITE_P(
    frontpanel, frontpanel_fault,
    ::testing::Values(fault_case{R"({"op": "UpdateWireIns"})", {-1, 0, 0}},
                      fault_case{R"({"op": "okFrontPanel_UpdateWireIns", "code": -5, "count": 2})",
                                 {-5, -5, 0}},
                      fault_case{R"({"op": "UpdateWireIns", "code": -2, "skip": 2,
                                     "count": "always"})",
                                 {0, 0, -2, -2}},
                      fault_case{R"({"op": "UpdateWireOuts", "code": -2})", {0, 0}},
                      fault_case{R"({"op": "UpdateWireIns", "delay_ms": 1})", {0, 0}},
                      fault_case{R"({"op": "unplug", "skip": 1})", {0, -5, -5}}),
    [](const auto& param_info) { return name_piece(param_info.param.fault); });

// ---- Faults on the functions without a result --------------------------------------------------

struct quiet_case {
  // A fault on a function that cannot report it. As no result shows the fault, every case brings
  // its own check of the effect.
  const char* name;
  int board;  // where the fault goes: the board's id, -1 for every handle
  const char* fault;
  // Makes the faulted call on a handle that has the board open, and sees what it did.
  std::function<void(panel&)> call_and_check;
};

void PrintTo(const quiet_case& c, std::ostream* os) { *os << c.name; }

class fault_without_result : public ::testing::TestWithParam<quiet_case> {};

// The time-out is set before the fault is added, so this call does not use up a fault on
// SetTimeout. The handle is made earlier still, so a fault on Construct leaves it alone. One hit
// at the end proves that the call in the case met the fault.
TEST_P(fault_without_result, leaves_the_work_undone) {
  const auto& c = GetParam();
  world_guard world(quiet_world);
  panel p;
  ASSERT_EQ(p.open(), ok_NoError);
  okFrontPanel_SetTimeout(p.h, 0);
  int fault = zeda_sim_usb_add_fault(c.board, c.fault);
  ASSERT_GE(fault, 0) << zeda_sim_last_error();
  c.call_and_check(p);
  EXPECT_EQ(zeda_sim_fault_hits(fault), 1);
}

INSTANTIATE_TEST_SUITE_P(
    frontpanel, fault_without_result,
    ::testing::Values(
        quiet_case{"Construct_makes_no_handle", -1, R"({"op": "Construct"})",
                   [](panel&) {
                     int live = zeda_sim_live_objects("frontpanel");
                     EXPECT_EQ(okFrontPanel_Construct(), nullptr);
                     EXPECT_EQ(zeda_sim_live_objects("frontpanel"), live);
                   }},
        quiet_case{"Close_keeps_the_board_open", 0, R"({"op": "Close"})",
                   [](panel& p) {
                     okFrontPanel_Close(p.h);
                     EXPECT_EQ(board_state()["open"], true);
                     // The state names the handle that has the board, so the check shows that the
                     // board is still open and also that this handle still holds it.
                     EXPECT_EQ(board_state()["handle"], reinterpret_cast<uintptr_t>(p.h));
                     EXPECT_EQ(okFrontPanel_UpdateWireIns(p.h), ok_NoError);
                   }},
        quiet_case{"SetTimeout_keeps_the_time_out", 0, R"({"op": "SetTimeout"})",
                   [](panel& p) {
                     okFrontPanel_SetTimeout(p.h, 3600000);
                     // The start value 1 means "still running": the read can end with 1024 bytes
                     // or a negative code, but not with 1. It is atomic because the reading thread
                     // writes it while this thread polls it.
                     std::atomic<long> result{1};
                     std::thread read([&] {
                       std::vector<unsigned char> data(1024);
                       result = p.read_block(data);
                     });
                     // A read that waits for the hour is ended by unplugging the board.
                     if (!wait_until([&] { return result != 1; })) zeda_sim_usb_unplug(0);
                     // Must come after the possible unplug. If the hour had taken effect, joining
                     // first would block until it was over.
                     read.join();
                     EXPECT_EQ(result, ok_Timeout) << "at once: the time-out stayed 0";
                   }},
        quiet_case{"GetDeviceListSerial_leaves_the_buffer", 0, R"({"op": "GetDeviceListSerial"})",
                   [](panel& p) {
                     ASSERT_EQ(okFrontPanel_GetDeviceCount(p.h), 1);
                     char serial[11] = "xxxxxxxxxx";
                     okFrontPanel_GetDeviceListSerial(p.h, 0, serial);
                     EXPECT_STREQ(serial, "xxxxxxxxxx");
                   }},
        quiet_case{"Destruct_only_takes_longer", -1, R"({"op": "Destruct", "delay_ms": 1})",
                   [](panel&) {
                     int live = zeda_sim_live_objects("frontpanel");
                     // A fault on Destruct may only delay it, so the new handle must still be
                     // freed and the live count return to its start.
                     okFrontPanel_Destruct(okFrontPanel_Construct());
                     EXPECT_EQ(zeda_sim_live_objects("frontpanel"), live);
                   }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Board -1 puts the fault on every handle, which GetDeviceCount needs because it concerns no
// particular board. The fault hits once: the first count is -1, the second the true 1.
TEST(frontpanel, a_fault_on_every_handle_reaches_the_listing) {
  world_guard world(quiet_world);
  ASSERT_GE(zeda_sim_usb_add_fault(-1, R"({"op": "GetDeviceCount", "code": -1})"), 0);
  panel p;
  EXPECT_EQ(okFrontPanel_GetDeviceCount(p.h), -1);
  EXPECT_EQ(okFrontPanel_GetDeviceCount(p.h), 1);
}

TEST(frontpanel, an_address_is_taken_only_by_the_functions_with_an_endpoint) {
  world_guard world(quiet_world);
  const std::vector<std::string> with_endpoint{
      "SetWireInValue", "GetWireOutValue", "ActivateTriggerIn",   "WriteToBlockPipeIn",
      "WriteToPipeIn",  "ReadFromPipeOut", "ReadFromBlockPipeOut"};
  // The names are numbered without a gap, and an empty string marks the end.
  for (int f = 0; *zeda_sim_fp_function_name(f) != '\0'; ++f) {
    const std::string function = zeda_sim_fp_function_name(f);
    const bool takes = std::ranges::find(with_endpoint, function) != with_endpoint.end();
    // Construct and GetDeviceCount concern no board: refused on one for that first.
    const bool boardless = function == "Construct" || function == "GetDeviceCount";
    for (int board : boardless ? std::vector{-1} : std::vector{0, -1}) {
      // The delay is there for Destruct, whose faults need one, so that the address is the only
      // thing left to refuse.
      auto text = nlohmann::json{{"op", function}, {"address", 0x20}, {"delay_ms", 1}}.dump();
      EXPECT_EQ(zeda_sim_usb_add_fault(board, text.c_str()) >= 0, takes) << text;
      if (takes) continue;
      EXPECT_EQ(std::string(zeda_sim_last_error()), "fault.address: not a field of operation \"" +
                                                        function + "\" (it takes no endpoint)")
          << board;
    }
  }
}

// An overlap is counted when a call begins while another on the same handle is still running.
// Calls from different threads are fine as long as one has ended before the next begins, which the
// join ensures in the first half.
TEST(frontpanel, overlapping_calls_on_one_handle_are_counted) {
  world_guard world(quiet_world);
  panel p;
  ASSERT_EQ(p.open(), ok_NoError);
  // The count for -1 is a total that may hold overlaps from before, so it is compared with its
  // value at the start.
  auto before = zeda_sim_usb_overlaps(-1);
  // Calls from two threads one after the other do not overlap.
  std::thread([&] { p.wire_out(0x20); }).join();
  p.wire_out(0x20);
  EXPECT_EQ(zeda_sim_usb_overlaps(0), 0);

  int slow_fault = zeda_sim_usb_add_fault(0, R"({"op": "UpdateWireOuts", "delay_ms": 300})");
  ASSERT_GE(slow_fault, 0);
  std::thread slow([&] { okFrontPanel_UpdateWireOuts(p.h); });
  // The fault is hit as the slow call begins; it then takes its time.
  ASSERT_TRUE(wait_until([&] { return zeda_sim_fault_hits(slow_fault) == 1; }));
  // Runs within the 300 ms that the other call takes. Waiting for the fault's hit, and not for a
  // fixed time, makes sure that the slow call is already inside.
  okFrontPanel_GetWireOutValue(p.h, 0x20);
  slow.join();
  EXPECT_EQ(zeda_sim_usb_overlaps(0), 1);
  EXPECT_EQ(zeda_sim_usb_overlaps(-1), before + 1);
}

TEST(frontpanel, pipe_ins_are_recorded_and_plain_pipe_outs_return_queued_bytes) {
  world_guard world(quiet_world);
  panel p;
  ASSERT_EQ(p.open(), ok_NoError);
  std::vector<unsigned char> bytes(32);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i);
  EXPECT_EQ(okFrontPanel_WriteToBlockPipeIn(p.h, 0x81, 16, 32, bytes.data()), 32);
  // 24 is no multiple of the block size 16. The next two calls swap the endpoints: 0x82 refuses
  // block writes and 0x81 refuses plain ones.
  EXPECT_EQ(okFrontPanel_WriteToBlockPipeIn(p.h, 0x81, 16, 24, bytes.data()), ok_InvalidBlockSize);
  EXPECT_EQ(okFrontPanel_WriteToBlockPipeIn(p.h, 0x82, 16, 16, bytes.data()), ok_InvalidEndpoint);
  EXPECT_EQ(okFrontPanel_WriteToPipeIn(p.h, 0x81, 4, bytes.data()), ok_InvalidEndpoint);
  // Starts at offset 3, so the first byte recorded on 0x82 is 3. That tells these bytes from those
  // on 0x81, which begin with 0.
  EXPECT_EQ(okFrontPanel_WriteToPipeIn(p.h, 0x82, 5, bytes.data() + 3), 5);
  std::vector<uint8_t> recorded(64);
  // Exactly 32 bytes are recorded, so the refused writes left nothing behind. The buffer of 64 is
  // larger, and the result is the number recorded.
  EXPECT_EQ(zeda_sim_usb_pipe_in(0, 0x81, recorded.data(), recorded.size()), 32);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), recorded.begin()));
  EXPECT_EQ(zeda_sim_usb_pipe_in(0, 0x82, recorded.data(), recorded.size()), 5);
  EXPECT_EQ(recorded[0], 3);

  okFrontPanel_SetTimeout(p.h, 20);
  std::vector<unsigned char> out(8);
  EXPECT_EQ(okFrontPanel_ReadFromPipeOut(p.h, 0xA5, 8, out.data()), ok_Timeout);
  const uint8_t queued[3] = {7, 8, 9};
  ASSERT_EQ(zeda_sim_usb_queue_pipe_out(0, 0xA5, queued, 3), 0);
  EXPECT_EQ(okFrontPanel_ReadFromPipeOut(p.h, 0xA5, 8, out.data()), 3);
  EXPECT_EQ(out[2], 9);
  // 0xA0 can be read by blocks alone; the plain read refuses it.
  EXPECT_EQ(okFrontPanel_ReadFromPipeOut(p.h, 0xA0, 8, out.data()), ok_InvalidEndpoint);
}

// Makes two calls on a second thread and one on this thread, and expects three records in that
// order. The join before the third call fixes the order.
TEST(frontpanel, calls_are_traced_with_handle_arguments_result_and_thread) {
  world_guard world(quiet_world);
  panel p;
  ASSERT_EQ(p.open("QUIET00001"), ok_NoError);
  // Drops the records of Construct and OpenBySerial, so that the indexes below count from the
  // first call under test.
  zeda_sim_trace_clear();
  std::thread([&] {
    okFrontPanel_SetWireInValue(p.h, 0x1F, 0x100, 0xFFFF);
    okFrontPanel_ActivateTriggerIn(p.h, 0x40, 9);
  }).join();
  okFrontPanel_ConfigureFPGA(p.h, "/nonexistent.bit");
  auto trace = nlohmann::json::parse(zeda_sim_trace_json());
  ASSERT_EQ(trace.size(), 3u) << trace.dump();
  // The trace holds the low 32 bits of the handle, so the pointer is cut down in the same way
  // before the comparison.
  auto handle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p.h));
  EXPECT_EQ(trace[0]["function"], "SetWireInValue");
  EXPECT_EQ(trace[0]["args"], nlohmann::json({0x1F, 0x100, 0xFFFF}));
  EXPECT_EQ(trace[0]["handle"], handle);
  EXPECT_EQ(trace[0]["service"], 0);
  EXPECT_EQ(trace[1]["function"], "ActivateTriggerIn");
  EXPECT_EQ(trace[1]["args"], nlohmann::json({0x40, 9}));
  EXPECT_EQ(trace[0]["thread"], trace[1]["thread"]);
  EXPECT_NE(trace[2]["thread"], trace[1]["thread"]);
  EXPECT_EQ(trace[2]["thread"], zeda_sim_thread_id());
  EXPECT_EQ(trace[2]["args"], nlohmann::json({"/nonexistent.bit"}));
  EXPECT_EQ(trace[2]["result"], ok_FileError);
  EXPECT_STREQ(zeda_sim_trace_text(2), "/nonexistent.bit");
}

// Inserts a board at position 0 of the listing, ahead of the world's own board, and takes it out
// again. The second attempt fails because the serial is already in use.
TEST(frontpanel, hot_plugged_boards_are_listed_in_place) {
  world_guard world(quiet_world);
  int added = zeda_sim_usb_add_board(R"({"serial": "NEW0000001"})", 0);
  ASSERT_GE(added, 0) << zeda_sim_last_error();
  EXPECT_EQ(zeda_sim_usb_add_board(R"({"serial": "NEW0000001"})", -1), -1) << "a serial taken";
  panel p;
  ASSERT_EQ(okFrontPanel_GetDeviceCount(p.h), 2);
  char serial[11];
  okFrontPanel_GetDeviceListSerial(p.h, 0, serial);
  EXPECT_STREQ(serial, "NEW0000001");
  ASSERT_EQ(zeda_sim_usb_remove_board(added), 0);
  EXPECT_EQ(okFrontPanel_GetDeviceCount(p.h), 1);
  // Removing differs from unplugging: a removed board's id is no longer valid, so it cannot be
  // plugged in again.
  EXPECT_EQ(zeda_sim_usb_plug(added), -1);
}

}  // namespace
}  // namespace zeda::sim::test

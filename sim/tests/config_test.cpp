// The world configuration: the default world without ZEDA_SIM_CONFIG, the file it names, and
// refusals that name the field at fault.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "sim_test_support.hpp"

namespace zeda::sim::test {
namespace {

// Runs the probe in a new process, because the simulator reads ZEDA_SIM_CONFIG at first use and
// this process may have used it already. The shell behind popen parses the text, so the prefix may
// be an assignment or an `env -u` command. If popen fails, or the probe exits before printing, the
// result is an empty string and the caller's comparison fails.
std::string run_probe(const std::string& environment) {
  // The shell splits this line at blanks and nothing is quoted, so neither the probe's path nor a
  // path in the prefix may contain one.
  auto command = environment + " " + ZEDA_SIM_ENV_PROBE;
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    // A line of more than 511 characters arrives in several pieces, and the test for '[' then
    // looks at the first character of each piece. The probe's own lines begin with "error:" or
    // "service:", so the filter keeps them.
    while (std::fgets(buffer, sizeof buffer, pipe)) {
      if (buffer[0] != '[') output += buffer;  // log lines of the simulator
    }
    ::pclose(pipe);
  }
  return output;
}

// The default world has two services. The first has no vendor property, so the probe prints the
// "none" its buffer starts with; the second has 0x903410ee. The empty error still leaves the blank
// after "error:" in the expected text.
TEST(world_config, the_default_world_runs_without_zeda_sim_config) {
  EXPECT_EQ(run_probe("env -u ZEDA_SIM_CONFIG"), "error: \nservice: none\nservice: 0x903410ee\n");
}

// Two runs of the probe on one path: first a valid world, whose services must come out in the
// order of the file with null printed as "none", then a world with a misspelt key.
TEST(world_config, zeda_sim_config_names_the_world_file) {
  auto path = std::filesystem::temp_directory_path() /
              (std::to_string(getpid()) + "_zeda_sim_config_test.json");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the probe opens it. A named stream could leave the text in its buffer while the
  // probe runs.
  std::ofstream(path) << R"({"thunderbolt": {"services": [{"property": "A"}, {"property": "B"},
                                                          {"property": null}]}})";
  EXPECT_EQ(run_probe("ZEDA_SIM_CONFIG=" + path.string()),
            "error: \nservice: A\nservice: B\nservice: none\n");
  // Opening the path again truncates it, so nothing of the first world remains. The probe then
  // prints the error without a service line: a refused file does not fall back to the two default
  // services.
  std::ofstream(path) << R"({"thunderbolt": {"servces": []}})";
  EXPECT_EQ(run_probe("ZEDA_SIM_CONFIG=" + path.string()),
            "error: ZEDA_SIM_CONFIG " + path.string() + ": thunderbolt.servces: unknown field\n");
  std::filesystem::remove(path);
}

// Gives a unit nothing but its boot address and reads back two values that must come from
// defaults: the model register and the target in the unit's state text.
TEST(world_config, every_field_of_a_unit_has_a_default) {
  world_guard world(R"({"thunderbolt": {"services": [{"unit": {"boot": "0x300000"}}]}})");
  uint32_t model = 0;
  // The model name is read as one little-endian word: 0x76657242 has the bytes 42 72 65 76 in
  // memory, the letters B, r, e, v. The assertion stops the test if the read fails, so the zero in
  // `model` is not compared.
  ASSERT_EQ(zeda_sim_tb_peek(0, 0x1810, &model), 0) << zeda_sim_last_error();
  EXPECT_EQ(model, 0x76657242u);  // "Brev"
  std::string state = zeda_sim_tb_unit_state(0);
  EXPECT_NE(state.find("Target: rhd"), std::string::npos) << state;
}

// A world that must be refused and the complete error text expected for it. Both pointers refer to
// string literals, which outlive the stored parameters.
struct refusal {
  const char* world;
  const char* message;
};

// A case prints and is named as its message.
void PrintTo(const refusal& c, std::ostream* os) { *os << name_piece(c.message); }

class world_refusal : public ::testing::TestWithParam<refusal> {};

// Loads the bad world over the one in place and expects three things: the result -1, the exact
// message, and the old service count.
TEST_P(world_refusal, names_the_field) {
  EXPECT_EQ(zeda_sim_load_world(GetParam().world), -1);
  EXPECT_EQ(std::string(zeda_sim_last_error()), GetParam().message);
  // No world is loaded beforehand, so 2 is the count of the default world. Most cases describe one
  // service or none and would change the count if a refused world were applied part of the way.
  EXPECT_EQ(zeda_sim_tb_service_count(), 2);  // the world in place stays
}

// Several cases sit just past a limit: "Brevity2" has 8 bytes and passes, "Brevity23" has 9; the
// serial SIM00000001 has 11 characters against 10; 2147483648 is one above the largest 32-bit int.
// List indexes in a path count from 0. The last case matches the JSON library's text word for
// word: the input has 17 characters, so its end is reported at column 18. Test names come from the
// messages and must be unique, so two cases cannot share a message.
INSTANTIATE_TEST_SUITE_P(
    cases, world_refusal,
    ::testing::Values(
        refusal{R"({"thunderbolt": {}, "usb": {}, "pci": 1})", "pci: unknown field"},
        refusal{R"({"thunderbolt": {"services": [{"unit": {"data": {"rate": "fast"}}}]}})",
                "thunderbolt.services[0].unit.data.rate: expected bytes per second above 0 or "
                "\"max\""},
        refusal{R"({"thunderbolt": {"services": [{}, {"unit": {"expander": 1}}]}})",
                "thunderbolt.services[1].unit.expander: expected true or false"},
        refusal{R"({"thunderbolt": {"services": [{"unit": {"identity": {"model": "Brevity2"}}},
                    {"unit": {"identity": {"model": "Brevity23"}}}]}})",
                "thunderbolt.services[1].unit.identity.model: longer than 8 bytes"},
        refusal{R"({"thunderbolt": {"services": [{"unit": {"reboot": {"leave_ms": 300}}}]}})",
                "thunderbolt.services[0].unit.reboot.return_ms: earlier than reboot.leave_ms"},
        refusal{R"({"thunderbolt": {"services": [{"unit": {"faults": [{"op": "selctor"}]}}]}})",
                "thunderbolt.services[0].unit.faults[0].op: unknown operation \"selctor\" "
                "(expected one of \"selector\", \"read_value\", \"IOServiceOpen\", "
                "\"IOServiceClose\", \"completion\", \"no_completion\", \"no_leave\", "
                "\"no_return\", \"icap_stuck\", \"unplug\", \"slow_erase\", \"slow_program\")"},
        refusal{
            R"({"thunderbolt": {"services": [{"unit": {"images": {"0x300000": {"kind": "np",
                    "status_text": "x"}}}}]}})",
            "thunderbolt.services[0].unit.images.0x300000.status_text: only for kind \"normal\""},
        refusal{R"({"usb": {"boards": [{"wire_outs": {"0x10": 1}}]}})",
                "usb.boards[0].wire_outs.0x10: expected a wire-out 0x20-0x3F"},
        refusal{R"({"usb": {"boards": [{"faults": [{"op": "OpenBySerial", "ms": 3}]}]}})",
                "usb.boards[0].faults[0].ms: not a field of operation \"OpenBySerial\""},
        refusal{R"({"usb": {"boards": [{"faults": [{"op": "unplug", "code": -5}]}]}})",
                "usb.boards[0].faults[0].code: not a field of operation \"unplug\""},
        refusal{R"({"usb": {"faults": [{"op": "unplug"}]}})",
                "usb.faults[0].op: only for a board (usb.boards[].faults)"},
        refusal{R"({"usb": {"faults": [{"op": "Open"}]}})",
                "usb.faults[0].op: unknown FrontPanel function \"Open\" (or \"unplug\")"},
        refusal{R"({"usb": {"boards": [{"faults": [{"op": "SetTimeout", "code": -1}]}]}})",
                "usb.boards[0].faults[0].code: not a field of operation \"SetTimeout\" (it "
                "returns nothing)"},
        refusal{R"({"usb": {"faults": [{"op": "okFrontPanel_Construct", "code": 0}]}})",
                "usb.faults[0].code: not a field of operation \"okFrontPanel_Construct\" (it "
                "returns nothing)"},
        refusal{R"({"usb": {"boards": [{"faults": [{"op": "Construct"}]}]}})",
                "usb.boards[0].faults[0].op: only for every handle (usb.faults): the call "
                "concerns no board"},
        refusal{R"({"usb": {"boards": [{"serial": "A"},
                    {"serial": "B", "faults": [{"op": "GetDeviceCount"}]}]}})",
                "usb.boards[1].faults[0].op: only for every handle (usb.faults): the call "
                "concerns no board"},
        refusal{R"({"usb": {"faults": [{"op": "Destruct", "code": -1}]}})",
                "usb.faults[0].code: not a field of operation \"Destruct\" (it returns "
                "nothing)"},
        refusal{R"({"usb": {"faults": [{"op": "Destruct"}]}})",
                "usb.faults[0].delay_ms: missing (Destruct always frees its handle)"},
        refusal{R"({"usb": {"faults": [{"op": "UpdateWireIns", "bytes": 4}]}})",
                "usb.faults[0].bytes: not a field of operation \"UpdateWireIns\""},
        refusal{R"({"usb": {"faults": [{"op": "UpdateWireIns", "address": 0}]}})",
                "usb.faults[0].address: not a field of operation \"UpdateWireIns\" (it takes no "
                "endpoint)"},
        refusal{
            R"({"usb": {"boards": [{"faults": [{"op": "UpdateWireOuts", "address": "0x20"}]}]}})",
            "usb.boards[0].faults[0].address: not a field of operation \"UpdateWireOuts\" (it "
            "takes no endpoint)"},
        refusal{
            R"({"usb": {"boards": [{"faults": [{"op": "okFrontPanel_ResetFPGA", "address": 1}]}]}})",
            "usb.boards[0].faults[0].address: not a field of operation "
            "\"okFrontPanel_ResetFPGA\" (it takes no endpoint)"},
        refusal{R"({"usb": {"boards": [{"faults": [{"op": "Close", "address": 0}]}]}})",
                "usb.boards[0].faults[0].address: not a field of operation \"Close\" (it takes no "
                "endpoint)"},
        refusal{
            R"({"usb": {"boards": [{"faults": [{"op": "GetDeviceListSerial", "address": 0}]}]}})",
            "usb.boards[0].faults[0].address: not a field of operation "
            "\"GetDeviceListSerial\" (it takes no endpoint)"},
        refusal{R"({"usb": {"boards": [{"serial": "SIM 1"}]}})",
                "usb.boards[0].serial: expected printable characters without blanks, quotes or "
                "backslashes"},
        refusal{R"({"usb": {"boards": [{"serial": "SIM00000001"}]}})",
                "usb.boards[0].serial: longer than 10 bytes"},
        refusal{R"({"usb": {"boards": [{"serial": "A"}, {"serial": "B"}, {"serial": "A"}]}})",
                "usb.boards[2].serial: the serial of usb.boards[0] as well"},
        refusal{R"({"usb": {"boards": [{"model": 2147483648}]}})",
                "usb.boards[0].model: expected a number of at most 2147483647"},
        refusal{R"({"usb": {"boards": [{"ready_after_ms": "soon"}]}})",
                "usb.boards[0].ready_after_ms: expected a number such as 12 or \"0x1484\""},
        refusal{R"({"usb": {"boards": [{"ready_after_pulses": -1}]}})",
                "usb.boards[0].ready_after_pulses: expected a number of at least 0"},
        refusal{R"({"usb": {"boards": [{"wire_outs": {"0x20": 1}}]}})",
                "usb.boards[0].wire_outs.0x20: follows the board's state (data waiting, "
                "readiness)"},
        refusal{R"({"usb": {"boards": [{"configure": [0, true]}]}})",
                "usb.boards[0].configure[1]: expected a number"},
        refusal{R"({"usb": {"boards": [{"frontpanel": true}]}})",
                "usb.boards[0].frontpanel: unknown field"},
        refusal{R"({"thunderbolt": [)",
                "not valid JSON: [json.exception.parse_error.101] parse "
                "error at line 1, column 18: syntax error while parsing value - unexpected "
                "end of input; expected '[', '{', or a literal"}),
    [](const auto& param_info) { return name_piece(param_info.param.message); });

}  // namespace
}  // namespace zeda::sim::test

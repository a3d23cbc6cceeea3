// The identity record, the status text and the Neuropixels report, and the status and
// information texts a device makes of them.
#include <cstdint>
#include <expected>
#include <stdexcept>
#include <string>
#include <vector>

#include "fpga_records.hpp"
#include "zolt_device.hpp"
#include "zolt_test_support.hpp"

namespace {

using namespace zolt_test;

class zolt_records : public sim_test {
 protected:
  // A failed open is recorded with EXPECT, since ASSERT cannot be used in a function that returns
  // a value; the caller then gets an empty handle.
  handler_ptr open_unit() {
    auto opened = open("ID : 0x903410ee:1");
    EXPECT_TRUE(opened) << opened.error();
    return opened ? std::move(*opened) : handler_ptr{nullptr, close_driver_connection};
  }
  // Writes one character per 32-bit register, at 0x000 to 0x3FC. The filler 0xABCD00 above each
  // character shows that the reader uses the low byte alone, also for the end of the text: the
  // register after the last character reads 0xABCD00, not 0. Rewriting all 256 registers removes
  // what an earlier case left.
  void poke_status(const std::string& text) {
    for (std::size_t i = 0; i < 256; ++i) {
      // Without the cast a character from 0x80 up could be negative, and its sign bits would
      // overwrite the filler.
      auto c = i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
      ASSERT_EQ(zeda_sim_tb_poke(unit_id, static_cast<std::uint32_t>(4 * i), 0xABCD00u | c), 0);
    }
  }
};

// "Target" is stored as "Mode" and "Git" as "Version", the latter cut at its first " -", so "rel
// -x -y" gives "rel" while "a-b" stays whole. Both names are case sensitive: "git: x -y" is kept
// as it is.
TEST_F(zolt_records, status_text_parsing) {
  struct status_case {
    std::string text;
    status_map parsed;
  };
  // A line splits at its first ": ", so "Key: a: b" has the value "a: b", and a value may be
  // empty. The first line without that separator, be it blank, "x" or "Build:1", ends the parsing,
  // and the Target behind it is lost. A repeated key keeps its last value, which is also why
  // Target replaces an earlier Mode. The last line needs no line end.
  const std::vector<status_case> cases{
      {"Build: 1\nTarget: rhs\nGit: abc -dirty",
       {{"Build", "1"}, {"Mode", "rhs"}, {"Version", "abc"}}},
      {"Git: a-b\n", {{"Version", "a-b"}}},
      {"Git: rel -x -y\n", {{"Version", "rel"}}},
      {"Build: 1\nBuild:1\nTarget: rhd\n", {{"Build", "1"}}},
      {"Build: 1\n\nTarget: rhd\n", {{"Build", "1"}}},
      {"Build: 1\nx\nTarget: rhd\n", {{"Build", "1"}}},
      {"Build: 1\nBuild: 2\n", {{"Build", "2"}}},
      {"Mode: rhd\nTarget: rhs\n", {{"Mode", "rhs"}}},
      {"Key: a: b\nBuild: \n", {{"Key", "a: b"}, {"Build", ""}}},
      {"target: rhd\ngit: x -y\n", {{"target", "rhd"}, {"git", "x -y"}}},
      {"", {}},
  };
  load(world_with_unit());
  auto h = open_unit();
  for (const auto& c : cases) {
    poke_status(c.text);
    // The explicit optional matters for the empty text: it yields a map without entries, which
    // differs from the nullopt of a failed read.
    EXPECT_EQ(read_status(*h), std::optional<status_map>(c.parsed)) << c.text;
  }
  // All 256 registers are read, and a text without NUL keeps all 256 characters.
  poke_status("Build: " + std::string(249, 'x'));
  // "Build: " has 7 characters and 7 + 249 = 256, so no register holds a NUL and the reader has to
  // stop by count. The clear leaves only this one reading in the trace.
  zeda_sim_trace_clear();
  auto status = read_status(*h);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->at("Build"), std::string(249, 'x'));
  EXPECT_EQ(reads().size(), 256u);
}

TEST_F(zolt_records, an_unreadable_status_is_empty) {
  load(world_with_unit());
  auto h = open_unit();
  // 0x3FC is the last of the 256 registers (4 * 255). The 255 characters read before it are
  // discarded: a status is complete or absent.
  add_fault({{"op", "selector"}, {"selector", 0}, {"address", "0x3FC"}});
  EXPECT_EQ(read_status(*h), std::nullopt);
  EXPECT_TRUE(logs.has(spdlog::level::err, "Cannot Get Status: bad access to std::expected"));
}

TEST_F(zolt_records, identity_text_fields) {
  struct field_case {
    std::array<std::uint8_t, 8> field;
    std::string text;
  };
  // A field ends at its first NUL or after 8 bytes. Bytes outside 0x20 to 0x7E are dropped without
  // ending it, so 41 42 01 43 00 'X' gives "ABC". Shorter rows are filled up with zeros by the
  // array.
  const std::vector<field_case> cases{
      {{'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'}, "ABCDEFGH"},
      {{0x41, 0x42, 0x01, 0x43, 0, 'X'}, "ABC"},
      {{0, 'A', 'B'}, ""},
      {{'a', 0x7F, 0x80, 0xFF, ' ', '~'}, "a ~"},
  };
  // Only a pointer is passed, so the function itself must stop at 8 bytes; the first row, which
  // has no NUL, depends on that.
  for (const auto& c : cases) EXPECT_EQ(get_info_text(c.field.data()), c.text);
}

TEST_F(zolt_records, json_escape_leaves_plain_text_alone) {
  EXPECT_EQ(json_escape("rel-4 2024-03-01 ~!"), "rel-4 2024-03-01 ~!");
  EXPECT_EQ(json_escape("a\"b\\c\td\x01"), "a\\\"b\\\\c\\td\\u0001");
  // The byte 0xFF is not valid UTF-8 and would make the parser throw. It is replaced by U+FFFD,
  // which is EF BF BD in UTF-8. Parsing the result leaves open whether the replacement is written
  // raw or as an escape.
  EXPECT_EQ(json::parse("\"" + json_escape("x\xFFy") + "\"").get<std::string>(), "x\xEF\xBF\xBDy");
}

TEST_F(zolt_records, the_neuropixels_report) {
  load(world_with_unit(np_unit()));
  auto h = open_unit();
  auto info = zeda::get_np_info(*h);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->np_count, 1);
  EXPECT_EQ(info->rhd_count, 2);
  EXPECT_EQ(info->serial, 0x1234u);
  EXPECT_EQ(info->model, "Nol 2");
  EXPECT_EQ(info->build, "2024-12-17 13:45:30");

  // Changing this one register changes the model and the RHD count, so the report is read from the
  // unit on each call and not remembered.
  ASSERT_EQ(zeda_sim_tb_poke(unit_id, 0x208, 0x4E500010), 0);
  info = zeda::get_np_info(*h);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->model, "Brev 2");
  EXPECT_EQ(info->np_count, 1);
  EXPECT_EQ(info->rhd_count, 0);

  // The upper half is now 0x4E51 instead of 0x4E50, which marks other firmware. The check must
  // give up after this single read and leave the remaining registers alone.
  ASSERT_EQ(zeda_sim_tb_poke(unit_id, 0x208, 0x4E510000), 0);
  zeda_sim_trace_clear();
  EXPECT_FALSE(zeda::get_np_info(*h));
  EXPECT_EQ(reads(), std::vector<std::uint32_t>{0x208});
}

TEST_F(zolt_records, buffer_resizing_keeps_the_kept_bytes) {
  // The kept bytes are the last two, 5 and 6. Size 1 cannot hold them and changes nothing, size 2
  // fits exactly, and size 5 puts three zeros in front, so the kept bytes are at the end each
  // time.
  Buffer buffer{{1, 2, 3, 4, 5, 6}, 2};
  EXPECT_FALSE(buffer.set_buffer_size(1));
  EXPECT_EQ(buffer.bytes, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(buffer.set_buffer_size(2));
  EXPECT_EQ(buffer.bytes, (std::vector<std::uint8_t>{5, 6}));
  EXPECT_TRUE(buffer.set_buffer_size(5));
  EXPECT_EQ(buffer.bytes, (std::vector<std::uint8_t>{0, 0, 0, 5, 6}));
  EXPECT_EQ(buffer.kept, 2u);
}

// ---- The texts, through the plug-in --------------------------------------------------------

class zolt_device_texts : public sim_test {
 protected:
  // Opens without a "mode", so the manager does not ask for the status itself, and units whose
  // status is incomplete can be opened too.
  zeda::DeviceHandle open_device(const json& unit) {
    load(world_with_unit(unit));
    return plugin()->create_device(R"({"id": 0})");
  }
};

TEST_F(zolt_device_texts, status_text) {
  json unit = unit_with_status("Build: 2024-03-01\nTarget: rhd\nGit: rel-4 -3-gabc\n");
  unit["expander"] = true;
  auto device = open_device(unit);
  EXPECT_EQ(device->get_status(),
            R"({"Build": "2024-03-01","Mode": "rhd","Version": "rel-4","Expander": true})");
  // 0x81 means an expander is present. 0x80 is not zero and still has to read as false; the
  // register is read anew for each status.
  ASSERT_EQ(zeda_sim_tb_poke(unit_id, 0x101C, 0x80), 0);
  EXPECT_EQ(device->get_status(),
            R"({"Build": "2024-03-01","Mode": "rhd","Version": "rel-4","Expander": false})");
}

// Each text lacks one of Version, Build and Mode. The manager turns such an absent status into an
// error when a mode is configured.
TEST_F(zolt_device_texts, a_status_without_its_three_keys_is_empty) {
  for (const char* text :
       {"Build: 1\nTarget: rhd\n", "Target: rhd\nGit: a\n", "Build: 1\nGit: a\n"}) {
    json unit = unit_with_status(text);
    unit["identity"] = {{"model", "Qiv"}};
    auto device = open_device(unit);
    EXPECT_EQ(device->get_status(), std::nullopt) << text;
  }
}

TEST_F(zolt_device_texts, status_values_are_escaped) {
  auto device = open_device(unit_with_status("Build: 1\nTarget: rhd\nGit: a\n"));
  // The byte 0xFF cannot stand alone in a JSON string, so this text is poked into the registers
  // after the unit was opened with a plain status. The blank after \x01 ends the hex escape.
  const std::string build = "q\"b\\s\tc\x01 \xFF";
  for (std::size_t i = 0; i < 256; ++i) {
    const std::string text = "Build: " + build + "\nTarget: rhd\nGit: v\n";
    auto c = i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
    ASSERT_EQ(zeda_sim_tb_poke(unit_id, static_cast<std::uint32_t>(4 * i), c), 0);
  }
  auto status = device->get_status();
  ASSERT_TRUE(status);
  auto parsed = json::parse(*status);
  // The quote, backslash, tab and 0x01 come back unchanged after parsing; only the invalid 0xFF is
  // lost to the replacement character.
  EXPECT_EQ(parsed["Build"], "q\"b\\s\tc\x01 \xEF\xBF\xBD");
  EXPECT_EQ(parsed["Mode"], "rhd");
  EXPECT_EQ(parsed["Version"], "v");
}

TEST_F(zolt_device_texts, information_text) {
  // An empty description leaves every field at the simulator's default. The text is compared to
  // the byte, including the blank before the closing brace. The ID is two 32-bit halves of eight
  // digits each, 00000001 and 000000AB.
  auto device = open_device(json::object());
  EXPECT_EQ(device->get_info(),
            R"({"FPGA Vender": "Xilinx","Flash Memory": "S25FL256","ZEDA Model": "Brev",)"
            R"("Serial Number": "00001234","RHD": 256,"RHS": 32,"ID": "00000001000000AB" })");
}

TEST_F(zolt_device_texts, identity_texts_are_escaped) {
  json unit = json::object();
  // The flash text is split into two literals because \x01C would be read as one hex escape.
  unit["identity"] = {{"vendor", "a\"b\\c"},
                      {"flash",
                       "AB\x01"
                       "C"},
                      {"model", "Nol\"1"}};
  auto device = open_device(unit);
  auto info = device->get_info();
  ASSERT_TRUE(info);
  auto parsed = json::parse(*info);
  EXPECT_EQ(parsed["FPGA Vender"], "a\"b\\c");
  // Control bytes are dropped when the field is read, before escaping, whereas quotes and
  // backslashes are printable and reach the escaping step.
  EXPECT_EQ(parsed["Flash Memory"], "ABC");
  EXPECT_EQ(parsed["ZEDA Model"], "Nol\"1");
}

TEST_F(zolt_device_texts, an_unreadable_identity_gives_no_information) {
  auto device = open_device(json::object());
  // 0x1C04 is the low half of the unit's ID. Its refusal is caught and logged, unlike that of
  // 0x208 in the next test.
  add_fault({{"op", "selector"}, {"selector", 0}, {"address", "0x1C04"}});
  EXPECT_EQ(device->get_info(), std::nullopt);
  EXPECT_TRUE(logs.has(spdlog::level::err, "Cannot Get Info: bad access to std::expected"));
}

// The reads that get_status and get_info do not catch (the firmware check, and the expander of
// the status) leave as std::bad_expected_access<int> carrying the IOKit code, with a text that
// names the register and the code; so does the status that an open in a "mode" reads.
TEST_F(zolt_device_texts, an_uncaught_refused_read_names_the_register_and_the_code) {
  enum class call { status, info, open_in_mode };
  struct refusal_case {
    const char* name;
    json fault;  // null: the unit's service is removed
    call made;
    std::uint32_t code;
    std::string message;
  };
  // A removed service fails with 0xE00002D9; a refused selector gives 0xE00002BC unless the fault
  // names another code. The start of the message follows the function that was reading, so an open
  // in a mode reports "Cannot Get Status".
  const std::vector<refusal_case> cases{
      {"service removed, status", nullptr, call::status, 0xE00002D9,
       "Cannot Get Status: register 0x208 read failed: 0xE00002D9"},
      {"service removed, information", nullptr, call::info, 0xE00002D9,
       "Cannot Get Info: register 0x208 read failed: 0xE00002D9"},
      {"expander refused",
       {{"op", "selector"}, {"selector", 0}, {"address", "0x101C"}},
       call::status,
       0xE00002BC,
       "Cannot Get Status: register 0x101C read failed: 0xE00002BC"},
      {"firmware check refused",
       {{"op", "selector"}, {"selector", 0}, {"address", "0x208"}, {"code", "0xE00002C0"}},
       call::info,
       0xE00002C0,
       "Cannot Get Info: register 0x208 read failed: 0xE00002C0"},
      {"expander refused while opening in a mode",
       {{"op", "selector"}, {"selector", 0}, {"address", "0x101C"}, {"code", "0xE00002C0"}},
       call::open_in_mode,
       0xE00002C0,
       "Cannot Get Status: register 0x101C read failed: 0xE00002C0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json unit = unit_with_status("Build: 1\nTarget: rhd\nGit: a\n");
    zeda::DeviceHandle device;
    // For this call the open is what gets tested, so only the world is loaded. The other two need
    // an open device before the fault is added, or the fault could hit the open.
    if (c.made == call::open_in_mode) {
      load(world_with_unit(unit));
    } else {
      device = open_device(unit);
    }
    if (c.fault.is_null()) {
      ASSERT_EQ(zeda_sim_tb_remove_service(unit_id), 0);
    } else {
      add_fault(c.fault);
    }
    try {
      switch (c.made) {
        case call::status:
          (void)device->get_status();
          break;
        case call::info:
          (void)device->get_info();
          break;
        case call::open_in_mode:
          // The unit already runs rhd, so nothing here would reboot; the exception comes from the
          // status read for the comparison.
          device = plugin()->create_device(R"({"id": 0, "mode": "rhd"})");
          break;
      }
      ADD_FAILURE() << "no exception";
    } catch (const std::bad_expected_access<int>& e) {
      // error() holds the code as a signed int, so it is cast back to compare with the unsigned
      // constant.
      EXPECT_EQ(static_cast<std::uint32_t>(e.error()), c.code);
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

// With this firmware the build time serves as both Build and Version, and the status has no
// Expander. The information has no vendor, flash or ID but counts the NP ports.
TEST_F(zolt_device_texts, neuropixels_texts) {
  auto device = open_device(np_unit());
  EXPECT_EQ(device->get_status(),
            R"({"Build": "2024-12-17 13:45:30","Mode": "np","Version": "2024-12-17 13:45:30"})");
  EXPECT_EQ(device->get_info(),
            R"({"ZEDA Model": "Nol 2","Serial Number": "00001234","RHD": 2,"NP": 1 })");
  ASSERT_EQ(zeda_sim_tb_poke(unit_id, 0x208, 0x4E500010), 0);
  EXPECT_EQ(device->get_info(),
            R"({"ZEDA Model": "Brev 2","Serial Number": "00001234","RHD": 0,"NP": 1 })");
}

}  // namespace

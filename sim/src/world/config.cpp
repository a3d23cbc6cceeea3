/*
 * Turns the JSON description of a simulated world into checked configuration structs. Each parser
 * copies a base value and overwrites the keys that are present, so a text needs to state only what
 * differs from the built-in default world. That default is itself parsed by the same functions,
 * once and on first use, and then supplies the bases for later calls. Nested objects such as data
 * or identity merge key by key, while lists such as services, boards, images and faults replace
 * the inherited ones. Wrong values end in fail() with the JSON path of the culprit, and checks
 * across several keys run after those keys have been read.
 */
#include "config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace zeda::sim {
namespace {

// Room an image takes in the flash besides its JSON text; parse_images() adds it when it looks for
// overlaps.
constexpr uint32_t image_header_bytes = 8;
constexpr size_t status_text_bytes = 256;
constexpr size_t identity_text_bytes = 8;

// The values that missing keys fall back to, one for each kind of object. These are references, so
// what they refer to must outlive the parsing.
struct bases {
  const service_config& service;
  const unit_config& unit;
  const board_config& board;
  const world_config& world;
};

// Reads any optional 32-bit number, not only milliseconds: pulse and poll counts and microseconds
// come through here too. A missing key gives the base.
uint32_t read_ms(object_reader& reader, std::string_view key, uint32_t base) {
  const json* v = reader.get(key);
  return v ? read_u32(*v, reader.path(key)) : base;
}

// A missing key leaves the target alone, so it must already hold the base value.
void read_flag(object_reader& reader, std::string_view key, bool& target) {
  if (const json* v = reader.get(key)) target = read_bool(*v, reader.path(key));
}

// The limit is in bytes, not characters: a letter such as é takes two in UTF-8.
std::string read_short_text(const json& value, const std::string& path, size_t max) {
  auto text = read_string(value, path);
  if (text.size() > max) fail(path, fmt::format("longer than {} bytes", max));
  return text;
}

data_config parse_data(const json& value, const std::string& path, const data_config& base) {
  object_reader reader(value, path);
  data_config data = base;
  if (const json* v = reader.get("rate")) {
    if (v->is_string() && v->get_ref<const std::string&>() == "max") {
      // Both fields are set in either case, since the base may hold the other kind of rate; a
      // number given over an inherited "max" has to switch max off.
      data.max = true;
      data.rate = 0;
    } else if (v->is_number() && v->get<double>() > 0) {
      data.max = false;
      data.rate = v->get<double>();
    } else {
      fail(reader.path("rate"), "expected bytes per second above 0 or \"max\"");
    }
  }
  if (const json* v = reader.get("fifo_bytes")) {
    data.fifo_bytes = read_unsigned(*v, reader.path("fifo_bytes"), uint64_t{1} << 40);
    // Zero needs its own test because it is a multiple of 8 as well: 4096 passes, 4100 and 0 do
    // not. The upper limit is 2^40 bytes.
    if (data.fifo_bytes == 0 || data.fifo_bytes % 8 != 0) {
      fail(reader.path("fifo_bytes"), "expected a multiple of 8 bytes above 0");
    }
  }
  reader.finish();
  return data;
}

np_config parse_np(const json& value, const std::string& path, const np_config& base) {
  object_reader reader(value, path);
  np_config np = base;
  // Each key brings its own upper limit, none above 32 bits, so the cast loses nothing.
  auto field = [&](std::string_view key, uint32_t& target, uint32_t max) {
    if (const json* v = reader.get(key)) {
      target = static_cast<uint32_t>(read_unsigned(*v, reader.path(key), max));
    }
  };
  field("model", np.model, 15);
  field("np_count", np.np_count, 15);
  field("rhd_count", np.rhd_count, 15);
  field("serial", np.serial, std::numeric_limits<uint32_t>::max());
  field("usr_access", np.usr_access, std::numeric_limits<uint32_t>::max());
  reader.finish();
  return np;
}

// Merges key by key: an identity that gives only a serial keeps the texts and the other words of
// the base.
identity_config parse_identity(const json& value, const std::string& path,
                               const identity_config& base) {
  object_reader reader(value, path);
  identity_config identity = base;
  auto text = [&](std::string_view key, std::string& target) {
    if (const json* v = reader.get(key)) {
      target = read_short_text(*v, reader.path(key), identity_text_bytes);
    }
  };
  auto word = [&](std::string_view key, uint32_t& target) {
    if (const json* v = reader.get(key)) target = read_u32(*v, reader.path(key));
  };
  text("vendor", identity.vendor);
  text("flash", identity.flash);
  text("model", identity.model);
  word("serial", identity.serial);
  word("rhd", identity.rhd);
  word("rhs", identity.rhs);
  reader.finish();
  return identity;
}

// Starts from an empty map, so a given "images" object replaces the inherited images instead of
// adding to them.
std::map<uint32_t, image_config> parse_images(const json& value, const std::string& path) {
  if (!value.is_object()) fail(path, "expected an object of image addresses");
  std::map<uint32_t, image_config> images;
  for (const auto& [key, descriptor] : value.items()) {
    auto image_path = member_path(path, key);
    uint32_t address = read_address_key(key, image_path);
    if (address >= flash_bytes) fail(image_path, "address beyond the 16 MiB flash");
    // Two spellings of one address are different JSON keys, so the clash shows only after both are
    // turned into numbers.
    if (images.contains(address)) fail(image_path, "a second image at the same address");
    images.emplace(address, parse_image(descriptor, image_path));
  }
  // Each image must fit in the flash and end before the next one starts.
  for (auto it = images.begin(); it != images.end(); ++it) {
    // An image takes its header and its compact JSON text: at 0x1000 with 100 bytes of text it
    // ends at 0x106C, and the next may start right there. The sum is made in 64 bits so that it
    // cannot wrap.
    auto end = uint64_t{it->first} + image_header_bytes + image_to_json(it->second).dump().size();
    auto name = member_path(path, fmt::format("0x{:06X}", it->first));
    if (end > flash_bytes) fail(name, "does not fit in the flash");
    auto next = std::next(it);
    if (next != images.end() && end > next->first) {
      fail(name, fmt::format("overlaps the image at 0x{:06X}", next->first));
    }
  }
  return images;
}

// Values not mentioned stay as in the base. "identity", "data" and "reboot" merge key by key;
// "images" and "faults" replace what the base had.
unit_config parse_unit(const json& value, const std::string& path, const unit_config& base) {
  object_reader reader(value, path);
  unit_config unit = base;
  if (const json* v = reader.get("identity")) {
    unit.identity = parse_identity(*v, reader.path("identity"), base.identity);
  }
  if (const json* v = reader.get("unit_id")) {
    auto id_path = reader.path("unit_id");
    // Both words must be given, the high one first; there is no way to override just one.
    if (!v->is_array() || v->size() != 2) fail(id_path, "expected [high word, low word]");
    unit.unit_id = {read_u32((*v)[0], element_path(id_path, 0)),
                    read_u32((*v)[1], element_path(id_path, 1))};
  }
  read_flag(reader, "expander", unit.expander);
  if (const json* v = reader.get("boot")) {
    unit.boot = read_u32(*v, reader.path("boot"));
    if (unit.boot >= flash_bytes) fail(reader.path("boot"), "address beyond the 16 MiB flash");
  }
  if (const json* v = reader.get("images")) unit.images = parse_images(*v, reader.path("images"));
  if (const json* v = reader.get("data"))
    unit.data = parse_data(*v, reader.path("data"), base.data);
  read_flag(reader, "running_at_power_up", unit.running_at_power_up);
  unit.stop_delay_ms = read_ms(reader, "stop_delay_ms", base.stop_delay_ms);
  read_flag(reader, "overflow_at_power_up", unit.overflow_at_power_up);
  if (const json* v = reader.get("waiting_bytes_at_power_up")) {
    auto key_path = reader.path("waiting_bytes_at_power_up");
    unit.waiting_bytes_at_power_up = read_unsigned(*v, key_path, uint64_t{1} << 40);
    if (unit.waiting_bytes_at_power_up % 8 != 0) fail(key_path, "expected a multiple of 8 bytes");
  }
  // Checked even when this key is missing, because a smaller fifo_bytes can make the inherited
  // amount too large: 4096 waiting bytes do not fit once data.fifo_bytes is 2048. It therefore has
  // to come after both have been read.
  if (unit.waiting_bytes_at_power_up > unit.data.fifo_bytes) {
    fail(reader.path("waiting_bytes_at_power_up"), "more than data.fifo_bytes");
  }
  if (const json* v = reader.get("reboot")) {
    object_reader reboot(*v, reader.path("reboot"));
    unit.leave_ms = read_ms(reboot, "leave_ms", base.leave_ms);
    unit.return_ms = read_ms(reboot, "return_ms", base.return_ms);
    reboot.finish();
    // Compared after both are read, so changing only one is checked against the other's base
    // value. Equal times are accepted.
    if (unit.return_ms < unit.leave_ms) {
      fail(reboot.path("return_ms"), "earlier than reboot.leave_ms");
    }
  }
  if (const json* v = reader.get("idcode")) unit.idcode = read_u32(*v, reader.path("idcode"));
  unit.icap_done_polls = read_ms(reader, "icap_done_polls", base.icap_done_polls);
  unit.erase_ms = read_ms(reader, "erase_ms", base.erase_ms);
  unit.program_us = read_ms(reader, "program_us", base.program_us);
  if (const json* v = reader.get("faults")) {
    auto faults_path = reader.path("faults");
    if (!v->is_array()) fail(faults_path, "expected an array");
    // A given array replaces the inherited faults; an empty one removes them.
    unit.faults.clear();
    for (size_t i = 0; i < v->size(); ++i) {
      unit.faults.push_back(parse_fault((*v)[i], element_path(faults_path, i), fault_scope::unit));
    }
  }
  reader.finish();
  return unit;
}

// A missing key keeps the base, null clears the value, and anything else sets it. So "unit": null
// describes a service without a unit, while leaving "unit" out keeps the unit of the base service.
service_config parse_service_with(const json& value, const std::string& path, const bases& base) {
  object_reader reader(value, path);
  service_config service = base.service;
  if (const json* v = reader.get("property")) {
    if (v->is_null()) {
      service.property.reset();
    } else {
      service.property = read_string(*v, reader.path("property"));
    }
  }
  if (const json* v = reader.get("unit")) {
    if (v->is_null()) {
      service.unit.reset();
    } else {
      // The unit is filled up from base.unit, which is passed separately because the base service
      // need not have one.
      service.unit = parse_unit(*v, reader.path("unit"), base.unit);
    }
  }
  reader.finish();
  return service;
}

board_config parse_board(const json& value, const std::string& path, const board_config& base) {
  object_reader reader(value, path);
  board_config board = base;
  if (const json* v = reader.get("model")) {
    // Limited to the range of int, since the FrontPanel device list returns the model as one.
    board.model = static_cast<uint32_t>(
        read_unsigned(*v, reader.path("model"), std::numeric_limits<int>::max()));
  }
  if (const json* v = reader.get("serial")) {
    board.serial = read_short_text(*v, reader.path("serial"), 10);
    if (board.serial.empty()) fail(reader.path("serial"), "empty");
    // Listings put the serial into JSON texts unescaped.
    if (!std::ranges::all_of(board.serial,
                             [](char c) { return c > ' ' && c < 0x7F && c != '"' && c != '\\'; })) {
      fail(reader.path("serial"),
           "expected printable characters without blanks, quotes or backslashes");
    }
  }
  if (const json* v = reader.get("ready_after_ms")) {
    if (v->is_null()) {
      // Null means that the board never becomes ready; usb_board::ready() needs a value here.
      board.ready_after_ms.reset();
    } else {
      board.ready_after_ms = read_u32(*v, reader.path("ready_after_ms"));
    }
  }
  board.ready_after_pulses = read_ms(reader, "ready_after_pulses", base.ready_after_pulses);
  if (const json* v = reader.get("configure")) {
    auto configure_path = reader.path("configure");
    // usb_board::configure() takes one code per attempt and repeats the last, so at least one has
    // to exist.
    if (!v->is_array() || v->empty()) fail(configure_path, "expected a non-empty array of codes");
    board.configure.clear();
    for (size_t i = 0; i < v->size(); ++i) {
      board.configure.push_back(read_code((*v)[i], element_path(configure_path, i)));
    }
  }
  read_flag(reader, "frontpanel_enabled", board.frontpanel_enabled);
  if (const json* v = reader.get("wire_outs")) {
    auto wires_path = reader.path("wire_outs");
    if (!v->is_object()) fail(wires_path, "expected an object of wire-out endpoints");
    // The given endpoints replace the inherited ones as a whole; those left out start at 0 on the
    // board.
    board.wire_outs.clear();
    for (const auto& [key, wire] : v->items()) {
      auto wire_path = member_path(wires_path, key);
      uint32_t endpoint = read_address_key(key, wire_path);
      if (endpoint < 0x20 || endpoint > 0x3F) fail(wire_path, "expected a wire-out 0x20-0x3F");
      // The board computes these two when they are read and would never show a value from here;
      // usb_board::set_wire_out() refuses them too.
      if (endpoint == 0x20 || endpoint == 0x22) {
        fail(wire_path, "follows the board's state (data waiting, readiness)");
      }
      board.wire_outs[endpoint] = read_u32(wire, wire_path);
    }
  }
  if (const json* v = reader.get("data")) {
    board.data = parse_data(*v, reader.path("data"), base.data);
  }
  if (const json* v = reader.get("faults")) {
    auto faults_path = reader.path("faults");
    if (!v->is_array()) fail(faults_path, "expected an array");
    board.faults.clear();
    for (size_t i = 0; i < v->size(); ++i) {
      board.faults.push_back(
          parse_fault((*v)[i], element_path(faults_path, i), fault_scope::board));
    }
  }
  reader.finish();
  return board;
}

// Takes the bases as an argument instead of fetching the defaults itself, because the default
// world is parsed through here before any defaults exist.
world_config parse_world_with(const json& value, const bases& base) {
  object_reader reader(value, "");
  world_config world = base.world;
  world.thunderbolt_faults.clear();
  if (const json* v = reader.get("thunderbolt")) {
    object_reader section(*v, "thunderbolt");
    if (const json* services = section.get("services")) {
      if (!services->is_array()) fail(section.path("services"), "expected an array");
      // A given list replaces the services of the base world. Its entries are filled up from the
      // base service, not from the entry at the same place in the default world; without the key,
      // the list of the base world stays.
      world.services.clear();
      for (size_t i = 0; i < services->size(); ++i) {
        world.services.push_back(
            parse_service_with((*services)[i], element_path(section.path("services"), i), base));
      }
    }
    if (const json* faults = section.get("faults")) {
      if (!faults->is_array()) fail(section.path("faults"), "expected an array");
      for (size_t i = 0; i < faults->size(); ++i) {
        world.thunderbolt_faults.push_back(
            parse_fault((*faults)[i], element_path(section.path("faults"), i), fault_scope::world));
      }
    }
    section.finish();
  }
  if (const json* v = reader.get("usb")) {
    object_reader section(*v, "usb");
    if (const json* boards = section.get("boards")) {
      if (!boards->is_array()) fail(section.path("boards"), "expected an array");
      world.boards.clear();
      for (size_t i = 0; i < boards->size(); ++i) {
        auto board_path = element_path(section.path("boards"), i);
        world.boards.push_back(parse_board((*boards)[i], board_path, base.board));
        // Boards are opened by serial, so no two may share one. A board without a "serial" key
        // inherits the default serial, and therefore two boards given as empty objects clash: the
        // second is refused, naming usb.boards[0].
        for (size_t j = 0; j < i; ++j) {
          if (world.boards[j].serial == world.boards[i].serial) {
            fail(member_path(board_path, "serial"),
                 fmt::format("the serial of usb.boards[{}] as well", j));
          }
        }
      }
    }
    world.usb_faults.clear();
    if (const json* faults = section.get("faults")) {
      if (!faults->is_array()) fail(section.path("faults"), "expected an array");
      for (size_t i = 0; i < faults->size(); ++i) {
        world.usb_faults.push_back(
            parse_fault((*faults)[i], element_path(section.path("faults"), i), fault_scope::usb));
      }
    }
    section.finish();
  }
  reader.finish();
  return world;
}

// Turns the library's parse error into config_error, so that bad syntax reaches the caller as the
// same kind of error as the other text problems.
json parse_text(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::parse_error& error) {
    throw config_error(fmt::format("not valid JSON: {}", error.what()));
  }
}

// Owns the values that default_bases() refers to. The service and the board are copies taken out
// of the world.
struct defaults {
  world_config world;
  service_config service;  // the default world's first service with a unit
  board_config board;
};

const defaults& default_values() {
  // Built on the first call and kept for the rest of the program; C++ makes this initialisation
  // happen once even when threads race for it. If parsing throws, the next call tries again.
  static const defaults values = [] {
    // The default world has nothing to inherit from, so it is read over freshly constructed
    // structs. What its text leaves out keeps the structs' own initial values.
    static const service_config no_service;
    static const unit_config no_unit;
    static const board_config no_board;
    static const world_config no_world;
    defaults d;
    // Calls parse_world_with() directly: parse_world() would ask for the defaults and enter this
    // initialisation again while it is still running.
    d.world = parse_world_with(parse_text(default_world_text()),
                               bases{no_service, no_unit, no_board, no_world});
    auto service =
        std::ranges::find_if(d.world.services, [](auto& s) { return s.unit.has_value(); });
    // The default text must contain a service with a unit and at least one board; this line and
    // the next depend on it.
    d.service = *service;
    d.board = d.world.boards.front();
    return d;
  }();
  return values;
}

// The references point into the static defaults and so stay valid after the return. The unit can
// be dereferenced because the default service was chosen for having one.
bases default_bases() {
  const auto& d = default_values();
  return bases{d.service, *d.service.unit, d.board, d.world};
}

}  // namespace

// Has no base: missing keys take the initial values of image_config, not those of an image in the
// default world.
image_config parse_image(const json& value, const std::string& path) {
  object_reader reader(value, path);
  image_config image;
  // Read first because the keys below are allowed for one kind only. The order of the keys in the
  // JSON text does not matter, as they are looked up by name.
  if (const json* v = reader.get("kind")) {
    auto kind = read_string(*v, reader.path("kind"));
    if (kind == "normal") {
      image.kind = image_config::firmware::normal;
    } else if (kind == "np") {
      image.kind = image_config::firmware::np;
    } else {
      fail(reader.path("kind"), "expected \"normal\" or \"np\"");
    }
  }
  if (const json* v = reader.get("status_text")) {
    // Refused rather than ignored, so that a text meant for the other kind of image does not go
    // unnoticed.
    if (image.kind != image_config::firmware::normal) {
      fail(reader.path("status_text"), "only for kind \"normal\"");
    }
    image.status_text = read_short_text(*v, reader.path("status_text"), status_text_bytes);
  }
  if (const json* v = reader.get("np")) {
    if (image.kind != image_config::firmware::np) fail(reader.path("np"), "only for kind \"np\"");
    image.np = parse_np(*v, reader.path("np"), image.np);
  }
  reader.finish();
  return image;
}

// Writes the form that parse_image() reads, with only the keys of the image's own kind.
// parse_images() measures this text to place images in the flash, so a longer key or a further
// field here can make images overlap that fitted before.
json image_to_json(const image_config& image) {
  if (image.kind == image_config::firmware::np) {
    return json{{"kind", "np"},
                {"np",
                 {{"model", image.np.model},
                  {"np_count", image.np.np_count},
                  {"rhd_count", image.np.rhd_count},
                  {"serial", image.np.serial},
                  {"usr_access", image.np.usr_access}}}};
  }
  return json{{"kind", "normal"}, {"status_text", image.status_text}};
}

// Whatever the value leaves out comes from the default world; an empty object gives the default
// services and boards.
world_config parse_world(const json& value) { return parse_world_with(value, default_bases()); }

world_config parse_world_text(std::string_view text) { return parse_world(parse_text(text)); }

// The path is where the value stands in the caller's own document; it only goes into the error
// messages.
service_config parse_service(const json& value, const std::string& path) {
  return parse_service_with(value, path, default_bases());
}

// For a board given on its own: it is filled up from the default world's first board, serial
// included. Only parse_world_with() compares serials, so a clash with other boards is not noticed
// here.
board_config parse_board(const json& value, const std::string& path) {
  return parse_board(value, path, default_values().board);
}

// The reference stays valid for the whole run. The first use parses the built-in text, so it can
// throw config_error like the other parsers.
const world_config& default_world() { return default_values().world; }

}  // namespace zeda::sim

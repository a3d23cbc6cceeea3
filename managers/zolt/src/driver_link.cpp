// Listing, opening and closing units; user and DMA-engine register access.
#include "driver_link.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <bit>
#include <cstdint>
#include <string>

namespace {

// Finds units in the I/O Registry, opens a user client on one and carries register traffic over
// it. list_devices ends each path with the service's position in match order, and open parses that
// number back for find_driver_service, so both must search the same service name. An opened
// connection lives in a handler whose deleter closes it. Register access funnels through
// call_scalar, and its callers differ in how failure surfaces: user reads throw, user writes log,
// engine reads return the code and engine writes ignore it.
constexpr const char* driver_service_name = "ZEDA_Dext_Driver";
constexpr unsigned int chunk_exponent_register = 0x1008;
constexpr unsigned int default_chunk_exponent = 0x10;  // 65536-byte chunks

kern_return_t call_scalar(handler& h, std::uint32_t selector,
                          std::initializer_list<std::uint64_t> in, std::uint64_t* out) {
  // IOKit takes the output count as capacity and returns it as the number filled; calls without a
  // result pass null for both.
  std::uint32_t out_count = out ? 1 : 0;
  return IOConnectCallScalarMethod(h.connection, selector, in.begin(),
                                   static_cast<std::uint32_t>(in.size()), out,
                                   out ? &out_count : nullptr);
}

// "ID : <property>:<index>", or the fallbacks when the property is missing or does not convert.
std::string device_path_of(io_service_t service, unsigned int index) {
  CFTypeRef property =
      IORegistryEntryCreateCFProperty(service, CFSTR("IOPCIPrimaryMatch"), kCFAllocatorDefault, 0);
  if (!property) return fmt::format("Mock device:{}", index);
  CFStringRef text =
      CFStringCreateWithFormat(kCFAllocatorDefault, nullptr, CFSTR("ID : %@"), property);
  CFRelease(property);
  char buffer[256];
  std::string path;
  // Conversion also fails when the text and its terminator do not fit the 256-byte buffer.
  if (text && CFStringGetCString(text, buffer, sizeof buffer, kCFStringEncodingUTF8)) {
    path = fmt::format("{}:{}", buffer, index);
  } else {
    spdlog::warn("Failed to retrieve vendor name as a C string.");
    path = fmt::format("Unknown vendor:{}", index);
  }
  if (text) {
    CFShow(text);
    CFRelease(text);
  }
  return path;
}

}  // namespace

std::vector<std::string> list_devices() {
  // IOServiceGetMatchingServices consumes this dictionary, even on failure, so it is not released
  // here.
  CFMutableDictionaryRef matching = IOServiceNameMatching(driver_service_name);
  if (!matching) {
    spdlog::error("Failed to create matching dictionary for {}", driver_service_name);
    return {};
  }
  io_iterator_t iterator = 0;
  if (IOServiceGetMatchingServices(kIOMainPortDefault, matching, &iterator) != KERN_SUCCESS) {
    return {};
  }
  std::vector<std::string> paths;
  // Numbering includes the first service, which is dropped afterwards. With three services the
  // returned paths end in :1 and :2, the positions open needs.
  for (unsigned int index = 0;; ++index) {
    io_service_t service = IOIteratorNext(iterator);
    if (!service) break;
    paths.push_back(device_path_of(service, index));
    IOObjectRelease(service);
  }
  IOObjectRelease(iterator);
  // The first service the driver registers is not a unit.
  if (!paths.empty()) paths.erase(paths.begin());
  return paths;
}

std::expected<io_service_t, std::string> find_driver_service(const std::string& name,
                                                             unsigned int index) {
  io_iterator_t iterator = 0;
  kern_return_t code = IOServiceGetMatchingServices(kIOMainPortDefault,
                                                    IOServiceNameMatching(name.c_str()), &iterator);
  if (code != KERN_SUCCESS) {
    return std::unexpected(fmt::format("IOServiceGetMatchingServices failed: {}", code));
  }
  for (unsigned int position = 0;; ++position) {
    io_service_t service = IOIteratorNext(iterator);
    if (!service) break;
    // Ownership of the matching service passes to the caller, so only the iterator is released
    // here; the services passed over are released one by one.
    if (position == index) {
      IOObjectRelease(iterator);
      return service;
    }
    IOObjectRelease(service);
  }
  IOObjectRelease(iterator);
  return std::unexpected(std::string("no service found for the given id"));
}

std::expected<io_connect_t, int> establish_driver_connection(unsigned int service) {
  io_connect_t connection = 0;
  kern_return_t code = IOServiceOpen(service, mach_task_self(), 0, &connection);
  if (code != KERN_SUCCESS) return std::unexpected(code);
  return connection;
}

std::expected<handler_ptr, std::string> open(const std::string& path) {
  // The last colon is the separator, because the text before it can contain colons too, as in the
  // "ID : " prefix.
  auto colon = path.rfind(':');
  if (colon == std::string::npos) {
    return std::unexpected(std::string("device_base_path should contain card id"));
  }
  // Parsing stops at the first non-digit after the number. A negative index turns into a huge
  // unsigned position and ends as "no service found".
  int index = std::stoi(path.substr(colon + 1));
  auto service = find_driver_service(driver_service_name, static_cast<unsigned int>(index));
  if (!service) return std::unexpected("io_service couldn't be found: " + service.error());

  // Allocated before the user client is opened, so a failed allocation leaves nothing open.
  auto state = std::make_unique<handler>();
  auto connection = establish_driver_connection(*service);
  // The service reference is needed just for opening, so it is dropped whether or not that
  // succeeded.
  IOObjectRelease(*service);
  if (!connection) {
    return std::unexpected(
        fmt::format("driver connection couldn't be established: {}", connection.error()));
  }
  state->connection = *connection;
  // From here the deleter owns the connection, so an exception during the setup below still closes
  // it.
  handler_ptr h(state.release(), close_driver_connection);

  // Bring card-to-host channel 0 to rest; reading the status clears it.
  (void)read_register<2>(*h, 0x1044);
  disable_xdma_engine(*h);
  write_register(*h, chunk_exponent_register, default_chunk_exponent);
  return h;
}

zeda::released_threads& orphaned_threads() {
  static zeda::released_threads threads;
  return threads;
}

void close_driver_connection(handler* h) {
  if (!h) return;
  // Closed from the callback of a stream that callback destroyed: that worker no longer uses the
  // connection, but cannot wait for itself.
  auto closing_worker = h->released_streams.take_current();
  h->released_streams.join_all();
  kern_return_t code = IOServiceClose(h->connection);
  if (code != KERN_SUCCESS) spdlog::error("IOServiceClose failed: {}", code);
  for (auto& [run_loop, port] : h->notification_ports) IONotificationPortDestroy(port);
  delete h;
  if (closing_worker) {
    orphaned_threads().adopt(std::move(*closing_worker));
  } else {
    orphaned_threads().join_finished();
  }
}

unsigned int read_register(handler& h, unsigned int addr) {
  std::uint64_t value = 0;
  kern_return_t code = call_scalar(h, 0, {addr}, &value);
  // Zero is a valid register value, so a failure is thrown rather than returned as a number.
  if (code != KERN_SUCCESS) throw register_read_error(addr, code);
  return static_cast<unsigned int>(value);
}

void write_register(handler& h, unsigned int addr, unsigned int value) {
  kern_return_t code = call_scalar(h, 1, {addr, value}, nullptr);
  if (code != KERN_SUCCESS) spdlog::error("write_register failed: {}", code);
}

template <>
std::expected<unsigned int, int> read_register<2>(handler& h, unsigned int addr) {
  std::uint64_t value = 0;
  kern_return_t code = call_scalar(h, 2, {addr}, &value);
  if (code != KERN_SUCCESS) return std::unexpected(code);
  return static_cast<unsigned int>(value);
}

template <>
void write_register<3>(handler& h, unsigned int addr, unsigned int value) {
  (void)call_scalar(h, 3, {addr, value}, nullptr);
}

unsigned long set_chunk_size(handler& h, unsigned long size, int lo, int hi) {
  // Reads without writing, so the unit keeps its setting. The remainder keeps the shift below the
  // width of unsigned long whatever the register holds.
  if (size == 0) return 1UL << (read_register(h, chunk_exponent_register) % 64);
  // bit_width minus one rounds down to a power of two: 100000 has 17 bits, giving exponent 16 and
  // a chunk of 65536. The clamp can raise the result above the request: with lo 14, a size of 5000
  // gives 16384.
  int exponent = static_cast<int>(std::bit_width(size)) - 1;
  if (exponent < lo) {
    exponent = lo;
  } else if (exponent > hi) {
    exponent = hi;
  }
  // The register holds the exponent, while callers get bytes. A refused write is just logged, so
  // the returned size is the one requested from the unit, not one read back.
  write_register(h, chunk_exponent_register, static_cast<unsigned int>(exponent));
  return 1UL << exponent;
}

std::expected<std::size_t, std::string> send(handler& /*h*/,
                                             std::span<const unsigned char> /*bytes*/) {
  return std::unexpected(std::string("Unimplemented"));
}

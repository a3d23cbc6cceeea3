// The IOKit functions of the stand-in: service matching over the world's services, registry
// properties, and user-client connections to the simulated units.
#include <cstring>

#include "cf_object.hpp"
#include "io_objects.hpp"
#include "trace.hpp"
#include "world.hpp"

using namespace zeda::sim;

namespace {

// The one registry key that IORegistryEntryCreateCFProperty answers; other keys give null.
constexpr std::string_view vendor_property = "IOPCIPrimaryMatch";

// Looks up a connection for a call. The returned pointer shares ownership, so the connection and
// its unit stay alive through the call even if another thread closes the name meanwhile.
std::shared_ptr<const connection_object> connection_of(mach_port_t name) {
  auto connection = find_connection_object(name);
  return connection && connection->unit ? connection : nullptr;
}

}  // namespace

extern "C" {

mach_port_t mach_task_self_ = 0x103;
const mach_port_t kIOMainPortDefault = MACH_PORT_NULL;
const mach_port_t kIOMasterPortDefault = MACH_PORT_NULL;

// The dictionary holds just the name. It is normally passed on to a matching function, which
// releases it; a caller that does not do so must release it.
CFMutableDictionaryRef IOServiceNameMatching(const char* name) {
  if (!name || world_fault(fault_op::name_matching)) return nullptr;
  return new __CFDictionary(name);
}

kern_return_t IOServiceGetMatchingServices(mach_port_t, CFDictionaryRef matching,
                                           io_iterator_t* existing) {
  if (!matching) return kIOReturnBadArgument;
  const auto& header = cf_checked(matching, "IOServiceGetMatchingServices");
  // The name is copied now because the release below may destroy the dictionary. A matching object
  // of another kind gives an empty name, which matches nothing.
  std::string name = header.kind == cf_kind::dictionary
                         ? static_cast<const __CFDictionary&>(header).name_match
                         : std::string();
  CFRelease(matching);  // consumed, whatever the outcome
  // Checked only after the release, so the caller loses its reference in this case as well. A null
  // matching argument is the one case with nothing to consume.
  if (!existing) return kIOReturnBadArgument;
  int32_t code = kIOReturnSuccess;
  if (world_fault(fault_op::get_matching_services, &code)) {
    trace(ZEDA_SIM_OP_MATCH, -1, 0, 0, 0, code);
    return code;
  }
  iterator_object iterator;
  // Another name is not an error: the call succeeds with an empty iterator, and the first
  // IOIteratorNext returns 0.
  if (name == "ZEDA_Dext_Driver") {
    for (auto& service : current_world()->listed_services()) {
      // The incarnation is recorded at listing time and handed to the unit on open, so the unit
      // can tell which incarnation the caller saw.
      iterator.services.push_back({service, service->incarnation()});
    }
  }
  trace(ZEDA_SIM_OP_MATCH, -1, 0, 0, iterator.services.size(), kIOReturnSuccess);
  *existing = add_iterator_object(std::move(iterator));
  return kIOReturnSuccess;
}

// Gives the first match or 0. A failed search, an empty result and a bad argument all look the
// same to the caller, who must release a nonzero result.
io_service_t IOServiceGetMatchingService(mach_port_t main_port, CFDictionaryRef matching) {
  io_iterator_t iterator = 0;
  if (IOServiceGetMatchingServices(main_port, matching, &iterator) != kIOReturnSuccess) return 0;
  io_service_t first = IOIteratorNext(iterator);
  // The service was stored under its own name with its own reference, so it outlives the iterator
  // and the services left in it.
  IOObjectRelease(iterator);
  return first;
}

// The end of the list and a bad iterator name both come back as IO_OBJECT_NULL.
io_object_t IOIteratorNext(io_iterator_t iterator) {
  return iterator_next(iterator).value_or(IO_OBJECT_NULL);
}

void IOIteratorReset(io_iterator_t iterator) { iterator_reset(iterator); }

kern_return_t IOObjectRetain(io_object_t object) {
  return retain_object(object) ? kIOReturnSuccess : kIOReturnBadArgument;
}

kern_return_t IOObjectRelease(io_object_t object) {
  return release_object(object) ? kIOReturnSuccess : kIOReturnBadArgument;
}

// Returns a new string that the caller must release, or null if the entry is not a service, the
// key is not the known one, or the service has no such property.
CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key,
                                          CFAllocatorRef, IOOptionBits) {
  auto service = find_service_object(entry);
  if (!service || !key) return nullptr;
  const auto& header = cf_checked(key, "IORegistryEntryCreateCFProperty");
  if (header.kind != cf_kind::string) return nullptr;
  if (static_cast<const __CFString&>(header).text != vendor_property) return nullptr;
  const auto& property = service->service->property;
  if (!property) return nullptr;
  // A property that is not valid UTF-8 also ends as null, through the check in the creating
  // function.
  return CFStringCreateWithCString(nullptr, property->c_str(), kCFStringEncodingUTF8);
}

kern_return_t IOServiceOpen(io_service_t service, task_port_t owning_task, uint32_t type,
                            io_connect_t* connect) {
  if (!connect) return kIOReturnBadArgument;
  auto object = find_service_object(service);
  if (!object) return kIOReturnBadArgument;
  // Only the caller's own task and connection type 0 are accepted.
  if (owning_task != mach_task_self_ || type != 0) return kIOReturnBadArgument;
  auto& unit = object->service->unit;
  if (!unit) {
    trace(ZEDA_SIM_OP_OPEN, object->service->id, 0, 0, 0, kIOReturnUnsupported);
    return kIOReturnUnsupported;  // a service without a user client
  }
  // Tested after the missing-unit case, so a removed service without a unit reports
  // kIOReturnUnsupported, not kIOReturnNoDevice.
  if (object->service->removed()) {
    trace(ZEDA_SIM_OP_OPEN, object->service->id, 0, 0, 0, kIOReturnNoDevice);
    return kIOReturnNoDevice;
  }
  auto connection = std::make_shared<connection_object>();
  IOReturn code = unit->open(object->incarnation, connection->id);
  // On a refusal no name is created and *connect keeps its old value. The fields below are filled
  // in before the object is stored, since it is const once it is in the table.
  if (code != kIOReturnSuccess) return code;
  connection->service = object->service;
  connection->unit = unit;
  connection->incarnation = object->incarnation;
  *connect = add_connection_object(std::move(connection));
  return kIOReturnSuccess;
}

kern_return_t IOServiceClose(io_connect_t connect) {
  // The name goes first, so new calls on it get kIOReturnNotOpen while the unit is still closing.
  // A second close finds no name and gets the same code.
  auto connection = remove_connection_object(connect);
  if (!connection) return kIOReturnNotOpen;
  return connection->unit->close(*connection);
}

kern_return_t IOConnectCallScalarMethod(mach_port_t connection, uint32_t selector,
                                        const uint64_t* input, uint32_t input_count,
                                        uint64_t* output, uint32_t* output_count) {
  auto c = connection_of(connection);
  if (!c) return kIOReturnNotOpen;
  return c->unit->scalar_call(*c, selector, input, input_count, output, output_count);
}

// The input structure is ignored; only the selector and the output buffer reach the unit.
kern_return_t IOConnectCallStructMethod(mach_port_t connection, uint32_t selector, const void*,
                                        size_t, void* output_struct, size_t* output_struct_count) {
  auto c = connection_of(connection);
  if (!c) return kIOReturnNotOpen;
  return c->unit->struct_call(*c, selector, output_struct, output_struct_count);
}

// Passes the wake port and the reference array to the unit. The structure arguments are ignored,
// so the caller's output buffer is not filled through this call.
kern_return_t IOConnectCallAsyncStructMethod(mach_port_t connection, uint32_t selector,
                                             mach_port_t wake_port, uint64_t* reference,
                                             uint32_t reference_count, const void*, size_t, void*,
                                             size_t*) {
  auto c = connection_of(connection);
  if (!c) return kIOReturnNotOpen;
  return c->unit->async_call(*c, selector, wake_port, reference, reference_count);
}

}  // extern "C"

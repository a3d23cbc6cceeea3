// IOKit object names of the stand-in: services, iterators and connections handed to the caller
// as 32-bit names, with reference counts, in one table.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "zeda/sim/iokit.h"

namespace zeda::sim {

class tb_service;
class tb_unit;

struct service_object {
  std::shared_ptr<tb_service> service;
  uint64_t incarnation = 0;  // of the unit when it was listed; a rebooted unit is a new service
};

struct iterator_object {
  std::vector<service_object> services;
  size_t next = 0;
};

struct connection_object {
  std::shared_ptr<tb_service> service;
  std::shared_ptr<tb_unit> unit;
  uint64_t id = 0;           // the unit's name for the connection
  uint64_t incarnation = 0;  // of the unit when it was opened
};

// A fresh name; names of objects and notification ports never collide.
mach_port_t new_object_name();

io_object_t add_service_object(service_object object);
io_object_t add_iterator_object(iterator_object object);
io_connect_t add_connection_object(std::shared_ptr<const connection_object> object);

std::optional<service_object> find_service_object(io_object_t name);
std::shared_ptr<const connection_object> find_connection_object(io_connect_t name);
// The next service of the iterator as a new object, or nothing at the end or for a bad name.
std::optional<io_object_t> iterator_next(io_iterator_t name);
bool iterator_reset(io_iterator_t name);

bool retain_object(io_object_t name);
// Drops a reference; the object goes with the last one. False for an unknown name.
bool release_object(io_object_t name);
// Removes a connection whatever its references; gives it back, or null for another name.
std::shared_ptr<const connection_object> remove_connection_object(io_connect_t name);

// Live objects of a kind: "service", "iterator", "connection"; -1 for another kind.
int live_io_objects(std::string_view kind);

}  // namespace zeda::sim

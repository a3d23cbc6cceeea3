/*
 * Hands out integer names for services, iterators and connections and keeps the objects behind
 * them in one table under one mutex. The add functions store an object with one reference; the
 * find functions give back copies, so a caller can go on using the result after the lock is left
 * or the name is released. Walking an iterator stores the next service under a name of its own. An
 * entry goes when its references run out, or at once when its connection is removed.
 */
#include "io_objects.hpp"

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace zeda::sim {
namespace {

struct entry {
  // live_io_objects relies on the order of these alternatives, so a change here has to be made
  // there too.
  std::variant<service_object, iterator_object, std::shared_ptr<const connection_object>> object;
  long references = 1;
};

struct table {
  std::mutex mutex;
  std::unordered_map<io_object_t, entry> objects;
};

table& objects() {
  static auto* instance = new table;  // names may be released during static teardown
  return *instance;
}

template <typename T>
io_object_t add(T object) {
  auto name = new_object_name();
  auto& t = objects();
  std::lock_guard lock(t.mutex);
  t.objects.emplace(name, entry{std::move(object)});
  return name;
}

}  // namespace

mach_port_t new_object_name() {
  // Names start well away from 0 (IO_OBJECT_NULL) and from mach_task_self_.
  static std::atomic<mach_port_t> next{0x1003};
  // fetch_add returns the old value, so the names run 0x1003, 0x1007, 0x100B, even with several
  // threads asking.
  return next.fetch_add(4);
}

io_object_t add_service_object(service_object object) { return add(std::move(object)); }
io_object_t add_iterator_object(iterator_object object) { return add(std::move(object)); }
io_connect_t add_connection_object(std::shared_ptr<const connection_object> object) {
  return add(std::move(object));
}

std::optional<service_object> find_service_object(io_object_t name) {
  auto& t = objects();
  std::lock_guard lock(t.mutex);
  auto it = t.objects.find(name);
  if (it == t.objects.end()) return {};
  // A name of another kind is treated like an unknown one.
  if (auto* service = std::get_if<service_object>(&it->second.object)) return *service;
  return {};
}

std::shared_ptr<const connection_object> find_connection_object(io_connect_t name) {
  auto& t = objects();
  std::lock_guard lock(t.mutex);
  auto it = t.objects.find(name);
  if (it == t.objects.end()) return nullptr;
  if (auto* c = std::get_if<std::shared_ptr<const connection_object>>(&it->second.object)) {
    return *c;
  }
  return nullptr;
}

std::optional<io_object_t> iterator_next(io_iterator_t name) {
  service_object next;
  {
    auto& t = objects();
    std::lock_guard lock(t.mutex);
    auto it = t.objects.find(name);
    if (it == t.objects.end()) return {};
    auto* iterator = std::get_if<iterator_object>(&it->second.object);
    if (!iterator || iterator->next >= iterator->services.size()) return {};
    // Copied, not moved, so that iterator_reset can start the walk again. With two services, next
    // goes 0, 1, 2 and the third call finds nothing.
    next = iterator->services[iterator->next++];
  }
  return add_service_object(std::move(next));
}

bool iterator_reset(io_iterator_t name) {
  auto& t = objects();
  std::lock_guard lock(t.mutex);
  auto it = t.objects.find(name);
  if (it == t.objects.end()) return false;
  auto* iterator = std::get_if<iterator_object>(&it->second.object);
  if (!iterator) return false;
  iterator->next = 0;
  return true;
}

bool retain_object(io_object_t name) {
  auto& t = objects();
  std::lock_guard lock(t.mutex);
  auto it = t.objects.find(name);
  if (it == t.objects.end()) return false;
  ++it->second.references;
  return true;
}

bool release_object(io_object_t name) {
  entry gone;  // destroyed after the lock is left: it may hold the last unit reference
  {
    auto& t = objects();
    std::lock_guard lock(t.mutex);
    auto it = t.objects.find(name);
    if (it == t.objects.end()) return false;
    if (--it->second.references > 0) return true;
    gone = std::move(it->second);
    t.objects.erase(it);
  }
  return true;
}

std::shared_ptr<const connection_object> remove_connection_object(io_connect_t name) {
  auto& t = objects();
  std::lock_guard lock(t.mutex);
  auto it = t.objects.find(name);
  if (it == t.objects.end()) return nullptr;
  auto* c = std::get_if<std::shared_ptr<const connection_object>>(&it->second.object);
  if (!c) return nullptr;
  // Taken out before the erase, so the caller can close the connection without this lock held. The
  // name is unknown from then on, even if it had been retained.
  auto connection = std::move(*c);
  t.objects.erase(it);
  return connection;
}

int live_io_objects(std::string_view kind) {
  // Maps the kind to its index in the variant; 3 stands for no such kind.
  size_t index = kind == "service" ? 0 : kind == "iterator" ? 1 : kind == "connection" ? 2 : 3;
  if (index == 3) return -1;
  auto& t = objects();
  std::lock_guard lock(t.mutex);
  int count = 0;
  for (auto& [name, e] : t.objects) count += e.object.index() == index ? 1 : 0;
  return count;
}

}  // namespace zeda::sim

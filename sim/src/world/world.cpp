/*
 * Holds the simulated services and boards together with the faults that apply beyond a single one,
 * and manages the one current world. current_world() builds it at first use, and load_world_text()
 * puts another in its place and detaches the old one. Lookups hand out shared pointers or copies
 * of the lists, so an object stays alive for its users after it was removed. Removal and detaching
 * act on units and boards only after the world's mutex is released.
 */
#include "world.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zeda::sim {
namespace {

// The lists of services and boards, in matching or listing order.
template <typename T>
using list = std::vector<std::shared_ptr<T>>;

template <typename T>
list<T> only_listed(list<T> items) {
  // Filters the copy received by value, so the world's own list stays whole and listed() is called
  // without the world's lock.
  std::erase_if(items, [](const auto& item) { return !item->listed(); });
  return items;
}

template <typename T>
std::shared_ptr<T> with_id(const list<T>& items, int id) {
  auto it = std::ranges::find(items, id, &T::id);
  return it == items.end() ? nullptr : *it;
}

// At that position, or last when the position is outside the list.
template <typename T>
void insert_at(list<T>& items, std::shared_ptr<T> item, int position) {
  // With three items, position 1 puts the new one between the first and the second, while 3 or -1
  // appends it. The sign is tested before the cast to an unsigned size.
  auto at = position < 0 || static_cast<size_t>(position) >= items.size()
                ? items.end()
                : items.begin() + position;
  items.insert(at, std::move(item));
}

template <typename T>
std::shared_ptr<T> take(list<T>& items, int id) {
  auto it = std::ranges::find(items, id, &T::id);
  if (it == items.end()) return nullptr;
  // Handed back to the caller, who can then shut the item down after releasing the lock.
  auto taken = *it;
  items.erase(it);
  return taken;
}

}  // namespace

tb_service::tb_service(int service_id, const service_config& config)
    : id(service_id),
      property(config.property),
      unit(config.unit ? std::make_shared<tb_unit>(service_id, *config.unit) : nullptr) {}

bool tb_service::listed() const {
  if (removed()) return false;
  // A service configured without a unit counts as listed until it is removed.
  return unit ? unit->listed() : true;
}

void tb_service::remove() {
  {
    std::lock_guard lock(mutex_);
    // Set before the unit is unplugged, so the service is no longer listed by the time the unit
    // reacts. The mutex is released first, so unplug() runs without it.
    removed_ = true;
  }
  if (unit) unit->unplug();
}

bool tb_service::removed() const {
  std::lock_guard lock(mutex_);
  return removed_;
}

// Needs no lock, as nobody else can reach the world yet. Services and boards have separate
// counters, so a service and a board can have the same id.
world::world(const world_config& config) {
  for (const auto& service : config.services) {
    services_.push_back(std::make_shared<tb_service>(next_id_++, service));
  }
  for (const auto& spec : config.thunderbolt_faults) faults_.add(spec);
  for (const auto& board : config.boards) {
    boards_.push_back(std::make_shared<usb_board>(next_board_id_++, board));
  }
  for (const auto& spec : config.usb_faults) usb_faults_.add(spec);
}

std::vector<std::shared_ptr<usb_board>> world::present_boards() {
  std::lock_guard lock(mutex_);
  return boards_;
}

std::vector<std::shared_ptr<usb_board>> world::listed_boards() {
  return only_listed(present_boards());
}

std::shared_ptr<usb_board> world::board(int id) {
  std::lock_guard lock(mutex_);
  return with_id(boards_, id);
}

int world::add_board(const board_config& config, int position) {
  std::lock_guard lock(mutex_);
  // Checked under the same lock as the insertion, so two simultaneous calls cannot both add the
  // same serial. A refused board uses up no id.
  for (const auto& b : boards_) {
    if (b->serial == config.serial) {
      throw config_error(fmt::format("board: serial: board {} has it already", b->id));
    }
  }
  const int id = next_board_id_++;
  insert_at(boards_, std::make_shared<usb_board>(id, config), position);
  return id;
}

bool world::remove_board(int id) {
  std::unique_lock lock(mutex_);
  auto gone = take(boards_, id);
  // The board is already out of the list here, so other threads can use the world while remove()
  // runs.
  lock.unlock();
  if (gone) gone->remove();
  return gone != nullptr;
}

std::optional<fault_spec> world::usb_fault(uint32_t function, std::optional<uint32_t> address) {
  std::lock_guard lock(mutex_);
  if (usb_faults_.empty()) return std::nullopt;
  // Returns a copy of the spec, because the fault belongs to the list and clear_usb_faults() may
  // drop it once the lock is released.
  if (const fault* f = usb_faults_.hit(fault_op::frontpanel, function, address)) return f->spec;
  return std::nullopt;
}

std::shared_ptr<fault> world::add_usb_fault(const fault_spec& spec) {
  std::lock_guard lock(mutex_);
  return usb_faults_.add(spec);
}

void world::clear_usb_faults() {
  std::lock_guard lock(mutex_);
  usb_faults_.clear();
}

std::vector<std::shared_ptr<tb_service>> world::present_services() {
  std::lock_guard lock(mutex_);
  return services_;
}

std::vector<std::shared_ptr<tb_service>> world::listed_services() {
  return only_listed(present_services());
}

std::shared_ptr<tb_service> world::service(int id) {
  std::lock_guard lock(mutex_);
  return with_id(services_, id);
}

int world::add_service(const service_config& config, int position) {
  std::unique_lock lock(mutex_);
  // The id is reserved before the lock is dropped, so services added at the same time get
  // different ids. The position applies to the list as it is at the insertion, which may have
  // changed meanwhile.
  int id = next_id_++;
  lock.unlock();
  auto service = std::make_shared<tb_service>(id, config);  // powers up outside the lock
  lock.lock();
  insert_at(services_, std::move(service), position);
  return id;
}

bool world::remove_service(int id) {
  std::unique_lock lock(mutex_);
  auto gone = take(services_, id);
  lock.unlock();
  if (gone) gone->remove();
  return gone != nullptr;
}

bool world::fault_hit(fault_op op, int32_t* code) {
  std::lock_guard lock(mutex_);
  if (faults_.empty()) return false;
  const fault* f = faults_.hit(op);
  // The code is written only on a hit; otherwise the caller's value stays as it was. Callers that
  // need no code can pass null.
  if (f && code) *code = f->spec.code;
  return f != nullptr;
}

std::shared_ptr<fault> world::add_fault(const fault_spec& spec) {
  std::lock_guard lock(mutex_);
  return faults_.add(spec);
}

void world::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

void world::detach() {
  // Iterates over a copy of the list, so the world's mutex is not held while the units detach.
  for (auto& service : present_services()) {
    if (service->unit) service->unit->detach();
  }
  for (auto& board : present_boards()) board->detach();
}

namespace {

// file_error is filled when the first world cannot be built from its file, and a later
// load_world_text() does not clear it.
struct holder {
  std::mutex mutex;
  std::shared_ptr<world> current;
  bool loaded = false;
  std::string file_error;
};

holder& the_holder() {
  static auto* instance = new holder;  // stand-in calls may come during static teardown
  return *instance;
}

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw config_error(fmt::format("cannot read {}", path));
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The world of the first use: the ZEDA_SIM_CONFIG file, or the default.
std::shared_ptr<world> first_world(holder& h) {
  const char* path = std::getenv("ZEDA_SIM_CONFIG");
  // An empty variable counts as unset.
  if (!path || !*path) return std::make_shared<world>(default_world());
  try {
    return std::make_shared<world>(parse_world_text(read_file(path)));
  } catch (const config_error& error) {
    h.file_error = fmt::format("ZEDA_SIM_CONFIG {}: {}", path, error.what());
    spdlog::error("{}", h.file_error);
    // After an error the world comes from an empty configuration and not from default_world(), and
    // the program goes on. The message stays available through config_file_error().
    return std::make_shared<world>(world_config{});
  }
}

}  // namespace

std::shared_ptr<world> current_world() {
  auto& h = the_holder();
  std::lock_guard lock(h.mutex);
  if (!h.loaded) {
    // Built under the lock, so simultaneous first callers wait and get the same world. The code
    // that builds it must not call current_world(), which would lock the mutex a second time. If
    // an exception escapes, loaded stays false and the next call tries again.
    h.current = first_world(h);
    h.loaded = true;
  }
  return h.current;
}

void load_world_text(std::string_view text) {
  // Parsed and built before the lock is taken, so a text that is refused throws and leaves the
  // current world in place.
  auto config = text.empty() ? default_world() : parse_world_text(text);
  auto next = std::make_shared<world>(config);
  std::shared_ptr<world> previous;
  {
    auto& h = the_holder();
    std::lock_guard lock(h.mutex);
    previous = std::exchange(h.current, next);
    // Keeps a later current_world() from building the first world over this one.
    h.loaded = true;
  }
  // Detached outside the lock. Callers may still hold the old world, and previous is null if none
  // was in use yet.
  if (previous) previous->detach();
}

std::string config_file_error() {
  auto& h = the_holder();
  std::lock_guard lock(h.mutex);
  return h.file_error;
}

bool world_fault(fault_op op, int32_t* code) { return current_world()->fault_hit(op, code); }

}  // namespace zeda::sim

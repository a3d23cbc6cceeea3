// The simulated world: the Thunderbolt services in matching order, hot-plugged services, and
// the world-level faults. Loaded from ZEDA_SIM_CONFIG or the default at first use, or replaced
// through the control API.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config.hpp"
#include "faults.hpp"
#include "tb_unit.hpp"

namespace zeda::sim {

class tb_service {
 public:
  tb_service(int id, const service_config& config);
  const int id;
  const std::optional<std::string> property;
  const std::shared_ptr<tb_unit> unit;  // null: a service without a unit

  bool listed() const;
  uint64_t incarnation() const { return unit ? unit->incarnation() : 0; }
  void remove();
  bool removed() const;

 private:
  mutable std::mutex mutex_;
  bool removed_ = false;
};

class world {
 public:
  explicit world(const world_config& config);

  // Services in matching order that are listed now.
  std::vector<std::shared_ptr<tb_service>> listed_services();
  std::vector<std::shared_ptr<tb_service>> present_services();
  std::shared_ptr<tb_service> service(int id);
  int add_service(const service_config& config, int position);
  bool remove_service(int id);

  bool fault_hit(fault_op op, int32_t* code = nullptr);
  std::shared_ptr<fault> add_fault(const fault_spec& spec);
  void clear_faults();
  // The world is replaced: every unit goes, as if unplugged.
  void detach();

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<tb_service>> services_;
  int next_id_ = 0;
  fault_list faults_;
  std::vector<board_config> boards_;  // kept for the FrontPanel stand-in
};

// The current world, loaded at first use.
std::shared_ptr<world> current_world();
// Replaces the current world; throws config_error for a bad text and keeps the world then.
void load_world_text(std::string_view text);
std::string config_file_error();
// A world-level fault of the current world hits this event.
bool world_fault(fault_op op, int32_t* code = nullptr);

}  // namespace zeda::sim

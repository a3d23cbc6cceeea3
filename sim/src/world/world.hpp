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
#include "usb_board.hpp"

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

  // USB boards in listing order, present ones (unplugged included) or listed ones.
  std::vector<std::shared_ptr<usb_board>> present_boards();
  std::vector<std::shared_ptr<usb_board>> listed_boards();
  std::shared_ptr<usb_board> board(int id);
  int add_board(const board_config& config, int position);
  bool remove_board(int id);
  // A fault of the world's "usb.faults" in force for this FrontPanel call.
  std::optional<fault_spec> usb_fault(uint32_t function, std::optional<uint32_t> address);
  std::shared_ptr<fault> add_usb_fault(const fault_spec& spec);
  void clear_usb_faults();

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
  std::vector<std::shared_ptr<usb_board>> boards_;
  int next_board_id_ = 0;
  fault_list usb_faults_;
};

// The current world, loaded at first use.
std::shared_ptr<world> current_world();
// Replaces the current world; throws config_error for a bad text and keeps the world then.
void load_world_text(std::string_view text);
std::string config_file_error();
// A world-level fault of the current world hits this event.
bool world_fault(fault_op op, int32_t* code = nullptr);

}  // namespace zeda::sim

// Fault injection: what a fault entry of the world configuration asks for, and the lists that
// units and the world consult at each event that a fault can hit.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_reader.hpp"

namespace zeda::sim {

enum class fault_op {
  selector,
  read_value,
  service_open,
  service_close,
  completion,
  no_completion,
  no_leave,
  no_return,
  icap_stuck,
  unplug,
  slow_erase,
  slow_program,
  name_matching,          // world level
  get_matching_services,  // world level
  get_cstring,            // world level
  frontpanel,             // a FrontPanel function (selector: its index in frontpanel_function)
  board_unplug,           // a USB board is unplugged at a FrontPanel call
};

// The FrontPanel functions, in the order of zeda_sim_fp_function.
inline constexpr std::array<std::string_view, 20> frontpanel_functions{"Construct",
                                                                       "Destruct",
                                                                       "GetDeviceCount",
                                                                       "GetDeviceListModel",
                                                                       "GetDeviceListSerial",
                                                                       "OpenBySerial",
                                                                       "Close",
                                                                       "ResetFPGA",
                                                                       "ConfigureFPGA",
                                                                       "IsFrontPanelEnabled",
                                                                       "SetTimeout",
                                                                       "SetWireInValue",
                                                                       "UpdateWireIns",
                                                                       "UpdateWireOuts",
                                                                       "GetWireOutValue",
                                                                       "ActivateTriggerIn",
                                                                       "WriteToBlockPipeIn",
                                                                       "WriteToPipeIn",
                                                                       "ReadFromBlockPipeOut",
                                                                       "ReadFromPipeOut"};

enum class fault_scope { unit, world, board, usb };  // usb: every FrontPanel call

struct fault_spec {
  fault_op op = fault_op::selector;
  std::optional<uint32_t> selector;
  std::optional<uint32_t> address;
  int32_t code = 0;
  uint32_t value = 0;
  uint64_t skip = 0;
  std::optional<uint64_t> count = 1;  // empty: always
  uint32_t ms = 0;
  uint32_t us = 0;
  uint32_t delay_ms = 0;          // FrontPanel: the call takes this long before it returns
  bool code_given = false;        // FrontPanel: a delay alone leaves the call's own result
  std::optional<uint32_t> bytes;  // ReadFromBlockPipeOut: moves at most this many bytes
};

fault_spec parse_fault(const json& value, const std::string& path, fault_scope scope);
const char* fault_op_name(fault_op op);

// A fault in force; its handle names it in the control API.
struct fault {
  explicit fault(fault_spec s);
  const int handle;
  const fault_spec spec;
  uint64_t seen = 0;  // matching events so far; guarded by the owner's lock
  std::atomic<uint64_t> hits{0};
  std::atomic<bool> active{true};
};

// Faults of one owner (a unit or the world), consulted under the owner's lock.
class fault_list {
 public:
  std::shared_ptr<fault> add(const fault_spec& spec);
  // Counts the event against the matching faults and gives the first one that it hits.
  const fault* hit(fault_op op, uint32_t selector = 0, std::optional<uint32_t> address = {});
  bool empty() const { return faults_.empty(); }
  void clear();
  const std::vector<std::shared_ptr<fault>>& all() const { return faults_; }

 private:
  std::vector<std::shared_ptr<fault>> faults_;
};

// Handle lookups for the control API.
std::shared_ptr<fault> find_fault(int handle);

}  // namespace zeda::sim

// The FPGA user registers that the device addresses by name.
#pragma once

namespace zolt_registers {

inline constexpr unsigned int configuration_word = 0x1004;
inline constexpr unsigned int overflow_clear = 0x100C;
inline constexpr unsigned int overflow_status = 0x1010;  // bit 0: the pipeline overflowed
inline constexpr unsigned int trigger_value = 0x1018;
inline constexpr unsigned int expander_id = 0x101C;  // 0x81 with an expander
inline constexpr unsigned int below_wire_ins = 0x1400;
inline constexpr unsigned int wire_in_base = 0x1404;      // wire-in 0x00; endpoint n at +4n
inline constexpr unsigned int last_wire_in = 0x1480;      // wire-in 0x1F
inline constexpr unsigned int words_waiting = 0x1484;     // wire-out 0x20, 16-bit words
inline constexpr unsigned int words_waiting_mask = 0x7FFFFFFF;  // bit 31 is not part of the count
inline constexpr unsigned int pipeline_running = 0x148C;  // wire-out 0x22, bit 0
inline constexpr unsigned int pipe_strobe = 0x151C;
inline constexpr unsigned int pipe_data_base = 0x1520;
inline constexpr unsigned int unit_id_high = 0x1C00;
inline constexpr unsigned int unit_id_low = 0x1C04;

}  // namespace zolt_registers

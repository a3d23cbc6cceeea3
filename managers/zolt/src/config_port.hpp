// The FPGA configuration access port of the Neuropixels firmware (user registers 0x1500-0x1510):
// command sequences of 7-series configuration packets, read-back, and the IPROG reboot.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "driver_link.hpp"

namespace zeda {

// Up to 100 reads of the status register for its done bit.
bool poll_SR_done_bit(handler& h);

// Up to 100 reads of the control register for none of `mask`'s bits set.
bool poll_CR_bit_clear(handler& h, std::uint32_t mask);

// Sends `words`; unless `no_wait`, waits for the port to finish.
std::expected<void, std::string> send_command_sequence(handler& h,
                                                       std::span<const std::uint32_t> words,
                                                       bool no_wait);

std::expected<std::vector<std::uint32_t>, std::string> read_data_sequence(handler& h,
                                                                          std::uint32_t count);

// WBSTAR = address, then IPROG: the FPGA reloads itself from that flash address.
std::expected<void, std::string> icap_boot(handler& h, std::uint32_t address);

// The FPGA's IDCODE.
std::expected<std::uint32_t, std::string> read_id_test(handler& h);

}  // namespace zeda

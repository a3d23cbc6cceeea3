// The configuration flash of a Thunderbolt unit, reached through the firmware's byte-wide SPI
// bridge: a raw SPI exchange, and reading, erasing and programming the SPI NOR flash.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "driver_link.hpp"

// One full-duplex SPI exchange with chip select around it; the result is as long as tx.
// Throws std::runtime_error when the bridge does not answer within a few seconds.
std::vector<std::uint8_t> transfer_cmd(handler& h, std::span<const std::uint8_t> tx);

namespace xdma_flash {

// Reads length bytes from the flash at address (its low 24 bits). A negative length throws
// std::invalid_argument before anything is sent.
std::vector<std::uint8_t> read_flash(handler& h, std::uint32_t address, std::int32_t length);

// Erases the units that the data span, starting at address, then programs the data page by page.
// The address must be a multiple of 4 KiB; failures and time-outs throw std::runtime_error.
void write_flash(handler& h, std::int32_t address, std::span<const std::uint8_t> data);

}  // namespace xdma_flash

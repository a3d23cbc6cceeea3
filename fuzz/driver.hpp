// The two functions each fuzz target defines; driver.cpp runs them under AFL++ or over files.
#pragma once

#include <cstdint>
#include <span>

// Once per process, before the first input (and before AFL++ forks its copies).
void fuzz_setup();

// One input. Anything that is not the behaviour the target checks must abort the process.
void fuzz_one(std::span<const std::uint8_t> input);

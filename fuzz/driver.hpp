// The two functions each fuzz target defines; driver.cpp runs them under AFL++ or over files.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

// Once per process, before the first input (and before AFL++ forks its copies).
void fuzz_setup();

// One input. Anything that is not the behaviour the target checks must abort the process.
void fuzz_one(std::span<const std::uint8_t> input);

// A finding: says what broke and on which text, and ends the process so that AFL++ keeps it.
[[noreturn]] inline void fail(std::string_view what, std::string_view text) {
  std::cerr << what << "\ntext: " << nlohmann::json(std::string(text)).dump() << '\n';
  std::abort();
}

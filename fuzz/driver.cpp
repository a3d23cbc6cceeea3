// Runs a fuzz target: in AFL++'s persistent mode when built by afl-g++-fast, otherwise once over
// each file named on the command line (or standard input), to replay a corpus or a finding.
#include "driver.hpp"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#ifdef __AFL_FUZZ_TESTCASE_LEN
__AFL_FUZZ_INIT();
#endif

namespace {

std::vector<std::uint8_t> contents(std::istream& stream) {
  return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  fuzz_setup();
#ifdef __AFL_FUZZ_TESTCASE_LEN
  (void)argc;
  (void)argv;
  __AFL_INIT();
  const unsigned char* buffer = __AFL_FUZZ_TESTCASE_BUF;
  while (__AFL_LOOP(10000)) {
    fuzz_one({buffer, static_cast<std::size_t>(__AFL_FUZZ_TESTCASE_LEN)});
  }
#else
  if (argc < 2) {
    auto input = contents(std::cin);
    fuzz_one(input);
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    std::ifstream file(argv[i], std::ios::binary);
    if (!file) {
      std::cerr << "cannot read " << argv[i] << '\n';
      return 2;
    }
    auto input = contents(file);
    fuzz_one(input);
  }
  std::cerr << argc - 1 << " inputs passed\n";
#endif
  return 0;
}

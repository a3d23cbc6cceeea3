// Re-chunking a stream to whole units: for each sequence of events, the views passed on, where they
// point (into the block in hand or into the carry) and that the bytes come through in order.
#include "aligned_callback.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using pyzeda::AlignedCallback;
namespace Events = zeda::DataStream::Events;

// The block being handed in, so that a view can be told to point into it or elsewhere.
struct Block {
  const std::uint8_t* begin = nullptr;
  std::size_t size = 0;
};

struct Seen {
  Block current;
  std::vector<std::string> tokens;
  std::vector<std::uint8_t> bytes;
};

// The inner callback: "B<n>" a view of n bytes inside the current block, "C<n>" a view of n bytes
// elsewhere (the carry), "E:<message>" an error, "S" the stop.
zeda::StreamCallback recorder(std::shared_ptr<Seen> seen) {
  return [seen](zeda::StreamEvent&& event) {
    if (auto* view = std::get_if<Events::DataView>(&event)) {
      const auto* begin = seen->current.begin;
      const bool inside = begin && view->data >= begin && view->data < begin + seen->current.size;
      seen->tokens.push_back((inside ? "B" : "C") + std::to_string(view->size));
      seen->bytes.insert(seen->bytes.end(), view->data, view->data + view->size);
    } else if (auto* error = std::get_if<Events::Error>(&event)) {
      seen->tokens.push_back("E:" + error->message);
    } else if (std::holds_alternative<Events::Stop>(event)) {
      seen->tokens.push_back("S");
    } else {
      seen->tokens.push_back("owned data passed on");
    }
  };
}

void free_block(std::uint8_t* block) { delete[] block; }

struct Case {
  const char* name;
  std::size_t alignment;
  // "<n>" an OwnedData block of n bytes, "V<n>" a DataView of n bytes, "E" an error, "S" the stop.
  const char* events;
  // As the recorder writes them, separated by blanks.
  const char* expected;
};

const Case cases[] = {
    {"alignment 1 passes each block whole", 1, "5 3 S", "B5 B3 S"},
    {"alignment 1 passes nothing for empty blocks", 1, "0 4 0 S", "B4 S"},
    {"blocks of whole units pass in place, nothing carried", 4, "8 4 12 S", "B8 B4 B12 S"},
    {"6, 6 and 3 bytes in units of 4", 4, "6 6 3 S", "B4 C4 B4 C3 S"},
    {"a block shorter than the carry lacks is gathered without a call", 8, "3 2 S", "C5 S"},
    {"a short block that completes the unit", 4, "3 1 S", "C4 S"},
    {"a short block that completes the unit and starts the next", 4, "3 2 S", "C4 C1 S"},
    {"an empty block leaves the carry as it is", 4, "2 0 2 S", "C4 S"},
    {"an empty stream", 4, "0 S", "S"},
    {"an error between blocks passes, the carried bytes go on", 4, "6 E 6 S", "B4 E:boom C4 B4 S"},
    {"data views are re-chunked like owned blocks", 4, "V6 V2 S", "B4 C4 S"},
    {"the completed carry, then the aligned middle in place", 4, "3 13 S", "C4 B12 S"},
    {"the completed carry, the middle, then a new remainder", 4, "1 10 S", "C4 B4 C3 S"},
    {"a unit larger than every block", 16, "5 5 5 5 S", "C16 C4 S"},
    {"without a stop the remainder waits", 4, "6", "B4"},
};

// A case prints as its name, which keeps pointer bytes out of the listed test names.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class AlignedCallbackTable : public testing::TestWithParam<Case> {};

TEST_P(AlignedCallbackTable, PassesWholeUnitsInStreamOrder) {
  const Case& test = GetParam();
  auto seen = std::make_shared<Seen>();
  AlignedCallback callback(test.alignment, recorder(seen));

  std::vector<std::uint8_t> stream;  // every byte handed in, in order
  std::istringstream events(test.events);
  for (std::string token; events >> token;) {
    if (token == "S") {
      seen->current = {};
      callback(Events::Stop{});
      continue;
    }
    if (token == "E") {
      seen->current = {};
      callback(Events::Error{"boom"});
      continue;
    }
    const bool view = token.front() == 'V';
    const std::size_t size = std::stoul(view ? token.substr(1) : token);
    auto* block = new std::uint8_t[size];
    for (std::size_t i = 0; i < size; ++i) {
      block[i] = static_cast<std::uint8_t>(stream.size() * 7 + 1);
      stream.push_back(block[i]);
    }
    seen->current = {block, size};
    if (view) {
      callback(Events::DataView{block, size});
      delete[] block;
    } else {
      callback(Events::OwnedData{{block, &free_block}, size});
    }
  }

  std::string tokens;
  for (const auto& token : seen->tokens) tokens += (tokens.empty() ? "" : " ") + token;
  EXPECT_EQ(tokens, test.expected);
  ASSERT_LE(seen->bytes.size(), stream.size());
  EXPECT_EQ(seen->bytes,
            std::vector<std::uint8_t>(
                stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(seen->bytes.size())));
  if (seen->tokens.empty() || seen->tokens.back() == "S") {
    EXPECT_EQ(seen->bytes.size(), stream.size()) << "a stop flushes every byte";
  }
}

// The case's name with every run of other characters as a single underscore.
std::string test_name(const testing::TestParamInfo<Case>& param) {
  std::string name;
  for (const char* c = param.param.name; *c; ++c) {
    if (std::isalnum(static_cast<unsigned char>(*c))) {
      name += *c;
    } else if (!name.empty() && name.back() != '_') {
      name += '_';
    }
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Events, AlignedCallbackTable, testing::ValuesIn(cases), test_name);

TEST(AlignedCallback, RefusesAnAlignmentOfZero) {
  EXPECT_THROW(AlignedCallback(0, recorder(std::make_shared<Seen>())), std::invalid_argument);
}

}  // namespace

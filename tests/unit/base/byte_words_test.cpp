// Word tests: each kind of byte at its limits and at every place of a word, and where a scan stops.
#include "base/byte_words.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace heartbeat {
namespace {

// Eight bytes of 'a' with `byte` at `at`, as a word in memory order.
std::uint64_t wordWith(unsigned char byte, std::size_t at) {
  char bytes[8];
  // 'a' is 0x61: not below 0x20, not above 0x7E, and equal to neither '"' nor 0x7F, so only the
  // placed byte can make a test find something.
  std::memset(bytes, 'a', sizeof bytes);
  bytes[at] = static_cast<char>(byte);
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

TEST(ByteWordsTest, TellWhetherSomeByteIsBelowAboveOrEqual) {
  enum class Test { Below, Above, Equal };
  // Besides the neighbours of each limit, the rows hold bytes with the top bit set: 0x80 and 0xFF
  // must count as large, not as negative, and 0xA2 is '"' (0x22) plus that bit, which must not
  // pass as equal.
  const struct {
    Test test;
    unsigned char limit;
    unsigned char byte;
    bool found;
  } cases[] = {
      {Test::Below, 0x20, 0x1F, true},  {Test::Below, 0x20, 0x00, true},
      {Test::Below, 0x20, 0x20, false}, {Test::Below, 0x20, 0x80, false},
      {Test::Below, 0x20, 0xFF, false}, {Test::Above, 0x7E, 0x7F, true},
      {Test::Above, 0x7E, 0x80, true},  {Test::Above, 0x7E, 0xFF, true},
      {Test::Above, 0x7E, 0x7E, false}, {Test::Above, 0x7E, 0x00, false},
      {Test::Equal, '"', '"', true},    {Test::Equal, '"', '#', false},
      {Test::Equal, '"', '!', false},   {Test::Equal, '"', 0xA2, false},
      {Test::Equal, 0x7F, 0x7F, true},  {Test::Equal, 0x7F, 0x7E, false},
  };
  for (const auto& c : cases) {
    for (std::size_t at = 0; at < 8; ++at) {
      const std::uint64_t word = wordWith(c.byte, at);
      const std::uint64_t found = c.test == Test::Below   ? bytesBelow(word, c.limit)
                                  : c.test == Test::Above ? bytesAbove(word, c.limit)
                                                          : bytesEqual(word, c.limit);
      // Only zero or non-zero is compared, so which bits a match sets in the result is left open
      // here.
      EXPECT_EQ(found != 0, c.found) << "test " << static_cast<int>(c.test) << " limit "
                                     << int{c.limit} << " byte " << int{c.byte} << " at " << at;
    }
  }
}

TEST(ByteWordsTest, SkipsWholeOrdinaryWordsOnly) {
  const auto noX = [](std::uint64_t word) { return bytesEqual(word, 'x') == 0; };
  // The stop moves in steps of eight from `from`: in "abcdefghijxlmnop" the x at 10 stops the scan
  // at 8, the start of its word. From 3, eleven bytes leave exactly one word and the stop is 11;
  // from 4 only seven are left and nothing is skipped.
  const struct {
    std::string_view text;
    std::size_t from;
    std::size_t stop;
  } cases[] = {
      {"", 0, 0},
      {"abcdefg", 0, 0},
      {"abcdefgh", 0, 8},
      {"abcdefghijklmnop", 0, 16},
      {"abcdefghijklmnopq", 0, 16},
      {"abxdefghijkl", 0, 0},
      {"abcdefghijxlmnop", 0, 8},
      {"abcdefghijk", 3, 11},
      {"abcdefghijk", 4, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(skipOrdinaryWords(c.text, c.from, noX), c.stop) << c.text << " from " << c.from;
  }
}

}  // namespace
}  // namespace heartbeat

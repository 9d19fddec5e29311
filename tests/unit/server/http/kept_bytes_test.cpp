// The bytes of an incomplete head kept between reads: their order through growth and trimming,
// growth only when full, the most one read takes, the limit, and giving back a consumed head's room.
#include "server/http/kept_bytes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace heartbeat::http {
namespace {

std::string_view kept(KeptBytes& bytes) { return {bytes.data(), bytes.size()}; }

constexpr std::size_t kMostPerRead = 65'536;

// Adds `more` as reads would, each taking what the room allows.
void add(KeptBytes& bytes, std::string_view more, std::size_t limit) {
  while (!more.empty()) {
    const std::span<char> room = bytes.room(limit, kMostPerRead);
    ASSERT_FALSE(room.empty());
    const std::size_t taken = std::min(room.size(), more.size());
    std::memcpy(room.data(), more.data(), taken);
    bytes.added(taken);
    more.remove_prefix(taken);
  }
}

TEST(KeptBytesTest, KeepsTheBytesInOrderThroughGrowthAndTrimming) {
  const std::string head = "GET / HTTP/1.1\r\nHost: a\r\n";
  KeptBytes bytes(head.substr(0, 5));
  add(bytes, head.substr(5), 1 << 20);
  EXPECT_EQ(kept(bytes), head);
  bytes.dropFront(4);
  EXPECT_EQ(kept(bytes), head.substr(4));
  const std::string large(3 * KeptBytes::kGrowStep, 'x');
  for (std::size_t at = 0; at < large.size(); at += 1000) {
    add(bytes, std::string_view(large).substr(at, 1000), 1 << 20);
  }
  EXPECT_EQ(kept(bytes), head.substr(4) + large);
}

TEST(KeptBytesTest, GrowsOnlyWhenFull) {
  // A large head arriving a byte at a time must not be moved or copied for every byte.
  const std::string large(100'000, 'x');
  KeptBytes bytes(large);
  std::ignore = bytes.room(1 << 20, kMostPerRead);
  const char* where = bytes.data();
  const std::size_t capacity = bytes.capacity();
  EXPECT_EQ(capacity, 200'000u);
  for (int i = 0; i < 1000; ++i) add(bytes, "y", 1 << 20);
  EXPECT_EQ(bytes.data(), where);
  EXPECT_EQ(bytes.capacity(), capacity);
  EXPECT_EQ(kept(bytes), large + std::string(1000, 'y'));
}

TEST(KeptBytesTest, GrowsByAtLeastAStepAndStopsAtTheLimit) {
  KeptBytes bytes("ab");
  EXPECT_EQ(bytes.room(1 << 20, kMostPerRead).size(), KeptBytes::kGrowStep);
  add(bytes, std::string(KeptBytes::kGrowStep, 'c'), 1 << 20);
  const std::size_t limit = 20'000;
  EXPECT_EQ(bytes.room(limit, kMostPerRead).size(), limit - bytes.size());
  EXPECT_EQ(bytes.capacity(), limit) << "no more room is held than the limit lets be filled";
  add(bytes, std::string(limit - bytes.size(), 'd'), limit);
  EXPECT_TRUE(bytes.room(limit, kMostPerRead).empty());
  EXPECT_EQ(bytes.size(), limit);
}

TEST(KeptBytesTest, OneReadTakesNoMoreThanItsMostHoweverLargeTheRoom) {
  // The room of a large kept head must not let one read take a flood of pipelined requests.
  KeptBytes bytes(std::string(600'000, 'x'));
  EXPECT_EQ(bytes.room(1 << 20, kMostPerRead).size(), kMostPerRead);
  EXPECT_GE(bytes.capacity(), 600'000 + kMostPerRead);
  EXPECT_EQ(bytes.room(1 << 20, 100).size(), 100u);
}

TEST(KeptBytesTest, GivesBackAConsumedLargeHeadsRoom) {
  KeptBytes bytes(std::string(600'000, 'x'));
  add(bytes, "tail", 1 << 20);
  bytes.dropFront(600'000);
  EXPECT_EQ(kept(bytes), "tail");
  EXPECT_LE(bytes.capacity(), KeptBytes::kGrowStep);
  // While a large head is still mostly kept, trimming its front keeps the buffer.
  KeptBytes large(std::string(600'000, 'y'));
  std::ignore = large.room(1 << 20, kMostPerRead);
  const std::size_t capacity = large.capacity();
  large.dropFront(1'000);
  EXPECT_EQ(large.capacity(), capacity);
  EXPECT_EQ(large.size(), 599'000u);
}

}  // namespace
}  // namespace heartbeat::http

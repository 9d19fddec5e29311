// The bytes of an incomplete head kept between reads: their order through growth and trimming,
// growth only when full, the most one read takes, the limit, giving back a consumed head's room,
// and large buffers as mappings of their own, unmapped when given back but for one spare.
#include "server/http/kept_bytes.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// Fills the buffer to its capacity, so that the next room() grows it.
void fill(KeptBytes& bytes) {
  add(bytes, std::string(bytes.capacity() - bytes.size(), 'f'), bytes.capacity());
}

// `bytes` kept in a buffer of their own, which the test's memory always allows.
std::unique_ptr<KeptBytes> keep(std::string_view bytes) {
  std::unique_ptr<KeptBytes> made = KeptBytes::make(bytes);
  if (made == nullptr) std::abort();
  return made;
}

const std::size_t kPage = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

// Whether every page of the `size` bytes at `at` is mapped in this process.
bool isMapped(const char* at, std::size_t size) {
  const auto first = reinterpret_cast<std::uintptr_t>(at) / kPage * kPage;
  const std::size_t length = reinterpret_cast<std::uintptr_t>(at) + size - first;
  std::vector<unsigned char> resident((length + kPage - 1) / kPage);
  return mincore(reinterpret_cast<void*>(first), length, resident.data()) == 0;
}

TEST(KeptBytesTest, KeepsTheBytesInOrderThroughGrowthAndTrimming) {
  const std::string head = "GET / HTTP/1.1\r\nHost: a\r\n";
  const auto bytes = keep(head.substr(0, 5));
  add(*bytes, head.substr(5), 1 << 20);
  EXPECT_EQ(kept(*bytes), head);
  bytes->dropFront(4);
  EXPECT_EQ(kept(*bytes), head.substr(4));
  const std::string large(3 * KeptBytes::kGrowStep, 'x');
  for (std::size_t at = 0; at < large.size(); at += 1000) {
    add(*bytes, std::string_view(large).substr(at, 1000), 1 << 20);
  }
  EXPECT_EQ(kept(*bytes), head.substr(4) + large);
}

TEST(KeptBytesTest, GrowsOnlyWhenFull) {
  // A large head arriving a byte at a time must not be moved or copied for every byte.
  const auto bytes = keep(std::string(100'000, 'x'));
  fill(*bytes);
  const std::string large(bytes->data(), bytes->size());
  std::ignore = bytes->room(1 << 20, kMostPerRead);
  const char* where = bytes->data();
  const std::size_t capacity = bytes->capacity();
  EXPECT_GE(capacity, 2 * large.size());
  for (int i = 0; i < 1000; ++i) add(*bytes, "y", 1 << 20);
  EXPECT_EQ(bytes->data(), where);
  EXPECT_EQ(bytes->capacity(), capacity);
  EXPECT_EQ(kept(*bytes), large + std::string(1000, 'y'));
}

TEST(KeptBytesTest, GrowsByAtLeastAStepAndStopsAtTheLimit) {
  const auto bytes = keep("ab");
  EXPECT_GE(bytes->room(1 << 20, kMostPerRead).size(), KeptBytes::kGrowStep);
  add(*bytes, std::string(KeptBytes::kGrowStep, 'c'), 1 << 20);
  const std::size_t limit = 20'000;
  EXPECT_EQ(bytes->room(limit, kMostPerRead).size(), limit - bytes->size());
  add(*bytes, std::string(limit - bytes->size(), 'd'), limit);
  EXPECT_TRUE(bytes->room(limit, kMostPerRead).empty());
  EXPECT_EQ(bytes->size(), limit);
  // Growing near the limit maps no more than the limit lets be filled, give or take a page.
  const auto large = keep(std::string(40'000, 'e'));
  fill(*large);
  const std::size_t largeLimit = 50'000;
  EXPECT_EQ(large->room(largeLimit, kMostPerRead).size(), largeLimit - large->size());
  EXPECT_GE(large->capacity(), largeLimit);
  EXPECT_LT(large->capacity(), largeLimit + kPage)
      << "no more room is held than the limit lets be filled";
  EXPECT_EQ(large->capacity() % kPage, 0u) << "the room up to the limit is whole pages";
}

TEST(KeptBytesTest, OneReadTakesNoMoreThanItsMostHoweverLargeTheRoom) {
  // The room of a large kept head must not let one read take a flood of pipelined requests.
  const auto bytes = keep(std::string(600'000, 'x'));
  fill(*bytes);
  EXPECT_EQ(bytes->room(1 << 20, kMostPerRead).size(), kMostPerRead);
  EXPECT_GE(bytes->capacity(), 600'000 + kMostPerRead);
  EXPECT_EQ(bytes->room(1 << 20, 100).size(), 100u);
}

TEST(KeptBytesTest, GivesBackAConsumedLargeHeadsRoom) {
  const auto bytes = keep(std::string(600'000, 'x'));
  add(*bytes, "tail", 1 << 20);
  bytes->dropFront(600'000);
  EXPECT_EQ(kept(*bytes), "tail");
  EXPECT_LE(bytes->capacity(), KeptBytes::kFirstMapped);
  // While a large head is still mostly kept, trimming its front keeps the buffer.
  const auto large = keep(std::string(600'000, 'y'));
  std::ignore = large->room(1 << 20, kMostPerRead);
  const std::size_t capacity = large->capacity();
  large->dropFront(1'000);
  EXPECT_EQ(large->capacity(), capacity);
  EXPECT_EQ(large->size(), 599'000u);
}

TEST(KeptBytesTest, MapsLargeBuffersOfTheirOwnAndUnmapsThemWhenGivenBack) {
  // Given back to the allocator instead, they would stay resident in its arenas after the peers
  // holding such heads have left.
  for (const std::size_t size :
       {KeptBytes::kFirstMapped + 1, std::size_t{100'000}, std::size_t{600'000}}) {
    SCOPED_TRACE(size);
    const char* at = nullptr;
    std::size_t capacity = 0;
    {
      const auto bytes = keep(std::string(size, 'x'));
      at = bytes->data();
      capacity = bytes->capacity();
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(at) % kPage, 0u);
      EXPECT_EQ(capacity % kPage, 0u);
      EXPECT_GE(capacity, size);
      ASSERT_TRUE(isMapped(at, capacity));
      // Growing leaves nothing mapped behind: the old pages are unmapped or are the new buffer's.
      fill(*bytes);
      std::ignore = bytes->room(1 << 22, kMostPerRead);
      EXPECT_GT(bytes->capacity(), capacity);
      EXPECT_EQ(bytes->capacity() % kPage, 0u);
      if (bytes->data() != at) {
        EXPECT_FALSE(isMapped(at, capacity));
      }
      EXPECT_TRUE(isMapped(bytes->data(), bytes->capacity()));
      EXPECT_EQ(kept(*bytes), std::string(size, 'x') + std::string(capacity - size, 'f'));
      at = bytes->data();
      capacity = bytes->capacity();
    }
    EXPECT_FALSE(isMapped(at, capacity));
  }
  // So does trimming what a consumed large head left.
  const auto bytes = keep(std::string(600'000, 'x'));
  const char* at = bytes->data();
  const std::size_t capacity = bytes->capacity();
  bytes->dropFront(599'000);
  EXPECT_FALSE(isMapped(at, capacity));
  EXPECT_EQ(kept(*bytes), std::string(1'000, 'x'));
}

// Below kMappedFrom a buffer is the allocator's and holds what it was made for; from it up to
// kFirstMapped it is a mapping of kFirstMapped bytes, above that one of whole pages.
TEST(KeptBytesTest, CapacityAtTheBoundsOfMapping) {
  const struct {
    std::size_t size;
    std::size_t capacity;
  } cases[] = {
      {KeptBytes::kMappedFrom - 1, KeptBytes::kMappedFrom - 1},
      {KeptBytes::kMappedFrom, KeptBytes::kFirstMapped},
      {KeptBytes::kFirstMapped, KeptBytes::kFirstMapped},
      {KeptBytes::kFirstMapped + 1, (KeptBytes::kFirstMapped + kPage) / kPage * kPage},
  };
  for (const auto& c : cases) {
    const auto bytes = keep(std::string(c.size, 'x'));
    EXPECT_EQ(bytes->capacity(), c.capacity) << c.size;
    EXPECT_EQ(kept(*bytes), std::string(c.size, 'x')) << c.size;
  }
}

// Once the limit is kept, asking for room moves nothing: the buffer is not copied again.
TEST(KeptBytesTest, AFullBufferAtTheLimitStaysPut) {
  const std::size_t limit = 2 * KeptBytes::kFirstMapped;
  const auto bytes = keep(std::string(limit, 'x'));
  fill(*bytes);
  ASSERT_EQ(bytes->size(), limit);
  const char* where = bytes->data();
  EXPECT_TRUE(bytes->room(limit, kMostPerRead).empty());
  EXPECT_EQ(bytes->data(), where);
}

// Dropping one byte drops it; dropping none changes nothing.
TEST(KeptBytesTest, DropsExactlyWhatWasConsumed) {
  const auto bytes = keep("abc");
  bytes->dropFront(0);
  EXPECT_EQ(kept(*bytes), "abc");
  bytes->dropFront(1);
  EXPECT_EQ(kept(*bytes), "bc");
}

// A consumed head's room is given back only by a buffer larger than four growth steps, and only
// once less than a quarter of it is still kept.
TEST(KeptBytesTest, GivesBackRoomOnlyPastBothBounds) {
  const std::size_t large = 40 * kPage * 4;  // a capacity of whole pages, four times a whole page
  const struct {
    std::size_t size;  // the capacity too: sizes here are whole pages from kFirstMapped on
    std::size_t left;
    bool givenBack;
  } cases[] = {
      {4 * KeptBytes::kGrowStep, 1, false},
      {4 * KeptBytes::kGrowStep + kPage, 1, true},
      {large, large / 4, false},
      {large, large / 4 - 1, true},
  };
  for (const auto& c : cases) {
    const auto bytes = keep(std::string(c.size, 'x'));
    ASSERT_EQ(bytes->capacity(), c.size);
    bytes->dropFront(c.size - c.left);
    EXPECT_EQ(bytes->capacity() < c.size, c.givenBack) << c.size << " keeping " << c.left;
    EXPECT_EQ(kept(*bytes), std::string(c.left, 'x')) << c.size << " keeping " << c.left;
  }
}

// Caps the address space at what the process holds; false when it cannot.
bool capAddressSpace() {
  std::size_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const rlimit cap{pages * kPage, pages * kPage};
  return setrlimit(RLIMIT_AS, &cap) == 0;
}

// Keeps `head`, caps the address space and drops all but `rest`: 0 when `rest` is what is kept,
// in the buffer it was in.
int trimWithoutMemory(const std::string& head, const std::string& rest) {
  const auto bytes = keep(head);
  const std::size_t capacity = bytes->capacity();
  if (!capAddressSpace()) return 2;
  bytes->dropFront(head.size() - rest.size());
  return kept(*bytes) == rest && bytes->capacity() == capacity ? 0 : 1;
}

// Caps the address space and keeps a head that needs a mapping of its own: 0 when none is made.
// The head is made before the cap, so that only the buffer goes without memory.
int keepWithoutMemory() {
  const std::string head(KeptBytes::kMappedFrom, 'a');
  if (!capAddressSpace()) return 2;
  return KeptBytes::make(head) == nullptr ? 0 : 1;
}

// Should the system have no memory for a block, a buffer is not made (a peer's head is then not
// kept, and that connection ends), and a consumed large head's room stays, what is left of it kept
// in order all the same. Run in child processes whose address space is capped; the sanitizers'
// allocators map memory of their own there.
TEST(KeptBytesTest, WithoutMemoryNoBufferIsMadeAndTrimmingKeepsTheBytesInPlace) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators map memory of their own";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child runs this test alone, unthreaded
  std::string head(500'000, 'a');
  head.append(100'000, 'b');
  const std::string rest(100'000, 'b');
  EXPECT_EXIT(std::_Exit(trimWithoutMemory(head, rest)), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(std::_Exit(keepWithoutMemory()), ::testing::ExitedWithCode(0), "");
}

TEST(KeptBytesTest, ASmallHeadsFirstGrowthReusesTheOneSpareOfTheThread) {
  // A head cut by the end of a read grows on the next read; pipelined requests do so read after
  // read, and a mapping made and unmapped each time would cost them two system calls.
  const char* spare = nullptr;
  {
    const auto first = keep("ab");
    const std::span<char> room = first->room(1 << 20, kMostPerRead);
    EXPECT_EQ(first->capacity(), KeptBytes::kFirstMapped);
    std::ranges::fill(room, 'z');
    spare = first->data();
  }
  auto again = keep("cd");
  const std::span<char> room = again->room(1 << 20, kMostPerRead);
  ASSERT_GE(room.size(), KeptBytes::kGrowStep);
  EXPECT_EQ(again->data(), spare);
  // The very block, not a fresh mapping at the same address.
  EXPECT_EQ(std::ranges::count(room, 'z'), std::ssize(room));
  EXPECT_EQ(kept(*again), "cd");
  // One spare at most: while it is held, another such buffer given back is unmapped.
  const char* other = nullptr;
  {
    const auto another = keep("ef");
    std::ignore = another->room(1 << 20, kMostPerRead);
    other = another->data();
    ASSERT_NE(other, spare);
    again.reset();  // the spare again
  }
  EXPECT_FALSE(isMapped(other, KeptBytes::kFirstMapped));
  // A buffer made for exactly kFirstMapped bytes is the spare too.
  const auto exact = keep(std::string(KeptBytes::kFirstMapped, 'g'));
  EXPECT_EQ(exact->capacity(), KeptBytes::kFirstMapped);
  EXPECT_EQ(exact->data(), spare);
}

}  // namespace
}  // namespace heartbeat::http

// The log lock excludes: unguarded increments from many threads add up exactly.
#include "logging/spin_lock.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace heartbeat {
namespace {

TEST(SpinLockTest, ExcludesUnderContention) {
  constexpr int kThreads = 8;
  constexpr int kIncrements = 50000;
  SpinLock lock;
  long counter = 0;  // deliberately not atomic: only the lock keeps it whole
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIncrements; ++i) {
        std::lock_guard guard(lock);
        ++counter;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, static_cast<long>(kThreads) * kIncrements);
  EXPECT_TRUE(lock.try_lock());
  EXPECT_FALSE(lock.try_lock());
  lock.unlock();
}

}  // namespace
}  // namespace heartbeat

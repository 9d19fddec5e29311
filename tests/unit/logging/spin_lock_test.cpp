// The log lock excludes: unguarded increments from many threads add up exactly; a lock held long
// puts its waiters to sleep, and its release wakes each of them in turn.
#include "logging/spin_lock.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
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

// The scheduling state of one of this process's threads as the kernel shows it: 'R' running or
// runnable (spinning, yielding), 'S' asleep.
char threadState(pid_t thread) {
  std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
  std::string text;
  std::getline(stat, text);
  const std::size_t nameEnd = text.rfind(") ");
  return nameEnd == std::string::npos ? '?' : text[nameEnd + 2];
}

// Polls `done` every millisecond for at most `limit`.
template <class Condition>
bool within(std::chrono::milliseconds limit, Condition done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(SpinLockTest, LongHeldLockPutsItsWaitersToSleepAndItsReleaseWakesEachInTurn) {
  constexpr int kWaiters = 3;
  // Static, so that waiters a broken release never wakes can be left behind without harm.
  static SpinLock lock;
  static std::atomic<pid_t> waiters[kWaiters];
  static std::atomic<int> passed{0};
  static long counter;  // guarded by the lock alone
  passed = 0;
  counter = 0;
  lock.lock();
  std::vector<std::thread> threads;
  for (int w = 0; w < kWaiters; ++w) {
    waiters[w] = 0;
    threads.emplace_back([w] {
      waiters[w] = gettid();
      lock.lock();  // spins, yields, then sleeps: the holder keeps it until then
      ++counter;
      lock.unlock();
      ++passed;
    });
  }
  // Each waiter is seen asleep in the kernel, past its spins and yields, while the lock is held.
  const auto asleep = [](int w) { return waiters[w] != 0 && threadState(waiters[w]) == 'S'; };
  if (!within(std::chrono::seconds(10), [&] {
        for (int w = 0; w < kWaiters; ++w) {
          if (!asleep(w)) return false;
        }
        return true;
      })) {
    for (int w = 0; w < kWaiters; ++w) EXPECT_TRUE(asleep(w)) << "waiter " << w << " never slept";
  }
  EXPECT_EQ(passed, 0) << "a waiter took a held lock";
  lock.unlock();

  if (!within(std::chrono::seconds(10), [] { return passed == kWaiters; })) {
    ADD_FAILURE() << passed << " of " << kWaiters << " sleeping waiters were woken";
    for (auto& thread : threads) thread.detach();
    return;
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, kWaiters);
  EXPECT_TRUE(lock.try_lock()) << "the lock was left held";
  lock.unlock();
}

}  // namespace
}  // namespace heartbeat

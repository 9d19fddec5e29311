// The contended paths of the log lock: short spins and yields, then futex sleeps.
#include "logging/spin_lock.hpp"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace heartbeat {
namespace {

// A waiter spins this many tries, yields the processor, and after this many such rounds sleeps
// until woken: spinning wins while the holder only writes a line, sleeping bounds the waste
// when many threads queue up.
constexpr int kSpinTries = 100;
constexpr int kYieldRounds = 8;

std::uint32_t* futexWord(std::atomic<std::uint32_t>& state) {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  return reinterpret_cast<std::uint32_t*>(&state);
}

}  // namespace

void SpinLock::lockContended() {
  for (int round = 0; round < kYieldRounds; ++round) {
    for (int i = 0; i < kSpinTries; ++i) {
      cpuRelax();
      if (state_.load(std::memory_order_relaxed) == kFree && try_lock()) return;
    }
    sched_yield();
  }
  // From here on the state says that someone may sleep, so the holder's unlock wakes one.
  while (state_.exchange(kHeldWithSleepers, std::memory_order_acquire) != kFree) {
    // Returns at once when the lock changed state meanwhile; spurious wake-ups only loop.
    syscall(SYS_futex, futexWord(state_), FUTEX_WAIT_PRIVATE, kHeldWithSleepers, nullptr, nullptr,
            0);
  }
}

void SpinLock::wakeOne() {
  syscall(SYS_futex, futexWord(state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace heartbeat

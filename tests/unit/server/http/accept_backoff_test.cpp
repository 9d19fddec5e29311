// The accept back-off driven by a table of events at given times: the lines it writes and when
// accepting resumes, for one loop failing and for several loops whose calls overlap.
#include "server/http/accept_backoff.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace heartbeat::http {
namespace {

// One event at the clock's time `at`: a loop begins an accept4 call (numbered `call`), that call
// succeeds, or a call fails, which writes `wait`'s line (none when empty) and resumes at `resumes`.
struct Step {
  // Fail steps carry no call number, because the test hands failed() only the error text; a ticket
  // matters for successes alone.
  enum Kind { Begin, Succeed, Fail } kind;
  std::int64_t at;
  // Pairs a Succeed with the Begin of the same number, so several calls can be open at once and
  // finish in any order.
  int call = 0;
  std::string wait = {};
  // Absolute clock time in milliseconds, not a duration: a failure at 15 with a 20ms wait resumes
  // at 35.
  std::int64_t resumes = 0;
};
Step begin(std::int64_t at, int call) { return {Step::Begin, at, call}; }
Step succeed(std::int64_t at, int call) { return {Step::Succeed, at, call}; }
Step fail(std::int64_t at, std::string wait, std::int64_t resumes) {
  return {Step::Fail, at, 0, std::move(wait), resumes};
}
// Expects no line and an unchanged end of the running wait, so `resumes` repeats the value of the
// failure that opened it.
Step failInWait(std::int64_t at, std::int64_t resumes) { return {Step::Fail, at, 0, "", resumes}; }

struct Case {
  const char* name;
  std::vector<Step> steps;
};

// Each row runs against a fresh back-off. A failure at exactly the resume time opens the next
// wait: 5ms from 0 ends at 5, so fail(5) waits 10ms until 15, while a failure at 14 still shares
// that wait. Doubling 640ms would give 1280ms, which the cap turns into 1s. Idle time alone resets
// nothing: the failure at 3300, 25 ms after the wait ended, still gets 1s. Where begin(5, 1) and
// fail(5) share a millisecond, the begin is listed first and counts as older, so its success
// leaves the doubling alone.
const Case kCases[] = {
    {"failures in a row double the wait up to 1 s",
     {fail(0, "5ms", 5), fail(5, "10ms", 15), fail(15, "20ms", 35), fail(35, "40ms", 75),
      fail(75, "80ms", 155), fail(155, "160ms", 315), fail(315, "320ms", 635),
      fail(635, "640ms", 1275), fail(1275, "1s", 2275), fail(2275, "1s", 3275),
      fail(3300, "1s", 4300)}},
    {"a success after the failures starts the next run at 5 ms",
     {fail(0, "5ms", 5), fail(5, "10ms", 15), fail(15, "20ms", 35), begin(35, 1), succeed(36, 1),
      fail(40, "5ms", 45), fail(45, "10ms", 55)}},
    {"a success after a run that reached 1 s starts again at 5 ms",
     {fail(0, "5ms", 5), fail(5, "10ms", 15), fail(15, "20ms", 35), fail(35, "40ms", 75),
      fail(75, "80ms", 155), fail(155, "160ms", 315), fail(315, "320ms", 635),
      fail(635, "640ms", 1275), fail(1275, "1s", 2275), begin(2275, 1), succeed(2275, 1),
      fail(2280, "5ms", 2285)}},
    {"failures of several loops during a wait share its line",
     {fail(0, "5ms", 5), failInWait(0, 5), failInWait(4, 5), fail(5, "10ms", 15), failInWait(5, 15),
      failInWait(14, 15), fail(15, "20ms", 35)}},
    {"a success whose call began before the failures leaves the wait growing",
     {begin(0, 1), fail(1, "5ms", 6), fail(6, "10ms", 16), fail(16, "20ms", 36),
      fail(36, "40ms", 76), succeed(76, 1), fail(76, "80ms", 156)}},
    {"a success whose call began before the latest failure leaves its doubling",
     {fail(0, "5ms", 5), begin(5, 1), fail(5, "10ms", 15), succeed(6, 1), fail(15, "20ms", 35)}},
    {"a success whose call began before a failure within the wait leaves the wait",
     {fail(0, "5ms", 5), begin(1, 1), failInWait(2, 5), succeed(3, 1), fail(5, "10ms", 15)}},
    {"a success whose call began after the failures resets, within the wait too",
     {fail(0, "5ms", 5), fail(5, "10ms", 15), begin(6, 1), succeed(7, 1), failInWait(8, 15),
      begin(9, 2), succeed(10, 2), fail(15, "5ms", 20)}},
    {"of two overlapping successes, only the one that began after the failures resets",
     {begin(0, 1), fail(0, "5ms", 5), begin(5, 2), succeed(5, 2), fail(6, "5ms", 11),
      fail(11, "10ms", 21), succeed(21, 1), fail(21, "20ms", 41)}},
};

TEST(AcceptBackoff, TableOfEventsGivesLinesAndWaits) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Captured by reference in the clock below, so assigning it moves the back-off's time without
    // sleeping.
    std::int64_t now = 0;
    std::vector<std::string> lines;
    AcceptBackoff backoff([&] { return now; },
                          [&](std::string_view line) { lines.emplace_back(line); });
    // Tickets stay here from Begin to Succeed, which lets failures and other calls come in
    // between.
    std::map<int, AcceptBackoff::Ticket> calls;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i) + " at " + std::to_string(step.at) + " ms");
      // Set before the switch, since the back-off reads the clock while it handles the step.
      now = step.at;
      switch (step.kind) {
        case Step::Begin:
          calls[step.call] = backoff.ticket();
          break;
        case Step::Succeed:
          // at() throws for a call the row never began, so a mistyped number fails the test
          // instead of passing a default ticket.
          backoff.succeeded(calls.at(step.call));
          break;
        case Step::Fail: {
          // Leaves only what this failure writes to compare, so a failure within a wait must leave
          // the vector empty.
          lines.clear();
          EXPECT_EQ(backoff.failed("accept tcp 127.0.0.1:9000: accept4: too many open files"),
                    step.resumes);
          std::vector<std::string> expected;
          if (!step.wait.empty()) {
            expected.push_back(
                "http: Accept error: accept tcp 127.0.0.1:9000: accept4: too many open files; "
                "retrying in " +
                step.wait);
          }
          EXPECT_EQ(lines, expected);
          // The returned time and the stored one must agree, also for a failure that joins a wait
          // already running.
          EXPECT_EQ(backoff.pausedUntil(), step.resumes);
          break;
        }
      }
    }
  }
}

// The text is 40 characters over the maximum. The cut falls on the error alone: the prefix and the
// retry suffix stay whole, and the first failure still reports 5ms.
TEST(AcceptBackoff, AnErrorTooLongForTheLineIsCutShort) {
  std::vector<std::string> lines;
  AcceptBackoff backoff([] { return 0; }, [&](std::string_view line) { lines.emplace_back(line); });
  backoff.failed(std::string(AcceptBackoff::kErrorTextMax + 40, 'e'));
  EXPECT_EQ(lines, std::vector<std::string>{
                       "http: Accept error: " + std::string(AcceptBackoff::kErrorTextMax, 'e') +
                       "; retrying in 5ms"});
}

}  // namespace
}  // namespace heartbeat::http

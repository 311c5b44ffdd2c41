// Catches console progress and console phase events that go wrong: a dot per
// 5-percent step instead of per call, a missing or repeated heading, no
// newline after the last step, dots stuck in the output buffer while the
// unpacking goes on, values that move the indicator backwards, and events
// that leave the list out of order or an empty list that does not end the run.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "display/display.h"
#include "tests/support/test_support.h"

using qvtest::RunResult;
using qvtest::RunInChild;

namespace {

const std::string kHeading = "\nInitializing installation program";

std::string ConsoleOutput(const std::vector<int>& calls) {
  RunResult r = RunInChild([&] {
    ResetDisplayState();
    m_bUseX = false;
    for (int percent : calls) DrawProgress(percent);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  return r.out;
}

TEST(ConsoleProgress, DotsPerCallInWhichTheStepCountGrew) {
  std::vector<int> everyStep = {0, 3};
  for (int p = 5; p <= 100; p += 5) everyStep.insert(everyStep.end(), {p, p + 2});
  struct Case {
    const char* name;
    std::vector<int> calls;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"every step", everyStep, kHeading + std::string(20, '.') + "\n"},
      {"first call 50, then 100", {50, 100}, "..\n"},
      {"first call 3", {3}, "."},
      {"a jump is one dot", {0, 10, 50, 51, 54}, kHeading + ".."},
      {"0 twice, then 4", {0, 0, 4}, kHeading},
      {"100 twice", {100, 100}, ".\n"},
      {"backwards", {0, 60, 20, 59, 65}, kHeading + ".."},
      {"clamped above", {150, 100}, ".\n"},
      {"clamped below", {-5, -1, 0}, kHeading},
      {"heading only first", {5, 0, 10}, ".."},
  };
  for (const Case& c : cases) EXPECT_EQ(ConsoleOutput(c.calls), c.out) << c.name;
}

TEST(ConsoleProgress, CountsStepsInTheLastValue) {
  ResetDisplayState();
  m_bUseX = false;
  testing::internal::CaptureStdout();
  DrawProgress(0);
  EXPECT_EQ(gnLastPercent, 0);
  DrawProgress(47);
  EXPECT_EQ(gnLastPercent, 9);
  DrawProgress(1000);
  EXPECT_EQ(gnLastPercent, 20);
  testing::internal::GetCapturedStdout();
  ResetDisplayState();
}

TEST(ConsoleProgress, DotIsOutBeforeTheNextReport) {
  // The child dies without flushing: only what was flushed on the way is seen.
  RunResult r = RunInChild([] {
    ResetDisplayState();
    m_bUseX = false;
    DrawProgress(0);
    DrawProgress(5);
    DrawProgress(30);
    raise(SIGKILL);
  });
  EXPECT_FALSE(r.exited);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.out, kHeading + "..");
}

TEST(ConsoleEvents, FirstInFirstOutAndFiveWhenEmpty) {
  ResetDisplayState();
  m_bUseX = false;
  EXPECT_EQ(NextEvent(), kEventCleanUp);
  SendEvent(1);
  EXPECT_EQ(NextEvent(), 1u);
  SendEvent(2);
  SendEvent(3);
  SendEvent(7);
  SendEvent(4);
  EXPECT_EQ(NextEvent(), 2u);
  SendEvent(5);
  std::vector<uint32_t> rest;
  for (int i = 0; i < 5; i++) rest.push_back(NextEvent());
  EXPECT_EQ(rest, (std::vector<uint32_t>{3, 7, 4, 5, 5}));
  EXPECT_EQ(m_pEventList, nullptr);
}

TEST(ConsoleEvents, ResetEmptiesTheList) {
  ResetDisplayState();
  m_bUseX = false;
  SendEvent(1);
  SendEvent(2);
  ResetDisplayState();
  m_bUseX = false;
  EXPECT_EQ(m_pEventList, nullptr);
  EXPECT_EQ(NextEvent(), kEventCleanUp);
}

}  // namespace

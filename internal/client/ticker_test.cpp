#include "client/ticker.h"

#include <gtest/gtest.h>

namespace mesh::client {
namespace {

using namespace std::chrono_literals;
using Clock = Ticker::Clock;

TEST(Ticker, FirstTickOnePeriodAfterStart) {
  Clock::time_point start{};
  Ticker ticker(start, 30s);
  EXPECT_FALSE(ticker.take(start));
  EXPECT_FALSE(ticker.take(start + 10s));  // a registration reply at 10 s changes nothing
  EXPECT_EQ(ticker.nextDue(start + 10s), start + 30s);
  EXPECT_TRUE(ticker.take(start + 30s));
  EXPECT_FALSE(ticker.take(start + 31s));
  EXPECT_TRUE(ticker.take(start + 60s));
}

TEST(Ticker, SlowSendKeepsOneTickAndTheSchedule) {
  Clock::time_point start{};
  Ticker ticker(start, 30s);
  ASSERT_TRUE(ticker.take(start + 30s));
  // The send takes 70 s: ticks at 60 s and 90 s fall due meanwhile; one waits, one is dropped.
  EXPECT_EQ(ticker.nextDue(start + 100s), start + 100s);
  EXPECT_TRUE(ticker.take(start + 100s));
  EXPECT_FALSE(ticker.take(start + 101s));
  // The schedule stays on multiples of the period from the start.
  EXPECT_EQ(ticker.nextDue(start + 101s), start + 120s);
}

}  // namespace
}  // namespace mesh::client

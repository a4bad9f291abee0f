// The trace of command results: one record per result, absent fields as an
// em dash, the newest records kept.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge/CommandTrace.h"

namespace cuewright::testing {
namespace {

// Results are appended straight to a CommandTrace, with time and observed timecode passed in, so
// no bridge or clock is needed. The helper builds a complete locate command whose request id tells
// the records apart. The tests then check what one record holds and which records remain once the
// limit of 160 is passed.
BridgeCommand locate(std::string requestId) {
  BridgeCommand command;
  command.type = "transport";
  command.action = "locate";
  command.timecode = "01:00:00:00";
  command.requestId = std::move(requestId);
  return command;
}

TEST(CommandTrace, ARecordHoldsTheResultTheCommandAndTheObservedTimecode) {
  CommandTrace trace;
  trace.append(locate("r-1"), "received", "Command received", 1'766'000'000'123, "00:59:59:20");
  BridgeCommand bare;
  bare.type = "transport";
  // A time of 0 is a value and is written as "0"; the dash is only for fields the command lacks.
  trace.append(bare, "rejected", "why", 0, "--:--:--:--");
  // Stops here if a record is absent, since the lines below index into the list.
  ASSERT_EQ(trace.records().size(), 2u);
  EXPECT_EQ(trace.records()[0], (CommandTrace::Record{{"atMs", "1766000000123"},
                                                      {"request", "r-1"},
                                                      {"action", "locate"},
                                                      {"phase", "received"},
                                                      {"requestedTC", "01:00:00:00"},
                                                      {"observedTC", "00:59:59:20"},
                                                      {"message", "Command received"}}));
  EXPECT_EQ(trace.records()[1], (CommandTrace::Record{{"atMs", "0"},
                                                      {"request", "\u2014"},
                                                      {"action", "\u2014"},
                                                      {"phase", "rejected"},
                                                      {"requestedTC", "\u2014"},
                                                      {"observedTC", "--:--:--:--"},
                                                      {"message", "why"}}));
}

TEST(CommandTrace, KeepsTheNewestRecordsOldestFirst) {
  // Just below, at and just above the limit, and then far beyond it.
  for (const int appended : {159, 160, 161, 1000}) {
    CommandTrace trace;
    for (int i = 1; i <= appended; ++i) {
      trace.append(locate("r-" + std::to_string(i)), "complete", "done", i, "x");
    }
    const auto& records = trace.records();
    const int kept = std::min(appended, 160);
    ASSERT_EQ(records.size(), static_cast<std::size_t>(kept)) << appended;
    // With 161 appended, 160 are kept and the oldest is 161 - 160 + 1 = 2; with 1000 it is r-841.
    // Below the limit nothing is dropped and r-1 stays in front.
    EXPECT_EQ(records.front().at("request"), "r-" + std::to_string(appended - kept + 1));
    EXPECT_EQ(records.back().at("request"), "r-" + std::to_string(appended));
  }
}

}  // namespace
}  // namespace cuewright::testing

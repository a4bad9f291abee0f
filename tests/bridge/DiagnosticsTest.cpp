// The diagnostics report: its members and their JSON types, the sorted and
// pretty-printed text, the bounded trace, and the pasteboard it replaces.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DiagnosticsReportKeys.h"
#include "WorkstationTest.h"
#include "support/Json.h"

namespace cuewright::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The tests bring the model into a known state, ask it for the diagnostics text, and check that
// text both parsed and as written. Parsing shows members, values and types; the raw text shows key
// order and indentation. Trace records come from delivered commands, which may leave several each,
// or from reportResult, which leaves exactly one. Copying puts the same text on the pasteboard,
// but only if it could be made. The seven keys here are one trace record's, in alphabetical order.
const std::vector<std::string> kRecordKeys = {"action", "atMs",    "message",    "observedTC",
                                              "phase",  "request", "requestedTC"};

class DiagnosticsTest : public WorkstationTest {
 protected:
  // Each call asks the model for a new text, so the result is a snapshot. If there is no text or
  // it does not parse, the failure is recorded and an empty Json value is returned.
  json::Json report() {
    const auto text = model->diagnosticsText();
    EXPECT_TRUE(text.has_value());
    auto parsed = json::parse(text.value_or(""));
    EXPECT_TRUE(parsed.has_value());
    return parsed.value_or(json::Json());
  }

  // The keys in the order the text writes them, at the given indentation.
  static std::vector<std::string> keysAsWritten(const std::string& text,
                                                const std::string& indent) {
    std::vector<std::string> keys;
    // The quote must follow the indentation directly, so two spaces match only the top level and
    // not deeper keys. JSON escapes line breaks inside strings, so a value cannot be mistaken for
    // a key.
    const std::string opening = "\n" + indent + "\"";
    for (auto at = text.find(opening); at != std::string::npos; at = text.find(opening, at + 1)) {
      // The key runs up to the next quote, which is enough as long as no key contains an escaped
      // one.
      const auto start = at + opening.size();
      keys.push_back(text.substr(start, text.find('"', start) - start));
    }
    return keys;
  }
};

TEST_F(DiagnosticsTest, RightAfterStartTheReportHasItsFifteenMembersWithTheirTypes) {
  start();
  const json::Json r = report();
  ASSERT_TRUE(r.is_object());
  std::vector<std::string> keys;
  for (const auto& [key, value] : r.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAreArray(kDiagnosticsReportKeys));

  EXPECT_EQ(r["bridgeVersion"], "1.0.0");
  EXPECT_EQ(r["mode"], "off");
  // No command has asked for a timecode yet, so a dash stands in its place and the member is still
  // there.
  EXPECT_EQ(r["requestedTC"], "\u2014");
  EXPECT_EQ(r["observedTC"], "--:--:--:--");
  EXPECT_EQ(r["phase"], "Idle");
  for (const char* counter :
       {"commandsReceived", "webCommandsReceived", "mtcMessagesReceived", "safariEventsSent"}) {
    // The type is checked separately because the comparison with 0 would also hold for 0.0.
    EXPECT_TRUE(r[counter].is_number_integer()) << counter;
    EXPECT_EQ(r[counter], 0) << counter;
  }
  // With no delivery error the member is an empty string, not null or left out.
  EXPECT_EQ(r["safariDeliveryError"], "");
  EXPECT_EQ(r["extensionBundleIdentifier"], config::kExtensionBundleId);
  EXPECT_TRUE(r["proToolsDetected"].is_boolean());
  EXPECT_TRUE(r["proToolsDetected"].get<bool>()) << "the fixture's Pro Tools runs";
  EXPECT_TRUE(r["timecodeFresh"].is_boolean());
  EXPECT_FALSE(r["timecodeFresh"].get<bool>());
  EXPECT_EQ(r["recordState"], "not observable through MTC");
  EXPECT_EQ(r["trace"], json::Json::array());
}

TEST_F(DiagnosticsTest, TheReportFollowsTheControllersState) {
  startAsMaster();
  deliver(transport("locate", "01:00:00:00", 1, "r-1"));
  // MTC spreads one timecode over eight quarter-frame messages, which take two frames to arrive.
  // The observed position is therefore two frames later, 01:00:00:02.
  quarterFrames(tc("01:00:00:00"));
  completeDeliveries("unreachable");
  const json::Json r = report();
  EXPECT_EQ(r["mode"], "cuewright-master");
  EXPECT_EQ(r["requestedTC"], "01:00:00:00");
  EXPECT_EQ(r["observedTC"], "01:00:00:02");
  EXPECT_EQ(r["phase"], "complete");
  EXPECT_EQ(r["commandsReceived"], 1);
  // The configure command that made the client master counts here as well as the locate, but not
  // in commandsReceived.
  EXPECT_EQ(r["webCommandsReceived"], 2);
  EXPECT_EQ(r["mtcMessagesReceived"], 1);
  // The deliveries ended in an error, so none counts as sent.
  EXPECT_EQ(r["safariEventsSent"], 0);
  EXPECT_EQ(r["safariDeliveryError"], model->published().safariDeliveryError.value());
  EXPECT_NE(r["safariDeliveryError"].get<std::string>().find("unreachable"), std::string::npos);
  EXPECT_EQ(r["timecodeFresh"], true);
  ASSERT_EQ(r["trace"].size(), 2u);
  // The completion was recorded before the quarter frames came in. Its observed timecode is the
  // placeholder of that moment, although the report itself now shows 01:00:00:02.
  EXPECT_EQ(r["trace"][1], json::Json({{"action", "locate"},
                                       {"atMs", std::to_string(clock.wallMs())},
                                       {"message", "Locate sent to Pro Tools"},
                                       {"observedTC", "--:--:--:--"},
                                       {"phase", "complete"},
                                       {"request", "r-1"},
                                       {"requestedTC", "01:00:00:00"}}));
}

TEST_F(DiagnosticsTest, TheTextIsPrettyPrintedWithSortedKeys) {
  startAsMaster();
  deliver(transport("locate", "01:00:00:00", 1));
  const std::string text = model->diagnosticsText().value();
  EXPECT_EQ(keysAsWritten(text, "  "), kDiagnosticsReportKeys);
  // Each level is indented by two spaces: report members at two, the records in the trace array at
  // four, and their keys at six.
  const auto recordKeys = keysAsWritten(text, "      ");
  // The locate left two records, "received" and "complete", with seven keys each.
  ASSERT_EQ(recordKeys.size(), 2 * kRecordKeys.size());
  EXPECT_THAT(std::vector(recordKeys.begin(), recordKeys.begin() + 7),
              ElementsAreArray(kRecordKeys));
  EXPECT_NE(text.find("\"commandsReceived\": 1,"), std::string::npos) << "a number, not text";
  EXPECT_NE(text.find("\"timecodeFresh\": false"), std::string::npos);
}

TEST_F(DiagnosticsTest, WithoutAnExtensionItsIdentifierIsMissing) {
  // Must happen before the start for the model to find no extension.
  catalogue.entries.clear();
  start();
  EXPECT_EQ(report()["extensionBundleIdentifier"], "missing");
}

TEST_F(DiagnosticsTest, TheTraceKeepsTheNewest160) {
  start();
  for (int i = 1; i <= 1000; ++i) {
    // Reporting directly gives one record per request, so the numbers below follow from the count
    // alone.
    model->reportResult(transport("locate", "01:00:00:00", i, "r-" + std::to_string(i)), "received",
                        true, "m");
    // One record past the limit, only r-1 may have gone.
    if (i == 161) {
      const json::Json trace = report()["trace"];
      ASSERT_EQ(trace.size(), 160u);
      EXPECT_EQ(trace.front()["request"], "r-2");
      EXPECT_EQ(trace.back()["request"], "r-161");
    }
  }
  const json::Json trace = report()["trace"];
  ASSERT_EQ(trace.size(), 160u);
  // 1000 - 160 + 1 = 841.
  EXPECT_EQ(trace.front()["request"], "r-841");
  EXPECT_EQ(trace.back()["request"], "r-1000");
}

TEST_F(DiagnosticsTest, ACommandWithoutFieldsIsTracedWithDashes) {
  start();
  BridgeCommand bare;
  bare.type = "transport";
  model->reportResult(bare, "rejected", false, "why");
  const json::Json record = report()["trace"].at(0);
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) {
    keys.push_back(key);
    // Within a record the time is text too, unlike the counters of the report, which are numbers.
    EXPECT_TRUE(value.is_string()) << key;
  }
  EXPECT_THAT(keys, ElementsAreArray(kRecordKeys));
  EXPECT_EQ(record["request"], "\u2014");
  EXPECT_EQ(record["action"], "\u2014");
  EXPECT_EQ(record["requestedTC"], "\u2014");
  const std::string atMs = record["atMs"];
  // The current time in milliseconds has 13 digits, so a value in seconds would fail.
  EXPECT_EQ(atMs.size(), 13u);
  EXPECT_EQ(atMs.find_first_not_of("0123456789"), std::string::npos) << atMs;
}

TEST_F(DiagnosticsTest, CopyingTwiceReplacesThePasteboard) {
  start();
  pasteboard.contents = "what the user had copied";
  model->copyDiagnostics();
  const std::string first = model->diagnosticsText().value();
  EXPECT_EQ(pasteboard.contents, first);

  // Adds a trace record so that the second text differs from the first; a copy that left the old
  // contents in place would then be noticed.
  model->reportResult(transport("stop", "01:00:00:00", 1), "received", true, "again");
  model->copyDiagnostics();
  EXPECT_EQ(pasteboard.contents, model->diagnosticsText().value());
  // Each copy clears the pasteboard once before writing, so the texts do not add up.
  EXPECT_EQ(pasteboard.clears, 2);
}

TEST_F(DiagnosticsTest, AReportThatCannotBeWrittenLeavesThePasteboardAlone) {
  start();
  model->copyDiagnostics();
  const auto before = pasteboard.contents;
  // A request identifier that is not UTF-8 reaches the trace unchanged.
  model->reportResult(transport("stop", "01:00:00:00", 1, std::string("r-\xFF")), "received", true,
                      "m");
  // The byte 0xFF never occurs in UTF-8, so the trace cannot be written as JSON and there is no
  // text at all, not a shortened one.
  EXPECT_EQ(model->diagnosticsText(), std::nullopt);
  model->copyDiagnostics();
  EXPECT_EQ(pasteboard.contents, before);
  // The one clear belongs to the first copy. The text has to be made before the pasteboard is
  // cleared, or a failure would lose what the user had there.
  EXPECT_EQ(pasteboard.clears, 1);
}

}  // namespace
}  // namespace cuewright::testing

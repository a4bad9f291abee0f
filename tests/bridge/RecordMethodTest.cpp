// The record methods by name: their labels and --record-by's values.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge/RecordMethod.h"

namespace cuewright::testing {
namespace {

using ::testing::HasSubstr;

// A few X keysym names, as the platform would know them.
bool knownKey(std::string_view name) {
  // Passed to the parser as its key lookup. Case counts, so "r" and "R" are two keys, and a name
  // such as "Fnord" is unknown.
  return name == "F12" || name == "r" || name == "R" || name == "space";
}

TEST(RecordMethod, ArdourRecordsByMMCAndEveryOtherWorkstationByTheKey) {
  struct Case {
    const char* name;
    bool mmc;
  };
  // The name has to begin with "ardour" in upper or lower case, and may go on after it: "ARDOUR7"
  // matches, while "my ardour" and the shorter "ardou" do not.
  for (const Case& c : {Case{"ardour", true}, Case{"Ardour-7.3.0", true}, Case{"ARDOUR7", true},
                        Case{"Pro Tools", false}, Case{"qtractor", false}, Case{"my ardour", false},
                        Case{"ardou", false}, Case{"", false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(recordMethodFor(c.name), c.mmc ? RecordMethod::mmc() : RecordMethod::key());
  }
}

TEST(RecordMethod, ParsesMMCAndKeySequences) {
  struct Case {
    const char* value;
    RecordMethod method;
  };
  // Modifiers are put in lower case, but the key keeps its case: "Shift+R" becomes "shift+R",
  // which is a different method from "shift+r".
  for (const Case& c : {Case{"mmc", RecordMethod::mmc()}, Case{"key:F12", RecordMethod::key("F12")},
                        Case{"key:shift+r", RecordMethod::key("shift+r")},
                        Case{"key:Shift+R", RecordMethod::key("shift+R")},
                        Case{"key:ctrl+alt+space", RecordMethod::key("ctrl+alt+space")}}) {
    SCOPED_TRACE(c.value);
    const auto parsed = parseRecordMethod(c.value, knownKey);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed.value(), c.method);
  }
}

TEST(RecordMethod, RefusesOtherValuesListingTheValidForms) {
  struct Case {
    const char* value;
    const char* why;  // in the message; empty: none
  };
  // The last part is the key and the parts before it must be modifiers, so "r+shift" is refused
  // for its "r". An empty part counts as a missing key name, even in front as in "+r".
  for (const Case& c :
       {Case{"", ""}, Case{"MMC", ""}, Case{"F12", ""}, Case{"keys:F12", ""},
        Case{"key:", "a key name is missing"}, Case{"key:shift+", "a key name is missing"},
        Case{"key:+r", "a key name is missing"}, Case{"key:Fnord", "'Fnord' is not an X keysym"},
        Case{"key:r+shift", "'r' is not a modifier"},
        Case{"key:hyper+r", "'hyper' is not a modifier"}}) {
    SCOPED_TRACE(c.value);
    const auto parsed = parseRecordMethod(c.value, knownKey);
    ASSERT_FALSE(parsed);
    const std::string& message = parsed.error().message;
    EXPECT_THAT(message,
                HasSubstr("invalid value '" + std::string(c.value) + "' for '--record-by'"));
    // An empty text is found in every message, so rows without a reason pass here and are held to
    // the other checks.
    EXPECT_THAT(message, HasSubstr(c.why));
    EXPECT_THAT(message, HasSubstr("valid values are mmc or key:KEYSYM"));
    EXPECT_THAT(message, HasSubstr("key:shift+r"));
  }
}

TEST(RecordMethod, NamesItsActions) {
  // A key has one label for start and exit, while MMC names a separate command for each.
  EXPECT_EQ(RecordMethod::key().startLabel(), "F12");
  EXPECT_EQ(RecordMethod::key().exitLabel(), "F12");
  EXPECT_EQ(RecordMethod::key("shift+r").startLabel(), "shift+r");
  EXPECT_EQ(RecordMethod::key("shift+r").exitLabel(), "shift+r");
  EXPECT_EQ(RecordMethod::mmc().startLabel(), "Record Strobe");
  EXPECT_EQ(RecordMethod::mmc().exitLabel(), "Record Exit");
}

}  // namespace
}  // namespace cuewright::testing

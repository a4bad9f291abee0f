/*
 * Checks how bridge commands and events are turned into JSON and back, and which input is refused.
 * Commands are decoded from text and compared as whole records, with a table of accepted and
 * rejected types. Events are encoded in two ways, as a JSON tree and as text appended directly to
 * a buffer, and the tree's output serves as the reference for the direct text. One fully filled
 * event feeds the round trip, the byte comparison and the refusal test. The last test ties
 * timebase payloads to the named frame rates.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "protocol/BridgeRecords.h"

namespace cuewright {
namespace {

using json::Json;

// An empty result stands for text that is not JSON as well as for JSON that is not a valid
// command.
std::optional<BridgeCommand> decode(const char* text) {
  return decodeBridgeCommandText(text);
}

TEST(BridgeCommand, HelloDecodesWithEveryOptionalAbsent) {
  const auto c = decode(R"({"type":"hello"})");
  ASSERT_TRUE(c);
  // Comparing whole records also catches a field that decoding would fill in by itself.
  BridgeCommand expected;
  expected.type = "hello";
  EXPECT_EQ(*c, expected);
}

TEST(BridgeCommand, DecodesEveryField) {
  // The key "later" belongs to no field. It must not make the command undecodable, so a newer
  // sender can add keys.
  const auto c = decode(R"({"type":"transport","mode":"cuewright-master","action":"play",
    "timecode":"01:00:00:00","timebase":{"numerator":30000,"denominator":1001,"nominal":30,
    "dropFrame":true},"sessionId":"s","deviceId":5,"protocolVersion":2,"requestId":"r",
    "clientId":"c","sequence":7,"sentAtMs":1700000000000,"later":"ignored"})");
  ASSERT_TRUE(c);
  BridgeCommand expected;
  expected.type = "transport", expected.mode = "cuewright-master", expected.action = "play";
  expected.timecode = "01:00:00:00",
  expected.timebase = BridgeTimebasePayload{30000, 1001, 30, true};
  expected.sessionId = "s", expected.deviceId = 5, expected.protocolVersion = 2;
  expected.requestId = "r", expected.clientId = "c", expected.sequence = 7;
  expected.sentAtMs = 1700000000000;
  EXPECT_EQ(*c, expected);
  // Encoding and decoding again has to give an equal record, which ties the key names of both
  // directions together.
  EXPECT_EQ(decodeBridgeCommand(toJson(*c)), c);
}

struct Case {
  const char* json;
  bool decodes;
};

// Test listings show the JSON with quotes and anything unprintable as '_'.
void PrintTo(const Case& c, std::ostream* os) {
  // Strictly above 0x20 means that spaces are replaced too. For example {"type":5} is listed as
  // {_type_:5}.
  for (const unsigned char ch : std::string_view(c.json)) {
    *os << (ch > 0x20 && ch < 0x7F && ch != '"' && ch != '\\' ? static_cast<char>(ch) : '_');
  }
}

class CommandTable : public testing::TestWithParam<Case> {};

TEST_P(CommandTable, DecodesOnlyWellTypedRecords) {
  EXPECT_EQ(decode(GetParam().json).has_value(), GetParam().decodes) << GetParam().json;
}

// A null optional field counts as absent, but a null type or a null inside a timebase is refused.
// Integers are judged by value: 5.0 and 1e3 pass, 1.5 does not. The range is that of a signed
// 64-bit integer, so 9223372036854775807 passes and the next number is refused instead of wrapping
// or being rounded.
INSTANTIATE_TEST_SUITE_P(
    Json, CommandTable,
    testing::Values(
        Case{R"({})", false}, Case{R"({"type":null})", false}, Case{R"({"type":5})", false},
        Case{R"([])", false}, Case{R"("hello")", false}, Case{R"(null)", false},
        Case{R"({"type":"hello","timebase":null})", true},
        Case{R"({"type":"hello","mode":null,"sequence":null})", true},
        Case{R"({"type":"x","timebase":{"numerator":30,"denominator":1,"nominal":30}})", false},
        Case{
            R"({"type":"x","timebase":{"numerator":30,"denominator":1,"nominal":29.97,"dropFrame":false}})",
            false},
        Case{
            R"({"type":"x","timebase":{"numerator":30,"denominator":1,"nominal":30,"dropFrame":1}})",
            false},
        Case{
            R"({"type":"x","timebase":{"numerator":30,"denominator":1,"nominal":30,"dropFrame":null}})",
            false},
        Case{R"({"type":"x","timebase":"30"})", false},
        Case{R"({"type":"x","deviceId":true})", false},
        Case{R"({"type":"x","deviceId":"5"})", false},
        Case{R"({"type":"x","deviceId":1.5})", false},
        Case{R"({"type":"x","deviceId":5.0})", true},  // an integral value
        Case{R"({"type":"x","deviceId":-9223372036854775808})", true},
        Case{R"({"type":"x","deviceId":9223372036854775807})", true},
        Case{R"({"type":"x","deviceId":9223372036854775808})", false},
        Case{R"({"type":"x","deviceId":1e19})", false},
        Case{R"({"type":"x","sequence":1e3})", true}, Case{R"({"type":"x","clientId":7})", false},
        Case{R"({"type":"x","requestId":["r"]})", false}, Case{R"({"type":"x"} trailing)", false},
        Case{"{\"type\":\"\xff\"}", false}));  // invalid UTF-8

// The nesting sits under a key the decoder otherwise ignores, so the limit applies to the whole
// text and not just to known fields. The two depths, 100 and 100000, lie on either side of it.
TEST(BridgeCommand, DeepNestingIsNotDecodable) {
  std::string deep = R"({"type":"x","extra":)";
  deep += std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_FALSE(decode(deep.c_str()));
  std::string shallow = R"({"type":"x","extra":)";
  shallow += std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_TRUE(decode(shallow.c_str()));
}

// The constructor sets protocol version 2, whereas decoding leaves a missing version empty. A
// receiver can therefore tell a sender that gave no version from one that gave 2.
TEST(BridgeEvent, CreationDefaultsAndAbsentFieldsAreLeftOut) {
  BridgeEvent e("status");
  EXPECT_EQ(*toJson(e), Json::parse(R"({"type":"status","protocolVersion":2})"));
  e.protocolVersion.reset();
  EXPECT_EQ(*toJson(e), Json::parse(R"({"type":"status"})"));
  // Decoding does not apply the creation default.
  EXPECT_EQ(decodeBridgeEvent(Json::parse(R"({"type":"status"})"))->protocolVersion, std::nullopt);
}

// JSON has no form for NaN or infinity, so encoding the whole event fails rather than dropping the
// field or writing null.
TEST(BridgeEvent, NonFiniteRoundTripCannotBeEncoded) {
  BridgeEvent e("command-result");
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    e.roundTripMs = bad;
    EXPECT_FALSE(toJson(e));
  }
  // The same event encodes again once the value is finite, so the number alone caused the refusal.
  e.roundTripMs = 12.5;
  EXPECT_EQ((*toJson(e))["roundTripMs"], 12.5);
}

// A field added to BridgeEvent has to be set here and in the literal JSON below, or neither the
// round trip nor the byte comparison exercises it.
BridgeEvent everyField() {
  BridgeEvent e("command-result");
  e.connected = true, e.running = false, e.direction = "forward", e.action = "locate";
  e.timecode = "01:00:00:00", e.source = "quarter-frame", e.rateCode = 3, e.deviceId = 127;
  e.timestampMs = 1700000000123, e.message = "ok", e.protocolVersion = 2, e.requestId = "r";
  e.clientId = "c", e.sessionId = "s", e.sequence = 4, e.phase = "received", e.ok = true;
  e.requestedTimecode = "01:00:00:00", e.observedTimecode = "01:00:00:02";
  e.positionConfirmed = true, e.recordConfirmed = false, e.eventSequence = 9;
  e.bridgeInstanceId = "ID", e.roundTripMs = 3.25;
  e.timebase = BridgeTimebasePayload{24000, 1001, 24, false}, e.bridgeVersion = "1.0.0";
  e.replyToClientId = "c", e.extensionBundleIdentifier = "x.Extension";
  return e;
}

TEST(BridgeEvent, EveryFieldEncodesUnderItsKeyAndRoundTrips) {
  const BridgeEvent e = everyField();
  const auto encoded = toJson(e);
  ASSERT_TRUE(encoded);
  // The keys are the page's: spelt out here once more, on purpose.
  EXPECT_EQ(*encoded, Json::parse(R"({"type":"command-result","connected":true,"running":false,
    "direction":"forward","action":"locate","timecode":"01:00:00:00","source":"quarter-frame",
    "rateCode":3,"deviceId":127,"timestampMs":1700000000123,"message":"ok","protocolVersion":2,
    "requestId":"r","clientId":"c","sessionId":"s","sequence":4,"phase":"received","ok":true,
    "requestedTimecode":"01:00:00:00","observedTimecode":"01:00:00:02","positionConfirmed":true,
    "recordConfirmed":false,"eventSequence":9,"bridgeInstanceId":"ID","roundTripMs":3.25,
    "timebase":{"numerator":24000,"denominator":1001,"nominal":24,"dropFrame":false},
    "bridgeVersion":"1.0.0","replyToClientId":"c","extensionBundleIdentifier":"x.Extension"})"));
  // Going back through the decoder shows that it reads the same keys the encoder wrote.
  EXPECT_EQ(decodeBridgeEvent(*encoded), e);
}

// The event's text is written straight from the record; it must be the very
// bytes the tree writer gives, and fail exactly where that writer refuses.
std::optional<std::string> treeText(const BridgeEvent& e) {
  // A refusal by the tree builder, as for NaN, and one by the dump, as for bad UTF-8, both end as
  // an empty result.
  const auto tree = toJson(e);
  return tree ? json::dump(*tree) : std::nullopt;
}

// The buffer starts with six known characters. That shows the writer appends instead of
// overwriting, and substr(6) then leaves the event's own text.
std::optional<std::string> directText(const BridgeEvent& e) {
  std::string out = "before";
  if (!appendJson(out, e)) {
    EXPECT_EQ(out, "before") << "a refused event leaves the buffer as it was";
    return std::nullopt;
  }
  // Searching backwards from position 0 can match at index 0 alone, so this is a test for the
  // prefix.
  EXPECT_EQ(out.rfind("before", 0), 0u);
  return out.substr(6);
}

TEST(BridgeEventText, IsTheTreeWritersBytes) {
  std::vector<BridgeEvent> events{BridgeEvent("status"), everyField()};
  BridgeEvent bare("status");
  bare.protocolVersion.reset();
  events.push_back(bare);
  // The results are compared as text, not as numbers. A lost sign on -0.0, another number of
  // digits or another exponent style would show, as would trouble at the largest and smallest
  // doubles.
  for (const double roundTrip :
       {0.0, -0.0, 0.1, 1.0, 12.5, 1e20, 1e-7, 123456789.125, -3.5e-300,
        std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min()}) {
    BridgeEvent e("pong");
    e.roundTripMs = roundTrip;
    events.push_back(e);
  }
  // The minimum has no positive counterpart in 64 bits, so a digit writer that simply negates
  // would overflow. The same numbers fill the timebase, as encoding does not ask whether the rate
  // is supported.
  for (const std::int64_t n : {std::numeric_limits<std::int64_t>::min(), std::int64_t{-1},
                               std::int64_t{0}, std::numeric_limits<std::int64_t>::max()}) {
    BridgeEvent e("mtc");
    e.timestampMs = n;
    e.timebase = BridgeTimebasePayload{n, n, n, true};
    events.push_back(e);
  }
  // Covers empty text, the short escapes, a slash, DEL, and characters of two, three and four
  // bytes. The last entry is U+10FFFF, the highest code point.
  for (const char* text :
       {"", "Läuft — ok", "a\"b\\c/d", "\b\f\n\r\t", "\x7f", "€𝄞\uffff", "\xf4\x8f\xbf\xbf"}) {
    BridgeEvent e("error");
    e.message = text;
    events.push_back(e);
  }
  BridgeEvent nul("error");
  // The explicit length keeps the zero byte and what follows it. A plain literal would end after
  // the first letter.
  nul.message = std::string("a\0\x01\x1f", 4);
  events.push_back(nul);

  for (const auto& e : events) {
    const auto expected = treeText(e);
    // Without this, two refusals would compare equal and the case would pass without any text
    // being checked.
    ASSERT_TRUE(expected);
    EXPECT_EQ(directText(e), expected);
  }
}

// Every short byte string over the bytes where UTF-8's rules change: the
// writer refuses exactly what the tree writer refuses, and writes the rest
// the same.
TEST(BridgeEventText, RefusesWhatIsNotUtf8AsTheTreeWriterDoes) {
  // The bytes sit at the edges of the UTF-8 rules. After 0xe0 the second byte starts at 0xa0,
  // after 0xed it ends at 0x9f, after 0xf0 it starts at 0x90 and after 0xf4 it ends at 0x8f. 0xc1
  // and 0xf5 are not valid anywhere.
  const unsigned char alphabet[] = {0x00, 0x1f, '"',  '\\', 0x7f, 'a',  0x80, 0x8f, 0x90, 0x9f,
                                    0xa0, 0xbf, 0xc1, 0xc2, 0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xf5};
  constexpr std::size_t kLetters = sizeof alphabet;
  BridgeEvent e("error");
  std::size_t refused = 0;
  // Four bytes is the longest UTF-8 sequence. With 20 letters the lengths give 20, 400, 8000 and
  // 160000 strings.
  for (std::size_t length = 1; length <= 4; ++length) {
    std::size_t count = 1;
    for (std::size_t i = 0; i < length; ++i) count *= kLetters;
    for (std::size_t n = 0; n < count; ++n) {
      std::string text;
      // Reads n as a number in base 20, lowest digit first. For length 2 and n = 45 the digits are
      // 5 and 2, which gives the letter a followed by a quote.
      for (std::size_t i = 0, rest = n; i < length; ++i, rest /= kLetters) {
        text.push_back(static_cast<char>(alphabet[rest % kLetters]));
      }
      e.message = text;
      const auto expected = treeText(e);
      // Counts the refusals so that the check after the loops can tell whether invalid strings
      // really came up. If both writers accepted everything, the comparisons alone would pass.
      refused += !expected;
      ASSERT_EQ(directText(e), expected) << ::testing::PrintToString(text);
    }
  }
  EXPECT_GT(refused, 0u);
}

TEST(BridgeEventText, NonFiniteRoundTripIsRefused) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    // The other fields are filled, so text may already be in the buffer when the number is
    // refused. directText checks that it is taken out again.
    BridgeEvent e = everyField();
    e.roundTripMs = bad;
    EXPECT_FALSE(directText(e));
  }
}

// The six supported payloads are the six named frame rates, and nothing else.
TEST(BridgeTimebasePayload, SupportsExactlyTheSixNamedRates) {
  struct Row {
    BridgeTimebasePayload p;
    std::optional<CWTimebase> rate;  // nothing: not supported
  };
  // The refused rows are near misses, such as a wrong nominal rate or a drop-frame flag on a rate
  // that has none. 48/2 equals 24/1 as a ratio and is still refused, so the members are compared
  // as they stand.
  const Row rows[] = {
      {{24000, 1001, 24, false}, CWTimebase::fps23976},
      {{24, 1, 24, false}, CWTimebase::fps24},
      {{25, 1, 25, false}, CWTimebase::fps25},
      {{30000, 1001, 30, false}, CWTimebase::fps2997NDF},
      {{30000, 1001, 30, true}, CWTimebase::fps2997DF},
      {{30, 1, 30, false}, CWTimebase::fps30},
      {{24000, 1001, 23, false}, std::nullopt},
      {{30, 1, 30, true}, std::nullopt},
      {{30000, 1001, 29, false}, std::nullopt},
      {{25, 1, 25, true}, std::nullopt},
      {{48, 2, 24, false}, std::nullopt},
      {{0, 0, 0, false}, std::nullopt},
      {{24000, 1001, 24, true}, std::nullopt},
  };
  for (const Row& r : rows) {
    const auto where = ::testing::Message() << r.p.numerator << "/" << r.p.denominator << " "
                                            << r.p.nominal << (r.p.dropFrame ? " df" : "");
    EXPECT_EQ(r.p.isSupported(), r.rate.has_value()) << where;
    // timebase() is asked only for a supported payload. The other rows have no rate to compare
    // with.
    if (r.rate) {
      EXPECT_EQ(r.p.timebase(), *r.rate) << where;
    }
  }
}

}  // namespace
}  // namespace cuewright

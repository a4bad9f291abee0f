/*
 * Checks how a dispatcher picks its target extension from a bundle catalogue, stamps and frames
 * outgoing events, and reports how their delivery went. Most tests build it with make() over
 * fakes: the recording dispatch keeps each message with its completion for the test to call, and
 * the manual scheduler holds main-thread work until runPending(). A completion therefore shows up
 * in deliveries only after that call. Without a target, sending skips both and reports the error
 * directly. The target is settled at creation, so the catalogue must be filled before make().
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <regex>
#include <thread>

#include "EventTestDoubles.h"
#include "ManualScheduler.h"
#include "events/EventDispatcher.h"

namespace cuewright {
namespace {

using json::Json;
using testing::FakeBundleCatalogue;
using testing::RecordingDispatch;
using testing::webExtension;

constexpr const char* kNoTarget =
    "No unique embedded browser extension found. Check the bridge's PlugIns folder.";
constexpr const char* kTarget = "com.cuewright.CuewrightSyncBridge.Extension";

// The defaulted comparison lets a test check a whole list of deliveries, order included, in one
// expectation.
struct Delivery {
  bool success;
  std::optional<std::string> errorText;
  friend bool operator==(const Delivery&, const Delivery&) = default;
};

class DispatcherTest : public ::testing::Test {
 protected:
  // One valid extension gives the tests a target by default; the discovery cases replace the whole
  // catalogue.
  DispatcherTest() { catalogue.add("Bridge Extension.appex", webExtension(kTarget)); }

  // The callback writes into the fixture through this, so it must not run after the fixture is
  // gone. It also notes the calling thread, which lets a test prove where deliveries arrive.
  std::shared_ptr<EventDispatcher> make() {
    auto d = EventDispatcher::create(catalogue, dispatch, scheduler);
    d->onDelivery = [this](bool ok, const std::optional<std::string>& error) {
      deliveries.push_back({ok, error});
      deliveryThreads.push_back(std::this_thread::get_id());
    };
    return d;
  }

  Json payload(std::size_t i) { return dispatch->messages.at(i).userInfo.at("payload"); }

  FakeBundleCatalogue catalogue;
  std::shared_ptr<RecordingDispatch> dispatch = std::make_shared<RecordingDispatch>();
  // Declared before the scheduler, which is constructed from it; members are initialised in
  // declaration order.
  testing::FakeClock clock;
  std::shared_ptr<testing::ManualScheduler> scheduler =
      std::make_shared<testing::ManualScheduler>(clock);
  std::vector<Delivery> deliveries;
  std::vector<std::thread::id> deliveryThreads;
};

// --- Discovery -------------------------------------------------------------

struct DiscoveryCase {
  // Becomes part of the test's name, so it must be unique and limited to characters GoogleTest
  // accepts there.
  const char* name;
  FakeBundleCatalogue catalogue;
  std::optional<std::string> expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const DiscoveryCase& c, std::ostream* os) {
  *os << c.name;
}

std::vector<DiscoveryCase> discoveryCases() {
  using testing::bundleWithPoint;
  std::vector<DiscoveryCase> cases;
  // Takes the catalogue by value, so c can be reused. Each case that fills c first resets it, or
  // bundles from the case before would carry over.
  auto add = [&](const char* name, FakeBundleCatalogue c, std::optional<std::string> expected) {
    cases.push_back({name, std::move(c), std::move(expected)});
  };
  FakeBundleCatalogue c;

  c = {};
  c.folder.reset();
  add("NoPlugInsFolder", c, std::nullopt);
  c = {};
  // A valid bundle is present, so the expected empty result can come only from the failed listing.
  c.listingFails = true;
  c.add("A.appex", webExtension("a"));
  add("ListingFails", c, std::nullopt);
  add("EmptyFolder", FakeBundleCatalogue{}, std::nullopt);

  c = {};
  c.add("Share.appex", bundleWithPoint("share", "com.apple.share-services"));
  add("OnlyAnotherExtensionPoint", c, std::nullopt);
  c = {};
  c.add("A.appex", webExtension("a")).add("B.appex", webExtension("b"));
  add("TwoWebExtensions", c, std::nullopt);
  // Ambiguity is judged by bundles, not by distinct identifiers: two that agree on "same" still
  // give no target.
  c = {};
  c.add("A.appex", webExtension("same")).add("B.appex", webExtension("same"));
  add("TwoBundlesSameIdentifier", c, std::nullopt);
  // The suffix is matched with case, so a lone .APPEX bundle is not found.
  c = {};
  c.add("A.APPEX", webExtension("a"));
  add("CapitalExtension", c, std::nullopt);
  c = {};
  c.add("A.appex.bak", webExtension("a")).add("A", webExtension("b"));
  add("NoAppexExtension", c, std::nullopt);

  c = {};
  c.add("Share.appex", bundleWithPoint("share", "com.apple.share-services"))
      .add("Web.appex", webExtension("web"));
  add("OneAmongOthers", c, "web");
  // A web extension without an identifier is no candidate, so it does not make its valid neighbour
  // ambiguous.
  c = {};
  c.add("NoId.appex", webExtension(std::nullopt)).add("Web.appex", webExtension("web"));
  add("ExtensionWithoutIdentifierSkipped", c, "web");
  c = {};
  c.add(".Hidden.appex", webExtension("hidden"));
  add("HiddenEntryListed", c, "hidden");
  c = {};
  c.add("Web.APPEX", webExtension("upper")).add("Web.appex", webExtension("web"));
  add("CapitalsIgnoredBesideLowercase", c, "web");

  // Each malformed bundle sits beside one good one. If any were accepted there would be two
  // candidates and no result, so "web" proves that all were passed over.
  c = {};
  c.add("NotABundle.appex", std::nullopt)
      .add("NoInfo.appex", EmbeddedBundle{std::nullopt, "x"})
      .add("InfoNotObject.appex", EmbeddedBundle{Json::array(), "x"})
      .add("ExtensionNotObject.appex", EmbeddedBundle{Json{{"NSExtension", "web"}}, "x"})
      .add("NoPoint.appex", EmbeddedBundle{Json{{"NSExtension", Json::object()}}, "x"})
      .add("PointNotText.appex", bundleWithPoint("x", 5))
      .add("PointOtherCase.appex", bundleWithPoint("x", "com.apple.safari.web-extension"))
      .add("PointTrailingBlank.appex", bundleWithPoint("x", "com.apple.Safari.web-extension "))
      .add("Web.appex", webExtension("web"));
  add("MalformedBundlesSkipped", c, "web");
  return cases;
}

class Discovery : public DispatcherTest, public ::testing::WithParamInterface<DiscoveryCase> {};

TEST_P(Discovery, FindsExactlyOneWebExtension) {
  // Must come before make(), which reads the catalogue once.
  catalogue = GetParam().catalogue;
  EXPECT_EQ(EventDispatcher::discoverExtensionBundleIdentifier(catalogue), GetParam().expected);

  auto d = make();
  EXPECT_EQ(d->extensionBundleIdentifier(), GetParam().expected);
  // Two sends show that the number advances with each event, or, without a target, that each send
  // reports the error again.
  d->sendEvent(BridgeEvent("status"));
  d->sendEvent(BridgeEvent("status"));
  if (GetParam().expected) {
    EXPECT_EQ(d->eventSequence(), 2);
    EXPECT_EQ(dispatch->messages.size(), 2u);
    EXPECT_TRUE(deliveries.empty());
  } else {
    // Reported at once, not through the main-thread queue; nothing sent.
    EXPECT_EQ(deliveries, (std::vector<Delivery>{{false, kNoTarget}, {false, kNoTarget}}));
    // A send without a target uses up no sequence number, unlike an event that cannot be encoded.
    EXPECT_EQ(d->eventSequence(), 0);
    EXPECT_TRUE(dispatch->messages.empty());
    EXPECT_EQ(scheduler->pendingCount(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Catalogue, Discovery, ::testing::ValuesIn(discoveryCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DispatcherTest, ScansTheCatalogueOnlyAtCreation) {
  auto d = make();
  // Taken after creation, so the test does not depend on how many bundles a scan opens. A rescan
  // would also find two extensions and lose the target.
  const int opened = catalogue.opened;
  catalogue.add("Second.appex", webExtension("second"));
  for (int i = 0; i < 3; ++i) d->sendEvent(BridgeEvent("status"));
  EXPECT_EQ(catalogue.opened, opened);
  EXPECT_EQ(d->extensionBundleIdentifier(), kTarget);
}

// --- Stamping and the message ------------------------------------------------

TEST_F(DispatcherTest, TypeOnlyEventCarriesExactlyTheStampsAndProtocolVersion) {
  auto d = make();
  d->sendEvent(BridgeEvent("status"));

  ASSERT_EQ(dispatch->messages.size(), 1u);
  const auto& m = dispatch->messages[0];
  EXPECT_EQ(m.name, "cuewright-bridge-event");
  EXPECT_EQ(m.target, kTarget);
  ASSERT_TRUE(m.userInfo.is_object());
  EXPECT_EQ(m.userInfo.size(), 1u);
  // Compares the whole object, so an unexpected extra key fails too.
  EXPECT_EQ(payload(0), (Json{{"type", "status"},
                              {"protocolVersion", 2},
                              {"eventSequence", 1},
                              {"bridgeInstanceId", d->instanceId()},
                              {"extensionBundleIdentifier", kTarget}}));
}

TEST_F(DispatcherTest, OverwritesCallerStampsAndPassesEverythingElseThrough) {
  auto d = make();
  BridgeEvent event("command-result");
  event.connected = true;
  event.timecode = "01:00:00:00";
  event.rateCode = 3;
  event.timestampMs = 1'700'000'000'123;
  event.message = "Läuft — ok";
  // Cleared on purpose: the dispatcher must leave the field out rather than fill it in again.
  event.protocolVersion.reset();
  event.roundTripMs = 1.25;
  event.timebase = BridgeTimebasePayload{30000, 1001, 30, true};
  // These three caller values must be replaced by the dispatcher's own stamps; the other fields
  // must arrive unchanged.
  event.eventSequence = 99;
  event.bridgeInstanceId = "caller";
  event.extensionBundleIdentifier = "caller.Extension";
  d->sendEvent(event);

  BridgeEvent expected = event;
  expected.eventSequence = 1;
  expected.bridgeInstanceId = d->instanceId();
  expected.extensionBundleIdentifier = kTarget;
  ASSERT_EQ(dispatch->messages.size(), 1u);
  EXPECT_EQ(payload(0), *toJson(expected));
  EXPECT_FALSE(payload(0).contains("protocolVersion"));
}

// The message goes out as one finished frame: the length, then the same text
// a JSON tree of the message would write.
TEST_F(DispatcherTest, HandsOverTheFrameOfTheMessageText) {
  auto d = make();
  BridgeEvent event("mtc");
  event.timecode = "01:02:03:04";
  event.message = "tab\t \"quoted\" \u00e9";
  event.roundTripMs = 0.1;
  event.timebase = BridgeTimebasePayload{30000, 1001, 30, true};
  d->sendEvent(event);

  // Repeats the stamps the dispatcher is expected to set, so that both texts describe the same
  // event.
  event.eventSequence = 1;
  event.bridgeInstanceId = d->instanceId();
  event.extensionBundleIdentifier = kTarget;
  const std::string text =
      Json{{"name", "cuewright-bridge-event"}, {"userInfo", {{"payload", *toJson(event)}}}}.dump();
  ASSERT_EQ(dispatch->messages.size(), 1u);
  const std::string& frame = dispatch->messages[0].frame;
  // Sizes are in bytes, and the length excludes its own four: a text of 300 bytes makes a frame of
  // 304 whose prefix holds 300.
  ASSERT_EQ(frame.size(), 4 + text.size());
  std::uint32_t length = 0;
  // Copied in the machine's own byte order, which is how the prefix has to be written.
  std::memcpy(&length, frame.data(), 4);
  EXPECT_EQ(length, text.size());
  EXPECT_EQ(frame.substr(4), text);
}

TEST_F(DispatcherTest, SequenceCountsUpInSendOrder) {
  auto d = make();
  for (int i = 0; i < 5; ++i) d->sendEvent(BridgeEvent("status"));
  ASSERT_EQ(dispatch->messages.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(payload(i).at("eventSequence"), i + 1);
  EXPECT_EQ(d->eventSequence(), 5);
}

TEST_F(DispatcherTest, UnencodableEventIsDroppedSilentlyAndUsesItsNumber) {
  auto d = make();
  // JSON has no notation for NaN or the infinities, so none of these events can be encoded.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    BridgeEvent event("mtc");
    event.roundTripMs = bad;
    d->sendEvent(event);
  }
  BridgeEvent notUtf8("status");
  // The bytes 0xFF and 0xFE never occur in UTF-8.
  notUtf8.message = std::string("\xff\xfe", 2);
  d->sendEvent(notUtf8);

  EXPECT_TRUE(dispatch->messages.empty());
  d->sendEvent(BridgeEvent("status"));
  // Running the queue shows that the drops left no failure report waiting there.
  scheduler->runPending();
  EXPECT_TRUE(deliveries.empty());
  ASSERT_EQ(dispatch->messages.size(), 1u);
  // Three bad numbers and one bad text used up 1 to 4, so the first event to get through carries
  // 5.
  EXPECT_EQ(payload(0).at("eventSequence"), 5);
}

TEST_F(DispatcherTest, InstanceIdIsCanonicalUpperCaseUuidAndNewPerDispatcher) {
  auto a = make();
  auto b = make();
  // The fixed 4 is the UUID version for random identifiers, and 8, 9, A or B marks the standard
  // variant.
  const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  EXPECT_TRUE(std::regex_match(a->instanceId(), uuid)) << a->instanceId();
  EXPECT_NE(a->instanceId(), b->instanceId());
}

// --- Completions -------------------------------------------------------------

TEST_F(DispatcherTest, CompletionsReachOnDeliveryOnTheMainThreadInAnyOrder) {
  auto d = make();
  d->sendEvent(BridgeEvent("a"));
  d->sendEvent(BridgeEvent("b"));
  d->sendEvent(BridgeEvent("c"));
  ASSERT_EQ(dispatch->messages.size(), 3u);

  // Completes the third message and then the first from another thread, leaving the second open.
  // The join makes it safe to read the results afterwards.
  std::thread platform([&] {
    dispatch->messages[2].completion(std::nullopt);
    dispatch->messages[0].completion(std::string("The extension is not running."));
  });
  platform.join();
  EXPECT_TRUE(deliveries.empty()) << "must wait for the main thread";

  scheduler->runPending();
  // Deliveries follow the order of completion, not of sending, and a failure's text gains the
  // channel prefix.
  EXPECT_EQ(deliveries, (std::vector<Delivery>{
                            {true, std::nullopt},
                            {false, "Browser return channel: The extension is not running."}}));
  for (auto id : deliveryThreads) EXPECT_EQ(id, std::this_thread::get_id());

  // A completion left open still gets through after the others have been delivered.
  dispatch->messages[1].completion(std::nullopt);
  scheduler->runPending();
  EXPECT_EQ(deliveries.size(), 3u);
}

TEST_F(DispatcherTest, CompletionAfterReleaseCallsNothing) {
  auto d = make();
  d->sendEvent(BridgeEvent("a"));
  d->sendEvent(BridgeEvent("b"));
  ASSERT_EQ(dispatch->messages.size(), 2u);

  dispatch->messages[0].completion(std::nullopt);  // queued before release
  // Drops the test's only reference between two completions: one already queued, one still to
  // come. Neither may reach the callback, which means queued work must not rely on the dispatcher
  // being alive.
  d.reset();
  dispatch->messages[1].completion(std::string("late"));
  scheduler->runPending();
  EXPECT_TRUE(deliveries.empty());
}

TEST_F(DispatcherTest, WithoutOnDeliveryCompletionsAreHarmless) {
  auto d = make();
  d->onDelivery = nullptr;
  d->sendEvent(BridgeEvent("a"));
  dispatch->messages[0].completion(std::string("x"));
  // The completion is still queued and run as one task; only the call to the missing callback is
  // skipped.
  EXPECT_EQ(scheduler->runPending(), 1);
  EXPECT_TRUE(deliveries.empty());
}

TEST_F(DispatcherTest, OnDeliveryMayReplaceItselfWhileRunning) {
  auto d = make();
  int replaced = 0;
  // The callback overwrites the very member it was called through, so the dispatcher must keep the
  // running callable alive until it returns. The first delivery installs the replacement and the
  // second reaches it, hence a count of 1.
  d->onDelivery = [&](bool, const std::optional<std::string>&) {
    d->onDelivery = [&](bool, const std::optional<std::string>&) { ++replaced; };
  };
  d->sendEvent(BridgeEvent("a"));
  d->sendEvent(BridgeEvent("b"));
  dispatch->messages[0].completion(std::nullopt);
  dispatch->messages[1].completion(std::nullopt);
  scheduler->runPending();
  EXPECT_EQ(replaced, 1);
}

}  // namespace
}  // namespace cuewright

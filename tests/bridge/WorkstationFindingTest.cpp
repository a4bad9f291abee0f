// Which workstation the bridge works with, what it is called, and how the
// controller follows it as MIDI clients connect to its ports and go.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "WorkstationTest.h"
#include "bridge/WorkstationNames.h"

namespace cuewright::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Known names are folded to one spelling even with a version or instance suffix, so "ardour7" and
// "Ardour-8.12" both show as "Ardour". The suffix may not be more letters ("MuseScore" is not
// "MusE"), and "pro tools" in lower case is not taken for Pro Tools. Anything unknown, the empty
// name included, comes back unchanged.
TEST(WorkstationNames, KnownWorkstationsByTheirUsualClientNamesOthersAsTheyAre) {
  struct Case {
    const char* name;
    const char* shown;
  };
  for (const Case c : {
           Case{"Pro Tools", "Pro Tools"},
           Case{"ardour", "Ardour"},
           Case{"Ardour-8.12", "Ardour"},
           Case{"ardour7", "Ardour"},
           Case{"REAPER", "REAPER"},
           Case{"reaper-01", "REAPER"},
           Case{"Bitwig Studio", "Bitwig Studio"},
           Case{"Qtractor", "Qtractor"},
           Case{"Qtractor-01", "Qtractor"},
           Case{"rosegarden", "Rosegarden"},
           Case{"MusE", "MusE"},
           // A word that only begins like one is someone else.
           Case{"MuseScore", "MuseScore"},
           Case{"pro tools", "pro tools"},
           Case{"cuewright-daw-sim", "cuewright-daw-sim"},
           Case{"", ""},
       }) {
    EXPECT_EQ(workstationDisplayName(c.name), c.shown) << c.name;
  }
  // The short form is for tight status texts. Pro Tools alone is abbreviated here, while "Ardour"
  // stays whole.
  EXPECT_EQ(workstationShortName("Pro Tools"), "PT");
  EXPECT_EQ(workstationShortName("Ardour"), "Ardour");
}

// Calls the search directly, without a controller. With nothing wanted, a Pro Tools process wins,
// then the first peer in the list; with a name wanted, only that name counts and there is no
// fallback.
TEST(FindWorkstation, ProToolsFirstThenTheEarliestPeerOrTheOneWanted) {
  using App = RunningApplication;
  // Each application is an optional application identifier, a name and a process number. The
  // identifier is left empty here, so Pro Tools has to be recognised by its name.
  const std::vector<App> proTools = {{std::nullopt, "bash", 1}, {std::nullopt, "Pro Tools", 2}};
  const std::vector<App> others = {{std::nullopt, "bash", 1}, {std::nullopt, "Qtractor", 3}};
  const std::vector<MidiPeer> peers = {{"ardour", 40}, {"Qtractor", 41}};
  struct Case {
    const char* label;
    // Held by reference, so the vectors above must outlive the table; the peers are copied into
    // each case.
    const std::vector<App>& running;
    std::vector<MidiPeer> peers;
    std::optional<std::string> wanted;
    std::optional<Workstation> found;
  };
  // The fields are the name as found, the name shown, the text telling how it was found, and the
  // process number. "ardour" keeps its own spelling in the first and third and is shown as
  // "Ardour".
  const Workstation ptProcess{"Pro Tools", "Pro Tools", "process Pro Tools", 2};
  const Workstation ardourPeer{"ardour", "Ardour", "JACK client ardour", 40};
  // The running Qtractor process in `others` is passed over until it is wanted by name: unasked,
  // only Pro Tools is taken from the process list. Wanting "Ardour" does not find the peer
  // "ardour", because the raw name is compared and not the one shown.
  const std::vector<Case> cases = {
      {"Pro Tools outranks the peers", proTools, peers, std::nullopt, ptProcess},
      {"the earliest peer", others, peers, std::nullopt, ardourPeer},
      {"no process, no peer", others, {}, std::nullopt, std::nullopt},
      {"wanted: a process of that name",
       others,
       {},
       "Qtractor",
       Workstation{"Qtractor", "Qtractor", "process Qtractor", 3}},
      {"wanted: the peer of that name", proTools, peers, "Qtractor",
       Workstation{"Qtractor", "Qtractor", "JACK client Qtractor", 41}},
      {"wanted: a name nothing has, Pro Tools running", proTools, peers, "REAPER", std::nullopt},
      {"wanted: names are exact", others, peers, "Ardour", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The third field is the MIDI system's word for a peer, and it begins the found-by text: "JACK
    // client" and "ardour" give "JACK client ardour".
    EXPECT_EQ(findWorkstation({c.running, c.peers, "JACK client"}, c.wanted), c.found);
  }
  // A peer whose process the MIDI system does not tell: the process of the
  // same workstation, else of its name in any case.
  const std::vector<App> processes = {
      {std::nullopt, "bash", 1}, {std::nullopt, "ardour-7.3", 50}, {std::nullopt, "MyDaw", 51}};
  // Process number 0 means unknown. "ardour" then gets 50 from "ardour-7.3", since both show as
  // Ardour, and "mydaw" gets 51 from "MyDaw". A number the peer brings itself, 7, is kept although
  // 50 runs, and "other" matches no process but is still found, with 0.
  for (const auto& [peer, pid] : std::vector<std::pair<MidiPeer, pid_t>>{
           {{"ardour", 0}, 50}, {{"mydaw", 0}, 51}, {{"ardour", 7}, 7}, {{"other", 0}, 0}}) {
    EXPECT_EQ(findWorkstation({processes, {peer}, "JACK client"}, std::nullopt)->processIdentifier,
              pid)
        << peer.clientName;
  }

  // The identifier is enough to recognise Pro Tools when its name carries a year. The full name is
  // kept for the name and the found-by text, and only the shown name is shortened.
  const std::vector<App> byIdentifier = {{"com.avid.protools", "Pro Tools 2024", 9}};
  EXPECT_EQ(findWorkstation({byIdentifier, peers, "JACK client"}, std::nullopt),
            (Workstation{"Pro Tools 2024", "Pro Tools", "process Pro Tools 2024", 9}));
}

// While the workstation found as a process runs, each heartbeat looks at
// that process alone; once it ends, at the whole list again.
TEST_F(WorkstationTest, AKnownWorkstationProcessIsCheckedAloneUntilItEnds) {
  struct Case {
    const char* label;
    std::optional<std::string> wanted;
    RunningApplication process;
  };
  for (const auto& c : {
           Case{"Pro Tools", std::nullopt, {std::nullopt, "Pro Tools", 300}},
           Case{"the one named", "Qtractor", {std::nullopt, "Qtractor", 300}},
       }) {
    SCOPED_TRACE(c.label);
    applications.applications = {{std::nullopt, "bash", 1}, c.process};
    auto named = services();
    named.workstation = c.wanted;
    // On the second round the first round's controller still exists. It goes, and its queued work
    // is run, before the next one is created, so that the counts below come from one controller.
    model.reset();
    scheduler->runPending();
    model = BridgeModel::create(named);
    scheduler->runPending();
    ASSERT_EQ(model->workstation()->processIdentifier, 300);

    // Another of the same name, earlier in the system's order, is not taken
    // while the first runs.
    applications.applications.insert(applications.applications.begin() + 1,
                                     {std::nullopt, c.process.localizedName, 200});
    // Both counters run on across rounds, so the checks below compare with the values at this
    // point.
    const int listings = applications.listings;
    const int checks = applications.checks;
    scheduler->advance(6000ms);
    EXPECT_EQ(applications.listings, listings);
    // Heartbeats are 2 s apart, so 6 s holds three, each with one check of process 300 and no
    // listing.
    EXPECT_EQ(applications.checks, checks + 3);
    EXPECT_EQ(model->workstation()->processIdentifier, 300);

    // Only process 300 equals the erased entry, which leaves bash and 200. The next heartbeat's
    // check fails and the same heartbeat lists once and takes 200, so detection does not lapse for
    // a whole beat.
    std::erase(applications.applications, c.process);
    scheduler->advance(2000ms);
    EXPECT_EQ(applications.listings, listings + 1);
    EXPECT_EQ(model->workstation()->processIdentifier, 200);
    EXPECT_TRUE(state().proToolsDetected);

    // The last entry is now process 200, so only bash is left.
    applications.applications.pop_back();
    scheduler->advance(2000ms);
    EXPECT_FALSE(state().proToolsDetected);
    scheduler->advance(2000ms);
    // One listing when 300 ended, one when 200 ended, and one more on the heartbeat after that,
    // with nothing known to check alone.
    EXPECT_EQ(applications.listings, listings + 3) << "none known: every heartbeat lists";
  }
}

TEST(RunningApplications, TellWhetherOneStillRunsFromTheirListUnlessTheyKnowBetter) {
  // Overrides only list(), so the calls below reach the base class's stillRunning(), which looks
  // through that list.
  struct Listed final : RunningApplications {
    std::vector<RunningApplication> list() const override { return running; }
    std::vector<RunningApplication> running;
  } listed;
  listed.running = {{std::nullopt, "bash", 1}, {"com.avid.protools", "Pro Tools", 2}};
  EXPECT_TRUE(listed.stillRunning({"com.avid.protools", "Pro Tools", 2}));
  // The whole entry has to match. The same name and process number without the identifier is
  // another application, as is "bash" under a different number.
  EXPECT_FALSE(listed.stillRunning({std::nullopt, "Pro Tools", 2})) << "as it was listed";
  EXPECT_FALSE(listed.stillRunning({std::nullopt, "bash", 3}));
}

// The controller with no Pro Tools process: whatever connects to its ports
// is the workstation.
class ConnectedWorkstationTest : public WorkstationTest {
 protected:
  // Runs after the base constructor and replaces its Pro Tools process, which would otherwise
  // outrank every peer. It has to happen before a test creates the controller.
  ConnectedWorkstationTest() {
    applications.applications = {{std::nullopt, "bash", 1}};
    ports.backend->callPeers("JACK client");
  }

  void connect(const char* client, pid_t pid) {
    ports.loopback->connectPeer({client, pid});
    // The controller takes up the change in queued work; without running it, the state read next
    // would still be the old one.
    scheduler->runPending();
  }
  void disconnect(const char* client) {
    ports.loopback->disconnectPeer(client);
    scheduler->runPending();
  }
};

TEST_F(ConnectedWorkstationTest, TheEarliestPeerIsTheWorkstationFromItsConnectionToItsGoing) {
  start();
  EXPECT_FALSE(state().proToolsDetected);
  EXPECT_FALSE(model->workstation());

  connect("ardour", 4100);
  connect("Qtractor", 4200);
  EXPECT_TRUE(state().proToolsDetected);
  EXPECT_EQ(state().workstationName, "Ardour");
  EXPECT_EQ(state().workstationFoundBy, "JACK client ardour");
  EXPECT_EQ(model->workstation()->processIdentifier, 4100);

  // The remaining peer takes over at once, with no heartbeat in between.
  disconnect("ardour");
  EXPECT_EQ(state().workstationName, "Qtractor");
  EXPECT_EQ(state().workstationFoundBy, "JACK client Qtractor");

  disconnect("Qtractor");
  EXPECT_FALSE(state().proToolsDetected);
  // With nothing connected both texts are empty optionals, not the last workstation's name.
  EXPECT_FALSE(state().workstationName);
  EXPECT_FALSE(state().workstationFoundBy);

  // Pro Tools, once it runs, outranks a peer.
  connect("ardour", 4100);
  applications.applications.push_back({std::nullopt, "Pro Tools", kProToolsPid});
  // One heartbeat: a process that starts is noticed there, whereas a peer is noticed as it
  // connects.
  scheduler->advance(2000ms);
  EXPECT_EQ(state().workstationName, "Pro Tools");
  EXPECT_EQ(state().workstationFoundBy, "process Pro Tools");
}

// The MIDI system tells no process for a client: the workstation's is found
// by its name when it connects, and again as the record key is pressed.
TEST_F(ConnectedWorkstationTest, TheKeyGoesToTheConnectedWorkstationsProcessAsItRunsThen) {
  applications.applications = {{std::nullopt, "bash", 1}, {std::nullopt, "qtractor", 500}};
  startAsMaster();
  // Process number 0 leaves the controller to look for it by name; "Qtractor" matches the process
  // "qtractor" in any case.
  connect("Qtractor", 0);
  EXPECT_EQ(model->workstation()->processIdentifier, 500);

  const int listings = applications.listings;
  scheduler->advance(4000ms);
  // Two heartbeats, two listings: a workstation found as a peer does not replace the listing with
  // a check of one process, as one found as a process does.
  EXPECT_EQ(applications.listings, listings + 2) << "a Pro Tools that starts is still seen";
  EXPECT_EQ(model->workstation()->processIdentifier, 500);

  // The workstation restarts under a new number without its MIDI client reconnecting. Only 400 ms
  // pass before the keys are read, less than a heartbeat, so 600 must come from a lookup made for
  // the key press.
  applications.applications = {{std::nullopt, "bash", 1}, {std::nullopt, "qtractor", 600}};
  deliver(transport("record-start", "01:00:00:00", 1));
  scheduler->advance(400ms);
  ASSERT_EQ(keys.posted.size(), 2u);
  EXPECT_EQ(keys.posted[0].first, 600);
  EXPECT_EQ(keys.posted[1].first, 600);
}

TEST_F(ConnectedWorkstationTest, ANamedWorkstationIsTakenWhateverConnectedFirst) {
  auto wanted = services();
  wanted.workstation = "Qtractor";
  model = BridgeModel::create(wanted);
  scheduler->runPending();
  connect("ardour", 4100);
  // The only peer so far is not the one named, so nothing is detected rather than the wrong
  // workstation.
  EXPECT_FALSE(state().proToolsDetected);
  connect("Qtractor", 4200);
  EXPECT_EQ(state().workstationName, "Qtractor");
  EXPECT_EQ(model->workstation()->processIdentifier, 4200);
}

TEST_F(ConnectedWorkstationTest, AConnectedWorkstationRunsOnBetweenClockAndHeartbeat) {
  start();
  connect("ardour", 4100);
  std::vector<BridgeField> changes;
  // Observing starts after the connection, so the changes that connecting causes are not
  // collected. Other fields change with the clock and are left out.
  const auto observation = model->observe([&](BridgeField field) {
    if (field == BridgeField::proToolsDetected || field == BridgeField::workstationName)
      changes.push_back(field);
  });
  deliver(configure("protools-master"));
  // Each turn takes 2 s, as long as a heartbeat, with clock arriving twice, so the two interleave
  // for 8 s.
  for (int tick = 0; tick < 4; ++tick) {
    quarterFrames(tc("01:00:00:00"));
    scheduler->advance(1000ms);
    quarterFrames(tc("01:00:01:00"));
    scheduler->advance(1000ms);
  }
  // Stopped, the clock still: nothing to say either.
  scheduler->advance(6000ms);
  EXPECT_TRUE(state().proToolsDetected);
  // An empty list also rules out a brief loss and return, which the final state alone would not
  // show.
  EXPECT_EQ(changes, std::vector<BridgeField>{});
}

TEST_F(ConnectedWorkstationTest, TheTextsNameTheWorkstationDetected) {
  start();
  const auto refreshed = [&] {
    model->refresh();
    return state().statusText;
  };
  // With no workstation detected the texts fall back to Pro Tools, in its short form here and in
  // full in the headline.
  EXPECT_EQ(refreshed(), "Connections refreshed \u00B7 PT MTC return required in both modes");
  EXPECT_EQ(model->statusHeadline(), "Waiting for Pro Tools & Cuewright");

  connect("ardour", 4100);
  EXPECT_EQ(refreshed(), "Connections refreshed \u00B7 Ardour MTC return required in both modes");
  deliver(configure("cuewright-master"));
  EXPECT_EQ(state().statusText, "cuewright-master \u00B7 clock from Ardour \u00B7 waiting for MTC");
  EXPECT_EQ(model->statusDetail("your browser"), "Connected \u00B7 Cuewright Master");
  deliver(transport("locate", "01:00:00:00", 1));
  EXPECT_EQ(state().statusText, "Locate sent to Ardour");
  quarterFrames(tc("01:00:00:00"));
  EXPECT_EQ(state().statusText, "Ardour clock received \u00B7 Cuewright following");
  // Drops the events so far, so that the loop below sees only what the silence brings.
  takeEvents();
  scheduler->advance(600ms);
  std::vector<std::string> stopMessages;
  for (const auto& event : takeEvents()) {
    if (event.type == "mtc-stop") stopMessages.push_back(event.message.value_or(""));
  }
  // 600 ms without quarter frames end the clock, and the stop is reported exactly once. An event
  // without a message would count as an empty text and fail here.
  EXPECT_THAT(stopMessages, ElementsAre("Ardour MTC stopped or was interrupted"));
  deliver(transport("stop", "01:00:00:00", 2));
  EXPECT_EQ(state().statusText, "Stop sent to Ardour");
  // Quarter frames carry their frame rate, so 25 fps pieces show the mismatch with the 24 fps used
  // until now.
  quarterFrames(tc("01:00:00:00", CWTimebase::fps25), CWTimebase::fps25);
  EXPECT_EQ(state().statusText,
            "Timebase mismatch: select the same frame rate and DF/NDF in Ardour and CW");

  deliver(configure("protools-master"));
  // The mode's identifier stays "protools-master" whatever is connected; only its display name
  // follows the workstation, and it goes back to Pro Tools after the disconnect.
  EXPECT_EQ(model->modeDisplayName(), "Ardour Master");
  EXPECT_EQ(model->statusDetail("your browser"), "Connected \u00B7 Ardour Master");
  disconnect("ardour");
  EXPECT_EQ(model->modeDisplayName(), "Pro Tools Master");
  // Unlike the first headline, this one no longer waits for Cuewright, because the page has been
  // sending commands.
  EXPECT_EQ(model->statusHeadline(), "Waiting for Pro Tools");
}

}  // namespace
}  // namespace cuewright::testing

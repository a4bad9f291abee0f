// The clients connected to the back end's ports, as the JACK graph tells:
// in the order they connected, each once, without the back end's own client
// or those that connect nothing, with word of every change. (No libjack
// tells a client's process: the bridge finds it by name.)

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <atomic>
#include <string>
#include <vector>

#include "JackTestSupport.h"
#include "platform/linux/jack/JackMidiBackend.h"

namespace cuewright {
namespace {

using testing::JackPeer;

constexpr const char* kClient = "Cuewright Peers";

class JackPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_JACK_SERVER();
    const auto status =
        testing::openDespiteASlowServer([&] { return backend->createClient(kClient, client); });
    ASSERT_EQ(status, kMidiOk);
    ASSERT_EQ(backend->createDestination(
                  client, "in", [](const MidiPacketList&) {}, in),
              kMidiOk);
    ASSERT_EQ(backend->createSource(client, "out", out), kMidiOk);
    backend->watchPeers(client, [this] { changes.fetch_add(1); });
  }
  void TearDown() override {
    if (client != 0) backend->disposeClient(client);
  }

  std::vector<std::string> peerNames() const {
    std::vector<std::string> names;
    for (const auto& peer : backend->connectedPeers(client)) names.push_back(peer.clientName);
    return names;
  }
  bool peersBecome(const std::vector<std::string>& expected) const {
    return testing::waitUntil([&] { return peerNames() == expected; });
  }
  static std::string ours(const char* port) { return std::string(kClient) + ":" + port; }

  std::shared_ptr<JackMidiBackend> backend = std::make_shared<JackMidiBackend>();
  MidiHandle client = 0, in = 0, out = 0;
  std::atomic<int> changes{0};
};

TEST_F(JackPeersTest, PeersInTheOrderTheyConnectedWithTheirProcessUntilTheyGo) {
  const auto ardour = JackPeer::open("ardour");
  const auto lister = JackPeer::open("lister");  // like jack_lsp: connects nothing
  const auto qtractor = JackPeer::open("Qtractor");
  ASSERT_TRUE(ardour && lister && qtractor);
  EXPECT_TRUE(peerNames().empty());

  // Qtractor takes the bridge's output after Ardour fed its input: Ardour is
  // first, whatever the ports' order.
  ASSERT_EQ(jack_connect(ardour->jack(), ardour->outputName().c_str(), ours("in").c_str()), 0);
  ASSERT_TRUE(peersBecome({"ardour"}));
  ASSERT_EQ(jack_connect(qtractor->jack(), ours("out").c_str(), qtractor->inputName().c_str()), 0);
  ASSERT_EQ(jack_connect(qtractor->jack(), qtractor->outputName().c_str(), ours("in").c_str()), 0);
  ASSERT_EQ(jack_connect(ardour->jack(), ours("out").c_str(), ardour->inputName().c_str()), 0);
  // The bridge's own output looped into its input is no peer.
  ASSERT_EQ(jack_connect(lister->jack(), ours("out").c_str(), ours("in").c_str()), 0);
  ASSERT_TRUE(peersBecome({"ardour", "Qtractor"}));
  EXPECT_GT(changes.load(), 0);

  // One of two connections gone: still connected, since its other
  // connection, made after Qtractor's.
  ASSERT_EQ(jack_disconnect(ardour->jack(), ardour->outputName().c_str(), ours("in").c_str()), 0);
  EXPECT_TRUE(peersBecome({"Qtractor", "ardour"}));

  ASSERT_EQ(jack_disconnect(ardour->jack(), ours("out").c_str(), ardour->inputName().c_str()), 0);
  EXPECT_TRUE(peersBecome({"Qtractor"}));
  // Connected again, it comes after the one that stayed.
  ASSERT_EQ(jack_connect(ardour->jack(), ours("out").c_str(), ardour->inputName().c_str()), 0);
  EXPECT_TRUE(peersBecome({"Qtractor", "ardour"}));
}

TEST_F(JackPeersTest, APeerThatClosesIsGone) {
  auto daw = JackPeer::open("rosegarden");
  ASSERT_TRUE(daw);
  ASSERT_EQ(jack_connect(daw->jack(), daw->outputName().c_str(), ours("in").c_str()), 0);
  ASSERT_TRUE(peersBecome({"rosegarden"}));
  const int before = changes.load();
  daw.reset();
  EXPECT_TRUE(peersBecome({}));
  EXPECT_TRUE(testing::waitUntil([&] { return changes.load() > before; }));
}

}  // namespace
}  // namespace cuewright

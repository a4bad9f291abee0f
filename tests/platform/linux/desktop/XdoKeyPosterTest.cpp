// The record key through libxdo to a real X client on a private Xvfb
// display: one key-down and one key-up, to the process's shown window only,
// typed through XTest (not marked synthetic), with its modifiers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "ChildProcess.h"
#include "WaitUntil.h"
#include "platform/linux/desktop/XdoKeyPoster.h"

namespace cuewright::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Lines a child writes on its piped stdout, read as they come.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // Reads what is there within the bound, until `done` holds for the lines.
  template <typename Done>
  bool readUntil(Done&& done, std::chrono::milliseconds bound = kWaitBound) {
    return waitUntil(
        [&] {
          pump();
          return done(lines);
        },
        bound);
  }
  std::vector<std::string> lines;

 private:
  void pump() {
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
      char buffer[512];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return;
      partial_.append(buffer, static_cast<std::size_t>(n));
      for (auto end = partial_.find('\n'); end != std::string::npos; end = partial_.find('\n')) {
        lines.push_back(partial_.substr(0, end));
        partial_.erase(0, end + 1);
      }
    }
  }
  int fd_;
  std::string partial_;
};

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class XdoKeyPosterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    ProcessOptions options{.arguments = {"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp",
                                         "-screen", "0", "320x240x24"}};
    options.output = Stream::pipe;
    options.error = Stream::null;
    xvfb_ = std::make_unique<ChildProcess>(options);
    LineReader reader(xvfb_->output());
    ASSERT_TRUE(reader.readUntil([](const auto& lines) { return !lines.empty(); }))
        << "Xvfb gave no display number";
    display_ = ":" + reader.lines.front();

    ProcessOptions peer{.arguments = {CUEWRIGHT_X_KEY_PEER}};
    peer.set("DISPLAY", display_);
    peer.output = Stream::pipe;
    peer_ = std::make_unique<ChildProcess>(peer);
    peerLines_ = std::make_unique<LineReader>(peer_->output());
    ASSERT_TRUE(peerLines_->readUntil([](const auto& lines) { return contains(lines, "ready"); }));
  }

  void TearDown() override {
    peer_.reset();
    if (xvfb_) xvfb_->terminate();
  }

  std::string display_;
  std::unique_ptr<ChildProcess> xvfb_;
  std::unique_ptr<ChildProcess> peer_;
  std::unique_ptr<LineReader> peerLines_;
};

TEST_F(XdoKeyPosterTest, F12DownThenUpReachesTheShownWindowOnly) {
  XdoKeyPoster poster(display_);
  const auto down = poster.createKeyboardEvent(111, true);
  const auto up = poster.createKeyboardEvent(111, false);
  ASSERT_TRUE(down && up);
  EXPECT_TRUE(poster.postToProcess(peer_->pid(), *down));
  EXPECT_TRUE(poster.postToProcess(peer_->pid(), *up));
  ASSERT_TRUE(
      peerLines_->readUntil([](const auto& lines) { return contains(lines, "shown up F12"); }));
  // Typed, not sent: the window sees no " synthetic" mark.
  EXPECT_THAT(peerLines_->lines, ElementsAre("ready", "shown down F12", "shown up F12"));
}

// A named sequence goes as typed: Shift held down around r, which the
// window reads as Shift+R.
TEST_F(XdoKeyPosterTest, AKeySequenceArrivesWithItsModifiersHeld) {
  XdoKeyPoster poster(display_);
  EXPECT_TRUE(poster.postToProcess(peer_->pid(), KeyEvent{0, true, "shift+r"}));
  EXPECT_TRUE(poster.postToProcess(peer_->pid(), KeyEvent{0, false, "shift+r"}));
  ASSERT_TRUE(peerLines_->readUntil([](const auto& lines) {
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.starts_with("shown up"); }) == 2;
  })) << ::testing::PrintToString(peerLines_->lines);
  const auto& lines = peerLines_->lines;
  EXPECT_TRUE(contains(lines, "shown down shift+R")) << ::testing::PrintToString(lines);
  for (const auto& line : lines) {
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("synthetic")));
    EXPECT_THAT(line, ::testing::Not(::testing::StartsWith("hidden")));
  }
}

// A key-up whose window is gone counts as not taken, yet releases the keys:
// no Shift is left held for what is typed next.
TEST_F(XdoKeyPosterTest, AKeyUpNothingTookStillReleasesItsKeys) {
  XdoKeyPoster poster(display_);
  EXPECT_TRUE(poster.postToProcess(peer_->pid(), KeyEvent{0, true, "shift+r"}));
  EXPECT_FALSE(poster.postToProcess(::getpid(), KeyEvent{0, false, "shift+r"}));
  EXPECT_TRUE(poster.postToProcess(peer_->pid(), *poster.createKeyboardEvent(111, true)));
  EXPECT_TRUE(poster.postToProcess(peer_->pid(), *poster.createKeyboardEvent(111, false)));
  ASSERT_TRUE(peerLines_->readUntil([](const auto& lines) {
    return !lines.empty() && lines.back().starts_with("shown up") && lines.back().ends_with("F12");
  })) << ::testing::PrintToString(peerLines_->lines);
  const auto& lines = peerLines_->lines;
  EXPECT_THAT(std::vector(lines.end() - 2, lines.end()),
              ElementsAre("shown down F12", "shown up F12"));
}

TEST_F(XdoKeyPosterTest, NothingGoesToAProcessWithoutWindowsOrWithoutADisplayAndItSaysSo) {
  XdoKeyPoster poster(display_);
  // This test's own process has no window.
  EXPECT_FALSE(poster.postToProcess(::getpid(), *poster.createKeyboardEvent(111, true)));
  XdoKeyPoster nowhere(std::string(":9999"));
  EXPECT_FALSE(nowhere.postToProcess(peer_->pid(), *nowhere.createKeyboardEvent(111, true)));
  EXPECT_FALSE(poster.postToProcess(peer_->pid(), KeyEvent{36, true})) << "no keysym for it";
  // A key typed afterwards arrives alone: the ones before went nowhere.
  EXPECT_TRUE(poster.postToProcess(peer_->pid(), *poster.createKeyboardEvent(111, true)));
  EXPECT_TRUE(poster.postToProcess(peer_->pid(), *poster.createKeyboardEvent(111, false)));
  ASSERT_TRUE(
      peerLines_->readUntil([](const auto& lines) { return contains(lines, "shown up F12"); }));
  EXPECT_THAT(peerLines_->lines, ElementsAre("ready", "shown down F12", "shown up F12"));
}

TEST(XdoKeyPoster, MakesEventsOnlyForKeysItCanName) {
  XdoKeyPoster poster;
  EXPECT_EQ(poster.createKeyboardEvent(111, true), (KeyEvent{111, true}));
  EXPECT_EQ(poster.createKeyboardEvent(111, false), (KeyEvent{111, false}));
  EXPECT_EQ(poster.createKeyboardEvent(36, true), std::nullopt);
  EXPECT_STREQ(XdoKeyPoster::keysymName(111), "F12");
}

TEST(XdoKeyPoster, KnowsXKeysymsByName) {
  for (const char* name : {"F12", "r", "R", "Return", "space", "Shift_L"}) {
    EXPECT_TRUE(XdoKeyPoster::isKeyName(name)) << name;
  }
  for (const char* name : {"", "Fnord", "f12", "shift", "F12 "}) {
    EXPECT_FALSE(XdoKeyPoster::isKeyName(name)) << name;
  }
}

}  // namespace
}  // namespace cuewright::testing

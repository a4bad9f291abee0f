#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FakeClock.h"
#include "ManualScheduler.h"
#include "RecordingMidiBackend.h"
#include "bridge/CommandSource.h"
#include "bridge/DesktopServices.h"
#include "bridge/PlatformServices.h"
#include "midi/loopback/LoopbackMidiBackend.h"
#include "protocol/SharedContainer.h"
#include "protocol/WakeUpSignal.h"

namespace cuewright::testing {

// The command queue in memory: entries in queue order, each with the wall
// time it was written at. An entry without a command stands for a file that
// does not decode; a stuck one cannot be deleted. Like the file queue, it
// lists the folder only when told to purge: asking for work or taking it
// purges what aged out without a listing.
class FakeCommandQueue final : public CommandSource {
 public:
  explicit FakeCommandQueue(const Clock& clock) : clock_(clock) {}

  struct Entry {
    std::optional<BridgeCommand> command;
    std::int64_t writtenAtMs = 0;
    bool stuck = false;
  };

  void add(BridgeCommand command) { entries.push_back({std::move(command), clock_.wallMs()}); }
  void addUndecodable(bool stuck = false) {
    entries.push_back({std::nullopt, clock_.wallMs(), stuck});
  }

  void purgeStaleCommands(double olderThanSeconds) override {
    ++listings;
    if (onListing) onListing(entries.size());
    purge(olderThanSeconds);
  }

  bool hasPendingCommands() override {
    purge(10);
    return !entries.empty();
  }

  std::optional<BridgeCommand> dequeueNextCommand() override {
    purge(10);
    while (!entries.empty()) {
      Entry entry = entries.front();
      if (!entry.stuck) entries.pop_front();
      if (entry.command) {
        ++taken;
        if (onTake) onTake();
        return entry.command;
      }
      if (entry.stuck) return std::nullopt;
    }
    return std::nullopt;
  }

  std::deque<Entry> entries;
  int listings = 0;
  int taken = 0;
  int purged = 0;  // commands deleted unread for their age
  // Called as a listing starts, with the entries listed.
  std::function<void(std::size_t)> onListing;
  // Called as each command is handed out.
  std::function<void()> onTake;

 private:
  void purge(double olderThanSeconds) {
    const std::int64_t now = clock_.wallMs();
    purged += static_cast<int>(std::erase_if(entries, [&](const Entry& entry) {
      return !entry.stuck &&
             static_cast<double>(now - entry.writtenAtMs) > olderThanSeconds * 1000.0;
    }));
  }

  const Clock& clock_;
};

// The shared container is a given folder.
class FolderContainer final : public SharedContainer {
 public:
  explicit FolderContainer(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::optional<std::filesystem::path> location() const override { return folder_; }

 private:
  std::filesystem::path folder_;
};

// A wake-up nobody observes: the queue's re-posts, which tests do not need.
class SilentPoster final : public WakeUpPoster {
 public:
  void post() override {}
};

// The running applications a test sets, and how often the whole list and
// one application alone were looked at.
class FakeApplications final : public RunningApplications {
 public:
  std::vector<RunningApplication> list() const override {
    ++listings;
    return applications;
  }
  bool stillRunning(const RunningApplication& application) const override {
    ++checks;
    return std::find(applications.begin(), applications.end(), application) != applications.end();
  }
  std::vector<RunningApplication> applications;
  mutable int listings = 0;
  mutable int checks = 0;
};

class FakeAccessibility final : public AccessibilityTrust {
 public:
  bool isProcessTrusted() const override {
    ++reads;
    return trusted;
  }
  bool trusted = true;
  mutable int reads = 0;
};

class RecordingUrlOpener final : public UrlOpener {
 public:
  void open(std::string_view url) override { opened.emplace_back(url); }
  std::vector<std::string> opened;
};

// Records every keyboard event made and posted; making the n-th event (from
// 1) fails when failCreate is n. From the n-th post on (refuseFrom, from 1)
// no window takes the event: it goes to `refused` instead of `posted`.
class RecordingKeyPoster final : public KeyPoster {
 public:
  std::optional<KeyEvent> createKeyboardEvent(std::uint16_t virtualKey, bool keyDown) override {
    if (++created == failCreate) return std::nullopt;
    return KeyEvent{virtualKey, keyDown};
  }
  bool postToProcess(pid_t process, const KeyEvent& event) override {
    ++tried;
    const bool taken = refuseFrom == 0 || tried < refuseFrom;
    (taken ? posted : refused).emplace_back(process, event);
    if (onPost) onPost();
    return taken;
  }
  int created = 0;
  int failCreate = 0;
  int tried = 0;
  int refuseFrom = 0;
  std::vector<std::pair<pid_t, KeyEvent>> posted;
  std::vector<std::pair<pid_t, KeyEvent>> refused;
  std::function<void()> onPost;  // to see what else had happened by then
};

// A pasteboard holding one text, and the count of writes.
class RecordingPasteboard final : public Pasteboard {
 public:
  void clearContents() override {
    contents.reset();
    ++clears;
  }
  void setString(std::string_view text) override {
    if (contents) {
      contents->append(text);  // what a pasteboard that was not cleared would show
    } else {
      contents = std::string(text);
    }
  }
  std::optional<std::string> contents;
  int clears = 0;
};

// MIDI ports over the in-process loopback system, every call recorded, or a
// refusal while `refusal` is set. `lostPorts` says the MIDI system behind the ports went away.
class LoopbackPortsFactory final : public MidiPortsFactory {
 public:
  LoopbackPortsFactory(MainThreadScheduler& mainThread, const Clock& clock)
      : mainThread_(mainThread), clock_(clock) {}

  MidiPorts::Created create() override {
    ++attempts;
    if (refusal) return *refusal;
    return MidiPorts::create(backend, mainThread_, clock_);
  }
  bool lost(const MidiPorts&) const override { return lostPorts; }

  std::shared_ptr<LoopbackMidiBackend> loopback = std::make_shared<LoopbackMidiBackend>();
  std::shared_ptr<RecordingMidiBackend> backend = std::make_shared<RecordingMidiBackend>(loopback);
  std::optional<MidiError> refusal;
  bool lostPorts = false;
  int attempts = 0;

 private:
  MainThreadScheduler& mainThread_;
  const Clock& clock_;
};

}  // namespace cuewright::testing

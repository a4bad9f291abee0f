#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BridgeTestDoubles.h"
#include "FakeClock.h"
#include "FakeWakeUp.h"
#include "ManualScheduler.h"
#include "TemporaryDirectory.h"
#include "bridge/BridgeModel.h"
#include "config/BuildConfig.h"
#include "events/EventTestDoubles.h"

namespace cuewright::testing {

inline constexpr const char* kClientA = "client-A";
inline constexpr const char* kSessionS = "session-S";

inline BridgeTimebasePayload payload(const CWTimebase& timebase) {
  return {timebase.numerator, timebase.denominator, timebase.nominal, timebase.dropFrame};
}

// The real file queue in a folder of its own, its files dated on the virtual
// wall clock's scale: the clock is set a second ahead of the real one.
struct FileQueue {
  explicit FileQueue(FakeClock& clock) : files(fixed, reposts, clock) {
    clock.setWallMs(SystemClock::instance().wallMs() + 1000);
  }
  std::filesystem::path folder() const { return container.path() / "CommandQueue"; }

  TemporaryDirectory container;
  FolderContainer fixed{container.path()};
  SilentPoster reposts;
  FileCommandSource files;
  // Writes as the host does.
  const CommandQueueContext writer{fixed, reposts, SystemClock::instance()};
};

// The platform's services as doubles, with the bridge's own extension
// embedded: what a controller stands on besides its clock, main thread,
// queue and MIDI ports, which each fixture chooses.
struct BridgeDoubles {
  BridgeDoubles() { catalogue.add("Extension.appex", webExtension(config::kExtensionBundleId)); }

  BridgeServices servicesWith(std::shared_ptr<MainThreadScheduler> mainThread, const Clock& clock,
                              CommandSource& queue, MidiPortsFactory& midiPorts) {
    return BridgeServices{.mainThread = std::move(mainThread),
                          .clock = clock,
                          .queue = queue,
                          .wakeUp = wakeUp,
                          .catalogue = catalogue,
                          .dispatch = dispatch,
                          .applications = applications,
                          .accessibility = accessibility,
                          .urlOpener = urls,
                          .midiPorts = midiPorts,
                          .homeUrl = "https://cuewright.example/",
                          .keyPoster = &keys,
                          .pasteboard = &pasteboard};
  }

  FakeWakeUp wakeUp;
  FakeBundleCatalogue catalogue;
  std::shared_ptr<RecordingDispatch> dispatch = std::make_shared<RecordingDispatch>();
  FakeApplications applications;
  FakeAccessibility accessibility;
  RecordingUrlOpener urls;
  RecordingKeyPoster keys;
  RecordingPasteboard pasteboard;
};

// A controller on virtual time, with every service a double and the events
// read back from what the dispatcher handed to the platform.
class BridgeTest : public ::testing::Test, protected BridgeDoubles {
 protected:
  // On the in-memory queue, or on the given one (the file queue, say).
  BridgeServices services(CommandSource* source = nullptr) {
    return servicesWith(scheduler, clock, source ? *source : queue, ports);
  }

  void start() {
    model = BridgeModel::create(services());
    scheduler->runPending();
  }

  const BridgePublishedState& state() const { return model->published(); }

  // The events handed to the platform since the last take, decoded.
  std::vector<BridgeEvent> takeEvents() {
    std::vector<RecordingDispatch::Message> messages;
    {
      std::lock_guard lock(dispatch->mutex);
      messages.swap(dispatch->messages);
    }
    std::vector<BridgeEvent> events;
    for (auto& message : messages) {
      auto event = decodeBridgeEvent(message.userInfo.at("payload"));
      EXPECT_TRUE(event.has_value());
      if (event) events.push_back(std::move(*event));
      pendingCompletions.push_back(std::move(message.completion));
    }
    return events;
  }

  std::vector<std::string> takeEventTypes() {
    std::vector<std::string> types;
    for (const auto& event : takeEvents()) types.push_back(event.type);
    return types;
  }

  // Completes every message taken so far, then lets the reports run.
  void completeDeliveries(std::optional<std::string> error = std::nullopt) {
    takeEvents();
    auto completions = std::move(pendingCompletions);
    pendingCompletions.clear();
    for (auto& completion : completions) completion(error);
    scheduler->runPending();
  }

  // Puts a command in the queue and wakes the controller.
  void deliver(const BridgeCommand& command) {
    queue.add(command);
    wakeUp.post();
    scheduler->runPending();
  }

  BridgeCommand configure(
      std::optional<std::string> mode, std::optional<std::string> client = std::string(kClientA),
      std::optional<std::string> session = std::string(kSessionS),
      std::optional<BridgeTimebasePayload> timebase = payload(CWTimebase::fps24)) {
    BridgeCommand command;
    command.type = "configure";
    command.mode = std::move(mode);
    command.clientId = std::move(client);
    command.sessionId = std::move(session);
    command.timebase = timebase;
    command.protocolVersion = 2;
    command.requestId = "cfg-" + std::to_string(++requests_);
    return command;
  }

  BridgeCommand transport(std::string action, std::string timecode, std::int64_t sequence,
                          std::optional<std::string> requestId = std::nullopt) {
    BridgeCommand command;
    command.type = "transport";
    command.action = std::move(action);
    command.timecode = std::move(timecode);
    command.sequence = sequence;
    command.sentAtMs = clock.wallMs();
    command.clientId = kClientA;
    command.sessionId = kSessionS;
    command.protocolVersion = 2;
    command.requestId = requestId ? *requestId : "req-" + std::to_string(++requests_);
    return command;
  }

  BridgeCommand statusRequest(std::string requestId) {
    BridgeCommand command;
    command.type = "status-request";
    command.clientId = kClientA;
    command.protocolVersion = 2;
    command.requestId = std::move(requestId);
    return command;
  }

  // Starts, makes client A of session S the master at the given rate, and
  // forgets the start-up events.
  void startAsMaster(const CWTimebase& timebase = CWTimebase::fps24) {
    start();
    deliver(configure("cuewright-master", kClientA, kSessionS, payload(timebase)));
    takeEvents();
  }

  FakeClock clock;
  std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>(clock);
  FakeCommandQueue queue{clock};
  LoopbackPortsFactory ports{*scheduler, clock};
  std::vector<DispatchCompletion> pendingCompletions;
  std::shared_ptr<BridgeModel> model;

 private:
  int requests_ = 0;
};

}  // namespace cuewright::testing

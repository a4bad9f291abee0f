#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bridge/BridgeState.h"
#include "bridge/BridgeTexts.h"
#include "bridge/CommandSource.h"
#include "bridge/CommandTrace.h"
#include "bridge/DesktopServices.h"
#include "bridge/Heartbeat.h"
#include "bridge/PlatformServices.h"
#include "bridge/RecordKey.h"
#include "bridge/RequestCache.h"
#include "bridge/TransportIntake.h"
#include "bridge/WorkstationDetection.h"
#include "events/BundleCatalogue.h"
#include "events/EventDispatcher.h"
#include "events/MessageDispatch.h"
#include "midi/ports/MidiPorts.h"
#include "protocol/BridgeRecords.h"
#include "protocol/WakeUpSignal.h"
#include "support/Clock.h"
#include "support/MainThreadScheduler.h"
#include "timecode/CWTimebase.h"
#include "timecode/CWTimecode.h"

namespace cuewright {

inline constexpr const char* kAccessibilitySettingsUrl =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

// What the controller stands on. Everything given by reference must outlive
// the controller.
struct BridgeServices {
  std::shared_ptr<MainThreadScheduler> mainThread;
  const Clock& clock;
  CommandSource& queue;
  WakeUpObserver& wakeUp;
  const BundleCatalogue& catalogue;
  std::shared_ptr<MessageDispatch> dispatch;
  RunningApplications& applications;
  AccessibilityTrust& accessibility;
  UrlOpener& urlOpener;
  MidiPortsFactory& midiPorts;
  std::string homeUrl;
  // Nothing where the platform has no page for the permission.
  std::optional<std::string> accessibilitySettingsUrl = std::string(kAccessibilitySettingsUrl);
  // Absent: no keystroke can be made, so the record key always fails.
  KeyPoster* keyPoster = nullptr;
  // Absent: copying the diagnostics does nothing.
  Pasteboard* pasteboard = nullptr;
  // Absent: each workstation's own record method.
  std::optional<RecordMethod> recordMethod = std::nullopt;
  // The process or MIDI client to take as the workstation, whatever else
  // runs (--workstation NAME); absent: the usual search.
  std::optional<std::string> workstation = std::nullopt;
};

// The one controller of the bridge application: owns the MIDI ports and the
// event dispatcher, drains the command queue, checks every command and
// reports each outcome to the page. Main thread only; every callback it hands
// out holds it weakly.
class BridgeModel : public std::enable_shared_from_this<BridgeModel> {
 public:
  using TraceRecord = CommandTrace::Record;
  using Observer = std::function<void(BridgeField)>;

  static constexpr std::chrono::milliseconds kHeartbeatInterval{2000};
  static constexpr double kStaleCommandSeconds = 10.0;
  // A drain's share of one main-thread turn: this many commands, or this
  // long on the monotonic clock, whichever comes first.
  static constexpr std::size_t kDrainSliceCommands = 64;
  static constexpr std::chrono::nanoseconds kDrainSliceBudget = std::chrono::milliseconds(4);

  // Runs the whole start-up: purge, refresh (with the first status event),
  // the queue wake-up and the heartbeat.
  static std::shared_ptr<BridgeModel> create(BridgeServices services);

  // Cancels the tasks and stops observing the wake-up; the MIDI ports are
  // released with the rest.
  ~BridgeModel();
  BridgeModel(const BridgeModel&) = delete;
  BridgeModel& operator=(const BridgeModel&) = delete;

  const BridgePublishedState& published() const { return state_; }
  // Calls the observer after every change of a published field, until the
  // returned handle is released.
  [[nodiscard]] std::shared_ptr<void> observe(Observer observer);

  // For the window and the shell.
  void refresh();
  void openAccessibilitySettings();
  void openWebApplication();
  // Puts the diagnostics report on the pasteboard, replacing what it held.
  void copyDiagnostics();
  // The report as copyDiagnostics writes it: pretty-printed JSON with sorted
  // keys, or nothing when it cannot be written.
  std::optional<std::string> diagnosticsText() const;

  // The window's texts, computed from the published fields; each static form
  // computes the same from any state (BridgeDisplayTexts.cpp).
  std::string statusHeadline() const;
  // `browser` as the sentence names it: the platform's browser.
  std::string statusDetail(std::string_view browser = "Safari") const;
  std::string modeDisplayName() const;
  std::string controlSummary() const;
  std::string timecodeStatusText() const;
  static std::string statusHeadline(const BridgePublishedState& state);
  static std::string statusDetail(const BridgePublishedState& state,
                                  std::string_view browser = "Safari");
  // `workstation` as the mode's name names it: the detected one's name.
  static std::string modeDisplayName(std::string_view mode,
                                     std::string_view workstation = "Pro Tools");
  static std::string controlSummary(const BridgePublishedState& state);
  static std::string timecodeStatusText(const BridgePublishedState& state);

  // Shared by the controller's own steps.
  BridgeEvent makeEvent(std::string_view type) const;
  void sendStatus(const BridgeCommand* replyingTo = nullptr);
  void updateDetection();
  std::optional<RunningApplication> findProTools() const;
  // The workstation now: Pro Tools, else the MIDI client connected to the
  // ports earliest, or the one named in the services. `forKey`: a connected
  // workstation's process is looked for again, as the record key goes to it.
  std::optional<Workstation> findWorkstation(bool forKey = false);
  // The workstation as last detected.
  const std::optional<Workstation>& workstation() const { return workstation_; }
  // How the texts name the workstation: the one detected, else Pro Tools.
  std::string workstationName() const;
  // "Connections refreshed · PT MTC return required in both modes", naming
  // the workstation.
  std::string connectionsRefreshedText() const;
  void drainCommandQueue();
  void reportResult(const BridgeCommand& command, std::string_view phase, bool ok,
                    std::string_view message);
  // Whether the record key can be pressed now; sets recordShortcutReady and,
  // when not, the status text saying why.
  bool recordShortcutAvailable();
  // Carries out the record action of the method, to enter record or leave
  // it: the key down and up to the workstation, or Record Strobe or Record
  // Exit; true when it went.
  bool postRecordShortcut(const RecordMethod& method, bool enter);

  // Read-only views of private state, for diagnostics and tests.
  const std::shared_ptr<EventDispatcher>& dispatcher() const { return dispatcher_; }
  const std::shared_ptr<MidiPorts>& midi() const { return midi_; }
  const CWTimebase& configuredTimebase() const { return configuredTimebase_; }
  const std::optional<std::string>& activeSessionId() const { return activeSessionId_; }
  const std::optional<std::string>& activeClientId() const { return activeClientId_; }
  std::int64_t lastSequence() const { return lastSequence_; }
  std::int64_t lastWebCommandAt() const { return lastWebCommandAt_; }
  bool recordRequested() const { return recordRequested_; }
  std::uint64_t lastMTCUptime() const { return lastMTCUptime_; }
  std::uint64_t lastInputUptime() const { return lastInputUptime_; }
  const std::deque<TraceRecord>& trace() const { return trace_.records(); }
  const std::unordered_map<std::string, BridgeEvent>& requestResults() const {
    return requestCache_.results();
  }
  const std::deque<std::string>& requestOrder() const { return requestCache_.order(); }
  // Why the queue wake-up could not be observed; the heartbeat still drains.
  const std::optional<Error>& wakeUpError() const { return wakeUpError_; }

 private:
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  BridgeModel(Passkey, BridgeServices services);

 private:
  void start();
  void heartbeatTick();
  void onQueueWakeUp();
  void drainPending(std::optional<BridgeCommand> previous = std::nullopt);
  void continueDrainLater(std::optional<BridgeCommand> previous);
  bool sliceSpent(std::uint64_t beganUptimeNs) const;
  std::optional<BridgeCommand> processNextCommand();
  void handleTransport(const BridgeCommand& command);
  void answerFromCache(const BridgeCommand& command, const BridgeEvent& cached);
  // A command's answer: the template addressed to the command's request,
  // client and session, with the outcome and its message.
  BridgeEvent resultEvent(std::string_view type, const BridgeCommand& command, bool ok,
                          std::string_view message) const;
  // Sends a command result, and the record result a record command also gets.
  void sendResult(const BridgeCommand& command, BridgeEvent result);
  void executeTransport(const BridgeCommand& command, const CWTimecode& timecode,
                        std::string_view action);
  enum class SecondStep { play, record };
  bool locate(const BridgeCommand& command, const CWTimecode& timecode);
  void stopOrPause(const BridgeCommand& command, const CWTimecode& timecode, bool pause);
  void startSecondStep(const BridgeCommand& command, SecondStep step);
  void runSecondStep(const BridgeCommand& command, SecondStep step);
  void cancelOperation();
  void restartStopWatch();
  void noteLocateSent(const CWTimecode& timecode, const SendReceipt& receipt);
  void measureLocateRoundTrip(const ReceivedMTC& received);
  void handleConfigure(const BridgeCommand& command);
  void reportConfigured(const BridgeCommand& command, bool ok, std::string_view message);
  void publishWorkstation(std::optional<Workstation> found);
  void handleMTC(const ReceivedMTC& received);
  void handleMMC(const ReceivedMMC& received);
  // Makes the MIDI ports when there are none, or none that still work.
  // Returns the creation error when it failed.
  std::optional<MidiError> ensurePorts();
  void onDelivery(bool success, const std::optional<std::string>& errorText);
  void receiverJoined(const std::string& extensionIdentifier);
  static bool presentAndNotEmpty(const std::optional<std::string>& text);
  void send(BridgeEvent event);

  // Sets a published field and announces it, when it changed.
  template <BridgeField field>
  void publish(typename BridgeFieldMember<field>::Type value) {
    auto& current = state_.*BridgeFieldMember<field>::member;
    if (current == value) return;
    current = std::move(value);
    announce(field);
  }
  void announce(BridgeField field);

  BridgeServices services_;
  BridgePublishedState state_;
  std::vector<std::weak_ptr<Observer>> observers_;

  std::shared_ptr<EventDispatcher> dispatcher_;
  std::shared_ptr<MidiPorts> midi_;
  CWTimebase configuredTimebase_ = CWTimebase::fps24;
  std::optional<std::string> activeSessionId_;
  std::optional<std::string> activeClientId_;
  std::int64_t lastSequence_ = -1;
  std::int64_t lastWebCommandAt_ = 0;
  bool recordRequested_ = false;
  std::uint64_t lastMTCUptime_ = 0;
  std::uint64_t lastInputUptime_ = 0;
  std::optional<TaskHandle> stopTask_;
  std::optional<TaskHandle> operationTask_;
  CommandTrace trace_;
  RequestCache requestCache_;
  WorkstationFinder finder_;
  RecordKey recordKey_;
  Heartbeat heartbeat_;
  // The last locate that went out, until the workstation reports its position.
  struct SentLocate {
    CWTimecode timecode;
    std::uint64_t sentUptimeNs = 0;
  };
  std::optional<SentLocate> sentLocate_;
  std::optional<Workstation> workstation_;

  bool drainContinues_ = false;  // a continuation of a drain is posted

  std::unique_ptr<WakeUpObservation> wakeUpObservation_;
  std::optional<Error> wakeUpError_;
};

// A text that forms a URL: a scheme (a letter, then letters, digits, "+",
// "-" or ".") and a colon, then no spaces or control characters.
bool formsUrl(std::string_view text);

// The frame rate as the window shows it: "%.3f" frames per second, then DF
// or NDF, e.g. "29.970 DF".
std::string detectedTimebaseText(const CWTimebase& timebase);

}  // namespace cuewright

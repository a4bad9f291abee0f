/*
 * Runs the real bridge, event relay and native host as child processes for the tests, all pointed
 * at one container folder through CUEWRIGHT_GROUP_CONTAINER, which is how they find each other. A
 * test starts a bridge, sends JSON messages through a native host (one batch, or a host kept open)
 * and reads the resulting events from a relay. Messages on the hosts' pipes are frames: a 32-bit
 * length, then that many bytes of JSON. The readers give up after a time bound and return nothing,
 * so a silent process fails a test instead of hanging it.
 */
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "FrameHeader.h"
#include "TemporaryDirectory.h"
#include "WaitUntil.h"
#include "protocol/BridgeRecords.h"
#include "support/Json.h"

namespace cuewright::testing {

// Leaves the streams at their defaults; callers set those they need before they construct the
// ChildProcess.
inline ProcessOptions onContainer(std::vector<std::string> arguments,
                                  const std::filesystem::path& container) {
  ProcessOptions options{.arguments = std::move(arguments)};
  options.set("CUEWRIGHT_GROUP_CONTAINER", container.string());
  return options;
}

// The headless bridge on a container, its stderr collected.
inline std::unique_ptr<ChildProcess> startBridge(
    const std::filesystem::path& container, std::vector<std::string> extra = {"--midi", "loopback"},
    std::vector<std::pair<std::string, std::string>> environment = {}) {
  // The extra arguments follow --headless. The default keeps a test on the loopback MIDI ports,
  // and a caller that passes an empty list drops that choice too, as the JACK tests do.
  std::vector<std::string> arguments = {CUEWRIGHT_SYNC_BRIDGE, "--headless"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  auto options = onContainer(arguments, container);
  for (auto& [name, value] : environment) options.set(name, value);
  options.output = Stream::pipe;
  options.error = Stream::pipe;
  return std::make_unique<ChildProcess>(options);
}

// A browser's event relay, its stdin held open, each event read as it comes.
class Relay {
 public:
  // The lambda runs at once and finishes the options before process_ is constructed from them,
  // because the child starts with its streams already chosen. The extension address is the
  // argument a browser would pass.
  explicit Relay(const std::filesystem::path& container)
      : process_([&] {
          auto options =
              onContainer({CUEWRIGHT_EVENT_RELAY, "chrome-extension://test/"}, container);
          options.input = Stream::pipe;
          options.output = Stream::pipe;
          options.error = Stream::null;
          return options;
        }()) {}

  // The next event, or nothing when none came within the bound.
  std::optional<BridgeEvent> next(std::chrono::milliseconds bound = kWaitBound) {
    // The length is read straight into an integer because native messaging sends it in the
    // machine's own byte order. For a body of 300 bytes the first read takes 4 bytes and the
    // second 300.
    std::uint32_t length = 0;
    // The bound goes to each of the two reads separately, so a slow frame can take longer than one
    // bound in total.
    if (!readFully(process_.output(), &length, sizeof length, bound)) return std::nullopt;
    std::string body(length, '\0');
    if (!readFully(process_.output(), body.data(), length, bound)) return std::nullopt;
    const auto message = json::parse(body);
    // Nothing is also the answer for a body that is not JSON or has no userInfo, so callers cannot
    // tell that from silence.
    if (!message || !message->contains("userInfo")) return std::nullopt;
    return decodeBridgeEvent(message->at("userInfo").at("payload"));
  }

  // The next event of this type, skipping others (kept in `skipped`).
  std::optional<BridgeEvent> nextOf(std::string_view type,
                                    std::chrono::milliseconds bound = kWaitBound) {
    // One deadline covers the whole search. With a bound of 5000 ms and 1200 ms spent on skipped
    // events, the next read gets 3800 ms, so a steady flow of other events cannot extend the wait
    // for ever.
    const auto limit = std::chrono::steady_clock::now() + bound;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          limit - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto event = next(left);
      if (!event) return std::nullopt;
      if (event->type == type) return event;
      skipped.push_back(std::move(*event));
    }
  }

  // In order of arrival, and added to by each nextOf call; nothing here empties it. Events taken
  // directly with next are not recorded.
  std::vector<BridgeEvent> skipped;

 private:
  ChildProcess process_;
};

// Sends the messages through one native host process, as a browser port
// would, and returns its replies.
inline std::vector<json::Json> sendThroughHost(const std::filesystem::path& container,
                                               const std::vector<json::Json>& messages) {
  auto options = onContainer({CUEWRIGHT_NATIVE_HOST, "chrome-extension://test/"}, container);
  options.input = Stream::pipe;
  options.output = Stream::pipe;
  options.error = Stream::null;
  ChildProcess host(options);
  std::string input;
  // All frames are joined and handed over in one go, so no message can depend on the reply to an
  // earlier one. OpenHost is for that.
  for (const auto& message : messages) input += framed(message.dump());
  const auto result = host.communicate(input);
  std::vector<json::Json> replies;
  for (const auto& body : splitFrames(result.output).bodies) {
    // A reply that does not parse is dropped, so the result can be shorter than the number of
    // frames received.
    if (auto reply = json::parse(body)) replies.push_back(std::move(*reply));
  }
  return replies;
}

// A host kept open, as a browser's port keeps one: each message is answered
// as soon as it is queued.
class OpenHost {
 public:
  // Set up like Relay, but stderr is discarded and stdin stays open between calls to send, so one
  // process serves them all.
  explicit OpenHost(const std::filesystem::path& container)
      : process_([&] {
          auto options =
              onContainer({CUEWRIGHT_NATIVE_HOST, "chrome-extension://test/"}, container);
          options.input = Stream::pipe;
          options.output = Stream::pipe;
          options.error = Stream::null;
          return options;
        }()) {}

  // The reply, or nothing when none came within the bound.
  std::optional<json::Json> send(const json::Json& message,
                                 std::chrono::milliseconds bound = kWaitBound) {
    // Writes one frame and reads one frame back. Replies are matched to messages by order alone,
    // so each message sent this way must be one that gets exactly one reply.
    const std::string bytes = framed(message.dump());
    if (!writeFully(process_.input(), bytes.data(), bytes.size())) return std::nullopt;
    std::uint32_t length = 0;
    if (!readFully(process_.output(), &length, sizeof length, bound)) return std::nullopt;
    std::string body(length, '\0');
    if (!readFully(process_.output(), body.data(), length, bound)) return std::nullopt;
    return json::parse(body);
  }

 private:
  ChildProcess process_;
};

// Wall time and not the steady clock, because the value goes into messages read by another
// process, which needs a shared epoch.
inline std::int64_t wallMsNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A page's request at 25 frames per second, given as 25/1 without drop frame. The client and
// session are the same as in transportMessage, so the two can be used together as one tab.
inline json::Json configureMessage(const std::string& mode, const std::string& requestId) {
  return {
      {"type", "configure"},
      {"mode", mode},
      {"clientId", "tab-1"},
      {"sessionId", "session-1"},
      {"requestId", requestId},
      {"protocolVersion", 2},
      {"timebase", {{"numerator", 25}, {"denominator", 1}, {"nominal", 25}, {"dropFrame", false}}}};
}

// The caller chooses the sequence number. sentAtMs is taken when the message is built, so build it
// just before sending or it will look old.
inline json::Json transportMessage(std::int64_t sequence, const std::string& requestId) {
  return {{"type", "transport"},  {"action", "locate"},       {"timecode", "01:00:00:00"},
          {"clientId", "tab-1"},  {"sessionId", "session-1"}, {"requestId", requestId},
          {"protocolVersion", 2}, {"sequence", sequence},     {"sentAtMs", wallMsNow()}};
}

// Carries no sessionId, unlike the other two messages.
inline json::Json helloMessage(const std::string& requestId) {
  return {
      {"type", "hello"}, {"clientId", "tab-1"}, {"requestId", requestId}, {"protocolVersion", 2}};
}

// Device and inode of a file, to see that nobody replaced it.
inline std::optional<std::pair<dev_t, ino_t>> identity(const std::filesystem::path& path) {
  // lstat looks at a symbolic link itself, not its target, so swapping a link is noticed as well.
  // A path that cannot be examined gives nothing.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return std::make_pair(st.st_dev, st.st_ino);
}

}  // namespace cuewright::testing

/*
 * Stands in, in memory, for the plug-ins folder and the message channel of event tests. A test
 * fills the catalogue with bundles, such as those the helpers below build, and the code under test
 * lists the folder and opens the paths it got back. The dispatch keeps each message together with
 * its completion, so the test decides when, or whether, it completes. One mutex guards both the
 * recorded messages and the listener.
 */
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "events/BundleCatalogue.h"
#include "events/MessageDispatch.h"
#include "support/Json.h"

namespace cuewright::testing {

// A plug-ins folder held in memory: entries in listing order, each with the
// bundle it opens as (or none when it is not a bundle).
class FakeBundleCatalogue final : public BundleCatalogue {
 public:
  struct Entry {
    std::string name;
    std::optional<EmbeddedBundle> bundle;
  };

  std::optional<std::filesystem::path> folder = std::filesystem::path("/App/PlugIns");
  bool listingFails = false;
  std::vector<Entry> entries;

  FakeBundleCatalogue& add(std::string name, std::optional<EmbeddedBundle> bundle) {
    entries.push_back({std::move(name), std::move(bundle)});
    return *this;
  }

  std::optional<std::filesystem::path> builtInPlugInsFolder() const override { return folder; }

  std::optional<std::vector<std::filesystem::path>> contentsOfFolder(
      const std::filesystem::path& f) const override {
    // An unset folder never equals f, so the listing fails then too, as it does for a path other
    // than folder.
    if (listingFails || f != folder) return std::nullopt;
    std::vector<std::filesystem::path> out;
    for (const auto& e : entries) out.push_back(f / e.name);
    return out;
  }

  std::optional<EmbeddedBundle> openBundle(const std::filesystem::path& location) const override {
    // Counts each call, even one that finds no bundle.
    ++opened;
    for (const auto& e : entries) {
      // Of two entries with the same name, the first is the one opened.
      if (folder && *folder / e.name == location) return e.bundle;
    }
    return std::nullopt;
  }

  mutable int opened = 0;
};

inline EmbeddedBundle bundleWithPoint(std::optional<std::string> identifier, json::Json point) {
  return EmbeddedBundle{json::Json{{"NSExtension", {{"NSExtensionPointIdentifier", point}}}},
                        std::move(identifier)};
}

inline EmbeddedBundle webExtension(std::optional<std::string> identifier) {
  return bundleWithPoint(std::move(identifier), "com.apple.Safari.web-extension");
}

// Records every message; completes none until the test says so.
class RecordingDispatch final : public MessageDispatch {
 public:
  // The frame as it was handed over, and its text read back.
  struct Message {
    std::string frame;
    std::string name;
    std::string target;
    json::Json userInfo;
    DispatchCompletion completion;
  };

  void dispatchMessage(std::string_view target, MessageFrame message,
                       DispatchCompletion completion) override {
    Message recorded;
    recorded.frame = message.bytes();
    recorded.target = target;
    const auto parsed = json::parse(message.text());
    // A text that is not a JSON object leaves name and userInfo at their defaults; the message is
    // still recorded with its frame and completion.
    if (parsed && parsed->is_object()) {
      recorded.name = json::asString(parsed->value("name", json::Json())).value_or("");
      recorded.userInfo = parsed->value("userInfo", json::Json());
    }
    recorded.completion = std::move(completion);
    std::lock_guard lock(mutex);
    messages.push_back(std::move(recorded));
  }

  void onReceiverJoined(ReceiverJoined listener) override {
    std::lock_guard lock(mutex);
    joined = std::move(listener);
  }

  // As a receiver serving the extension would, once it listens.
  void receiverJoins(const std::string& extensionIdentifier) {
    // The listener is copied under the lock and called after its release: one that dispatches a
    // message in turn takes this mutex again, and std::mutex is not recursive.
    ReceiverJoined listener;
    {
      std::lock_guard lock(mutex);
      listener = joined;
    }
    if (listener) listener(extensionIdentifier);
  }

  std::mutex mutex;
  std::vector<Message> messages;
  ReceiverJoined joined;
};

}  // namespace cuewright::testing

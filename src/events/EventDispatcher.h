#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "events/BundleCatalogue.h"
#include "events/MessageDispatch.h"
#include "protocol/BridgeRecords.h"
#include "support/MainThreadScheduler.h"

namespace cuewright {

// The bridge's only channel back to the page: stamps each event with its
// running number and this instance's identity and sends it to the one
// embedded web extension. Belongs to the main thread; create it with create().
class EventDispatcher : public std::enable_shared_from_this<EventDispatcher> {
 public:
  using DeliveryCallback =
      std::function<void(bool success, const std::optional<std::string>& errorText)>;

  static constexpr const char* kMessageName = "cuewright-bridge-event";
  static constexpr const char* kPayloadKey = "payload";
  static constexpr const char* kWebExtensionPoint = "com.apple.Safari.web-extension";
  static constexpr const char* kExtensionKey = "NSExtension";
  static constexpr const char* kExtensionPointKey = "NSExtensionPointIdentifier";
  static constexpr const char* kBundleExtension = ".appex";
  static constexpr const char* kNoTargetText =
      "No unique embedded browser extension found. Check the bridge's PlugIns folder.";
  static constexpr const char* kDeliveryErrorPrefix = "Browser return channel: ";

  // Scans the catalogue once, here. Completions of `dispatch` reach the
  // dispatcher only through `mainThread`.
  static std::shared_ptr<EventDispatcher> create(const BundleCatalogue& catalogue,
                                                 std::shared_ptr<MessageDispatch> dispatch,
                                                 std::shared_ptr<MainThreadScheduler> mainThread);

  EventDispatcher(const EventDispatcher&) = delete;
  EventDispatcher& operator=(const EventDispatcher&) = delete;

  // Told the outcome of each sendEvent, always on the main thread.
  DeliveryCallback onDelivery;

  std::int64_t eventSequence() const { return eventSequence_; }
  const std::string& instanceId() const { return instanceId_; }
  const std::optional<std::string>& extensionBundleIdentifier() const {
    return extensionBundleIdentifier_;
  }

  void sendEvent(BridgeEvent event);

  // The identifier of the one embedded web extension; nothing with none or several.
  static std::optional<std::string> discoverExtensionBundleIdentifier(
      const BundleCatalogue& catalogue);
  // The bundle's identifier when the location is a web extension bundle.
  static std::optional<std::string> webExtensionIdentifier(const BundleCatalogue& catalogue,
                                                           const std::filesystem::path& location);

 private:
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  EventDispatcher(Passkey, std::optional<std::string> extensionBundleIdentifier,
                  std::shared_ptr<MessageDispatch> dispatch,
                  std::shared_ptr<MainThreadScheduler> mainThread);

 private:
  void report(bool success, const std::optional<std::string>& errorText);

  std::int64_t eventSequence_ = 0;
  const std::string instanceId_;
  const std::optional<std::string> extensionBundleIdentifier_;
  const std::shared_ptr<MessageDispatch> dispatch_;
  const std::shared_ptr<MainThreadScheduler> mainThread_;
};

}  // namespace cuewright

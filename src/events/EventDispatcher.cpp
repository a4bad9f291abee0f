#include "events/EventDispatcher.h"

#include <utility>
#include <vector>

#include "support/RandomUuid.h"

namespace cuewright {
namespace {

// Room for the frame's header, then the message up to the event's object:
// {"name":"cuewright-bridge-event","userInfo":{"payload":
std::string messagePrefix() {
  static const std::string prefix = std::string(kFrameHeaderSize, '\0') + R"({"name":")" +
                                    EventDispatcher::kMessageName + R"(","userInfo":{")" +
                                    EventDispatcher::kPayloadKey + R"(":)";
  // Most events fit, so the text is written without growing the buffer.
  constexpr std::size_t kTypicalFrame = 768;
  std::string frame;
  frame.reserve(kTypicalFrame);
  frame.append(prefix);
  return frame;
}

}  // namespace

std::shared_ptr<EventDispatcher> EventDispatcher::create(
    const BundleCatalogue& catalogue, std::shared_ptr<MessageDispatch> dispatch,
    std::shared_ptr<MainThreadScheduler> mainThread) {
  return std::make_shared<EventDispatcher>(Passkey{},
                                                  discoverExtensionBundleIdentifier(catalogue),
                                                  std::move(dispatch), std::move(mainThread));
}

EventDispatcher::EventDispatcher(Passkey,
                                               std::optional<std::string> extensionBundleIdentifier,
                                               std::shared_ptr<MessageDispatch> dispatch,
                                               std::shared_ptr<MainThreadScheduler> mainThread)
    : instanceId_(newRandomUuid()),
      extensionBundleIdentifier_(std::move(extensionBundleIdentifier)),
      dispatch_(std::move(dispatch)),
      mainThread_(std::move(mainThread)) {}

std::optional<std::string> EventDispatcher::discoverExtensionBundleIdentifier(
    const BundleCatalogue& catalogue) {
  const auto folder = catalogue.builtInPlugInsFolder();
  if (!folder) return std::nullopt;
  const auto entries = catalogue.contentsOfFolder(*folder);
  if (!entries) return std::nullopt;

  std::vector<std::string> found;
  for (const auto& entry : *entries) {
    if (entry.extension() != kBundleExtension) continue;
    if (auto identifier = webExtensionIdentifier(catalogue, entry)) {
      found.push_back(std::move(*identifier));
    }
  }
  // Never guess between several extensions.
  if (found.size() != 1) return std::nullopt;
  return found.front();
}

std::optional<std::string> EventDispatcher::webExtensionIdentifier(
    const BundleCatalogue& catalogue, const std::filesystem::path& location) {
  const auto bundle = catalogue.openBundle(location);
  if (!bundle || !bundle->infoDictionary || !bundle->infoDictionary->is_object()) {
    return std::nullopt;
  }
  const auto extension = bundle->infoDictionary->find(kExtensionKey);
  if (extension == bundle->infoDictionary->end() || !extension->is_object()) return std::nullopt;
  const auto point = extension->find(kExtensionPointKey);
  if (point == extension->end() || json::asString(*point) != kWebExtensionPoint) {
    return std::nullopt;
  }
  return bundle->bundleIdentifier;
}

void EventDispatcher::sendEvent(BridgeEvent event) {
  if (!extensionBundleIdentifier_) {
    report(false, std::string(kNoTargetText));
    return;
  }

  ++eventSequence_;
  event.eventSequence = eventSequence_;
  event.bridgeInstanceId = instanceId_;
  event.extensionBundleIdentifier = extensionBundleIdentifier_;

  // Written once, straight into the frame every receiver gets. An event that
  // cannot be written (a non-finite number, text that is not UTF-8) is
  // dropped without a word; its sequence number stays used.
  std::string frame = messagePrefix();
  if (!appendJson(frame, event)) return;
  frame.append("}}");

  std::weak_ptr<EventDispatcher> weakSelf = weak_from_this();
  std::shared_ptr<MainThreadScheduler> mainThread = mainThread_;
  dispatch_->dispatchMessage(*extensionBundleIdentifier_, MessageFrame(std::move(frame)),
                             [weakSelf, mainThread](std::optional<std::string> errorDescription) {
                               // Any thread: touch only the error text and the weak reference here.
                               std::optional<std::string> errorText;
                               if (errorDescription)
                                 errorText = kDeliveryErrorPrefix + *errorDescription;
                               mainThread->post([weakSelf, errorText = std::move(errorText)] {
                                 if (auto self = weakSelf.lock())
                                   self->report(!errorText, errorText);
                               });
                             });
}

void EventDispatcher::report(bool success, const std::optional<std::string>& errorText) {
  if (!onDelivery) return;
  // A copy, so the callback may replace onDelivery while it runs.
  const DeliveryCallback callback = onDelivery;
  callback(success, errorText);
}

}  // namespace cuewright

#include "ui/ViewController.h"

namespace cuewright::ui {

void UnavailableExtensionSettings::getStateOfExtension(std::string_view identifier,
                                                       StateCompletion completion) {
  completion(std::nullopt, Error{.message = "cannot read the state of " + std::string(identifier) +
                                            ": the browser does not tell other programs"});
}

void UnavailableExtensionSettings::showPreferencesForExtension(std::string_view identifier,
                                                               Completion completion) {
  completion(Error{.message = "cannot open the settings of " + std::string(identifier) +
                              ": the browser does not let other programs open them"});
}

std::string ViewController::showScript(std::string_view platform) {
  return "show('" + std::string(platform) + "')";
}

std::string ViewController::showScript(std::string_view platform, bool enabled) {
  return "show('" + std::string(platform) + "', " + (enabled ? "true" : "false") + ", true)";
}

void ViewController::viewDidLoad() {
  // Without the outlet there is nothing to show the page in.
  if (!webView) return;
  const std::weak_ptr<ViewController> weak = weak_from_this();
  webView->setNavigationDelegate([weak] {
    if (const auto self = weak.lock()) self->webViewDidFinishNavigation();
  });
  webView->addScriptMessageHandler(kHandlerName, [weak](const json::Json& body) {
    if (const auto self = weak.lock()) self->didReceiveScriptMessage(body);
  });
  const std::string page = std::string(kPageName) + "." + kPageExtension;
  webView->loadFileUrl(services_.resources / page, services_.resources);
}

void ViewController::webViewDidFinishNavigation() {
  if (!webView) return;
  webView->evaluateJavaScript(showScript(services_.platform));
  if (!services_.extensions) return;
  services_.extensions->getStateOfExtension(
      services_.extensionIdentifier,
      [view = webView, mainThread = services_.mainThread, platform = services_.platform](
          std::optional<ExtensionSettings::State> state, std::optional<Error> error) {
        // An error or no state: the page keeps what the first call showed.
        if (error || !state) return;
        const bool enabled = state->isEnabled;
        mainThread->post(
            [view, platform, enabled] { view->evaluateJavaScript(showScript(platform, enabled)); });
      });
}

void ViewController::didReceiveScriptMessage(const json::Json& body) {
  if (!body.is_string() || body.get<std::string>() != kOpenPreferences) return;
  if (!services_.extensions) return;
  services_.extensions->showPreferencesForExtension(
      services_.extensionIdentifier,
      // Holds what ending the application needs, not the controller: a
      // settings service that keeps its completion would keep us for ever.
      [mainThread = services_.mainThread,
       terminate = services_.terminate](std::optional<Error> error) {
        // Settings that did not open leave the application running.
        if (error || !terminate) return;
        mainThread->post(terminate);
      });
}

}  // namespace cuewright::ui

#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/Error.h"
#include "support/Json.h"
#include "support/MainThreadScheduler.h"

namespace cuewright::ui {

// What the page controller needs of a web view: a page loaded from a file,
// script evaluated in it, and the messages its script posts to named
// handlers.
class WebView {
 public:
  using NavigationFinished = std::function<void()>;
  // The body as the page posted it: text, number, object or anything else.
  using ScriptMessageHandler = std::function<void(const json::Json& body)>;

  virtual ~WebView() = default;
  virtual void setNavigationDelegate(NavigationFinished didFinishNavigation) = 0;
  virtual void addScriptMessageHandler(std::string_view name, ScriptMessageHandler handler) = 0;
  // Loads the page, letting it read every file under readAccess.
  virtual void loadFileUrl(const std::filesystem::path& page,
                           const std::filesystem::path& readAccess) = 0;
  // Fire and forget.
  virtual void evaluateJavaScript(std::string_view script) = 0;
};

// The browser's view of the web extension. Completions may run on any
// thread.
class ExtensionSettings {
 public:
  struct State {
    bool isEnabled = false;
  };
  using StateCompletion = std::function<void(std::optional<State>, std::optional<Error>)>;
  using Completion = std::function<void(std::optional<Error>)>;

  virtual ~ExtensionSettings() = default;
  virtual void getStateOfExtension(std::string_view identifier, StateCompletion completion) = 0;
  virtual void showPreferencesForExtension(std::string_view identifier, Completion completion) = 0;
};

// Where the browser's extension state cannot be read and its settings page
// cannot be opened from outside (Linux): every request fails, so the page
// keeps its first state and the application keeps running.
class UnavailableExtensionSettings final : public ExtensionSettings {
 public:
  void getStateOfExtension(std::string_view identifier, StateCompletion completion) override;
  void showPreferencesForExtension(std::string_view identifier, Completion completion) override;
};

// The controller of the resource page that reports the extension's state:
// it loads the page, tells it whether the extension is enabled and, when
// the page asks, opens the extension's settings and ends the application.
// Main thread only.
class ViewController : public std::enable_shared_from_this<ViewController> {
 public:
  static constexpr const char* kHandlerName = "controller";
  static constexpr const char* kOpenPreferences = "open-preferences";
  static constexpr const char* kPageName = "Main";
  static constexpr const char* kPageExtension = "html";

  struct Services {
    std::shared_ptr<MainThreadScheduler> mainThread;
    std::shared_ptr<ExtensionSettings> extensions;
    std::function<void()> terminate;  // ends the application
    std::filesystem::path resources;  // the folder holding Main.html
    std::string extensionIdentifier;  // the bundle identifier + ".Extension"
    std::string platform = "mac";     // the first argument of show()
  };

  explicit ViewController(Services services) : services_(std::move(services)) {}

  // The outlet: absent until an interface connects it.
  std::shared_ptr<WebView> webView;

  void viewDidLoad();
  void webViewDidFinishNavigation();
  void didReceiveScriptMessage(const json::Json& body);

  // "show('mac')", and "show('mac', true, true)" or "show('mac', false, true)".
  static std::string showScript(std::string_view platform);
  static std::string showScript(std::string_view platform, bool enabled);

 private:
  Services services_;
};

}  // namespace cuewright::ui

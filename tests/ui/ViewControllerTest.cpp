// The resource page's controller with a web-view double: what it loads,
// the scripts it evaluates for each extension state, and what the page's
// messages make it do.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "FakeClock.h"
#include "ManualScheduler.h"
#include "ui/ViewController.h"

namespace cuewright::ui {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Drives a ViewController through doubles that record every request and answer only when the test
// tells them to. viewDidLoad registers the message handler and the navigation callback and loads
// the page; the test then fires that callback by hand, which evaluates the first script and asks
// for the extension's state. Answers may arrive on any thread, but their effects wait in the
// manual scheduler until runPending. The doubles belong to the fixture and are shared with the
// controller, so a test reads from them what the controller did. The order matters: load, finish,
// answer, then run the pending work.
class FakeWebView final : public WebView {
 public:
  void setNavigationDelegate(NavigationFinished didFinish) override {
    finished = std::move(didFinish);
  }
  void addScriptMessageHandler(std::string_view name, ScriptMessageHandler handler) override {
    handlers.emplace_back(name, std::move(handler));
  }
  void loadFileUrl(const std::filesystem::path& page,
                   const std::filesystem::path& readAccess) override {
    loaded.emplace_back(page, readAccess);
  }
  void evaluateJavaScript(std::string_view script) override { scripts.emplace_back(script); }

  // The page posts a message to a handler by name.
  void post(std::string_view name, const json::Json& body) {
    // Every handler registered under the name gets the body, and a name without a handler is
    // dropped silently.
    for (auto& [handlerName, handler] : handlers) {
      if (handlerName == name) handler(body);
    }
  }

  // Empty until viewDidLoad installs the delegate, so call it only after that.
  NavigationFinished finished;
  std::vector<std::pair<std::string, ScriptMessageHandler>> handlers;
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> loaded;
  std::vector<std::string> scripts;
};

// The browser's extension services; each request waits until the test
// answers it, from any thread.
class FakeExtensionSettings final : public ExtensionSettings {
 public:
  void getStateOfExtension(std::string_view identifier, StateCompletion completion) override {
    stateQueries.emplace_back(identifier);
    // Keeps the callback instead of calling it, which lets a test look at the moment between
    // request and answer. A second request replaces the callback, while stateQueries keeps both
    // identifiers.
    stateCompletion = std::move(completion);
  }
  void showPreferencesForExtension(std::string_view identifier, Completion completion) override {
    preferencesShown.emplace_back(identifier);
    preferencesCompletion = std::move(completion);
  }

  std::vector<std::string> stateQueries;
  std::vector<std::string> preferencesShown;
  StateCompletion stateCompletion;
  Completion preferencesCompletion;
};

constexpr const char* kExtension = "com.cuewright.CuewrightSyncBridge.Extension";

class ViewControllerTest : public ::testing::Test {
 protected:
  std::shared_ptr<ViewController> makeController(std::string platform = "mac") {
    // The terminate callback captures the fixture, so the controller must not call it after the
    // fixture is gone.
    auto controller = std::make_shared<ViewController>(
        ViewController::Services{.mainThread = scheduler,
                                 .extensions = extensions,
                                 .terminate = [this] { ++terminations; },
                                 .resources = "/opt/app/share/cuewright-sync-bridge",
                                 .extensionIdentifier = kExtension,
                                 .platform = std::move(platform)});
    // The web view is attached after construction and is not one of the services, which is why a
    // test can take it away again before loading.
    controller->webView = webView;
    return controller;
  }

  // Loads the page and lets it finish.
  std::shared_ptr<ViewController> loaded(std::string platform = "mac") {
    auto controller = makeController(std::move(platform));
    controller->viewDidLoad();
    // Runs on the test's own thread. When it returns, the first script and the state query are
    // already recorded, without any runPending.
    webView->finished();
    return controller;
  }

  // Answers on another thread, as the browser's services may.
  template <typename Completion, typename... Args>
  static void answerFromAnotherThread(Completion& completion, Args... args) {
    // Joining before the return keeps the captured references valid and lets the test read the
    // doubles without a race.
    std::thread([&] { completion(args...); }).join();
  }

  testing::FakeClock clock;
  // Members are initialised in declaration order, so the clock has to stay above the scheduler
  // built from it.
  std::shared_ptr<testing::ManualScheduler> scheduler =
      std::make_shared<testing::ManualScheduler>(clock);
  std::shared_ptr<FakeWebView> webView = std::make_shared<FakeWebView>();
  std::shared_ptr<FakeExtensionSettings> extensions = std::make_shared<FakeExtensionSettings>();
  int terminations = 0;
};

TEST_F(ViewControllerTest, LoadsTheResourcePageAndRegistersTheHandler) {
  auto controller = makeController();
  controller->viewDidLoad();
  ASSERT_EQ(webView->loaded.size(), 1u);
  EXPECT_EQ(webView->loaded[0].first, "/opt/app/share/cuewright-sync-bridge/Main.html");
  EXPECT_EQ(webView->loaded[0].second, "/opt/app/share/cuewright-sync-bridge");
  ASSERT_EQ(webView->handlers.size(), 1u);
  EXPECT_EQ(webView->handlers[0].first, "controller");
  // The delegate is in place but has not fired, so no script may have been evaluated yet.
  EXPECT_TRUE(webView->finished);
  EXPECT_THAT(webView->scripts, IsEmpty());
}

TEST_F(ViewControllerTest, WithoutItsWebViewNothingHappens) {
  auto controller = makeController();
  // Only the controller's pointer is cleared. The fixture still holds the double, so the checks
  // below can show that it was left alone.
  controller->webView.reset();
  controller->viewDidLoad();
  // Called directly, because without a web view no delegate was installed that could call it.
  controller->webViewDidFinishNavigation();
  EXPECT_THAT(webView->loaded, IsEmpty());
  EXPECT_THAT(extensions->stateQueries, IsEmpty());
}

struct StateCase {
  const char* name;
  std::optional<bool> enabled;  // nothing: no state comes back
  bool fails;
  // The complete list of scripts expected at the end, including the one evaluated before the state
  // is known.
  std::vector<std::string> scripts;
};

class ExtensionState : public ViewControllerTest,
                       public ::testing::WithParamInterface<StateCase> {};

TEST_P(ExtensionState, ShownFirstWithoutThenWithTheState) {
  const auto& c = GetParam();
  auto controller = loaded();
  EXPECT_THAT(webView->scripts, ElementsAre("show('mac')"));
  EXPECT_THAT(extensions->stateQueries, ElementsAre(kExtension));

  std::optional<ExtensionSettings::State> state;
  // Tests whether a value is present, not what it is: the disabled case holds false and still
  // yields State{false}, while noState yields no state at all.
  if (c.enabled) state = ExtensionSettings::State{*c.enabled};
  std::optional<Error> error;
  if (c.fails) error = Error{.message = "cannot read the extension's state: no such extension"};
  // State and error go in together. The failing case passes an enabled state along with an error
  // and still expects only the first script, so an error outranks the state.
  answerFromAnotherThread(extensions->stateCompletion, state, error);
  // Evaluated on the main thread only.
  EXPECT_EQ(webView->scripts.size(), 1u);
  scheduler->runPending();
  EXPECT_EQ(webView->scripts, c.scripts);
}

INSTANTIATE_TEST_SUITE_P(
    States, ExtensionState,
    ::testing::Values(StateCase{"enabled", true, false, {"show('mac')", "show('mac', true, true)"}},
                      StateCase{
                          "disabled", false, false, {"show('mac')", "show('mac', false, true)"}},
                      StateCase{"failing", true, true, {"show('mac')"}},
                      StateCase{"noState", std::nullopt, false, {"show('mac')"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ViewControllerTest, TheScriptsNameThePlatformItRunsOn) {
  auto controller = loaded("linux");
  // Answered on the test's own thread this time; the script is still read only after runPending.
  extensions->stateCompletion(ExtensionSettings::State{true}, std::nullopt);
  scheduler->runPending();
  EXPECT_THAT(webView->scripts, ElementsAre("show('linux')", "show('linux', true, true)"));
  // The prefix show('mac', with its trailing space is 12 characters long, so this compares
  // everything before the first flag.
  EXPECT_EQ(ViewController::showScript("mac", false).substr(0, 12), "show('mac', ");
}

TEST_F(ViewControllerTest, OpenPreferencesEndsTheApplicationOnceTheSettingsOpened) {
  auto controller = loaded();
  webView->post("controller", "open-preferences");
  EXPECT_THAT(extensions->preferencesShown, ElementsAre(kExtension));
  // An empty optional means the settings opened. The count stays 0 after the answer because ending
  // the application is queued for the main thread as well.
  answerFromAnotherThread(extensions->preferencesCompletion, std::optional<Error>());
  EXPECT_EQ(terminations, 0);
  scheduler->runPending();
  EXPECT_EQ(terminations, 1);
}

TEST_F(ViewControllerTest, SettingsThatFailToOpenLeaveTheApplicationRunning) {
  auto controller = loaded();
  webView->post("controller", "open-preferences");
  answerFromAnotherThread(extensions->preferencesCompletion,
                          std::optional<Error>(Error{.message = "cannot open the settings"}));
  scheduler->runPending();
  EXPECT_EQ(terminations, 0);
}

TEST_F(ViewControllerTest, EveryOtherMessageBodyIsIgnored) {
  auto controller = loaded();
  // Near misses of the one accepted body: a trailing space, other capitals, and the right text
  // wrapped in an object or array. The match is on the exact string.
  for (const json::Json& body :
       {json::Json("open-preferences "), json::Json("Open-Preferences"), json::Json(""),
        json::Json(42), json::Json::object({{"open-preferences", true}}),
        json::Json::array({"open-preferences"}), json::Json(nullptr), json::Json(true)}) {
    webView->post("controller", body);
  }
  // Runs whatever a message might have queued, so that a late termination would be counted.
  scheduler->runPending();
  EXPECT_THAT(extensions->preferencesShown, IsEmpty());
  EXPECT_EQ(terminations, 0);
}

TEST_F(ViewControllerTest, LinuxTakesTheFailurePath) {
  extensions.reset();
  auto unavailable = std::make_shared<UnavailableExtensionSettings>();
  // Built by hand because makeController always passes the fixture's fake services.
  auto controller = std::make_shared<ViewController>(
      ViewController::Services{.mainThread = scheduler,
                               .extensions = unavailable,
                               .terminate = [this] { ++terminations; },
                               .resources = "/opt/app/share/cuewright-sync-bridge",
                               .extensionIdentifier = kExtension,
                               .platform = "linux"});
  controller->webView = webView;
  controller->viewDidLoad();
  webView->finished();
  webView->post("controller", "open-preferences");
  scheduler->runPending();
  // No second script follows, just as in the failing case above, and the refused settings request
  // does not end the application.
  EXPECT_THAT(webView->scripts, ElementsAre("show('linux')"));
  EXPECT_EQ(terminations, 0);
}

}  // namespace
}  // namespace cuewright::ui

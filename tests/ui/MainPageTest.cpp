// The resource page in headless Chromium: what show() makes it say, and the
// message its button posts. Each case loads the page with a probe script
// that drives it and writes what it sees into the page, read back with
// --dump-dom. Skipped where Chromium is not installed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ChildProcess.h"
#include "TemporaryDirectory.h"
#include "support/Json.h"

namespace cuewright::ui {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs the page in a real browser and judges it by a JSON object the page writes about itself.
// preparePage builds a copy of the page with the probe script added and returns its path; load
// starts Chromium on that path, cuts the JSON out of the dumped DOM and parses it; the tests then
// check its members. The copy and the browser profile both live in the fixture's folder, so
// preparePage has to run before load and at most once per test. A failed load hands back a value
// that is not an object, which each test checks first.
constexpr const char* kChromium = "/usr/lib/chromium/chromium";

// A file that cannot be opened reads as an empty string without an error; for Main.html, the
// search for the script tag in preparePage then reports it.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stream is a temporary, closed at the end of the statement, so the text is on file before
// Chromium starts.
void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path) << text;
}

struct PageCase {
  const char* name;
  const char* steps;  // script run once the page has loaded
  // Only the start of the one visible paragraph, so the rest of its wording may change freely.
  const char* visibleText;
  bool buttonShown;
  const char* platformClass;
};

// The TEST_F cases below share this fixture but have no parameter, so neither they nor SetUp may
// call GetParam().
class MainPage : public ::testing::TestWithParam<PageCase> {
 protected:
  void SetUp() override {
    if (access(kChromium, X_OK) != 0) GTEST_SKIP() << "Chromium is not installed";
  }

  // The page as installed, with the probe loaded after its own script.
  std::filesystem::path preparePage(const std::string& steps) {
    const std::filesystem::path source = CUEWRIGHT_RESOURCES_DIR;
    const auto page = folder / "page";
    std::filesystem::create_directories(page);
    for (const char* file : {"Main.js", "Style.css"}) {
      std::filesystem::copy_file(source / "page" / file, page / file);
    }
    std::filesystem::copy_file(source / "icons/cuewright-sync-bridge.svg", page / "Icon.svg");
    std::string html = readFile(source / "page/Main.html");
    // Has to match the tag in Main.html character for character. Deferred scripts run in document
    // order, so a probe placed right after this tag finds show() already defined, and it still
    // runs before DOMContentLoaded, for which it registers its listener.
    const std::string own = "<script src=\"Main.js\" defer></script>";
    const auto at = html.find(own);
    EXPECT_NE(at, std::string::npos);
    html.insert(at + own.size(), "\n  <script src=\"Probe.js\" defer></script>");
    writeFile(page / "Main.html", html);
    // The steps are pasted into the try block, so a throw in them lands in probe.errors and the
    // results are still written. Everything is gathered in the same turn, so effects that come
    // later are not seen. An element counts as shown when it has client rectangles, which display:
    // none takes away.
    writeFile(page / "Probe.js", std::string(R"(
"use strict";
const probe = {posted: [], errors: []};
window.addEventListener("error", (e) => probe.errors.push(String(e.message)));
function withHandler() {
  window.webkit = {messageHandlers: {controller: {postMessage: (body) => probe.posted.push(body)}}};
}
function click() { document.querySelector("button.open-preferences").click(); }
document.addEventListener("DOMContentLoaded", () => {
  try {
)") + steps + R"(
  } catch (e) { probe.errors.push(String(e)); }
  const shown = (el) => el.getClientRects().length > 0;
  probe.classes = [...document.body.classList].sort();
  probe.texts = [...document.querySelectorAll("p")].filter(shown).map((p) => p.textContent.trim());
  probe.buttonShown = shown(document.querySelector("button.open-preferences"));
  const out = document.createElement("pre");
  out.id = "probe";
  out.textContent = JSON.stringify(probe);
  document.body.appendChild(out);
});
)");
    return page / "Main.html";
  }

  json::Json load(const std::filesystem::path& page) {
    // A profile of its own keeps the run apart from any Chromium already open for this user and
    // from other tests.
    testing::ChildProcess chromium(
        {.arguments = {kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                       "--no-first-run", "--disable-background-networking",
                       "--disable-component-update", "--disable-sync",
                       "--user-data-dir=" + (folder / "profile").string(), "--dump-dom",
                       "file://" + page.string()},
         .input = testing::Stream::null,
         .output = testing::Stream::pipe,
         .error = testing::Stream::null});
    const auto result = chromium.communicate("", std::chrono::seconds(60));
    EXPECT_EQ(result.status, 0);
    const auto start = result.output.find("<pre id=\"probe\">");
    const auto end = result.output.find("</pre>", start);
    if (start == std::string::npos || end == std::string::npos) {
      ADD_FAILURE() << "the probe did not run:\n" << result.output;
      return {};
    }
    // 16 is the length of the opening tag <pre id="probe">, so the cut starts at the first
    // character of the JSON.
    std::string text = result.output.substr(start + 16, end - start - 16);
    // --dump-dom writes the text as HTML.
    for (const auto& [entity, character] : std::vector<std::pair<std::string, std::string>>{
             {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
      // The ampersand is decoded last: a literal &lt; arrives as &amp;lt; and would turn into < if
      // it went first. Stepping past each replacement keeps a freshly made & from being matched
      // again.
      for (auto at = text.find(entity); at != std::string::npos; at = text.find(entity, at)) {
        text.replace(at, entity.size(), character);
        at += character.size();
      }
    }
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(json::Json());
  }

  testing::TemporaryDirectory folder{"cuewright-page"};
};

TEST_P(MainPage, ShowsTheExtensionsState) {
  const auto& c = GetParam();
  const auto probe = load(preparePage(c.steps));
  ASSERT_TRUE(probe.is_object());
  EXPECT_THAT(probe["errors"], IsEmpty());
  // Exactly one paragraph may be visible, so a text for another state that fails to hide is
  // caught. The check is fatal because the next line reads element 0.
  ASSERT_EQ(probe["texts"].size(), 1u) << probe.dump();
  EXPECT_THAT(probe["texts"][0].get<std::string>(), ::testing::StartsWith(c.visibleText));
  EXPECT_EQ(probe["buttonShown"], c.buttonShown);
  const auto classes = probe["classes"].get<std::vector<std::string>>();
  EXPECT_THAT(classes, ::testing::Contains(c.platformClass));
}

// The "enabled" row calls show() twice, so the second call must replace what the first one left.
// The name of each row becomes part of the test name, so it must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    States, MainPage,
    ::testing::Values(
        PageCase{"beforeShow", "", "You can turn on", false, "state-unknown"},
        PageCase{"platformOnly", "show('linux');", "You can turn on", false, "platform-linux"},
        PageCase{"enabled", "show('mac'); show('mac', true, true);",
                 "The Cuewright Sync Bridge extension is on", true, "platform-mac"},
        PageCase{"disabled", "show('linux', false, true);",
                 "The Cuewright Sync Bridge extension is off", true, "platform-linux"}),
    [](const auto& info) { return std::string(info.param.name); });

// withHandler() goes before click(), as the fake controller must exist when the button posts.
// Comparing the whole array also fails a message posted twice.
TEST_F(MainPage, TheButtonPostsOpenPreferencesToTheController) {
  const auto probe = load(preparePage("withHandler(); show('linux', true, true); click();"));
  ASSERT_TRUE(probe.is_object());
  EXPECT_THAT(probe["errors"], IsEmpty());
  EXPECT_EQ(probe["posted"], json::Json::array({"open-preferences"}));
}

// Without withHandler() there is no window.webkit. An exception in a click listener does not reach
// the try block around the steps but goes to the window's error event, so the empty errors list is
// what shows that the click passed quietly.
TEST_F(MainPage, WithoutAControllerTheButtonDoesNothing) {
  const auto probe = load(preparePage("show('linux', true, true); click();"));
  ASSERT_TRUE(probe.is_object());
  EXPECT_THAT(probe["errors"], IsEmpty());
  EXPECT_THAT(probe["posted"], IsEmpty());
}

}  // namespace
}  // namespace cuewright::ui

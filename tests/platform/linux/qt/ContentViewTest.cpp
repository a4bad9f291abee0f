// The main window on a controller driven into its main states, drawn
// offscreen. Each state is saved as a PNG among the test artefacts; the
// assertions are on sizes, texts and dot colours, not on exact pixels.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QFontInfo>
#include <QImage>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <algorithm>
#include <filesystem>

#include "QtTestApplication.h"
#include "WorkstationTest.h"
#include "platform/linux/qt/ContentView.h"
#include "platform/linux/qt/WindowStyle.h"
#include "platform/linux/qt/WindowWidgets.h"

namespace cuewright::qtui {
namespace {

using namespace cuewright::testing;
using ::testing::HasSubstr;

const ui::PlatformNames kLinux = ui::thisPlatform();

// With a workstation on the other side of the ports, whose process runs
// only where a test says so.
class ContentViewTest : public WorkstationTest {
 protected:
  ContentViewTest() {
    qtApplication();
    applications.applications.clear();
  }
  ~ContentViewTest() override {
    view.reset();
    pumpEvents();
  }

  void show() {
    if (!model) start();
    view = std::make_unique<ContentView>(model, kLinux);
    view->show();
    pumpEvents();
  }

  // Lets the queued redraw run, then draws the window into a PNG.
  QImage capture(const std::string& name) {
    pumpEvents();
    QImage image = view->grab().toImage();
    const std::filesystem::path folder = CUEWRIGHT_UI_ARTEFACTS;
    std::filesystem::create_directories(folder);
    EXPECT_TRUE(image.save(QString::fromStdString((folder / (name + ".png")).string())));
    return image;
  }

  // By name, then dynamic_cast: the window's own widget classes have no
  // meta-object for findChild to tell them apart by.
  template <typename T = QLabel>
  T* part(const QString& name) const {
    auto* found = dynamic_cast<T*>(view->findChild<QWidget*>(name));
    EXPECT_NE(found, nullptr) << name.toStdString();
    return found;
  }
  std::string textOf(const QString& name) const {
    QWidget* found = view->findChild<QWidget*>(name);
    if (auto* label = dynamic_cast<QLabel*>(found)) return label->text().toStdString();
    if (auto* elided = dynamic_cast<ElidedLabel*>(found)) return elided->text().toStdString();
    ADD_FAILURE() << "no text named " << name.toStdString();
    return {};
  }
  QColor dotColour(const QString& name) const { return part<DotSlot>(name)->colour(); }

  // The colour at the centre of a dot, as drawn into the image.
  QColor drawnAt(const QImage& image, const QString& dotName) const {
    auto* dot = part<DotSlot>(dotName);
    const QPoint centre = dot->mapTo(view.get(), dot->rect().center());
    return image.pixelColor(centre * image.devicePixelRatio());
  }

  void click(const QString& name) {
    part<QAbstractButton>(name)->click();
    pumpEvents();
  }

  void connectEverything(const char* mode) {
    applications.applications = {{std::nullopt, std::string("Pro Tools"), 4242}};
    start();
    deliver(configure(mode));
  }

  std::unique_ptr<ContentView> view;
};

MATCHER_P(IsColour, expected, "") {
  const QColor want = toQColor(expected);
  return std::abs(arg.redF() - want.redF()) < 0.02 &&
         std::abs(arg.greenF() - want.greenF()) < 0.02 &&
         std::abs(arg.blueF() - want.blueF()) < 0.02;
}

TEST_F(ContentViewTest, SetupRequiredWhenThePortsCannotBeMade) {
  ports.refusal = MidiError{"JACK", 17, "the JACK server is not running (status 17)"};
  applications.applications = {{std::nullopt, std::string("Pro Tools"), 4242}};
  show();
  const QImage image = capture("setup-required");

  EXPECT_EQ(view->width(), 470);
  EXPECT_EQ(view->windowTitle().toStdString(), "Cuewright Dave Rudira");
  EXPECT_EQ(textOf("statusHeadline"), "Setup required");
  EXPECT_EQ(textOf("statusDetail"), "The virtual MIDI connections could not be created.");
  EXPECT_THAT(dotColour("statusDot"), IsColour(ui::palette::errorRed));
  EXPECT_THAT(drawnAt(image, "statusDot"), IsColour(ui::palette::errorRed));
  EXPECT_THAT(drawnAt(image, "dot:Pro Tools \u2192 Cuewright"), IsColour(ui::palette::errorRed));
  EXPECT_THAT(drawnAt(image, "dot:Cuewright \u2192 Pro Tools"), IsColour(ui::palette::errorRed));
  EXPECT_THAT(drawnAt(image, "dot:Pro Tools"), IsColour(ui::palette::okGreen));
  EXPECT_EQ(textOf("platformLine"), "Linux \u00B7 Chromium/Firefox \u00B7 v1.0.0");
}

TEST_F(ContentViewTest, WaitingForBothAtFirstStart) {
  show();
  const QImage image = capture("waiting-for-both");

  EXPECT_EQ(view->width(), 470);
  EXPECT_EQ(view->minimumHeight(), 500);
  EXPECT_GE(view->height(), 500);
  EXPECT_EQ(textOf("statusHeadline"), "Waiting for Pro Tools & Cuewright");
  EXPECT_EQ(textOf("statusDetail"), "Open Pro Tools and a Cuewright session in your browser.");
  EXPECT_THAT(drawnAt(image, "statusDot"), IsColour(ui::palette::warnOrange));
  EXPECT_THAT(drawnAt(image, "dot:Pro Tools"), IsColour(ui::palette::warnOrange));
  EXPECT_THAT(drawnAt(image, "dot:Cuewright \u00B7 Chromium/Firefox"),
              IsColour(ui::palette::warnOrange));
  EXPECT_THAT(drawnAt(image, "dot:Pro Tools \u2192 Cuewright"), IsColour(ui::palette::okGreen));
  EXPECT_EQ(textOf("timecode"), "--:--:--:--");
  EXPECT_EQ(textOf("timecodeStatus"), "Waiting for TC");
  EXPECT_EQ(textOf("timebase"), "Waiting for TC\u2026");
  EXPECT_EQ(textOf("modeValue"), "External Sync Off");
  EXPECT_EQ(textOf("controlValue"), "Idle");
  EXPECT_FALSE(part<QWidget>("permissionWarning")->isVisible());
  EXPECT_FALSE(part<QWidget>("diagnosticsClip")->isVisible());
}

struct ModeCase {
  const char* mode;
  const char* detail;
  const char* modeName;
  const char* control;
};

class ReadyToSync : public ContentViewTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ReadyToSync, InEachMode) {
  const auto& c = GetParam();
  connectEverything(c.mode);
  show();
  const QImage image = capture(std::string("ready-") + c.mode);

  EXPECT_EQ(textOf("statusHeadline"), "Ready to sync");
  EXPECT_EQ(textOf("statusDetail"), c.detail);
  EXPECT_EQ(textOf("modeValue"), c.modeName);
  EXPECT_EQ(textOf("controlValue"), c.control);
  EXPECT_EQ(textOf("timebase"), "24.000 NDF");
  EXPECT_THAT(drawnAt(image, "statusDot"), IsColour(ui::palette::okGreen));
  EXPECT_THAT(drawnAt(image, "dot:Pro Tools"), IsColour(ui::palette::okGreen));
  EXPECT_THAT(drawnAt(image, "dot:Cuewright \u00B7 Chromium/Firefox"),
              IsColour(ui::palette::okGreen));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ReadyToSync,
    ::testing::Values(ModeCase{"off", "Connected. Select External Sync in Cuewright when needed.",
                               "External Sync Off", "Idle"},
                      ModeCase{"protools-master", "Connected \u00B7 Pro Tools Master",
                               "Pro Tools Master", "Waiting"},
                      ModeCase{"cuewright-master", "Connected \u00B7 Cuewright Master",
                               "Cuewright Master", "Waiting"}),
    [](const auto& info) {
      std::string name = info.param.mode;
      std::erase(name, '-');
      return name;
    });

// The page at 25 fps, the workstation rolling at 30: the status card turns
// orange with the mismatch text and the timebase is the workstation's, until
// it sends the page's rate.
TEST_F(ContentViewTest, ARateMismatchShowsUntilTheRatesAgree) {
  applications.applications = {{std::nullopt, std::string("Pro Tools"), 4242}};
  start();
  deliver(configure("cuewright-master", kClientA, kSessionS, payload(CWTimebase::fps25)));
  show();
  const int before = view->height();
  quarterFrames(tc("01:00:00:00", CWTimebase::fps30), CWTimebase::fps30);
  // The detail takes two lines (one with narrow fonts): the window grows by
  // the second one rather than scroll, once the layout has taken it.
  auto* detail = part<QLabel>("statusDetail");
  const int needed = std::min(detail->heightForWidth(detail->width()), detail->maximumHeight());
  EXPECT_TRUE(pumpUntil([&] { return detail->height() >= needed; })) << detail->height();
  const QImage image = capture("rate-mismatch");
  EXPECT_GE(view->height(), before);
  EXPECT_EQ(part<QWidget>("statusCard")->width(), 430);
  EXPECT_FALSE(view->findChild<QScrollArea*>()->verticalScrollBar()->isVisible());

  EXPECT_EQ(textOf("statusHeadline"), "Timebase mismatch");
  EXPECT_EQ(textOf("statusDetail"),
            "Timebase mismatch: select the same frame rate and DF/NDF in PT and CW");
  EXPECT_EQ(textOf("timebase"), "30.000 NDF");
  EXPECT_EQ(textOf("timecode"), "01:00:00:02");
  EXPECT_EQ(textOf("modeValue"), "Cuewright Master");
  EXPECT_THAT(drawnAt(image, "statusDot"), IsColour(ui::palette::warnOrange));
  EXPECT_THAT(part<Panel>("statusCard")->outline(), IsColour(ui::palette::warnOrange));

  quarterFrames(tc("01:00:01:00", CWTimebase::fps25), CWTimebase::fps25);
  const QImage agreed = capture("rate-mismatch-ended");
  EXPECT_EQ(textOf("statusHeadline"), "Ready to sync");
  EXPECT_EQ(textOf("statusDetail"), "Connected \u00B7 Cuewright Master");
  EXPECT_EQ(textOf("timebase"), "25.000 NDF");
  EXPECT_THAT(drawnAt(agreed, "statusDot"), IsColour(ui::palette::okGreen));
  EXPECT_THAT(part<Panel>("statusCard")->outline(), IsColour(ui::palette::okGreen));
  EXPECT_EQ(view->height(), before) << "the second line given back";
}

TEST_F(ContentViewTest, PermissionWarningWhileRecordControlIsNotTrusted) {
  accessibility.trusted = false;
  show();
  capture("permission-warning");

  EXPECT_TRUE(part<QWidget>("permissionWarning")->isVisible());
  EXPECT_EQ(textOf("diagnostics:REC control"), "Permission required");

  // "Open Settings" re-reads the permission through the controller.
  accessibility.trusted = true;
  click("openSettings");
  EXPECT_FALSE(part<QWidget>("permissionWarning")->isVisible());
  EXPECT_EQ(textOf("diagnostics:REC control"), "Ready");
}

TEST_F(ContentViewTest, DiagnosticsPanelOpensWithADeliveryError) {
  show();
  completeDeliveries(std::string("no browser extension is connected"));

  click("disclosure");
  EXPECT_TRUE(view->diagnosticsExpanded());
  EXPECT_EQ(view->minimumHeight(), 650);
  EXPECT_GE(view->height(), 650);
  ASSERT_TRUE(pumpUntil([&] { return !view->animating(); }));
  auto* panel = part<QWidget>("diagnosticsPanel");
  auto* clip = part<QWidget>("diagnosticsClip");
  // Nothing of it is cut off, once the layout has taken the open clip (a
  // loaded machine may run the last frame's layout a little later).
  EXPECT_TRUE(pumpUntil([&] {
    return clip->height() == panel->height() &&
           panel->height() >= panel->minimumSizeHint().height();
  })) << "clip "
      << clip->height() << ", panel " << panel->height() << ", needs "
      << panel->minimumSizeHint().height();
  const QImage image = capture("diagnostics-delivery-error");
  EXPECT_TRUE(panel->isVisible());
  ASSERT_TRUE(state().safariDeliveryError.has_value());
  EXPECT_THAT(*state().safariDeliveryError, HasSubstr("no browser extension is connected"));
  EXPECT_EQ(textOf("deliveryError"), *state().safariDeliveryError);
  EXPECT_TRUE(part<QLabel>("deliveryError")->isVisible());
  EXPECT_EQ(textOf("diagnostics:Bridge"), "1.0.0");
  EXPECT_EQ(textOf("diagnostics:Sync mode"), "External Sync Off");
  EXPECT_EQ(textOf("diagnostics:Browser events"), "0");
  EXPECT_EQ(view->findChild<QLabel*>("diagnostics:Locate feedback"), nullptr);
  // The error text is drawn in red.
  auto* error = part<QLabel>("deliveryError");
  EXPECT_THAT(error->palette().color(QPalette::WindowText), IsColour(ui::palette::errorRed));

  // A later successful delivery clears it; the count goes up.
  completeDeliveries();
  model->refresh();
  completeDeliveries();
  pumpEvents();
  EXPECT_FALSE(part<QLabel>("deliveryError")->isVisible());
  EXPECT_NE(textOf("diagnostics:Browser events"), "0");

  click("disclosure");
  EXPECT_FALSE(view->diagnosticsExpanded());
  EXPECT_EQ(view->minimumHeight(), 500);
  ASSERT_TRUE(pumpUntil([&] { return !view->animating(); }));
  EXPECT_FALSE(part<QWidget>("diagnosticsClip")->isVisible());
  (void)image;
}

TEST_F(ContentViewTest, RedrawsOnEveryPublishedChange) {
  applications.applications = {{std::nullopt, std::string("Pro Tools"), 4242}};
  show();
  EXPECT_EQ(textOf("statusHeadline"), "Waiting for Cuewright");

  deliver(configure("protools-master"));
  pumpEvents();
  EXPECT_EQ(textOf("statusHeadline"), "Ready to sync");
  EXPECT_EQ(textOf("modeValue"), "Pro Tools Master");
  EXPECT_EQ(textOf("diagnostics:CW messages"), "1");

  // The page goes quiet: after 8 s the heartbeat drops the link.
  applications.applications.clear();
  scheduler->advance(std::chrono::seconds(10));
  pumpEvents();
  EXPECT_EQ(textOf("statusHeadline"), "Waiting for Pro Tools & Cuewright");
}

TEST_F(ContentViewTest, ButtonsCallTheControllersOperations) {
  show();
  click("openCuewright");
  EXPECT_THAT(urls.opened, ::testing::ElementsAre("https://cuewright.example/"));

  const int reads = accessibility.reads;
  click("refresh");
  EXPECT_GT(accessibility.reads, reads);
}

// The designed geometry holds with whatever fonts the machine has (Inter
// and JetBrains Mono, or Debian's DejaVu in their place): the window opens
// tall enough for everything, so nothing scrolls and every card keeps the
// full 430 px; the open diagnostics panel, past the window's height, is
// scrolled into view whole.
TEST_F(ContentViewTest, LaysOutAsDesignedWithTheFontsAtHand) {
  connectEverything("off");
  show();
  const std::string fonts = QFontInfo(textFont(12, Weight::regular)).family().toStdString() + ", " +
                            QFontInfo(monoFont(12, Weight::regular)).family().toStdString();
  std::string name = "layout-" + fonts;
  std::replace(name.begin(), name.end(), ' ', '-');
  std::erase(name, ',');
  capture(name);
  SCOPED_TRACE(fonts);

  auto* scroll = view->findChild<QScrollArea*>();
  ASSERT_NE(scroll, nullptr);
  EXPECT_FALSE(scroll->verticalScrollBar()->isVisible())
      << "window " << view->height() << " px for " << view->idealHeight() << " px of content";
  for (const char* card : {"statusCard", "card:Connections", "card:MIDI", "card:Timecode"}) {
    EXPECT_EQ(part<QWidget>(card)->width(), 430) << card;
  }
  auto* content = part<QWidget>("content");
  EXPECT_GE(view->height(), content->minimumSizeHint().height());

  click("disclosure");
  ASSERT_TRUE(pumpUntil([&] { return !view->animating(); }));
  pumpEvents();
  capture(name + "-diagnostics");
  auto* panel = part<QWidget>("diagnosticsPanel");
  const QRect shown = scroll->viewport()->rect();
  const QRect panelAt(panel->mapTo(scroll->viewport(), QPoint(0, 0)), panel->size());
  EXPECT_TRUE(shown.contains(panelAt)) << "panel at " << panelAt.top() << ".." << panelAt.bottom()
                                       << ", viewport 0.." << shown.bottom();
}

TEST_F(ContentViewTest, LongValuesAreCutInTheirTile) {
  show();
  auto* control = part<ElidedLabel>("controlValue");
  const int tileWidth = control->width();
  EXPECT_GT(tileWidth, 100);
  EXPECT_EQ(part<ElidedLabel>("modeValue")->width(), tileWidth);
  EXPECT_EQ(view->width(), 470);
}

}  // namespace
}  // namespace cuewright::qtui

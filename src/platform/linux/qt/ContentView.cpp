// The whole window, built and rendered, in one file past the usual length:
// the layout and the rendering that fills it share the same small helpers
// and widgets, and one read shows the window top to bottom.

#include "platform/linux/qt/ContentView.h"

#include <QEasingCurve>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPropertyAnimation>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "bridge/BridgeModel.h"
#include "platform/linux/qt/WindowStyle.h"
#include "platform/linux/qt/WindowWidgets.h"

namespace cuewright::qtui {
namespace {

namespace palette = ui::palette;

QColor colour(const ui::Colour& c) {
  return toQColor(c);
}
QColor colour(const ui::Colour& c, double opacity) {
  return toQColor(c.withOpacity(opacity));
}
QString text(const std::string& utf8) {
  return QString::fromStdString(utf8);
}

// Giving the layout its owner installs it there and hands over ownership, so owner must not have a
// layout already. Margins run left, top, right, bottom and default to zero, replacing the style's
// own.
QHBoxLayout* row(QWidget* owner, int spacing, QMargins margins = {}) {
  auto* layout = new QHBoxLayout(owner);
  layout->setSpacing(spacing);
  layout->setContentsMargins(margins);
  return layout;
}

QVBoxLayout* column(QWidget* owner, int spacing, QMargins margins = {}) {
  auto* layout = new QVBoxLayout(owner);
  layout->setSpacing(spacing);
  layout->setContentsMargins(margins);
  return layout;
}

// A column with no owner, for nesting: it must be passed to addLayout() or addLayout's equivalent
// on another layout, which then owns it and gives its widgets their parent.
QVBoxLayout* lines(int spacing) {
  auto* layout = new QVBoxLayout;
  layout->setSpacing(spacing);
  layout->setContentsMargins({});
  return layout;
}

// Upper case, 10 px semibold with 0.8 letter spacing: the cards' titles.
QLabel* sectionTitle(const QString& title) {
  return makeLabel(title.toUpper(), textFont(10, Weight::semibold, 0.8),
                   colour(palette::secondaryText));
}

Panel* divider() {
  auto* line = new Panel;
  line->setFixedHeight(1);
  line->setLook(colour(palette::hairline), Qt::transparent, 0);
  return line;
}

// The scrolled content never squeezes its sections: past the window's
// height it scrolls.
class Sheet : public QWidget {
 public:
  // A resizable scroll area fits its widget to the viewport but not below this hint. With the
  // layout's own, smaller minimum, the sections would be compressed before any scrolling began.
  QSize minimumSizeHint() const override { return sizeHint(); }
};

constexpr int kDiagnosticsLabelWidth = 120;
// The metric is in seconds and the animation takes whole milliseconds; the cast cuts off a
// fraction, so 0.25 would give 250.
constexpr int kDisclosureMs = static_cast<int>(ui::metrics::disclosureSeconds * 1000);

}  // namespace

// The order matters: build() makes the widgets that render() writes to, and render() puts in the
// texts that idealHeight() measures. Observation starts last, so no change can ask for a render
// while widgets are still missing. The width is fixed; only the height can vary, from the minimum
// up.
ContentView::ContentView(std::shared_ptr<BridgeModel> model, ui::PlatformNames platform,
                         QWidget* parent)
    : QWidget(parent), model_(std::move(model)), platform_(std::move(platform)) {
  setWindowTitle(QStringLiteral("Cuewright Dave Rudira"));
  build();
  render();
  setFixedWidth(ui::metrics::contentWidth);
  updateMinimumHeight();
  resize(ui::metrics::contentWidth, std::max(idealHeight(), minimumHeight()));
  // Which field changed is ignored, since each render reads the whole published state again. The
  // callback holds a bare this, so it must not outlive the view.
  observation_ = model_->observe([this](BridgeField) { scheduleRender(); });
}

ContentView::~ContentView() {
  // Ended by hand before any member or child widget goes, because the callback would use them
  // through this.
  observation_.reset();
}

// Creates the widgets once, in the order they appear from top to bottom. Labels made with empty
// text, and colours that depend on the state, are filled in by render(); nothing here reads the
// model's state.
void ContentView::build() {
  QPalette background = palette();
  background.setColor(QPalette::Window, colour(palette::windowBackground));
  background.setColor(QPalette::Base, colour(palette::windowBackground));
  setPalette(background);
  setAutoFillBackground(true);

  auto* outer = column(this, 0);
  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  // The window's width is fixed and the content follows the viewport's width, so only the vertical
  // direction ever scrolls.
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll_->setPalette(background);
  scroll_->viewport()->setPalette(background);
  scroll_->viewport()->setAutoFillBackground(true);
  // A slim indicator on the dark background, like the platform's overlay ones.
  scroll_->verticalScrollBar()->setStyleSheet(QStringLiteral(
      "QScrollBar:vertical { background: transparent; width: 8px; margin: 2px 1px 2px 0; }"
      "QScrollBar::handle:vertical { background: rgba(255, 255, 255, 46); border-radius: 3px;"
      " min-height: 24px; }"
      "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
      "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }"));
  outer->addWidget(scroll_);
  // Opening the panel can change the scroll range several times while the layout settles, so each
  // change repeats the reveal. The call does nothing unless a reveal is pending.
  connect(scroll_->verticalScrollBar(), &QScrollBar::rangeChanged, this,
          [this] { revealDiagnostics(); });
  // This signal comes from the user's own scrolling (wheel, drag, keys) and not from a value set
  // in code, so the scrolling done by revealDiagnostics() does not cancel itself.
  connect(scroll_->verticalScrollBar(), &QScrollBar::actionTriggered, this,
          [this] { revealDiagnostics_ = false; });

  content_ = new Sheet;
  content_->setObjectName("content");
  content_->setPalette(background);
  auto* sections = column(content_, 14, {20, 20, 20, 20});
  sections->addWidget(buildHeader());
  sections->addWidget(buildStatusCard());
  sections->addWidget(buildCard("Connections", connections_, 2));
  sections->addWidget(buildCard("MIDI", midi_, 2));
  sections->addWidget(buildTimecodeCard());
  sections->addWidget(buildPermissionWarning());
  sections->addWidget(buildButtons());
  sections->addWidget(buildDiagnostics());
  // Takes up the spare height when the window is taller than the content, which keeps the sections
  // at the top at their own heights.
  sections->addStretch(1);
  // Handed over only now that it has its layout, which QScrollArea needs in order to show it. The
  // scroll area owns it from here on.
  scroll_->setWidget(content_);
}

QWidget* ContentView::buildHeader() {
  auto* header = new QWidget;
  auto* layout = row(header, 12);
  auto* badge = new Panel;
  badge->setFixedSize(40, 40);
  badge->setLook(colour(palette::accentAmber, 0.14), colour(palette::accentAmber, 0.32), 9);
  auto* badgeLayout = row(badge, 0);
  badgeLayout->addWidget(
      new SymbolView(Symbol::connectedTriangle, 19, colour(palette::accentAmber)), 0,
      Qt::AlignCenter);
  layout->addWidget(badge, 0, Qt::AlignVCenter);

  auto* names = lines(2);
  names->addWidget(makeLabel(QStringLiteral("Cuewright Dave Rudira"),
                             textFont(18, Weight::semibold), colour(palette::primaryText)));
  platformLine_ = makeLabel({}, textFont(11, Weight::medium), colour(palette::secondaryText));
  platformLine_->setObjectName("platformLine");
  names->addWidget(platformLine_);
  layout->addLayout(names);
  layout->addStretch(1);
  return header;
}

QWidget* ContentView::buildStatusCard() {
  // Its look is not set here because the border takes the colour of the status tone; render() sets
  // both.
  statusCard_ = new Panel;
  statusCard_->setObjectName("statusCard");
  auto* layout = row(statusCard_, 10, {13, 11, 13, 11});
  statusDot_ = new DotSlot(9);
  statusDot_->setObjectName("statusDot");
  layout->addWidget(statusDot_, 0, Qt::AlignVCenter);
  auto* texts = lines(2);
  statusHeadline_ = makeLabel({}, textFont(14, Weight::semibold), colour(palette::primaryText));
  statusHeadline_->setObjectName("statusHeadline");
  statusDetail_ = makeLabel({}, textFont(11, Weight::regular), colour(palette::secondaryText));
  statusDetail_->setObjectName("statusDetail");
  statusDetail_->setWordWrap(true);
  // At most two lines.
  statusDetail_->setMaximumHeight(2 * QFontMetrics(statusDetail_->font()).lineSpacing());
  texts->addWidget(statusHeadline_);
  texts->addWidget(statusDetail_);
  // The stretch gives the texts all the width left beside the dot, and that width decides where
  // the detail wraps and so how high it is.
  layout->addLayout(texts, 1);
  return statusCard_;
}

// Appends count rows to the given member vector, which render() later fills by index. The vector
// holds plain pointers; the widgets belong to the card, so they are valid only as long as it is.
QWidget* ContentView::buildCard(const QString& title, std::vector<Row>& rows, int count) {
  auto* card = new Panel;
  card->setObjectName("card:" + title);
  card->setLook(colour(palette::panelBackground), colour(palette::hairline), 11);
  auto* layout = column(card, 0, {12, 12, 12, 12});
  auto* header = new QWidget;
  auto* headerLayout = row(header, 0, {0, 0, 0, 7});
  headerLayout->addWidget(sectionTitle(title));
  headerLayout->addStretch(1);
  layout->addWidget(header);
  for (int i = 0; i < count; ++i) {
    // Lines go between rows only: a count of 2 draws one, and none stands under the title or after
    // the last row.
    if (i > 0) layout->addWidget(divider());
    auto* line = new QWidget;
    auto* lineLayout = row(line, 9, {0, 8, 0, 8});
    Row r{new DotSlot(7), makeLabel({}, textFont(12, Weight::medium), colour(palette::primaryText)),
          makeLabel({}, textFont(10, Weight::regular), colour(palette::secondaryText))};
    lineLayout->addWidget(r.dot, 0, Qt::AlignVCenter);
    lineLayout->addWidget(r.title);
    lineLayout->addStretch(1);
    lineLayout->addWidget(r.detail);
    layout->addWidget(line);
    rows.push_back(r);
  }
  return card;
}

QWidget* ContentView::buildTimecodeCard() {
  auto* card = new Panel;
  card->setObjectName("card:Timecode");
  card->setLook(colour(palette::panelBackground), colour(palette::hairline), 11);
  auto* layout = column(card, 12, {12, 12, 12, 12});

  auto* top = new QHBoxLayout;
  top->setSpacing(8);
  auto* left = lines(3);
  const QFont labelFont = textFont(10, Weight::semibold, 0.8);
  const QFont statusFont = textFont(11, Weight::semibold);
  // The two columns' first lines share a baseline.
  const int lift = QFontMetrics(statusFont).ascent() - QFontMetrics(labelFont).ascent();
  // Only the column with the smaller ascent is pushed down. With ascents of 11 for the status and
  // 10 for the title, lift is 1 and the left column drops by 1 while the right gets max(0, -1) =
  // 0; a negative lift moves the right column instead.
  left->setContentsMargins(0, std::max(0, lift), 0, 0);
  // A starting text only: the render() in the constructor replaces it with the title from the
  // window content.
  timecodeTitle_ =
      makeLabel(QStringLiteral("PRO TOOLS TIMECODE"), labelFont, colour(palette::secondaryText));
  timecodeTitle_->setObjectName("timecodeTitle");
  left->addWidget(timecodeTitle_);
  timecode_ = makeLabel({}, monoFont(27, Weight::medium), colour(palette::primaryText));
  timecode_->setObjectName("timecode");
  left->addWidget(timecode_);
  left->addStretch(1);
  auto* right = lines(3);
  right->setContentsMargins(0, std::max(0, -lift), 0, 0);
  timecodeStatus_ = makeLabel({}, statusFont, colour(palette::secondaryText));
  timecodeStatus_->setObjectName("timecodeStatus");
  timecodeStatus_->setAlignment(Qt::AlignRight);
  timebase_ = makeLabel({}, textFont(10, Weight::regular), colour(palette::secondaryText));
  timebase_->setObjectName("timebase");
  timebase_->setAlignment(Qt::AlignRight);
  right->addWidget(timecodeStatus_, 0, Qt::AlignRight);
  right->addWidget(timebase_, 0, Qt::AlignRight);
  right->addStretch(1);
  top->addLayout(left);
  top->addStretch(1);
  top->addLayout(right);
  layout->addLayout(top);

  auto* tiles = new QHBoxLayout;
  tiles->setSpacing(8);
  // value is a reference to a member pointer, so each call both builds a tile and sets the member
  // that render() writes to.
  const auto tile = [&](const QString& title, ElidedLabel*& value, const char* name) {
    auto* box = new Panel;
    box->setLook(colour(palette::tileBackground), Qt::transparent, 8);
    // Ignoring the width hint, together with the equal stretch below, keeps the two tiles equally
    // wide. Otherwise a long value would widen its own tile at the other's cost.
    box->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto* boxLayout = column(box, 2, {10, 8, 10, 8});
    boxLayout->addWidget(
        makeLabel(title, textFont(9, Weight::semibold, 0.6), colour(palette::secondaryText)));
    value = new ElidedLabel(textFont(11, Weight::medium), colour(palette::primaryText));
    value->setObjectName(name);
    boxLayout->addWidget(value);
    tiles->addWidget(box, 1);
  };
  tile(QStringLiteral("MODE"), modeValue_, "modeValue");
  tile(QStringLiteral("CONTROL"), controlValue_, "controlValue");
  layout->addLayout(tiles);
  return card;
}

// Always built, whether it is needed or not; render() shows or hides it through
// permissionWarning_, and while hidden it takes no room in the sheet.
QWidget* ContentView::buildPermissionWarning() {
  auto* warning = new Panel;
  warning->setObjectName("permissionWarning");
  warning->setLook(colour(palette::warnOrange, 0.08), colour(palette::warnOrange, 0.25), 10);
  auto* layout = row(warning, 10, {12, 12, 12, 12});
  layout->addWidget(new SymbolView(Symbol::warningTriangle, 16, colour(palette::warnOrange)), 0,
                    Qt::AlignVCenter);
  auto* texts = lines(2);
  texts->addWidget(makeLabel(QStringLiteral("REC control needs an X display"),
                             textFont(12, Weight::semibold), colour(palette::primaryText)));
  texts->addWidget(makeLabel(QStringLiteral("Required only for the PT REC button in Cuewright."),
                             textFont(10, Weight::regular), colour(palette::secondaryText)));
  layout->addLayout(texts);
  layout->addStretch(1);
  auto* open =
      new BridgeButton(QStringLiteral("Open Settings"), {.primary = false, .compact = true});
  open->setObjectName("openSettings");
  connect(open, &QAbstractButton::clicked, this, [this] { model_->openAccessibilitySettings(); });
  layout->addWidget(open, 0, Qt::AlignVCenter);
  permissionWarning_ = warning;
  return warning;
}

// The handlers only call the model and touch no widget. With this as the context object, the
// connections end with the view.
QWidget* ContentView::buildButtons() {
  auto* buttons = new QWidget;
  auto* layout = row(buttons, 9);
  auto* open =
      new BridgeButton(QStringLiteral("Open Cuewright"), {.primary = true, .compact = false});
  open->setObjectName("openCuewright");
  connect(open, &QAbstractButton::clicked, this, [this] { model_->openWebApplication(); });
  auto* refresh = new BridgeButton(QStringLiteral("Refresh"), {.primary = false, .compact = false});
  refresh->setObjectName("refresh");
  connect(refresh, &QAbstractButton::clicked, this, [this] { model_->refresh(); });
  layout->addWidget(open);
  layout->addWidget(refresh);
  layout->addStretch(1);
  return buttons;
}

// A clickable row above a clip that holds the panel. toggleDiagnostics() starts the animation of
// the clip's maximum height, and the finished handler settles the end state; the panel itself
// keeps its natural layout inside.
QWidget* ContentView::buildDiagnostics() {
  auto* section = new QWidget;
  auto* layout = column(section, 0);

  auto* disclosure = new RowButton;
  disclosure->setObjectName("disclosure");
  auto* rowLayout = row(disclosure, 6, {0, 8, 0, 8});
  chevron_ = new SymbolView(Symbol::chevronRight, 10, colour(palette::secondaryText));
  // Mouse events pass through to the button underneath, so the whole row acts as one target. The
  // two labels in the row need the same.
  chevron_->setAttribute(Qt::WA_TransparentForMouseEvents);
  rowLayout->addWidget(chevron_, 0, Qt::AlignVCenter);
  auto* title = makeLabel(QStringLiteral("Advanced diagnostics"), textFont(11, Weight::semibold),
                          colour(palette::secondaryText));
  title->setAttribute(Qt::WA_TransparentForMouseEvents);
  rowLayout->addWidget(title);
  rowLayout->addStretch(1);
  auto* protocol = makeLabel(QStringLiteral("Protocol 2"), textFont(10, Weight::regular),
                             colour(palette::secondaryText, 0.8));
  protocol->setAttribute(Qt::WA_TransparentForMouseEvents);
  rowLayout->addWidget(protocol);
  connect(disclosure, &QAbstractButton::clicked, this, [this] { toggleDiagnostics(); });
  layout->addWidget(disclosure);

  // The panel opens inside a clip whose height is animated.
  panelClip_ = new QWidget;
  panelClip_->setObjectName("diagnosticsClip");
  auto* clipLayout = column(panelClip_, 0);
  auto* panel = new Panel;
  panel->setObjectName("diagnosticsPanel");
  panel->setLook(colour(palette::panelBackground), colour(palette::hairline), 10);
  auto* panelLayout = column(panel, 7, {12, 12, 12, 12});
  // Stays empty until renderDiagnostics() lays out a row for each label it is given.
  diagnosticsRows_ = lines(7);
  panelLayout->addLayout(diagnosticsRows_);
  deliveryError_ = makeLabel({}, monoFont(10), colour(palette::errorRed));
  deliveryError_->setObjectName("deliveryError");
  deliveryError_->setWordWrap(true);
  deliveryError_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  panelLayout->addWidget(deliveryError_);
  auto* copyRow = new QWidget;
  auto* copyLayout = row(copyRow, 0, {0, 4, 0, 0});
  auto* copy =
      new BridgeButton(QStringLiteral("Copy diagnostics"), {.primary = false, .compact = true});
  copy->setObjectName("copyDiagnostics");
  connect(copy, &QAbstractButton::clicked, this, [this] { model_->copyDiagnostics(); });
  copyLayout->addWidget(copy);
  copyLayout->addStretch(1);
  panelLayout->addWidget(copyRow);
  clipLayout->addWidget(panel);
  // Closed at first. A hidden widget takes no room, so idealHeight() then counts the disclosure
  // row alone.
  panelClip_->setVisible(false);
  layout->addWidget(panelClip_);

  disclosure_ = new QPropertyAnimation(panelClip_, "maximumHeight", this);
  disclosure_->setDuration(kDisclosureMs);
  disclosure_->setEasingCurve(QEasingCurve::InOutQuad);
  // Emitted when a run reaches its end, not when toggleDiagnostics() stops one midway, so an
  // interrupted opening or closing never settles into the wrong end state.
  connect(disclosure_, &QPropertyAnimation::finished, this, [this] {
    if (diagnosticsExpanded_) {
      // Lifts the cap left by the animation. Without this the panel would stay at the height
      // measured at the click and cut off a row or an error text that arrives later.
      panelClip_->setMaximumHeight(QWIDGETSIZE_MAX);
      // The open panel is what the user asked to see: scrolled into view,
      // now and as the layout takes its full height, until the user scrolls.
      revealDiagnostics_ = true;
      revealDiagnostics();
    } else {
      // Hidden as well as flat, so that the button and the selectable texts inside cannot take the
      // keyboard focus.
      panelClip_->setVisible(false);
    }
  });
  return section;
}

// Acts only while a reveal is pending and the panel is open. The pending flag is set when an
// opening finishes and dropped when the user scrolls or toggles again.
void ContentView::revealDiagnostics() {
  if (revealDiagnostics_ && diagnosticsExpanded_) scroll_->ensureWidgetVisible(panelClip_, 0, 0);
}

void ContentView::toggleDiagnostics() {
  diagnosticsExpanded_ = !diagnosticsExpanded_;
  revealDiagnostics_ = false;
  chevron_->setSymbol(diagnosticsExpanded_ ? Symbol::chevronDown : Symbol::chevronRight);
  // A click can come while the panel is still moving. Stopping leaves the clip at its present
  // height, from which the new run starts.
  disclosure_->stop();
  // The open height at the width the panel will have, its wrapped lines
  // included.
  const int width = panelClip_->parentWidget()->contentsRect().width();
  // sizeHint() alone would not account for a wrapped error text at this width. The width is taken
  // from the parent because a clip that is still hidden may not have been laid out.
  const int open = panelClip_->hasHeightForWidth() ? panelClip_->heightForWidth(width)
                                                   : panelClip_->sizeHint().height();
  if (diagnosticsExpanded_) {
    // Read before the cap is set below, which would shrink the clip at once. A panel caught
    // closing at 80 px grows again from 80; a hidden one starts from 0.
    disclosure_->setStartValue(panelClip_->isVisible() ? panelClip_->height() : 0);
    disclosure_->setEndValue(open);
    // Capped before it is shown, so the panel cannot appear at full height ahead of the
    // animation's first step.
    panelClip_->setMaximumHeight(0);
    panelClip_->setVisible(true);
  } else {
    // Starts from the real height, not from the present maximum: an open panel has no cap, and
    // counting down from QWIDGETSIZE_MAX would show no motion for most of the run.
    disclosure_->setStartValue(panelClip_->height());
    disclosure_->setEndValue(0);
  }
  updateMinimumHeight();
  disclosure_->start();
}

bool ContentView::animating() const {
  return disclosure_->state() == QAbstractAnimation::Running;
}

// Asked of the content itself, because a scroll area limits its own size hint and would not report
// the full height of a long sheet.
int ContentView::idealHeight() const {
  return content_->sizeHint().height();
}

void ContentView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Only the first showing fits the window; later ones keep the height the user left it at. The
  // flag is set before the queued call runs, so a second show event cannot queue another.
  if (fitted_) return;
  fitted_ = true;
  // Once shown, the sections have their final fonts and texts; with fonts
  // other than the designed ones (Debian's DejaVu is wider and taller than
  // Inter) the content can outgrow the height the window opened with, and
  // the window grows to it rather than scroll (the screen permitting).
  QMetaObject::invokeMethod(
      this, [this] { fitToContent(); }, Qt::QueuedConnection);
}

// Only ever grows the window. With an ideal height of 700, a minimum of 560 and 650 available on
// the screen, needed is 650: a window of 600 grows to 650, one of 680 stays.
void ContentView::fitToContent() {
  int needed = std::max(idealHeight(), minimumHeight());
  if (const QScreen* shown = screen()) {
    needed = std::min(needed, shown->availableGeometry().height());
  }
  if (height() < needed) resize(width(), needed);
  // The starting point for followStatusDetail(), measured after the resize, when the detail has
  // its final font and text.
  statusDetailHeight_ = statusDetailHeight();
}

// The height the detail really takes: the wrapped height, capped at the label's two-line maximum.
// With a line spacing of 14, three lines would need 42 but count as 28.
int ContentView::statusDetailHeight() const {
  return std::min(statusDetail_->heightForWidth(statusDetail_->width()),
                  statusDetail_->maximumHeight());
}

void ContentView::followStatusDetail() {
  // fitted_ is set as soon as the window is shown, but the first measurement comes with the queued
  // fit; a height of 0 covers the time between.
  if (!fitted_ || statusDetailHeight_ == 0) return;
  const int detailHeight = statusDetailHeight();
  if (detailHeight == statusDetailHeight_) return;
  // Adds only the difference, so extra height given by the user is kept. In a window of 600, a
  // detail going from 14 to 28 asks for 614, and going back asks for 600 again.
  int wanted = std::max(height() + detailHeight - statusDetailHeight_, minimumHeight());
  if (const QScreen* shown = screen()) {
    wanted = std::min(wanted, shown->availableGeometry().height());
  }
  statusDetailHeight_ = detailHeight;
  resize(width(), wanted);
}

// Depends on diagnosticsExpanded_, so it must be called after each change of it. A window below a
// raised minimum grows at once; a lowered minimum leaves its height alone.
void ContentView::updateMinimumHeight() {
  setMinimumHeight(ui::minimumContentHeight(diagnosticsExpanded_));
}

void ContentView::scheduleRender() {
  // Changes that arrive together are drawn once, after the last of them.
  if (renderQueued_) return;
  renderQueued_ = true;
  // Runs from the event loop, after the code that made the change has returned. The call is
  // discarded if the view is destroyed first.
  QMetaObject::invokeMethod(
      this,
      [this] {
        // Cleared before drawing, so that a change made while render() runs queues another pass
        // instead of being lost.
        renderQueued_ = false;
        render();
      },
      Qt::QueuedConnection);
}

// Redraws everything from one set of content, so the labels agree with each other. It changes
// existing widgets in place; only the diagnostics rows are ever rebuilt.
void ContentView::render() {
  const auto content = ui::windowContent(model_->published(), platform_);
  platformLine_->setText(text(content.platformLine));

  const QColor status = colour(ui::colourOf(content.statusTone));
  statusCard_->setLook(colour(palette::tileBackground),
                       colour(ui::colourOf(content.statusTone), 0.22), 10);
  statusDot_->setColour(status);
  statusHeadline_->setText(text(content.statusHeadline));
  statusDetail_->setText(text(content.statusDetail));
  // Must come after the new detail text is set, since it measures the label and resizes the window
  // by the difference.
  followStatusDetail();

  const auto fill = [](std::vector<Row>& rows, const std::vector<ui::CardRow>& values) {
    // Stops at the shorter of the two lists. The number of rows was fixed by buildCard(), so
    // further values are not shown, and a row without a value keeps what it had.
    for (std::size_t i = 0; i < rows.size() && i < values.size(); ++i) {
      rows[i].dot->setColour(toQColor(ui::colourOf(values[i].tone)));
      // The dot is named after the row's current title, so the name has to be set again with each
      // render, unlike the fixed names given in build().
      rows[i].dot->setObjectName(text("dot:" + values[i].title));
      rows[i].title->setText(text(values[i].title));
      rows[i].detail->setText(text(values[i].detail));
    }
  };
  fill(connections_, content.connections);
  fill(midi_, content.midi);

  timecodeTitle_->setText(text(content.timecodeTitle));
  timecode_->setText(text(content.timecode));
  timecodeStatus_->setText(text(content.timecodeStatus));
  setLabelColour(*timecodeStatus_,
                 colour(content.timecodeFresh ? palette::okGreen : palette::secondaryText));
  timebase_->setText(text(content.timebase));
  modeValue_->setText(text(content.modeName));
  controlValue_->setText(text(content.controlSummary));
  permissionWarning_->setVisible(content.permissionWarning);
  renderDiagnostics(content);
}

// Rebuilds the rows only when the list of labels differs, in content or order; otherwise just the
// values are written into the existing labels.
void ContentView::renderDiagnostics(const ui::WindowContent& content) {
  std::vector<std::string> labels;
  for (const auto& r : content.diagnostics) labels.push_back(r.label);
  if (labels != diagnosticsLabels_) {
    // A row came or went ("Locate feedback"): lay the rows out anew.
    while (QLayoutItem* item = diagnosticsRows_->takeAt(0)) {
      // takeAt() hands the item to the caller, and deleting an item does not delete its widget, so
      // both must go. The row's widget takes its two labels with it.
      delete item->widget();
      delete item;
    }
    // These pointers refer to labels just deleted with their rows, so they must be dropped before
    // new ones are added.
    diagnosticsValues_.clear();
    for (const auto& label : labels) {
      auto* line = new QWidget;
      auto* lineLayout = row(line, 0);
      auto* name =
          makeLabel(text(label), textFont(10, Weight::regular), colour(palette::secondaryText));
      // The same width in each row lines the values up in one column.
      name->setFixedWidth(kDiagnosticsLabelWidth);
      auto* value = makeLabel({}, monoFont(10), colour(palette::primaryText));
      value->setObjectName(text("diagnostics:" + label));
      value->setTextInteractionFlags(Qt::TextSelectableByMouse);
      lineLayout->addWidget(name, 0, Qt::AlignTop);
      lineLayout->addWidget(value, 1, Qt::AlignTop);
      diagnosticsRows_->addWidget(line);
      diagnosticsValues_.push_back(value);
    }
    diagnosticsLabels_ = labels;
  }
  // By now there is one value label per entry, in the same order, whether the rows were rebuilt or
  // kept, so the index fits both lists.
  for (std::size_t i = 0; i < content.diagnostics.size(); ++i) {
    diagnosticsValues_[i]->setText(text(content.diagnostics[i].value));
  }
  deliveryError_->setText(content.deliveryError ? text(*content.deliveryError) : QString());
  // Without an error the label is hidden as well as emptied, so it leaves no gap above the copy
  // button.
  deliveryError_->setVisible(content.deliveryError.has_value());
}

}  // namespace cuewright::qtui

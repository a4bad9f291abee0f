/*
 * The painted widgets and label helpers the window is laid out from. Setters store a value and ask
 * for a repaint, and the drawing happens later in the paint events, mostly through the shared
 * paint functions. Dots take a longer path: a slot only holds a place and a colour, and the
 * nearest panel above it finds the slot and draws the dot during its own paint event.
 */
#include "platform/linux/qt/WindowWidgets.h"

#include <QFontMetrics>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>

namespace cuewright::qtui {

void Panel::setLook(const QColor& fill, const QColor& outline, double radius) {
  fill_ = fill;
  outline_ = outline;
  radius_ = radius;
  update();
}

void Panel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // With both colours transparent the panel itself is skipped, but its dots are still drawn.
  if (fill_.alpha() > 0 || outline_.alpha() > 0) {
    paintPanel(painter, QRectF(rect()), radius_, fill_, outline_);
  }
  // Comes after the fill, which would otherwise cover the dots. Child widgets paint later still,
  // on top of both.
  paintDotsOf(*this, painter);
}

DotSlot::DotSlot(int diameter, QWidget* parent) : QWidget(parent) {
  setFixedSize(diameter, diameter);
}

void DotSlot::setColour(const QColor& colour) {
  // An unchanged colour causes no repaint, so callers may set it on each refresh.
  if (colour_ == colour) return;
  colour_ = colour;
  // The glow lies outside the slot, in the panel that paints it.
  if (QWidget* owner = parentWidget()) {
    owner->update();
  }
  update();
}

namespace {

// Stops at the first panel going up, so with nested panels the inner one owns the slot. Gives null
// when there is none.
Panel* owningPanel(QWidget& widget) {
  for (QWidget* w = widget.parentWidget(); w != nullptr; w = w->parentWidget()) {
    if (auto* panel = dynamic_cast<Panel*>(w)) return panel;
  }
  return nullptr;
}

}  // namespace

void DotSlot::paintEvent(QPaintEvent*) {
  // The owning panel has already drawn this dot; drawing it again would lay a second glow over the
  // first.
  if (owningPanel(*this) != nullptr) return;
  QPainter painter(this);
  paintDot(painter, QRectF(rect()), colour_);
}

void paintDotsOf(QWidget& widget, QPainter& painter) {
  // By dynamic_cast: these classes carry no meta-object of their own, so
  // findChildren<DotSlot*> would take every widget for a slot.
  for (QWidget* child : widget.findChildren<QWidget*>()) {
    auto* slot = dynamic_cast<DotSlot*>(child);
    // Visibility is judged relative to the widget, so slots in a hidden section are left out. The
    // owner test leaves a nested panel's slots to that panel, so no dot is drawn twice.
    if (slot == nullptr || !slot->isVisibleTo(&widget) || owningPanel(*slot) != &widget) continue;
    // Maps through any widgets in between: a slot at (4, 6) in a row at (16, 40) is painted at
    // (20, 46).
    const QRect inWidget(slot->mapTo(&widget, QPoint(0, 0)), slot->size());
    paintDot(painter, QRectF(inWidget), slot->colour());
  }
}

SymbolView::SymbolView(Symbol symbol, int size, const QColor& colour, QWidget* parent)
    : QWidget(parent), symbol_(symbol), colour_(colour) {
  setFixedSize(size, size);
}

void SymbolView::setSymbol(Symbol symbol) {
  symbol_ = symbol;
  update();
}

void SymbolView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paintSymbol(painter, symbol_, QRectF(rect()), colour_);
}

BridgeButton::BridgeButton(const QString& text, ui::BridgeButtonStyle style, QWidget* parent)
    : QAbstractButton(parent), style_(style), look_(ui::buttonLook(style)) {
  setText(text);
  setFont(textFont(look_.fontSize, Weight::semibold));
  setCursor(Qt::PointingHandCursor);
  // A fixed policy makes layouts use the size hint exactly, so the button neither stretches nor
  // shrinks.
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize BridgeButton::sizeHint() const {
  const QFontMetrics metrics(font());
  // Padding counts on both sides: text 60 wide with a horizontal padding of 12 gives 84.
  return {metrics.horizontalAdvance(text()) + 2 * look_.horizontalPadding,
          metrics.height() + 2 * look_.verticalPadding};
}

void BridgeButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // Set on the painter before anything is drawn, so panel and text fade together while the button
  // is held down.
  painter.setOpacity(isDown() ? look_.pressedOpacity : 1.0);
  paintPanel(painter, QRectF(rect()), look_.cornerRadius, toQColor(look_.fill),
             toQColor(look_.outline));
  painter.setRenderHint(QPainter::TextAntialiasing);
  painter.setPen(toQColor(look_.text));
  painter.setFont(font());
  painter.drawText(rect(), Qt::AlignCenter, text());
}

RowButton::RowButton(QWidget* parent) : QAbstractButton(parent) {
  setCursor(Qt::PointingHandCursor);
  // The row can be reached with the Tab key, but a click does not move the focus to it.
  setFocusPolicy(Qt::TabFocus);
}

// Borderless: the row's own widgets are its look.
void RowButton::paintEvent(QPaintEvent*) {}

ElidedLabel::ElidedLabel(const QFont& font, const QColor& colour, QWidget* parent)
    : QWidget(parent), colour_(colour) {
  setFont(font);
  // Layouts disregard the hint's width and give the label whatever room there is, so a long text
  // cannot widen the window.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

void ElidedLabel::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  updateGeometry();
  update();
}

QSize ElidedLabel::sizeHint() const {
  const QFontMetrics metrics(font());
  return {metrics.horizontalAdvance(text_), metrics.height()};
}

QSize ElidedLabel::minimumSizeHint() const {
  // A minimum width of zero lets the label shrink below its text; only the height of one line is
  // held.
  return {0, QFontMetrics(font()).height()};
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(colour_);
  painter.setFont(font());
  const QFontMetrics metrics(font());
  // The text is cut at paint time from the current width, so a resize needs no extra work and the
  // stored text stays whole.
  painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter,
                   metrics.elidedText(text_, Qt::ElideRight, width()));
}

QLabel* makeLabel(const QString& text, const QFont& font, const QColor& colour, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setFont(font);
  // Without this QLabel guesses the format, and text that looks like markup would be rendered as
  // rich text.
  label->setTextFormat(Qt::PlainText);
  // Inside a button a label would otherwise take the button's text role.
  label->setForegroundRole(QPalette::WindowText);
  setLabelColour(*label, colour);
  return label;
}

void setLabelColour(QLabel& label, const QColor& colour) {
  QPalette palette = label.palette();
  // Skips setting an equal palette, which would cost a needless update. Only WindowText is
  // compared, so the two roles must be changed together.
  if (palette.color(QPalette::WindowText) == colour) return;
  palette.setColor(QPalette::WindowText, colour);
  palette.setColor(QPalette::Text, colour);
  label.setPalette(palette);
}

}  // namespace cuewright::qtui

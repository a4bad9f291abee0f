#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QWidget>
#include <functional>
#include <vector>

#include "platform/linux/qt/WindowStyle.h"
#include "ui/WindowContent.h"

class QLabel;

namespace cuewright::qtui {

// A widget that paints a rounded panel behind its children, and the dots of
// its rows: a dot is painted into the place a DotSlot holds, so its glow may
// reach past the slot.
class Panel : public QWidget {
 public:
  explicit Panel(QWidget* parent = nullptr) : QWidget(parent) {}

  void setLook(const QColor& fill, const QColor& outline, double radius);
  QColor fill() const { return fill_; }
  QColor outline() const { return outline_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor fill_ = Qt::transparent;
  QColor outline_ = Qt::transparent;
  double radius_ = 0;
};

// The place of a round state dot; painted by its nearest Panel ancestor (or
// by itself when there is none), with its glow.
class DotSlot : public QWidget {
 public:
  DotSlot(int diameter, QWidget* parent = nullptr);
  void setColour(const QColor& colour);
  QColor colour() const { return colour_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor colour_;
};

// Paints every DotSlot inside `widget` that belongs to it, with its glow.
void paintDotsOf(QWidget& widget, QPainter& painter);

// One of the system symbols the design names, drawn.
class SymbolView : public QWidget {
 public:
  SymbolView(Symbol symbol, int size, const QColor& colour, QWidget* parent = nullptr);
  void setSymbol(Symbol symbol);
  Symbol symbol() const { return symbol_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Symbol symbol_;
  QColor colour_;
};

// A text button drawn in the `BridgeButtonStyle`.
class BridgeButton : public QAbstractButton {
 public:
  BridgeButton(const QString& text, ui::BridgeButtonStyle style, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }
  const ui::BridgeButtonStyle& style() const { return style_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  ui::BridgeButtonStyle style_;
  ui::ButtonLook look_;
};

// A borderless button whose whole area is clickable; its look comes from the
// widgets laid out inside it, which let the clicks through.
class RowButton : public QAbstractButton {
 public:
  explicit RowButton(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// One line, cut at the end with an ellipsis when it does not fit.
class ElidedLabel : public QWidget {
 public:
  explicit ElidedLabel(const QFont& font, const QColor& colour, QWidget* parent = nullptr);
  void setText(const QString& text);
  QString text() const { return text_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text_;
  QColor colour_;
};

// A label with the given font and colour, drawn on whatever is behind it.
QLabel* makeLabel(const QString& text, const QFont& font, const QColor& colour,
                  QWidget* parent = nullptr);
void setLabelColour(QLabel& label, const QColor& colour);

}  // namespace cuewright::qtui

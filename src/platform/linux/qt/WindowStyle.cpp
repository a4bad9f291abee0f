/*
 * Turns the design's colours, sizes and symbols into Qt colours, fonts and QPainter drawing. Each
 * font function picks its base font on the first call, keeps it for the life of the process, and
 * hands out copies with the requested size and weight. The paint functions draw on a painter the
 * caller has already opened and restore its state before returning, so several can run in turn on
 * one painter without passing on pens, brushes or hints.
 */
#include "platform/linux/qt/WindowStyle.h"

#include <QFontDatabase>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <cmath>

namespace cuewright::qtui {
namespace {

constexpr const char* kTextFamily = "Inter";
constexpr const char* kMonoFamily = "JetBrains Mono";
constexpr double kGlowWidth = 3;
constexpr double kGlowOpacity = 0.35;

// The font database needs a running QGuiApplication, so nothing that ends up here may be called
// before one exists.
bool hasFamily(const QString& family) {
  return QFontDatabase::families().contains(family, Qt::CaseInsensitive);
}

QFont::Weight qtWeight(Weight weight) {
  switch (weight) {
    case Weight::regular:
      return QFont::Normal;
    case Weight::medium:
      return QFont::Medium;
    case Weight::semibold:
      return QFont::DemiBold;
  }
  // Reached only by a value outside the enumerators. With no default case above, a compiler can
  // warn when a new weight is left unhandled.
  return QFont::Normal;
}

// The font comes in by value, so the shared base fonts stay unchanged.
QFont sized(QFont font, int pixelSize, Weight weight) {
  font.setPixelSize(pixelSize);
  font.setWeight(qtWeight(weight));
  font.setStyleStrategy(QFont::PreferAntialias);
  return font;
}

}  // namespace

QColor toQColor(const ui::Colour& colour) {
  return QColor::fromRgbF(static_cast<float>(colour.red), static_cast<float>(colour.green),
                          static_cast<float>(colour.blue), static_cast<float>(colour.opacity));
}

bool designFontsInstalled() {
  // Looked up once: a font installed while the program runs is not noticed until the next start.
  static const bool installed = hasFamily(kTextFamily) && hasFamily(kMonoFamily);
  return installed;
}

QFont textFont(int pixelSize, Weight weight, double letterSpacing) {
  static const QFont base = [] {
    if (hasFamily(kTextFamily)) return QFont(kTextFamily);
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setStyleHint(QFont::SansSerif);
    return font;
  }();
  QFont font = sized(base, pixelSize, weight);
  // The spacing is in pixels added after each character, not a percentage. Zero leaves the font's
  // own spacing alone.
  if (letterSpacing != 0) font.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
  return font;
}

QFont monoFont(int pixelSize, Weight weight) {
  static const QFont base = [] {
    if (hasFamily(kMonoFamily)) return QFont(kMonoFamily);
    return QFontDatabase::systemFont(QFontDatabase::FixedFont);
  }();
  QFont font = sized(base, pixelSize, weight);
  font.setFixedPitch(true);
  return font;
}

void paintPanel(QPainter& painter, const QRectF& rect, double radius, const QColor& fill,
                const QColor& outline) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // A rect of 100 by 40 at the origin gives a line from 0.5 to 99.5 across. The 1-pixel pen then
  // covers 0 to 1 and 99 to 100, so the outline stays inside the rect.
  const QRectF line = rect.adjusted(0.5, 0.5, -0.5, -0.5);
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill);
  painter.drawRoundedRect(rect, radius, radius);
  if (outline.alpha() > 0) {
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(outline, 1));
    // The radius shrinks by the same half pixel as the rect, which keeps the line's corners
    // concentric with the fill's.
    painter.drawRoundedRect(line, radius - 0.5, radius - 0.5);
  }
  painter.restore();
}

// The glow reaches 3 pixels past the square on each side, so the painter must not be clipped to
// the square if it is to show.
void paintDot(QPainter& painter, const QRectF& square, const QColor& colour) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  const QPointF centre = square.center();
  const double radius = square.width() / 2;
  QRadialGradient glow(centre, radius + kGlowWidth);
  QColor inner = colour;
  inner.setAlphaF(static_cast<float>(kGlowOpacity));
  QColor outer = colour;
  outer.setAlphaF(0);
  // The fade starts at the dot's edge, not its centre. A square 8 wide has radius 4 and a gradient
  // radius of 7, so the stop sits at 4/7, about 0.57, and the glow falls to nothing at 1.
  glow.setColorAt(radius / (radius + kGlowWidth), inner);
  glow.setColorAt(1, outer);
  painter.setPen(Qt::NoPen);
  painter.setBrush(glow);
  painter.drawEllipse(centre, radius + kGlowWidth, radius + kGlowWidth);
  // Drawn after the glow, so the solid dot covers the glow's middle.
  painter.setBrush(colour);
  painter.drawEllipse(centre, radius, radius);
  painter.restore();
}

void paintSymbol(QPainter& painter, Symbol symbol, const QRectF& box, const QColor& colour) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // Symbols keep their proportions in the largest centred square. A box of 20 by 12 gives s = 12,
  // starting 4 in from the left. The points below are fractions of that square, with y growing
  // downwards.
  const double s = std::min(box.width(), box.height());
  const QRectF r(box.center().x() - s / 2, box.center().y() - s / 2, s, s);
  const auto at = [&](double x, double y) { return QPointF(r.left() + x * s, r.top() + y * s); };
  switch (symbol) {
    case Symbol::connectedTriangle: {
      // Three points joined by a dotted triangle.
      const QPointF a = at(0.5, 0.14), b = at(0.14, 0.82), c = at(0.86, 0.82);
      // The width follows the size but never drops below 1: at s = 10, 0.08 would give 0.8.
      QPen dotted(colour, std::max(1.0, s * 0.08), Qt::DotLine, Qt::RoundCap);
      painter.setPen(dotted);
      painter.setBrush(Qt::NoBrush);
      painter.drawPolygon(QPolygonF({a, b, c}));
      painter.setPen(Qt::NoPen);
      painter.setBrush(colour);
      const double dot = s * 0.15;
      for (const QPointF& p : {a, b, c}) painter.drawEllipse(p, dot, dot);
      break;
    }
    case Symbol::warningTriangle: {
      QPainterPath triangle;
      triangle.moveTo(at(0.5, 0.06));
      triangle.lineTo(at(0.97, 0.9));
      triangle.lineTo(at(0.03, 0.9));
      triangle.closeSubpath();
      // Stroking in the fill's own colour with round joins rounds the triangle's corners.
      painter.setPen(QPen(colour, s * 0.08, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      painter.setBrush(colour);
      painter.drawPath(triangle);
      // The mark in the window's own dark, as if cut out of the fill.
      painter.setPen(
          QPen(toQColor(ui::palette::windowBackground), s * 0.11, Qt::SolidLine, Qt::RoundCap));
      painter.drawLine(at(0.5, 0.36), at(0.5, 0.6));
      // A point drawn with a round cap is a dot as wide as the pen, 2.2 pixels at s = 20.
      painter.drawPoint(at(0.5, 0.75));
      break;
    }
    case Symbol::chevronDown:
    case Symbol::chevronRight: {
      painter.setPen(
          QPen(colour, std::max(1.4, s * 0.16), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      painter.setBrush(Qt::NoBrush);
      if (symbol == Symbol::chevronDown) {
        painter.drawPolyline(QPolygonF({at(0.15, 0.32), at(0.5, 0.68), at(0.85, 0.32)}));
      } else {
        painter.drawPolyline(QPolygonF({at(0.32, 0.15), at(0.68, 0.5), at(0.32, 0.85)}));
      }
      break;
    }
  }
  painter.restore();
}

}  // namespace cuewright::qtui

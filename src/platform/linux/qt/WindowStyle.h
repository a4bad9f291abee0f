#pragma once

#include <QColor>
#include <QFont>
#include <QRectF>
#include <QString>

#include "ui/WindowContent.h"

class QPainter;

namespace cuewright::qtui {

QColor toQColor(const ui::Colour& colour);

enum class Weight { regular, medium, semibold };

// Inter and JetBrains Mono when they are installed, else the system's own
// sans-serif and fixed fonts. Sizes are pixels: one point of the design is
// one pixel at 96 dpi.
QFont textFont(int pixelSize, Weight weight, double letterSpacing = 0);
QFont monoFont(int pixelSize, Weight weight = Weight::regular);
// Whether the design's fonts were found (else the fallbacks are used).
bool designFontsInstalled();

// A rounded rectangle filled and outlined with a 1-pixel antialiased line,
// the line centred on the half pixel so that it stays sharp.
void paintPanel(QPainter& painter, const QRectF& rect, double radius, const QColor& fill,
                const QColor& outline);

// A round dot with a soft glow of its own colour at opacity 0.35, 3 pixels
// wide, around the given square.
void paintDot(QPainter& painter, const QRectF& square, const QColor& colour);

// Stand-ins for the system symbols the design names.
enum class Symbol {
  connectedTriangle,  // point.3.connected.trianglepath.dotted
  warningTriangle,    // exclamationmark.triangle.fill
  chevronDown,
  chevronRight,
};
void paintSymbol(QPainter& painter, Symbol symbol, const QRectF& box, const QColor& colour);

}  // namespace cuewright::qtui

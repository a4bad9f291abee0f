/*
 * Puts text on the Qt clipboard, looking the clipboard up anew on each call.
 */
#include "platform/linux/desktop/QtClipboardPasteboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QString>

namespace cuewright {
namespace {

QClipboard* clipboard() {
  // The cast also gives null when no application object exists.
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return nullptr;
  return QGuiApplication::clipboard();
}

}  // namespace

void QtClipboardPasteboard::clearContents() {
  if (QClipboard* board = clipboard()) board->clear();
}

void QtClipboardPasteboard::setString(std::string_view text) {
  if (QClipboard* board = clipboard()) {
    // The size is passed because a string_view need not end in a null.
    board->setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
  }
}

}  // namespace cuewright

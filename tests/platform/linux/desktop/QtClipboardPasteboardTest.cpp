// The pasteboard on the Qt clipboard: replaced, not appended to, and
// nothing at all without a GUI application.

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>

#include "platform/linux/desktop/QtClipboardPasteboard.h"

namespace cuewright {
namespace {

TEST(QtClipboardPasteboard, ReplacesTheClipboardTextAndNeedsAGuiApplication) {
  QtClipboardPasteboard pasteboard;
  // No application yet: nothing to write to, and no crash.
  pasteboard.clearContents();
  pasteboard.setString("before any application");

  qputenv("QT_QPA_PLATFORM", "offscreen");
  int argc = 1;
  char name[] = "test";
  char* argv[] = {name, nullptr};
  QGuiApplication application(argc, argv);
  pasteboard.clearContents();
  pasteboard.setString("{\n  \"mode\": \"off\"\n}");
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "{\n  \"mode\": \"off\"\n}");
  pasteboard.clearContents();
  EXPECT_TRUE(QGuiApplication::clipboard()->text().isEmpty());
  pasteboard.setString("\u2014 second");
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "\u2014 second");
}

}  // namespace
}  // namespace cuewright

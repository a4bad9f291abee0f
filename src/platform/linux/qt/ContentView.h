#pragma once

#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "ui/WindowContent.h"

class QLabel;
class QPropertyAnimation;
class QScrollArea;
class QVBoxLayout;

namespace cuewright {
class BridgeModel;
}

namespace cuewright::qtui {

class BridgeButton;
class DotSlot;
class ElidedLabel;
class Panel;
class RowButton;
class SymbolView;

// The bridge application's one window: the controller's published state,
// read-only, four actions that go to the controller's operations, and the
// collapsible diagnostics panel. Redrawn after every published change.
class ContentView : public QWidget {
 public:
  ContentView(std::shared_ptr<BridgeModel> model, ui::PlatformNames platform,
              QWidget* parent = nullptr);
  ~ContentView() override;

  bool diagnosticsExpanded() const { return diagnosticsExpanded_; }
  // The disclosure row's action: opens or closes the panel in an ease-in-out
  // animation of 0.18 s.
  void toggleDiagnostics();
  // True while the panel is opening or closing.
  bool animating() const;

  // The content's height when nothing needs scrolling.
  int idealHeight() const;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  struct Row {
    DotSlot* dot;
    QLabel* title;
    QLabel* detail;
  };

  void build();
  QWidget* buildHeader();
  QWidget* buildStatusCard();
  QWidget* buildCard(const QString& title, std::vector<Row>& rows, int count);
  QWidget* buildTimecodeCard();
  QWidget* buildPermissionWarning();
  QWidget* buildButtons();
  QWidget* buildDiagnostics();
  void scheduleRender();
  void render();
  void renderDiagnostics(const ui::WindowContent& content);
  void updateMinimumHeight();
  // Grows the window to the content's height, within the screen.
  void fitToContent();
  // Grows or shrinks the shown window by what the status detail's height
  // changed, taking a second line or giving it back, rather than scroll.
  void followStatusDetail();
  int statusDetailHeight() const;
  // Scrolls the open diagnostics panel into view while it was just opened.
  void revealDiagnostics();

  std::shared_ptr<BridgeModel> model_;
  ui::PlatformNames platform_;
  std::shared_ptr<void> observation_;
  bool renderQueued_ = false;
  bool diagnosticsExpanded_ = false;
  bool fitted_ = false;
  bool revealDiagnostics_ = false;
  int statusDetailHeight_ = 0;

  QScrollArea* scroll_ = nullptr;
  QWidget* content_ = nullptr;
  QLabel* platformLine_ = nullptr;
  Panel* statusCard_ = nullptr;
  DotSlot* statusDot_ = nullptr;
  QLabel* statusHeadline_ = nullptr;
  QLabel* statusDetail_ = nullptr;
  std::vector<Row> connections_;
  std::vector<Row> midi_;
  QLabel* timecodeTitle_ = nullptr;
  QLabel* timecode_ = nullptr;
  QLabel* timecodeStatus_ = nullptr;
  QLabel* timebase_ = nullptr;
  ElidedLabel* modeValue_ = nullptr;
  ElidedLabel* controlValue_ = nullptr;
  QWidget* permissionWarning_ = nullptr;
  SymbolView* chevron_ = nullptr;
  QWidget* panelClip_ = nullptr;
  QVBoxLayout* diagnosticsRows_ = nullptr;
  std::vector<std::string> diagnosticsLabels_;
  std::vector<QLabel*> diagnosticsValues_;
  QLabel* deliveryError_ = nullptr;
  QPropertyAnimation* disclosure_ = nullptr;
};

}  // namespace cuewright::qtui

#pragma once

#include "bridge/PlatformServices.h"

namespace cuewright {

// On Linux the record key goes to the workstation's windows through the X
// display, so "trusted" means that a connection to $DISPLAY opens.
class DisplayAccessibilityTrust final : public AccessibilityTrust {
 public:
  bool isProcessTrusted() const override;
};

}  // namespace cuewright

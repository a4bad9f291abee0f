#pragma once

#include <string>

namespace cuewright {

// A new random (version 4) UUID in canonical upper-case text, 36 characters,
// e.g. "1B4E28BA-2FA1-41D2-883F-0016D3CCA427". The one UUID source of the
// system: queue file names and the bridge's instance identifier.
std::string newRandomUuid();

}  // namespace cuewright

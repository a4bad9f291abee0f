#pragma once

#include <filesystem>

#include "support/Error.h"

namespace cuewright {

// Makes `directory` one that only this user can reach. A missing one is
// created 0700, with any missing parents (also 0700). An existing one is used
// only when it is a real directory (not a symbolic link) owned by this user;
// its mode is then set to 0700. Anything else is an error saying why, and is
// left as it is: another user who prepared the folder could read or add
// whatever we put there.
Status preparePrivateDirectory(const std::filesystem::path& directory);

}  // namespace cuewright

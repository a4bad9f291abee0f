#pragma once

#include <filesystem>

#include "support/Error.h"

namespace cuewright {

// Makes sure `directory` is one that only this user can reach, changing no
// folder it did not create. A missing one is created 0700, with any missing
// parents (also 0700). One that already exists is used only when it is a
// real directory (not a symbolic link) owned by this user, with no permission
// bits for group or others. Anything else is an error that says why and what
// to do about it, and the folder is left as it is: another user who can reach
// it could read or add whatever we put there, and a folder chosen by mistake
// (/, a home) must not lose its mode.
Status preparePrivateDirectory(const std::filesystem::path& directory);

}  // namespace cuewright

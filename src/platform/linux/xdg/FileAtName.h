#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "support/Error.h"

namespace cuewright::xdg {

// What is at a name now, seen without following a symbolic link: the bytes
// of a regular file of up to 64 KiB; anything else only by its kind.
struct FileAtName {
  enum class Kind { nothing, link, other, file } kind = Kind::nothing;
  std::string text = {};
  mode_t mode = 0;
};
Result<FileAtName> lookAt(const std::filesystem::path& file);

// Writes `text` with `mode` through a hidden temporary file in the same
// folder renamed over the name, so a reader never sees half a file and a
// symbolic link at the name is replaced, never written through. Creates
// the folders as needed.
Status replaceFile(const std::filesystem::path& file, std::string_view text, mode_t mode);

// Removes each folder from `deepest` up to, not including, `stop`, while it
// is empty; the first that is not (or is not a folder) ends it.
void removeEmptyFolders(const std::filesystem::path& deepest, const std::filesystem::path& stop);

}  // namespace cuewright::xdg

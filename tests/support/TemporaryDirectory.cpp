#include "TemporaryDirectory.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace cuewright::testing {
namespace {

// Gives the owner back the right to empty every directory below root.
void makeRemovable(const std::filesystem::path& root) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  ::chmod(root.c_str(), 0700);
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(root, ignored)) {
    makeRemovable(entry.path());
  }
}

}  // namespace

TemporaryDirectory::TemporaryDirectory(std::string_view prefix) {
  std::string pattern = "/tmp/" + std::string(prefix) + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a temporary directory " + pattern + ": " +
                             std::strerror(errno));
  }
  // mkdtemp's mode is narrowed by the umask; the tests rely on exactly 0700.
  ::chmod(pattern.c_str(), 0700);
  path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
  makeRemovable(path_);
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace cuewright::testing

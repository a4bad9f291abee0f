// cuewright-system-host-manifests BIN_DIR ROOT: writes the system-wide
// native messaging host manifests, naming the hosts in BIN_DIR, into the
// browsers' folders under ROOT, and lists the files written (relative to
// ROOT) on stdout, one a line. Run when installing the package's tree.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/linux/browser/BrowserHostManifests.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  using namespace cuewright::browserhosts;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s BIN_DIR ROOT\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[2];
  const auto manifests = hostManifests(systemManifestFolders(root), argv[1]);
  if (!manifests) {
    std::fprintf(stderr, "%s: %s\n", argv[0], manifests.error().message.c_str());
    return 1;
  }
  for (const auto& manifest : manifests.value()) {
    std::error_code ec;
    fs::create_directories(manifest.file.parent_path(), ec);
    std::ofstream out(manifest.file, std::ios::binary | std::ios::trunc);
    out << manifest.text;
    out.close();
    if (ec || !out) {
      std::fprintf(stderr, "%s: cannot write %s\n", argv[0], manifest.file.c_str());
      return 1;
    }
    std::printf("%s\n", manifest.file.lexically_relative(root).c_str());
  }
  return 0;
}

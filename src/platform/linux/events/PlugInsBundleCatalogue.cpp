/*
 * Finds the folder of embedded extension bundles and reads the information dictionary of each
 * bundle it is asked to open. The folder is settled when the catalogue is built, from an
 * environment variable or else from where the executable lies. Listing and opening work on the
 * path the caller passes and do not consult that stored folder. A folder that cannot be listed, or
 * a location that is not a directory, gives an empty optional.
 */
#include "platform/linux/events/PlugInsBundleCatalogue.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

namespace cuewright {
namespace {

namespace fs = std::filesystem;

// Information dictionaries are a few hundred bytes; anything far larger is
// not one.
constexpr std::uintmax_t kMaxInfoFileSize = 1024 * 1024;

std::optional<json::Json> readInfoDictionary(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  // The size is checked before any content is read, so an oversized file costs no memory; exactly
  // 1048576 bytes still passes.
  const auto size = fs::file_size(file, ec);
  if (ec || size > kMaxInfoFileSize) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto info = json::parse(text);
  if (!info || !info->is_object()) return std::nullopt;
  return info;
}

}  // namespace

PlugInsBundleCatalogue PlugInsBundleCatalogue::forThisExecutable() {
  std::optional<std::string> variable;
  // A variable that is set but empty becomes an engaged optional with an empty string, which
  // plugInsFolderFor tells apart from an unset one.
  if (const char* value = std::getenv(kPlugInsFolderVariable)) variable = value;
  std::optional<fs::path> executable;
  std::error_code ec;
  if (auto self = fs::read_symlink("/proc/self/exe", ec); !ec) executable = std::move(self);
  return PlugInsBundleCatalogue(plugInsFolderFor(variable, executable));
}

std::optional<fs::path> PlugInsBundleCatalogue::plugInsFolderFor(
    const std::optional<std::string>& variable, const std::optional<fs::path>& executable) {
  if (variable) {
    if (variable->empty()) return std::nullopt;
    return fs::path(*variable);
  }
  if (!executable || !executable->has_parent_path()) return std::nullopt;
  // For /opt/x/bin/tool this gives /opt/x/lib/cuewright-sync-bridge/PlugIns: "bin/.." is folded as
  // text, so the folder need not exist.
  return (executable->parent_path() / ".." / "lib" / "cuewright-sync-bridge" / "PlugIns")
      .lexically_normal();
}

std::optional<std::vector<fs::path>> PlugInsBundleCatalogue::contentsOfFolder(
    const fs::path& folder) const {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> entries;
  // A failing increment sets ec and makes the iterator the end one, so the loop stops and the
  // check below it discards the partial list.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    entries.push_back(it->path());
  }
  if (ec) return std::nullopt;
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::optional<EmbeddedBundle> PlugInsBundleCatalogue::openBundle(const fs::path& location) const {
  std::error_code ec;
  if (!fs::is_directory(location, ec)) return std::nullopt;
  EmbeddedBundle bundle;
  bundle.infoDictionary = readInfoDictionary(location / kInfoFileName);
  if (bundle.infoDictionary) {
    if (const auto id = bundle.infoDictionary->find(kIdentifierKey);
        id != bundle.infoDictionary->end()) {
      bundle.bundleIdentifier = json::asString(*id);
    }
  }
  return bundle;
}

}  // namespace cuewright

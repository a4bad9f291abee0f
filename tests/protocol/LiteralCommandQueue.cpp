/*
 * Reads a directory of command files in name order, deleting as it goes. Each operation builds its
 * own Listing, which holds the directory open and a snapshot of matching names; ageing, reading
 * and deleting then go through that descriptor by name. Both the pending check and the dequeue
 * purge first and list again afterwards, so the names they act on exclude what the purge deleted.
 * No state survives between calls except the directory itself.
 */
#include "LiteralCommandQueue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <vector>

#include "protocol/CommandQueue.h"

namespace cuewright::literal {
namespace {

namespace fs = std::filesystem;

// The queue directory, open for one listing and what follows it.
class Listing {
 public:
  explicit Listing(const fs::path& queue) : directory_(::opendir(queue.c_str())) {
    // A queue that cannot be opened leaves names empty, so callers' loops never reach fd() with a
    // null directory_.
    if (directory_ == nullptr) return;
    // Visible entries whose extension, lower-cased, is "json". A listing
    // that fails is empty.
    while (const dirent* entry = ::readdir(directory_)) {
      std::string name = entry->d_name;
      const auto dot = name.rfind('.');
      if (name.starts_with(".") || dot == std::string::npos) continue;
      std::string extension = name.substr(dot);
      std::transform(extension.begin(), extension.end(), extension.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (extension == ".json") names.push_back(std::move(name));
    }
  }
  ~Listing() {
    if (directory_ != nullptr) ::closedir(directory_);
  }
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;

  // The entry's own modification time, not a link's target's.
  std::optional<WallTime> modified(const std::string& name) const {
    struct stat st {};
    if (::fstatat(fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return WallTime(std::chrono::duration_cast<WallTime::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  }

  void removeIgnoringFailure(const std::string& name) const {
    // Plain unlinkat refuses a directory, hence the second try; that one fails on a directory with
    // contents, which stays.
    if (::unlinkat(fd(), name.c_str(), 0) != 0) ::unlinkat(fd(), name.c_str(), AT_REMOVEDIR);
  }

  // The whole content of a regular file within the size bound.
  std::optional<std::string> read(const std::string& name) const {
    struct stat st {};
    if (::fstatat(fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > kMaxCommandFileBytes) {
      return std::nullopt;
    }
    // O_NOFOLLOW still matters after the check above: the entry could have become a link in
    // between.
    const int file = ::openat(fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (file < 0) return std::nullopt;
    std::string content(static_cast<std::size_t>(st.st_size), '\0');
    const ssize_t n = ::read(file, content.data(), content.size());
    ::close(file);
    // A short read, as when the file shrank after fstatat, counts as unreadable.
    if (n != static_cast<ssize_t>(content.size())) return std::nullopt;
    return content;
  }

  std::vector<std::string> names;

 private:
  int fd() const { return ::dirfd(directory_); }

  DIR* directory_;
};

}  // namespace

void purgeStaleCommands(const fs::path& queue, double olderThanSeconds, WallTime now) {
  const Listing listing(queue);
  for (const auto& name : listing.names) {
    const auto modified = listing.modified(name);
    // An unreadable time is the most distant past.
    const double age = modified ? std::chrono::duration<double>(now - *modified).count() : HUGE_VAL;
    // Strictly greater: an age of exactly the limit stays, as does a negative one from a future
    // time.
    if (age > olderThanSeconds) listing.removeIgnoringFailure(name);
  }
}

bool hasPendingCommands(const fs::path& queue, WallTime now) {
  purgeStaleCommands(queue, kStaleCommandAgeSeconds, now);
  // Names alone count, so this can be true when the next dequeue finds nothing that decodes.
  return !Listing(queue).names.empty();
}

Taken dequeueNextCommand(const fs::path& queue, WallTime now) {
  purgeStaleCommands(queue, kStaleCommandAgeSeconds, now);
  Listing listing(queue);
  auto& names = listing.names;
  std::sort(names.begin(), names.end());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto content = listing.read(names[i]);
    auto command = content ? decodeBridgeCommandText(*content) : std::nullopt;
    // Deleted whether or not it decoded, so no entry is handed out twice or blocks those behind
    // it.
    listing.removeIgnoringFailure(names[i]);
    // With three names and the first undecodable, the second returns at i = 1, and 2 < 3 sets
    // repost, whatever the third contains.
    if (command) return {std::move(command), i + 1 < names.size()};
  }
  return {};
}

}  // namespace cuewright::literal

#include "protocol/CommandQueue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "support/SystemLog.h"

namespace cuewright {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStoreFailurePrefix =
    "Cuewright Dave Rudira: could not store native command: ";

// Writers put a file in place under ".<final name>.tmp": hidden, so the
// reader never lists it.
constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::size_t kFileNameLength = 62;

// ---- Directory listing ------------------------------------------------------

// The queue files of one listing. Names sit in one buffer, each followed by
// a NUL, so that a listing of thousands costs a few allocations, not one per
// name.
class QueueListing {
 public:
  struct Entry {
    std::size_t offset;
    std::size_t length;
    bool isDirectory;
  };

  void add(std::string_view name, bool isDirectory) {
    entries.push_back({names_.size(), name.size(), isDirectory});
    names_.append(name);
    names_.push_back('\0');
  }
  const char* name(const Entry& entry) const { return names_.data() + entry.offset; }
  std::string_view view(const Entry& entry) const {
    return {names_.data() + entry.offset, entry.length};
  }

  std::vector<Entry> entries;

 private:
  std::string names_;
};

bool isHidden(std::string_view name) {
  return !name.empty() && name.front() == '.';
}

// The extension is what follows the last dot, compared lower-cased.
bool hasJsonExtension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const auto extension = name.substr(dot + 1);
  if (extension.size() != 4) return false;
  constexpr std::string_view json = "json";
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = extension[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != json[i]) return false;
  }
  return true;
}

// A temporary left by a writer that died between writing and renaming.
bool isLeftoverTemporary(std::string_view name) {
  return name.size() == 1 + kFileNameLength + kTemporarySuffix.size() && isHidden(name) &&
         name.ends_with(kTemporarySuffix) &&
         hasJsonExtension(name.substr(0, name.size() - kTemporarySuffix.size()));
}

// An open queue directory; the operations below work relative to it so that
// an entry is never reached through a symbolic link.
class QueueDirectory {
 public:
  explicit QueueDirectory(const fs::path& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~QueueDirectory() {
    if (fd_ >= 0) ::close(fd_);
  }
  QueueDirectory(const QueueDirectory&) = delete;
  QueueDirectory& operator=(const QueueDirectory&) = delete;

  bool isOpen() const { return fd_ >= 0; }

  // Calls visit(name, type) for every entry but "." and ".."; the name is
  // NUL-terminated. A failed listing is an empty one. Read straight from the
  // descriptor: a listing per call is the queue's main cost.
  template <typename Visit>
  void forEachEntry(Visit&& visit) const {
    if (fd_ < 0) return;
    if (listed_ && ::lseek(fd_, 0, SEEK_SET) != 0) return;
    listed_ = true;
    thread_local std::vector<char> buffer(64 * 1024);
    for (;;) {
      const ssize_t n = ::getdents64(fd_, buffer.data(), buffer.size());
      if (n <= 0) return;
      for (ssize_t offset = 0; offset < n;) {
        const auto* entry = reinterpret_cast<const dirent64*>(buffer.data() + offset);
        offset += entry->d_reclen;
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        visit(name, entry->d_type);
      }
    }
  }

  bool statEntry(const char* name, struct stat& st) const {
    return ::fstatat(fd_, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
  }

  // Removes the entry itself, never what a link points to; a directory only
  // when it is empty. True when the entry is gone afterwards.
  bool remove(const char* name) const {
    if (::unlinkat(fd_, name, 0) == 0 || errno == ENOENT) return true;
    if (errno == EISDIR || errno == EPERM) {
      if (::unlinkat(fd_, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
    }
    return false;
  }

  // Which directory this is, whatever path reached it.
  std::optional<std::pair<dev_t, ino_t>> identity() const {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return std::nullopt;
    return std::make_pair(st.st_dev, st.st_ino);
  }

  // The whole content of a regular file no larger than the message limit.
  // Anything else (a directory, FIFO, device, socket or symbolic link, or an
  // oversized file) is never opened for reading or never read.
  std::optional<std::string> readCommandFile(const char* name) const {
    struct stat st {};
    if (!statEntry(name, st) || !S_ISREG(st.st_mode)) return std::nullopt;
    if (static_cast<std::uint64_t>(st.st_size) > kMaxCommandFileBytes) return std::nullopt;
    const int fd = ::openat(fd_, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> content = readRegularFile(fd);
    ::close(fd);
    return content;
  }

 private:
  static std::optional<std::string> readRegularFile(int fd) {
    // Checked again on the open file: the entry may have been swapped.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (static_cast<std::uint64_t>(st.st_size) > kMaxCommandFileBytes) return std::nullopt;
    std::string content;
    content.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t used = 0;
    for (;;) {
      if (used == content.size()) {
        // Grew since fstat: read on, but never past the limit.
        if (content.size() > kMaxCommandFileBytes) return std::nullopt;
        content.resize(std::min<std::uint64_t>(content.size() * 2, kMaxCommandFileBytes + 1));
      }
      const ssize_t n = ::read(fd, content.data() + used, content.size() - used);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (n == 0) break;
      used += static_cast<std::size_t>(n);
    }
    if (used > kMaxCommandFileBytes) return std::nullopt;
    content.resize(used);
    return content;
  }

  int fd_;
  mutable bool listed_ = false;
};

std::chrono::system_clock::time_point modificationTime(const struct stat& st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

double secondsBetween(std::chrono::system_clock::time_point earlier,
                      std::chrono::system_clock::time_point later) {
  return std::chrono::duration<double>(later - earlier).count();
}

// ---- Entries done with that could not be deleted ----------------------------

// A queue entry is taken, or given up as stale, unreadable or undecodable, at
// most once per process. Deleting it is what normally ensures that; when the
// file system refuses (a read-only or immutable queue folder), its name is
// kept here instead, per queue directory, and the entry is never read,
// counted or handed out again. Its deletion is tried again at each listing.
// Names are unique (clock reading and UUID), so no later file is mistaken for
// one of these.
using SetAsideNames = std::set<std::string, std::less<>>;

struct SetAsideRegistry {
  std::mutex mutex;
  std::map<std::pair<dev_t, ino_t>, SetAsideNames> byDirectory;
};

SetAsideRegistry& setAsideRegistry() {
  static SetAsideRegistry* registry = new SetAsideRegistry;  // used until the process ends
  return *registry;
}

// ---- The background re-post -------------------------------------------------

// One long-lived thread makes the re-posts, so that taking a command never
// waits on the signal. It lives for the whole process. (An unprivileged
// thread cannot be given a higher priority here; a post is one non-blocking
// send, so it needs none.)
class RepostWorker {
 public:
  static RepostWorker& instance() {
    static RepostWorker* worker = new RepostWorker;  // never destroyed: the thread outlives main
    return *worker;
  }

  void post(WakeUpPoster& poster) {
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(&poster);
    }
    wake_.notify_one();
  }

  void waitUntilIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return pending_.empty() && !busy_; });
  }

 private:
  RepostWorker() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !pending_.empty(); });
      WakeUpPoster* poster = pending_.front();
      pending_.pop_front();
      busy_ = true;
      lock.unlock();
      poster->post();
      lock.lock();
      busy_ = false;
      if (pending_.empty()) idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<WakeUpPoster*> pending_;
  bool busy_ = false;
};

// ---- Writing ------------------------------------------------------------------

// What the writer accepts: an object or array of JSON values that can be
// written and read back (finite numbers, nesting the reader accepts).
bool isWritableValue(const json::Json& value, int depth) {
  if (depth > json::kMaxNestingDepth) return false;
  switch (value.type()) {
    case json::Json::value_t::discarded:
    case json::Json::value_t::binary:
      return false;
    case json::Json::value_t::number_float:
      return std::isfinite(value.get<double>());
    case json::Json::value_t::object:
    case json::Json::value_t::array:
      for (const auto& element : value) {
        if (!isWritableValue(element, depth + 1)) return false;
      }
      return true;
    default:
      return true;
  }
}

std::string errorText(std::string_view failure, const fs::path& path, int error) {
  return std::string(failure) + " " + path.string() + ": " + std::strerror(error);
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes the whole content under a hidden name, then renames it into place,
// so a visible queue file is always complete. Leaves nothing behind on
// failure, and says why.
std::optional<std::string> writeAtomically(const fs::path& directory, const std::string& name,
                                           std::string_view data) {
  const fs::path target = directory / name;
  const fs::path temporary = directory / ("." + name + std::string(kTemporarySuffix));
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errorText("cannot create", temporary, errno);
  // The umask may only have narrowed the mode; make it exactly owner-only.
  bool written = ::fchmod(fd, 0600) == 0 && writeAll(fd, data);
  int error = errno;
  if (::close(fd) != 0 && written) {
    written = false;
    error = errno;
  }
  if (written && ::rename(temporary.c_str(), target.c_str()) == 0) return std::nullopt;
  std::string failure = written ? errorText("cannot move into place", target, errno)
                                : errorText("cannot write", temporary, error);
  ::unlink(temporary.c_str());
  return failure;
}

// ---- UUID -------------------------------------------------------------------

void fillRandom(unsigned char* bytes, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t n = ::getrandom(bytes + filled, size - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (filled == size) return;
  // No getrandom (very old kernel): the standard library's source.
  std::random_device device;
  for (; filled < size; ++filled) bytes[filled] = static_cast<unsigned char>(device());
}

}  // namespace

// ---- Public operations ------------------------------------------------------

bool createPrivateDirectories(const fs::path& directory) {
  struct stat st {};
  if (::stat(directory.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const fs::path parent = directory.parent_path();
  if (!parent.empty() && parent != directory) createPrivateDirectories(parent);
  if (::mkdir(directory.c_str(), 0700) == 0) {
    ::chmod(directory.c_str(), 0700);  // exactly owner-only, whatever the umask
    return true;
  }
  return errno == EEXIST && ::stat(directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<fs::path> commandQueueDirectory(const CommandQueueContext& context) {
  const auto container = context.container.location();
  if (!container) return std::nullopt;
  fs::path directory = *container / kCommandQueueDirectoryName;
  createPrivateDirectories(directory);  // a failure shows when the queue is used
  return directory;
}

std::string newRandomUuid() {
  unsigned char bytes[16];
  fillRandom(bytes, sizeof bytes);
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0F]);
  }
  return text;
}

std::string newCommandFileName(const Clock& clock) {
  char clockText[21];
  std::snprintf(clockText, sizeof clockText, "%020llu",
                static_cast<unsigned long long>(clock.uptimeNs()));
  return std::string(clockText) + "-" + newRandomUuid() + ".json";
}

bool enqueueCommand(const json::Json& message, const CommandQueueContext& context) {
  if (!(message.is_object() || message.is_array()) || !isWritableValue(message, 1)) return false;
  const auto data = json::dump(message);
  if (!data) return false;
  const auto directory = commandQueueDirectory(context);
  if (!directory) return false;
  const std::string name = newCommandFileName(context.clock);
  if (const auto error = writeAtomically(*directory, name, *data)) {
    systemlog::write(kStoreFailurePrefix + *error);
    return false;
  }
  context.wakeUp.post();
  return true;
}

namespace {

// One look at the queue directory: deletes the stale files (and a dead
// writer's temporaries), and gives the queue files that remain, with their
// types from the same lstat. An entry set aside is left out; so is a stale
// file that could not be deleted, which is set aside too.
QueueListing purgeAndList(const QueueDirectory& directory, SetAsideNames& setAside,
                          double olderThanSeconds, std::chrono::system_clock::time_point now) {
  // A writer's temporary is never younger than the freshness window when it
  // is removed, so a write in progress is not cut short.
  const double temporaryAge = std::max(olderThanSeconds, kStaleCommandAgeSeconds);
  QueueListing listing;
  std::vector<std::string> stale;
  SetAsideNames stillThere;
  directory.forEachEntry([&](std::string_view name, unsigned char) {
    const bool command = !isHidden(name) && hasJsonExtension(name);
    if (!command && !isLeftoverTemporary(name)) return;
    if (const auto found = setAside.find(name); found != setAside.end()) {
      if (!directory.remove(name.data())) stillThere.insert(setAside.extract(found));
      return;
    }
    struct stat st {};
    const bool known = directory.statEntry(name.data(), st);
    // An unreadable time counts as the most distant past.
    const double age = known ? secondsBetween(modificationTime(st), now) : HUGE_VAL;
    if (age > (command ? olderThanSeconds : temporaryAge)) {
      stale.emplace_back(name);
    } else if (command) {
      listing.add(name, S_ISDIR(st.st_mode));
    }
  });
  setAside = std::move(stillThere);  // names no longer listed are gone for good
  for (auto& name : stale) {
    if (!directory.remove(name.c_str())) setAside.insert(std::move(name));
  }
  return listing;
}

// The queue directory, open, with its set-aside names; the lock is held for
// as long as this lives, so calls from several threads take turns.
struct OpenQueue {
  explicit OpenQueue(const fs::path& path)
      : directory(path), lock(setAsideRegistry().mutex), setAside(namesFor(directory)) {}

  static SetAsideNames& namesFor(const QueueDirectory& directory) {
    static SetAsideNames none;  // an unopened directory has nothing to set aside
    const auto identity = directory.identity();
    if (!identity) return none = {};
    return setAsideRegistry().byDirectory[*identity];
  }

  // Deletes the entry, or sets it aside when it cannot be deleted.
  void finish(const char* name) {
    if (!directory.remove(name)) setAside.emplace(name);
  }

  QueueDirectory directory;
  std::lock_guard<std::mutex> lock;
  SetAsideNames& setAside;
};

}  // namespace

void purgeStaleCommands(double olderThanSeconds, const CommandQueueContext& context) {
  const auto path = commandQueueDirectory(context);
  if (!path) return;
  const auto now = context.clock.wallNow();  // once, before listing
  OpenQueue queue(*path);
  purgeAndList(queue.directory, queue.setAside, olderThanSeconds, now);
}

// The purge of stale files and the listing that follows it share one pass
// over the directory: the listing is still taken afresh for every call.
bool hasPendingCommands(const CommandQueueContext& context) {
  const auto path = commandQueueDirectory(context);
  if (!path) return false;
  const auto now = context.clock.wallNow();
  OpenQueue queue(*path);
  const auto listing = purgeAndList(queue.directory, queue.setAside, kStaleCommandAgeSeconds, now);
  // A directory that could not be removed is never a command; counting it
  // would keep a drain loop going for ever.
  return std::any_of(listing.entries.begin(), listing.entries.end(),
                     [](const QueueListing::Entry& entry) { return !entry.isDirectory; });
}

std::optional<BridgeCommand> dequeueNextCommand(const CommandQueueContext& context) {
  const auto path = commandQueueDirectory(context);
  if (!path) return std::nullopt;
  const auto now = context.clock.wallNow();
  OpenQueue queue(*path);
  auto listing = purgeAndList(queue.directory, queue.setAside, kStaleCommandAgeSeconds, now);
  auto& entries = listing.entries;
  // Directories are not commands: an empty one is removed, a full one set aside.
  std::erase_if(entries, [&](const QueueListing::Entry& entry) {
    if (entry.isDirectory) queue.finish(listing.name(entry));
    return entry.isDirectory;
  });
  // Name order, taken lazily: a heap yields the first names without sorting
  // the whole listing when (as almost always) the first file is good.
  const auto later = [&](const QueueListing::Entry& a, const QueueListing::Entry& b) {
    return listing.view(a) > listing.view(b);
  };
  std::make_heap(entries.begin(), entries.end(), later);
  for (auto end = entries.end(); end != entries.begin(); --end) {
    std::pop_heap(entries.begin(), end, later);
    const char* name = listing.name(*(end - 1));
    const auto content = queue.directory.readCommandFile(name);
    auto command = content ? decodeBridgeCommandText(*content) : std::nullopt;
    queue.finish(name);
    if (!command) continue;
    // Any entry after it, readable or not, is worth another drain.
    if (end - 1 != entries.begin()) RepostWorker::instance().post(context.wakeUp);
    return command;
  }
  return std::nullopt;
}

void waitForWakeUpReposts() {
  RepostWorker::instance().waitUntilIdle();
}

}  // namespace cuewright

// The command queue's writer and reader in one file, past the usual length:
// the reader's promises (one listing for a backlog, each entry handed out at
// most once) rest on how the writer names and places its files, and they
// stay true only while both are read together.

#include "protocol/CommandQueue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "support/PrivateDirectory.h"
#include "support/RandomUuid.h"
#include "support/SystemLog.h"
#include "support/WriteAll.h"

namespace cuewright {
namespace {

namespace fs = std::filesystem;
using WallTime = std::chrono::system_clock::time_point;

constexpr const char* kStoreFailurePrefix =
    "Cuewright Dave Rudira: could not store native command: ";

// Writers put a file in place under ".<final name>.tmp": hidden, so the
// reader never lists it.
constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::size_t kFileNameLength = 62;

// ---- The queue directory ---------------------------------------------------

bool isHidden(std::string_view name) {
  return !name.empty() && name.front() == '.';
}

// The monotonic clock reading a queue file's name begins with, if it has one.
std::optional<std::uint64_t> clockReadingOf(std::string_view name) {
  constexpr std::size_t kDigits = 20;
  if (name.size() <= kDigits || name[kDigits] != '-') return std::nullopt;
  std::uint64_t reading = 0;
  for (std::size_t i = 0; i < kDigits; ++i) {
    const char c = name[i];
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (reading > (UINT64_MAX - digit) / 10) return std::nullopt;
    reading = reading * 10 + digit;
  }
  return reading;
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

WallTime modificationTime(const struct stat& st) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

double secondsBetween(WallTime earlier, WallTime later) {
  return std::chrono::duration<double>(later - earlier).count();
}

using DirectoryIdentity = std::pair<dev_t, ino_t>;

std::optional<DirectoryIdentity> identityOf(const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return std::nullopt;
  return DirectoryIdentity(st.st_dev, st.st_ino);
}

// Creates the directory and any missing parents 0700, or checks that the one
// there is a private folder of this user; which directory it is afterwards,
// or why it cannot be used.
Result<DirectoryIdentity> ensurePrivateDirectories(const fs::path& directory) {
  if (const auto prepared = preparePrivateDirectory(directory); !prepared) {
    return prepared.error();
  }
  struct stat st {};
  if (::lstat(directory.c_str(), &st) != 0) {
    return Error::fromErrno("cannot look at " + directory.string());
  }
  if (const auto identity = identityOf(st)) return *identity;
  return Error{"cannot use " + directory.string() + ": not a directory", ENOTDIR};
}

// An open queue directory; the operations below work relative to it so that
// an entry is never reached through a symbolic link.
class QueueDirectory {
 public:
  explicit QueueDirectory(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0) identity_ = identityOf(st);
    directory_ = ::fdopendir(fd);
    if (directory_ == nullptr) {
      ::close(fd);
      return;
    }
    fd_ = fd;  // the stream's own, used for the operations on its entries
  }
  ~QueueDirectory() {
    if (directory_ != nullptr) ::closedir(directory_);
  }
  QueueDirectory(const QueueDirectory&) = delete;
  QueueDirectory& operator=(const QueueDirectory&) = delete;

  // Which directory this is, whatever path reached it; nothing when it could
  // not be opened.
  const std::optional<DirectoryIdentity>& identity() const { return identity_; }

  // Calls visit(name) for every entry but "." and ".."; the name is
  // NUL-terminated. A failed listing is an empty one; each listing shows the
  // directory as it is then.
  template <typename Visit>
  void forEachEntry(Visit&& visit) const {
    if (directory_ == nullptr) return;
    ::rewinddir(directory_);
    while (const dirent* entry = ::readdir(directory_)) {
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      visit(name);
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

  // The whole content of a regular file no larger than the message limit.
  // Call it only for an entry listed as a regular file: a directory, FIFO,
  // device, socket or symbolic link is never opened for reading, and an
  // oversized file never read. The error's code is ENOENT when the entry is
  // not there.
  Result<std::string> readCommandFile(const char* name) const {
    const int fd = ::openat(fd_, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return Error::fromErrno(std::string("cannot open ") + name);
    auto content = readRegularFile(fd, name);
    ::close(fd);
    return content;
  }

 private:
  // Holds no more than the bound at any time: a file that turns out longer
  // is given up.
  static Result<std::string> readRegularFile(int fd, const char* name) {
    // Checked again on the open file: the entry may have been swapped.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Error::fromErrno(std::string("cannot look at ") + name);
    if (!S_ISREG(st.st_mode))
      return Error{std::string("cannot read ") + name + ": not a regular file"};
    const Error tooLarge{std::string("cannot read ") + name + ": larger than a command can be"};
    if (static_cast<std::uint64_t>(st.st_size) > kMaxCommandFileBytes) return tooLarge;
    std::string content(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t used = 0;
    for (;;) {
      char next = 0;
      const bool full = used == content.size();
      // Once the buffer is full, one byte more tells whether the file goes on.
      const ssize_t n =
          full ? ::read(fd, &next, 1) : ::read(fd, content.data() + used, content.size() - used);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::fromErrno(std::string("cannot read ") + name);
      }
      if (n == 0) break;
      if (!full) {
        used += static_cast<std::size_t>(n);
        continue;
      }
      // It grew since fstat.
      if (used == kMaxCommandFileBytes) return tooLarge;
      content.resize(std::clamp<std::size_t>(2 * used, 64, kMaxCommandFileBytes));
      content[used++] = next;
    }
    content.resize(used);
    return content;
  }

  DIR* directory_ = nullptr;
  int fd_ = -1;
  std::optional<DirectoryIdentity> identity_;
};

// ---- The reading side -------------------------------------------------------

// What the bridge knows of one queue directory between calls. A drain of n
// files lists the directory about once instead of n times, and still takes
// exactly what listing afresh at every step takes (purge what is more than
// 10 s old, then the first name that decodes), because of three properties
// of the queue:
//  1. only the bridge removes queue entries, and an entry's name and
//     modification time never change once it is in place;
//  2. an entry that appears after a listing has a name that sorts after every
//     name of that listing (names begin with the shared monotonic clock, read
//     before the file is written);
//  3. such an entry was last modified no earlier than the lowest wall-clock
//     reading taken since that listing (it is moved into place right after it
//     is written).
// By (1) and (2) the first name is always among the listed ones while any is
// left, so the directory is listed again only when they run out. By (3) an
// entry that appeared since cannot be stale while the wall clock stays within
// 10 s of that lowest reading; outside it the directory is listed again, so
// the purge also stays exact. Where (2) fails (a write was in flight when the
// directory was listed) that entry is taken after the listed ones instead of
// before them: once, never lost. Where (1) fails (something else deleted a
// listed entry) the entry is skipped and the directory listed again.
//
// A listing is not a snapshot: on a file system that returns entries in hash
// order (ext4), an entry moved into place while the directory is being read
// is returned or not depending on its hash, so one writer's later command
// could be listed while its earlier one is not. (2) is kept by leaving out
// of a listing every entry named after the listing began (by the writers'
// clock, read just before): the next listing has it, in order.
//
// A queue entry is taken, or given up as stale, unreadable or undecodable, at
// most once per process. Deleting it is what normally ensures that; when the
// file system refuses (a read-only or immutable queue folder), its name is
// set aside instead and the entry is never read, counted or handed out again.
// Its deletion is tried again at each listing. Names are unique (clock reading
// and UUID), so no later file is mistaken for one set aside.
class QueueReader {
 public:
  explicit QueueReader(std::string path) : path_(std::move(path)) {}

  struct Taken {
    std::optional<BridgeCommand> command;
    bool more = false;  // a listed entry follows the one taken
  };

  // Lists the directory afresh, deleting what is more than the age old.
  void relist(double olderThanSeconds, WallTime now) {
    const QueueDirectory& directory = reopenIfReplaced();
    // A writer's temporary is never younger than the freshness window when it
    // is removed, so a write in progress is not cut short.
    const double temporaryAge = std::max(olderThanSeconds, kStaleCommandAgeSeconds);
    names_.clear();
    entries_.clear();
    byAge_.clear();
    nextName_ = nextAge_ = live_ = 0;
    lowestWall_ = now;
    listed_ = true;
    std::vector<std::string> stale;
    SetAside stillThere;
    const std::uint64_t listingBegan = writersClock_.uptimeNs();
    directory.forEachEntry([&](std::string_view name) {
      const bool command = !isHidden(name) && hasJsonExtension(name);
      if (!command && !isLeftoverTemporary(name)) return;
      if (const auto found = setAside_.find(name); found != setAside_.end()) {
        if (!directory.remove(name.data())) stillThere.insert(setAside_.extract(found));
        return;
      }
      struct stat st {};
      // An unreadable time counts as the most distant past: always stale.
      const bool known = directory.statEntry(name.data(), st);
      if (!known ||
          secondsBetween(modificationTime(st), now) > (command ? olderThanSeconds : temporaryAge)) {
        stale.emplace_back(name);
      } else if (command) {
        // Moved into place while this listing ran: the next one has it.
        if (const auto named = clockReadingOf(name); named && *named > listingBegan) return;
        entries_.push_back(
            {names_.size(), name.size(), modificationTime(st), S_ISREG(st.st_mode), false});
        names_.append(name);
        names_.push_back('\0');
      }
    });
    // A name set aside but not listed is gone, unless the listing failed.
    for (auto& name : setAside_) {
      if (!directory.remove(name.c_str())) stillThere.insert(std::move(name));
    }
    setAside_ = std::move(stillThere);
    for (const auto& name : stale) finish(name.c_str());

    std::sort(entries_.begin(), entries_.end(),
              [&](const Entry& a, const Entry& b) { return view(a) < view(b); });
    byAge_.resize(entries_.size());
    for (std::size_t i = 0; i < byAge_.size(); ++i) byAge_[i] = i;
    std::sort(byAge_.begin(), byAge_.end(), [&](std::size_t a, std::size_t b) {
      return entries_[a].modified < entries_[b].modified;
    });
    live_ = entries_.size();
  }

  // Brings the view up to `now`: purges what has aged out, and lists again
  // when the listed entries ran out or entries unseen could have gone stale.
  // True when it listed the directory afresh.
  bool catchUp(WallTime now) {
    lowestWall_ = std::min(lowestWall_, now);
    if (!listed_ || secondsBetween(lowestWall_, now) > kStaleCommandAgeSeconds) {
      relist(kStaleCommandAgeSeconds, now);
      return true;
    }
    for (; nextAge_ < byAge_.size(); ++nextAge_) {
      Entry& entry = entries_[byAge_[nextAge_]];
      if (entry.done) continue;
      if (secondsBetween(entry.modified, now) <= kStaleCommandAgeSeconds) break;
      done(entry);
    }
    if (live_ > 0) return false;
    relist(kStaleCommandAgeSeconds, now);
    return true;
  }

  bool hasPending() const { return live_ > 0; }

  // Takes the listed entries in name order, deleting each, until one decodes.
  // When they run out, or one is found gone, the directory is listed once
  // more, unless it just was: what appeared since sorts after them.
  Taken takeNext(WallTime now, bool listedAfresh) {
    for (;;) {
      while (nextName_ < entries_.size()) {
        Entry& entry = entries_[nextName_++];
        if (entry.done) continue;
        const auto content = entry.regular
                                 ? directory_->readCommandFile(name(entry))
                                 : Result<std::string>(Error{"cannot read it: not a regular file"});
        if (!content && content.error().code == ENOENT && !listedAfresh) break;
        auto command = content ? decodeBridgeCommandText(*content) : std::nullopt;
        done(entry);
        if (command) return {std::move(command), live_ > 0};
      }
      if (listedAfresh) return {};
      relist(kStaleCommandAgeSeconds, now);
      listedAfresh = true;
    }
  }

 private:
  using SetAside = std::set<std::string, std::less<>>;
  // The clock the writers name their files by, whatever clock the reader
  // is given: it has to be the same one.
  SystemClock writersClock_;

  struct Entry {
    std::size_t offset;  // of the NUL-terminated name in names_
    std::size_t length;
    WallTime modified;
    bool regular;  // a regular file when listed, so worth opening
    bool done;     // taken, purged or given up
  };

  const char* name(const Entry& entry) const { return names_.data() + entry.offset; }
  std::string_view view(const Entry& entry) const { return {name(entry), entry.length}; }

  void done(Entry& entry) {
    entry.done = true;
    --live_;
    finish(name(entry));
  }

  // Deletes the entry, or sets it aside when it cannot be deleted.
  void finish(const char* entryName) {
    if (!directory_->remove(entryName)) setAside_.emplace(entryName);
  }

  // The directory is resolved again (and created when missing) whenever it is
  // listed; between listings the entries are reached through the one listed.
  const QueueDirectory& reopenIfReplaced() {
    const auto identity = ensurePrivateDirectories(path_);
    if (!directory_ || !identity || directory_->identity() != *identity) directory_.emplace(path_);
    // Names set aside belong to the directory they were found in; one that
    // could not be reached for a while keeps them.
    if (const auto& opened = directory_->identity(); opened && opened != setAsideIn_) {
      setAside_.clear();
      setAsideIn_ = opened;
    }
    return *directory_;
  }

  std::string path_;
  std::optional<QueueDirectory> directory_;
  bool listed_ = false;
  std::string names_;
  std::vector<Entry> entries_;      // in name order
  std::vector<std::size_t> byAge_;  // indices into entries_, oldest first
  std::size_t nextName_ = 0;        // entries_ before it are done
  std::size_t nextAge_ = 0;         // byAge_ before it are done
  std::size_t live_ = 0;            // entries not done
  WallTime lowestWall_;
  SetAside setAside_;
  std::optional<DirectoryIdentity> setAsideIn_;
};

// The reader of one queue directory, for the life of the process. The lock
// is held for as long as this lives, so calls from several threads take turns.
class LockedReader {
 public:
  explicit LockedReader(const std::string& path) : lock_(registry().mutex) {
    auto& reader = registry().readers[path];
    if (!reader) reader = std::make_unique<QueueReader>(path);
    reader_ = reader.get();
  }

  QueueReader* operator->() const { return reader_; }

 private:
  struct Registry {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<QueueReader>, std::less<>> readers;
  };
  static Registry& registry() {
    static Registry* registry = new Registry;  // used until the process ends
    return *registry;
  }

  std::lock_guard<std::mutex> lock_;
  QueueReader* reader_;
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

// Writes the whole content under a hidden name, then renames it into place,
// so a visible queue file is always complete. Leaves nothing behind on
// failure, and says why.
Status writeAtomically(const fs::path& directory, const std::string& name, std::string_view data) {
  const fs::path target = directory / name;
  const fs::path temporary = directory / ("." + name + std::string(kTemporarySuffix));
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error::fromErrno("cannot create " + temporary.string());
  // The umask may only have narrowed the mode; make it exactly owner-only.
  bool written = ::fchmod(fd, 0600) == 0 && writeAll(fd, data);
  int error = errno;
  if (::close(fd) != 0 && written) {
    written = false;
    error = errno;
  }
  if (written && ::rename(temporary.c_str(), target.c_str()) == 0) return {};
  Error failure = written ? Error::fromErrno("cannot move into place " + target.string())
                          : Error::fromErrno("cannot write " + temporary.string(), error);
  ::unlink(temporary.c_str());
  return failure;
}

// The queue directory's path, without creating it: the reader does that when
// it lists the directory.
std::optional<std::string> queuePath(const CommandQueueContext& context) {
  const auto container = context.container.location();
  if (!container) return std::nullopt;
  return container->native() + "/" + kCommandQueueDirectoryName;
}

}  // namespace

// ---- Public operations ------------------------------------------------------

std::optional<fs::path> commandQueueDirectory(const CommandQueueContext& context) {
  const auto container = context.container.location();
  if (!container) return std::nullopt;
  fs::path directory = *container / kCommandQueueDirectoryName;
  ensurePrivateDirectories(directory);  // a failure shows when the queue is used
  return directory;
}

std::string newCommandFileName(const Clock& clock) {
  char clockText[21];
  std::snprintf(clockText, sizeof clockText, "%020llu",
                static_cast<unsigned long long>(clock.uptimeNs()));
  return std::string(clockText) + "-" + newRandomUuid() + ".json";
}

EnqueueStatus enqueueCommand(const json::Json& message, const CommandQueueContext& context) {
  const EnqueueError notStorable{Error{"the message is not a JSON object or array to store"}, {}};
  if (!(message.is_object() || message.is_array()) || !isWritableValue(message, 1)) {
    return notStorable;
  }
  // The walk above proved the numbers finite; writing fails only on broken
  // UTF-8.
  std::optional<std::string> data;
  try {
    data = message.dump();
  } catch (const json::Json::exception&) {
  }
  // Written back, numbers can grow ("1e5" becomes "100000.0"): a file the
  // bridge would drop unread is refused here, so the page hears of it.
  if (!data || data->size() > kMaxCommandFileBytes) return notStorable;
  const auto container = context.container.location();
  if (!container) return EnqueueError{Error{"there is no shared container"}, {}};
  const fs::path directory = *container / kCommandQueueDirectoryName;
  struct stat st {};
  const bool existed = ::lstat(directory.c_str(), &st) == 0;
  if (const auto prepared = ensurePrivateDirectories(directory); !prepared) {
    // A folder there that is not ours alone counts as no container; one that
    // could not be made is a failed write.
    return EnqueueError{prepared.error(), existed ? std::nullopt : std::optional(directory)};
  }
  const std::string name = newCommandFileName(context.clock);
  if (const auto written = writeAtomically(directory, name, *data); !written) {
    systemlog::write(kStoreFailurePrefix + written.error().message);
    return EnqueueError{written.error(), directory};
  }
  context.wakeUp.post();
  return {};
}

void purgeStaleCommands(double olderThanSeconds, const CommandQueueContext& context) {
  const auto path = queuePath(context);
  if (!path) return;
  const auto now = context.clock.wallNow();  // once, before listing
  LockedReader(*path)->relist(olderThanSeconds, now);
}

bool hasPendingCommands(const CommandQueueContext& context) {
  const auto path = queuePath(context);
  if (!path) return false;
  const auto now = context.clock.wallNow();
  const LockedReader reader(*path);
  reader->catchUp(now);
  return reader->hasPending();
}

std::optional<BridgeCommand> dequeueNextCommand(const CommandQueueContext& context) {
  const auto path = queuePath(context);
  if (!path) return std::nullopt;
  const auto now = context.clock.wallNow();
  QueueReader::Taken taken;
  {
    const LockedReader reader(*path);
    taken = reader->takeNext(now, reader->catchUp(now));
  }
  // Any entry after it, readable or not, is worth another drain. Posting
  // never blocks, so it is done here rather than from a worker; after the
  // lock, since an observer may drain at once.
  if (taken.more) context.wakeUp.post();
  return std::move(taken.command);
}

}  // namespace cuewright

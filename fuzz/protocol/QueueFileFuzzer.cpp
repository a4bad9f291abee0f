// Any bytes under a queue file name: taking the next command never crashes,
// and the file is gone afterwards (taken, or deleted as undecodable).
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "protocol/CommandQueue.h"
#include "support/Clock.h"

namespace {

namespace fs = std::filesystem;

class ScratchContainer final : public cuewright::SharedContainer {
 public:
  ScratchContainer() {
    // mkdtemp replaces the six X's in place, hence the mutable string, and path_ copies the
    // resulting name before that string goes away.
    std::string pattern = fs::temp_directory_path() / "cuewright-fuzz-queue-XXXXXX";
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchContainer() override {
    // With the error_code overload a failed removal is not thrown out of the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::optional<fs::path> location() const override { return path_; }

 private:
  fs::path path_;
};

class NoPoster final : public cuewright::WakeUpPoster {
 public:
  void post() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cuewright;
  // One directory serves every input of the process, so each run has to leave it empty for the
  // next.
  static ScratchContainer container;
  static NoPoster poster;
  const CommandQueueContext context{container, poster, SystemClock::instance()};
  const auto queue = commandQueueDirectory(context);
  if (!queue) std::abort();

  const fs::path file = *queue / newCommandFileName(SystemClock::instance());
  {
    // The inner scope closes the stream, which flushes the bytes to disk before the dequeue looks
    // for them.
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  dequeueNextCommand(context);
  if (fs::exists(file) || !fs::is_empty(*queue)) std::abort();
  return 0;
}

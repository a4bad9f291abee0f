#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#if defined(__linux__)
#include <linux/capability.h>
#include <sys/syscall.h>
#endif

namespace cuewright::testing {

// While it lives, nothing in `directory` can be deleted by the calling
// thread: the directory loses its write permission, and the thread the
// capabilities that let root ignore permissions (they stay permitted and come
// back at the end). Entries can still be listed and read. holds() says whether a
// probe deletion really failed; where it did not, a test should skip.
class RefusedDeletion {
 public:
  explicit RefusedDeletion(std::filesystem::path directory)
      : directory_(std::move(directory)), probe_(directory_ / ".deletion-probe") {
    std::ofstream(probe_) << "probe";
    ::chmod(directory_.c_str(), 0500);
    lowerCapabilities();
    holds_ = ::unlink(probe_.c_str()) != 0;
  }
  ~RefusedDeletion() { release(); }
  RefusedDeletion(const RefusedDeletion&) = delete;
  RefusedDeletion& operator=(const RefusedDeletion&) = delete;

  bool holds() const { return holds_; }

  // Deletion works again from here on.
  void release() {
    if (released_) return;
    released_ = true;
    restoreCapabilities();
    ::chmod(directory_.c_str(), 0700);
    ::unlink(probe_.c_str());
  }

 private:
#if defined(__linux__)
  static constexpr unsigned kOverrides =
      (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);

  void lowerCapabilities() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    if (::syscall(SYS_capget, &header, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~kOverrides;
    capabilitiesLowered_ = ::syscall(SYS_capset, &header, lowered) == 0;
  }
  void restoreCapabilities() {
    if (!capabilitiesLowered_) return;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    ::syscall(SYS_capset, &header, saved_);
  }

  __user_cap_data_struct saved_[2]{};
  bool capabilitiesLowered_ = false;
#else
  void lowerCapabilities() {}
  void restoreCapabilities() {}
#endif

  std::filesystem::path directory_;
  std::filesystem::path probe_;
  bool holds_ = false;
  bool released_ = false;
};

}  // namespace cuewright::testing

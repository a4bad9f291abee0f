#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace cuewright {

// Writes the diagnostics reports that SIGUSR1 asks for to a descriptor
// (stdout) on a thread of its own, so a stdout that nobody reads never holds
// up the main loop. One report is written at a time and one more waits its
// turn: a newer one takes the place of the one waiting, which is dropped.
// Whoever reads gets whole reports only.
class ReportWriter {
 public:
  explicit ReportWriter(int fd);
  // Stops at once; a report still waiting for its reader is left unwritten.
  ~ReportWriter();
  ReportWriter(const ReportWriter&) = delete;
  ReportWriter& operator=(const ReportWriter&) = delete;

  // Never blocks. False when an older report, still waiting behind the one
  // being written, was dropped for this one.
  bool offer(std::string report);

 private:
  void run();
  // False when asked to stop first.
  bool writeOut(const std::string& report);

  const int fd_;
  const int stopEvent_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> next_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace cuewright

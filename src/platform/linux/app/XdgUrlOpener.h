#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bridge/PlatformServices.h"
#include "support/Error.h"

namespace cuewright {

// Opens URLs with xdg-open, started directly (never through a shell, so the
// URL is one argument whatever it holds), with stdin and stdout on
// /dev/null: the headless bridge keeps its stdout empty. The opener is not
// waited for; a thread of its own reaps it, so it leaves no zombie.
class XdgUrlOpener final : public UrlOpener {
 public:
  // A program name is looked up on PATH; a path is used as it is.
  explicit XdgUrlOpener(std::string program = "xdg-open") : program_(std::move(program)) {}

  void open(std::string_view url) override;

  // Starts the program with the URL; an error when it could not be started.
  Status start(std::string_view url) const;

  // The program's path: itself when it holds a slash, else the first
  // executable of that name on the search path.
  static std::optional<std::string> resolve(const std::string& program, const char* searchPath);

 private:
  std::string program_;
};

}  // namespace cuewright

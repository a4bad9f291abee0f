#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "ChildProcess.h"

namespace cuewright::bench {

// A product process on the given container, its stdin and stdout piped to
// the harness and its stderr dropped.
inline testing::ProcessOptions piped(std::vector<std::string> arguments,
                                     const std::filesystem::path& container) {
  testing::ProcessOptions options{.arguments = std::move(arguments),
                                  .input = testing::Stream::pipe,
                                  .output = testing::Stream::pipe,
                                  .error = testing::Stream::null};
  options.set("CUEWRIGHT_GROUP_CONTAINER", container.string());
  return options;
}

}  // namespace cuewright::bench

#pragma once

#include <string_view>

namespace cuewright {

// Writes all of `data` to the descriptor, going on after short writes and
// interruptions. False on the first error (errno tells which).
bool writeAll(int fd, std::string_view data);

}  // namespace cuewright

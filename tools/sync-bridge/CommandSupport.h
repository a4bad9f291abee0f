#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace cuewright {

// What the bridge's one-shot commands (browser hosts, autostart) share:
// errors on stderr under the program's name, and the environment.
inline void complainAsBridge(const std::string& text) {
  std::fprintf(stderr, "cuewright-sync-bridge: %s\n", text.c_str());
}

inline std::optional<std::string> environmentVariable(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace cuewright

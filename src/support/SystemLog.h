#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace cuewright::systemlog {

// Writes one of the system's fixed log lines to syslog (ident
// "cuewright-sync-bridge") and to stderr.
void write(std::string_view line);

// Tests capture lines here instead; an empty sink restores the system log.
using Sink = std::function<void(std::string_view)>;
void setSink(Sink sink);

}  // namespace cuewright::systemlog

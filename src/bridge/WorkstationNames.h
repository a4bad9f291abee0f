#pragma once

#include <string>
#include <string_view>

namespace cuewright {

// Pro Tools, the workstation the bridge was first made for, by the name its
// process has.
inline constexpr const char* kProToolsName = "Pro Tools";

// The name a workstation is shown by, from the name its process or MIDI
// client has: a known workstation's own name ("ardour" and "Ardour-8" are
// "Ardour"), any other as it calls itself.
std::string workstationDisplayName(std::string_view name);

// The display name where the texts abbreviate Pro Tools ("PT MTC return"):
// "PT" for Pro Tools, any other name whole.
std::string workstationShortName(std::string_view displayName);

// The rate-mismatch status, which names the workstation by its short name
// ("… in PT and CW").
std::string timebaseMismatchText(std::string_view displayName);

}  // namespace cuewright

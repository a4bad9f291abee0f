#pragma once

namespace cuewright {

// The names under which other applications find the bridge's MIDI client and
// its two endpoints, as UTF-8 (the arrows are U+2192).
inline constexpr const char* kMidiClientName = "Cuewright Dave Rudira";
inline constexpr const char* kMidiDestinationName = "Cuewright Sync In (PT \u2192 CW)";
inline constexpr const char* kMidiSourceName = "Cuewright Sync Out (CW \u2192 PT)";

}  // namespace cuewright

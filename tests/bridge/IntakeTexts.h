#pragma once

// The refusals of the transport intake, as the page reads them: written out
// here, so that a change of a text shows in the tests.

namespace cuewright::testing::intaketext {

inline constexpr const char* kMetadata =
    "Missing protocol/client/request metadata. Update CW and the browser extension to "
    "Bridge 1.0.0.";
inline constexpr const char* kNotMaster =
    "Transport rejected: this CW tab is not the active master. Select CW master and reconnect.";
inline constexpr const char* kExpired = "Expired or duplicate command; nothing executed.";
inline constexpr const char* kInvalid = "Invalid transport action or timecode (00\u201323 hours).";

}  // namespace cuewright::testing::intaketext

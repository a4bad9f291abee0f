/*
 * Holds fixed wording for status lines and command results, kept as compile-time C strings. Some
 * are whole sentences, others are fragments that a caller joins around a name or detail, so their
 * leading and trailing spaces and middle dots are part of the result.
 */
#pragma once

namespace cuewright {

// The controller's own texts, shared by its parts.
namespace bridgetext {
inline constexpr const char* kBridgeVersion = "1.0.0";
inline constexpr const char* kCoreMidiErrorPrefix = "MIDI error: ";
// Between the two: the workstation's short name ("PT").
inline constexpr const char* kConnectionsRefreshedBefore = "Connections refreshed \u00B7 ";
// Starts with a space because it directly follows the short name: with "PT" the joined text reads
// "Connections refreshed · PT MTC return required in both modes".
inline constexpr const char* kConnectionsRefreshedAfter = " MTC return required in both modes";
// Spells the version out instead of building it from kBridgeVersion, as the two missing-metadata
// texts below also do; changing the constant alone leaves all three as they are.
inline constexpr const char* kStatusPrefix = "Bridge 1.0.0 \u00B7 ";
inline constexpr const char* kMissingHandshake =
    "Missing handshake metadata. Update CW and the browser extension to Bridge 1.0.0.";
inline constexpr const char* kMissingMetadata =
    "Missing protocol/client/request metadata. Update CW and the browser extension to "
    "Bridge 1.0.0.";
inline constexpr const char* kNotActiveMaster =
    "Transport rejected: this CW tab is not the active master. Select CW master and reconnect.";
inline constexpr const char* kExpiredOrDuplicate =
    "Expired or duplicate command; nothing executed.";
inline constexpr const char* kInvalidActionOrTimecode =
    "Invalid transport action or timecode (00\u201323 hours).";
inline constexpr const char* kCommandReceived = "Command received by native Bridge";
inline constexpr const char* kInvalidMode = "Invalid External Sync mode.";
inline constexpr const char* kMissingSession = "CW did not send a session ID. Reload the session.";
inline constexpr const char* kUnsupportedRate =
    "Unsupported frame rate. Use 23.976, 24, 25, 29.97 or 30 fps; DF only at 29.97.";
inline constexpr const char* kSyncOff = "External Sync off";
// Between the two: the workstation's name.
inline constexpr const char* kClockFrom = " \u00B7 clock from ";
inline constexpr const char* kWaitingForMtc = " \u00B7 waiting for MTC";
// The placeholder for an absent value; the command trace writes it for a missing request ID,
// action or timecode.
inline constexpr const char* kNone = "\u2014";
inline constexpr const char* kMissingId = "missing ID";
}  // namespace bridgetext

}  // namespace cuewright

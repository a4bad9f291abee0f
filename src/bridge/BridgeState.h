#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace cuewright {

// The controller's published fields, in declaration order, each with its type
// and initial value: the one list the struct, the enum and the names below
// are made from. X(type, name, initial value).
#define CUEWRIGHT_BRIDGE_FIELDS(X)                                   \
  X(bool, bridgeReady, false)                                        \
  X(bool, safariConnected, false)                                    \
  X(bool, proToolsDetected, false)                                   \
  X(bool, timecodeFresh, false)                                      \
  X(std::string, mode, "off")                                        \
  X(std::string, currentTimecode, "--:--:--:--")                     \
  X(bool, mtcRunning, false)                                         \
  X(std::string, lastMMC, "\u2014")                                  \
  X(std::string, detectedTimebase, "Waiting for TC\u2026")           \
  X(std::string, mismatchedTimebase, "")                             \
  X(std::string, statusText, "Starting MIDI\u2026")                  \
  /* read from the platform at construction */                       \
  X(bool, recordShortcutReady, false)                                \
  X(std::int64_t, commandsReceived, 0)                               \
  X(std::string, requestedTimecode, "\u2014")                        \
  X(std::string, commandPhase, "Idle")                               \
  X(std::optional<double>, locateRoundTripMs, std::nullopt)          \
  X(std::string, lastRequestId, "\u2014")                            \
  X(std::int64_t, webCommandsReceived, 0)                            \
  X(std::int64_t, mtcMessagesReceived, 0)                            \
  X(std::int64_t, safariEventsSent, 0)                               \
  X(std::optional<std::string>, safariDeliveryError, std::nullopt)   \
  /* the workstation detected: its display name, how it was found */ \
  X(std::optional<std::string>, workstationName, std::nullopt)       \
  X(std::optional<std::string>, workstationFoundBy, std::nullopt)

enum class BridgeField {
#define CUEWRIGHT_FIELD_ENUMERATOR(type, name, initial) name,
  CUEWRIGHT_BRIDGE_FIELDS(CUEWRIGHT_FIELD_ENUMERATOR)
#undef CUEWRIGHT_FIELD_ENUMERATOR
};

inline constexpr int kBridgeFieldCount = 0
#define CUEWRIGHT_FIELD_COUNT(type, name, initial) +1
    CUEWRIGHT_BRIDGE_FIELDS(CUEWRIGHT_FIELD_COUNT)
#undef CUEWRIGHT_FIELD_COUNT
    ;

// The field's name as the code spells it, for status lines and tests.
const char* fieldName(BridgeField field);

// What the window and the status lines draw from. Written only by the
// controller, which announces every change.
struct BridgePublishedState {
#define CUEWRIGHT_FIELD_MEMBER(type, name, initial) type name = initial;
  CUEWRIGHT_BRIDGE_FIELDS(CUEWRIGHT_FIELD_MEMBER)
#undef CUEWRIGHT_FIELD_MEMBER

  friend bool operator==(const BridgePublishedState&, const BridgePublishedState&) = default;
};

// The member behind each field, so that a change names its field once.
template <BridgeField field>
struct BridgeFieldMember;
#define CUEWRIGHT_FIELD_TRAITS(fieldType, name, initial)                               \
  template <>                                                                          \
  struct BridgeFieldMember<BridgeField::name> {                                        \
    using Type = fieldType;                                                            \
    static constexpr Type BridgePublishedState::*member = &BridgePublishedState::name; \
  };
CUEWRIGHT_BRIDGE_FIELDS(CUEWRIGHT_FIELD_TRAITS)
#undef CUEWRIGHT_FIELD_TRAITS

}  // namespace cuewright

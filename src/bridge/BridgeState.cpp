/*
 * Looks up a field's name in a table expanded from the same list as the enum, so index and
 * enumerator value agree.
 */
#include "bridge/BridgeState.h"

namespace cuewright {

const char* fieldName(BridgeField field) {
  static constexpr const char* kNames[kBridgeFieldCount] = {
#define CUEWRIGHT_FIELD_NAME(type, name, initial) #name,
      CUEWRIGHT_BRIDGE_FIELDS(CUEWRIGHT_FIELD_NAME)
#undef CUEWRIGHT_FIELD_NAME
  };
  const auto index = static_cast<int>(field);
  // A value outside the enumerators gives "unknown" rather than an out-of-range read.
  return index >= 0 && index < kBridgeFieldCount ? kNames[index] : "unknown";
}

}  // namespace cuewright

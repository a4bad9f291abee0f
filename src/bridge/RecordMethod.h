#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "support/Error.h"

namespace cuewright {

// What the bridge does at a recording's record step, and to leave record: a
// key pressed in the workstation's window, or MMC Record Strobe and Record
// Exit on the output port.
struct RecordMethod {
  enum class Kind { key, mmc };
  Kind kind = Kind::key;
  // For a key: the X key sequence ("shift+r"); empty for the workstation's
  // own F12.
  std::string keys;

  bool isMMC() const { return kind == Kind::mmc; }
  // How results and the last-MMC row name the action: "F12", "shift+r",
  // "Record Strobe" (record_start) or "Record Exit".
  std::string startLabel() const;
  std::string exitLabel() const;

  static RecordMethod mmc() { return {Kind::mmc, {}}; }
  static RecordMethod key(std::string keys = {}) { return {Kind::key, std::move(keys)}; }

  friend bool operator==(const RecordMethod&, const RecordMethod&) = default;
};

// The method a workstation obeys, by its process or JACK client name:
// Ardour's clients ("ardour", "ardour7", … in any case) obey MMC; any other,
// Pro Tools among them, the F12 key.
RecordMethod recordMethodFor(std::string_view workstationName);

// Whether the platform knows a key by this name (an X keysym: "F12", "r").
using KeyNameCheck = std::function<bool(std::string_view)>;

// The value of --record-by: "mmc", or "key:" and a key sequence of modifiers
// and one key joined by '+' ("key:F12", "key:shift+r"). The refusal lists
// the valid forms.
Result<RecordMethod> parseRecordMethod(std::string_view value, const KeyNameCheck& isKeyName);

}  // namespace cuewright

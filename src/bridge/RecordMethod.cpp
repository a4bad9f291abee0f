/*
 * Decides how recording is started and left: by MMC or by a key. The method comes either from the
 * workstation's name or from the text given to --record-by, which is checked part by part and
 * normalised. A key method with no key sequence stands for the default record key, and the labels
 * name whichever applies.
 */
#include "bridge/RecordMethod.h"

#include <array>

namespace cuewright {
namespace {

constexpr std::string_view kKeyPrefix = "key:";
constexpr std::string_view kDesignKey = "F12";
// The modifier names the key poster presses as keys of their own.
constexpr std::array<std::string_view, 6> kModifiers = {"shift", "ctrl",  "control",
                                                        "alt",   "super", "meta"};

char asciiLower(char c) {
  // Folds A to Z only and leaves other bytes alone, so the result doesn't depend on the locale.
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string asciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = asciiLower(c);
  return lower;
}

bool isModifier(std::string_view name) {
  const std::string lower = asciiLower(name);
  for (std::string_view modifier : kModifiers) {
    if (lower == modifier) return true;
  }
  return false;
}

Error refusal(std::string_view value, std::string_view why) {
  return Error{.message = "invalid value '" + std::string(value) + "' for '--record-by'" +
                          (why.empty() ? std::string() : " (" + std::string(why) + ")") +
                          "; valid values are mmc or key:KEYSYM, an X keysym such as F12 after "
                          "modifiers joined by '+' (shift, ctrl, alt, super, meta), as in "
                          "key:shift+r"};
}

}  // namespace

std::string RecordMethod::startLabel() const {
  if (isMMC()) return "Record Strobe";
  return keys.empty() ? std::string(kDesignKey) : keys;
}

std::string RecordMethod::exitLabel() const {
  // A key is the same for both directions; only MMC has a separate exit command.
  return isMMC() ? "Record Exit" : startLabel();
}

RecordMethod recordMethodFor(std::string_view workstationName) {
  // Compares just the first six characters in lower case, so "Ardour8" matches; a shorter or empty
  // name is safe in substr and falls through to the key.
  if (asciiLower(workstationName.substr(0, 6)) == "ardour") return RecordMethod::mmc();
  return RecordMethod::key();
}

Result<RecordMethod> parseRecordMethod(std::string_view value, const KeyNameCheck& isKeyName) {
  if (value == "mmc") return RecordMethod::mmc();
  if (!value.starts_with(kKeyPrefix)) return refusal(value, {});
  std::string_view rest = value.substr(kKeyPrefix.size());
  std::string keys;
  // Each pass takes the text before the next '+'. For "key:Shift+r", "Shift" is a modifier and
  // adds "shift+", then "r" has no '+' after it and ends the loop with "shift+r".
  for (;;) {
    const auto plus = rest.find('+');
    const std::string_view part = rest.substr(0, plus);
    // Catches "key:", "key:+r" and "key:shift+" alike, since each leaves an empty part.
    if (part.empty()) return refusal(value, "a key name is missing");
    if (plus == std::string_view::npos) {
      if (!isKeyName(part)) {
        return refusal(value, "'" + std::string(part) + "' is not an X keysym");
      }
      // The final key keeps its case, unlike the modifiers, because X keysym names are
      // case-sensitive.
      keys += part;
      return RecordMethod::key(std::move(keys));
    }
    if (!isModifier(part)) {
      return refusal(value, "'" + std::string(part) + "' is not a modifier");
    }
    keys += asciiLower(part) + "+";
    rest.remove_prefix(plus + 1);
  }
}

}  // namespace cuewright

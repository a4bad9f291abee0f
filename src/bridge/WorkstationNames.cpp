#include "bridge/WorkstationNames.h"

#include <array>

namespace cuewright {
namespace {

struct KnownWorkstation {
  std::string_view prefix;  // of the client name, in any case
  std::string_view displayName;
};

// Their usual JACK client names: "ardour" (Ardour 7, or "ardour-8.x"),
// "REAPER", "Bitwig Studio", "Qtractor", "rosegarden", "MusE". A renamed
// second instance ("Qtractor-01") is still the same workstation.
constexpr std::array kKnown{
    KnownWorkstation{"ardour", "Ardour"},         KnownWorkstation{"reaper", "REAPER"},
    KnownWorkstation{"bitwig", "Bitwig Studio"},  KnownWorkstation{"qtractor", "Qtractor"},
    KnownWorkstation{"rosegarden", "Rosegarden"}, KnownWorkstation{"muse", "MusE"},
};

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
bool isLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The name begins with the prefix, in any case, and the word ends there:
// "MuseScore" is not MusE.
bool namedBy(std::string_view name, std::string_view prefix) {
  if (name.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(name[i]) != prefix[i]) return false;
  }
  return name.size() == prefix.size() || !isLetter(name[prefix.size()]);
}

}  // namespace

std::string workstationDisplayName(std::string_view name) {
  if (name == kProToolsName) return kProToolsName;
  for (const auto& known : kKnown) {
    if (namedBy(name, known.prefix)) return std::string(known.displayName);
  }
  return std::string(name);
}

std::string workstationShortName(std::string_view displayName) {
  return displayName == kProToolsName ? "PT" : std::string(displayName);
}

std::string timebaseMismatchText(std::string_view displayName) {
  return "Timebase mismatch: select the same frame rate and DF/NDF in " +
         workstationShortName(displayName) + " and CW";
}

}  // namespace cuewright

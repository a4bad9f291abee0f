// Bytes from outside (a queue file, a native message) decoded as a command:
// never crashes, and whatever decodes encodes back to an equal command.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/BridgeRecords.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cuewright;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto command = decodeBridgeCommandText(text);
  if (!command) return 0;

  const json::Json encoded = toJson(*command);
  if (decodeBridgeCommand(encoded) != command) std::abort();
  const auto encodedText = json::dump(encoded);
  if (!encodedText || decodeBridgeCommandText(*encodedText) != command) std::abort();
  return 0;
}

// A hello as a relay might send it: one that decodes names a non-empty
// identifier and says the same again once written back; anything else is
// refused. (The frames around it are the framing fuzzer's.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/linux/events/EventChannelFrames.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cuewright;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto id = decodeRelayHello(body);
  if (!id) return 0;
  const auto written = encodeRelayHello(*id);
  if (id->empty() || !written) std::abort();
  const auto again = decodeRelayHello(*written);
  if (!again || *again != *id) std::abort();
  return 0;
}

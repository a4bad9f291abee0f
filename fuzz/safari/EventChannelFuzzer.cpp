// The bytes a relay sends the bridge (and the bridge a relay), split at
// arbitrary points: frames reassemble within their limit and every body is
// either a hello or refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/linux/events/EventChannelFrames.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cuewright;
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  FrameAssembler frames(kMaxRelayHello);
  std::size_t taken = 0;
  for (std::size_t i = 0; i < bytes.size(); i += chunk) {
    frames.append(bytes.substr(i, chunk));
    for (;;) {
      auto next = frames.next();
      if (next.status != FrameAssembler::Status::message) break;
      if (next.body.size() > kMaxRelayHello) std::abort();
      taken += 4 + next.body.size();
      if (auto id = decodeRelayHello(next.body)) {
        // A hello that decodes says the same again once written back.
        const auto written = encodeRelayHello(*id);
        if (id->empty() || !written) std::abort();
        const auto again = decodeRelayHello(*written);
        if (!again || *again != *id) std::abort();
      }
    }
  }
  if (taken > bytes.size()) std::abort();
  return 0;
}

/*
 * Fills a buffer in chunks from getentropy, then finishes any remainder byte by byte from
 * std::random_device.
 */
#include "support/Entropy.h"

#include <unistd.h>

#include <algorithm>
#include <random>

namespace cuewright {

void fillWithEntropy(void* buffer, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  // getentropy gives at most 256 bytes a call.
  constexpr std::size_t kMaxPerCall = 256;
  std::size_t filled = 0;
  while (filled < size) {
    const std::size_t chunk = std::min(size - filled, kMaxPerCall);
    // On failure, filled still counts only completed chunks, so the fallback loop resumes exactly
    // there.
    if (::getentropy(bytes + filled, chunk) != 0) break;
    filled += chunk;
  }
  if (filled == size) return;
  std::random_device device;
  for (; filled < size; ++filled) bytes[filled] = static_cast<unsigned char>(device());
}

}  // namespace cuewright

#pragma once

#include <cstddef>

namespace cuewright {

// Fills the buffer with bytes from the system's random source, for
// identifiers that must not repeat (UUIDs). Never fails: where the system
// source is not available, the standard library's is used.
void fillWithEntropy(void* buffer, std::size_t size);

}  // namespace cuewright

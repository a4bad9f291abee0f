#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace cuewright::jackmidi {

// A lock-free byte ring for one producer thread and one consumer thread.
// Memory is allocated once, at construction; writes are all-or-nothing, so
// a record written in one call is seen by the consumer whole or not at all.
// Safe for the real-time thread on either side: no locks, no allocation.
//
// Kept in place of libjack's jack_ringbuffer_t. The one this system ships
// with (jackd2 1.9.21) orders its read and write indices by `volatile` alone,
// without fences (they came in 1.9.22), so on a weakly ordered processor
// such as arm64 the reader can see an index moved before the bytes behind
// it. Its writes are not whole records either: a header and its payload
// written in two calls can be seen apart. And ThreadSanitizer sees nothing of
// its ordering, while it checks these acquire and release pairs.
class SpscByteRing {
 public:
  // Capacity is rounded up to a power of two.
  explicit SpscByteRing(std::size_t minimumCapacity)
      : capacity_(roundUp(minimumCapacity)), bytes_(new std::uint8_t[capacity_]) {}

  std::size_t capacity() const { return capacity_; }

  // Producer side.
  std::size_t writeSpace() const {
    return capacity_ -
           (head_.load(std::memory_order_relaxed) - tail_.load(std::memory_order_acquire));
  }

  // Copies the two parts one after the other, or nothing when they do not fit.
  bool write(const void* first, std::size_t firstBytes, const void* second = nullptr,
             std::size_t secondBytes = 0) {
    if (writeSpace() < firstBytes + secondBytes) return false;
    const std::size_t head = head_.load(std::memory_order_relaxed);
    copyIn(head, first, firstBytes);
    copyIn(head + firstBytes, second, secondBytes);
    head_.store(head + firstBytes + secondBytes, std::memory_order_release);
    return true;
  }

  // Consumer side.
  std::size_t readSpace() const {
    return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_relaxed);
  }

  // Copies bytes at offset from the oldest unread byte without consuming.
  bool peek(void* out, std::size_t bytes, std::size_t offset = 0) const {
    if (readSpace() < offset + bytes) return false;
    copyOut(tail_.load(std::memory_order_relaxed) + offset, out, bytes);
    return true;
  }

  void skip(std::size_t bytes) {
    tail_.store(tail_.load(std::memory_order_relaxed) + bytes, std::memory_order_release);
  }

 private:
  static std::size_t roundUp(std::size_t n) {
    std::size_t capacity = 16;
    while (capacity < n) capacity <<= 1;
    return capacity;
  }

  void copyIn(std::size_t at, const void* from, std::size_t n) {
    if (n == 0) return;
    const std::size_t start = at & (capacity_ - 1);
    const std::size_t firstPart = n < capacity_ - start ? n : capacity_ - start;
    std::memcpy(bytes_.get() + start, from, firstPart);
    std::memcpy(bytes_.get(), static_cast<const std::uint8_t*>(from) + firstPart, n - firstPart);
  }

  void copyOut(std::size_t at, void* to, std::size_t n) const {
    if (n == 0) return;
    const std::size_t start = at & (capacity_ - 1);
    const std::size_t firstPart = n < capacity_ - start ? n : capacity_ - start;
    std::memcpy(to, bytes_.get() + start, firstPart);
    std::memcpy(static_cast<std::uint8_t*>(to) + firstPart, bytes_.get(), n - firstPart);
  }

  const std::size_t capacity_;
  const std::unique_ptr<std::uint8_t[]> bytes_;
  // Free-running byte counts; their difference is what is unread.
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
};

}  // namespace cuewright::jackmidi

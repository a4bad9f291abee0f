/*
 * Checks the byte ring that carries MIDI records between threads: a write goes in whole or not at
 * all, a peek leaves the data in place until skip, and both work across the end of the storage.
 * The last test runs one writer against one reader.
 */
#include "platform/linux/jack/SpscByteRing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace cuewright::jackmidi {
namespace {

TEST(SpscByteRing, WritesWholeRecordsOrNothing) {
  SpscByteRing ring(16);
  EXPECT_EQ(ring.capacity(), 16u);
  const std::uint8_t header[4] = {1, 2, 3, 4};
  const std::uint8_t body[10] = {5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  EXPECT_TRUE(ring.write(header, 4, body, 10));
  EXPECT_FALSE(ring.write(header, 4));  // 14 of 16 used: no room for 4
  EXPECT_EQ(ring.readSpace(), 14u);
  // The refused write left nothing behind, and the last two bytes can be filled: all 16 are
  // usable.
  EXPECT_TRUE(ring.write(header, 2));
  EXPECT_EQ(ring.writeSpace(), 0u);
}

// Records of 12 bytes start at stream positions 0, 12, 24, 36, which are 0, 12, 8, 4 modulo 16, so
// the wrap falls at different points within them.
TEST(SpscByteRing, PeeksAndSkipsAcrossTheWrap) {
  SpscByteRing ring(16);
  std::vector<std::uint8_t> out(12);
  for (std::uint8_t round = 0; round < 20; ++round) {
    std::vector<std::uint8_t> in(12);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(round * 16 + i);
    ASSERT_TRUE(ring.write(in.data(), 5, in.data() + 5, 7));
    std::uint8_t second = 0;
    ASSERT_TRUE(ring.peek(&second, 1, 1));
    EXPECT_EQ(second, in[1]);
    ASSERT_TRUE(ring.peek(out.data(), out.size()));
    EXPECT_EQ(out, in);
    EXPECT_FALSE(ring.peek(out.data(), 13));
    ring.skip(12);
    EXPECT_EQ(ring.readSpace(), 0u);
  }
}

TEST(SpscByteRing, CarriesAStreamBetweenTwoThreadsIntact) {
  SpscByteRing ring(1024);
  constexpr std::uint32_t kRecords = 100000;
  std::thread producer([&] {
    for (std::uint32_t i = 0; i < kRecords;) {
      const std::uint32_t payload[3] = {i, ~i, i * 7};
      // A full ring refuses the record, and the same i is tried again. Its header is i as well, so
      // the reader finds i twice, then ~i and i * 7.
      if (ring.write(&i, sizeof i, payload, sizeof payload)) ++i;
    }
  });
  std::uint32_t expected = 0;
  while (expected < kRecords) {
    std::uint32_t record[4];
    if (!ring.peek(record, sizeof record)) continue;
    ASSERT_EQ(record[0], expected);
    ASSERT_EQ(record[1], expected);
    ASSERT_EQ(record[2], ~expected);
    ASSERT_EQ(record[3], expected * 7);
    ring.skip(sizeof record);
    ++expected;
  }
  producer.join();
}

}  // namespace
}  // namespace cuewright::jackmidi

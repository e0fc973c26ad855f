/*
 * Pins the seeded generator to exact output, and checks the system-backed helpers by their
 * properties, since their values differ from run to run.
 */
#include "platform/crypto/random.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/crypto/uuid.hpp"
#include "platform/text/hex.hpp"

namespace quorvel::platform {
namespace {

TEST(ChaChaRng, KeystreamOfAZeroKey) {
  // The first ChaCha20 block for an all-zero key and nonce (a published test vector).
  ChaChaRng rng(ChaChaRng::Seed{});
  std::byte first[32];
  rng.fill(first);
  EXPECT_EQ(hex_encode(first), "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7");
  ChaChaRng words(ChaChaRng::Seed{});
  // The stream opens with 76 b8 e0 ad, which read little-endian is 0xade0b876. The next eight
  // bytes, a0 f1 3d 90 and 40 5d 6a e5, give the low and then the high half of the 64-bit draw.
  EXPECT_EQ(words.next_u32(), 0xade0b876u);
  EXPECT_EQ(words.next_u64(), 0xe56a5d40'903df1a0ULL);
}

TEST(ChaChaRng, SameSeedSameStreamAcrossBlocks) {
  ChaChaRng::Seed seed{};
  seed[0] = 42;
  ChaChaRng a(seed), b(seed);
  // 8,000 bytes per generator, so the 256-byte buffer is refilled many times.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(a.next_u64(), b.next_u64());
  seed[0] = 43;
  ChaChaRng c(seed);
  EXPECT_NE(a.next_u64(), c.next_u64());
}

TEST(OsRandomAndUuid, LookRandomAndWellFormed) {
  EXPECT_NE(os_random_u64(), os_random_u64());
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = uuid_v4();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[8], '-');
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace quorvel::platform

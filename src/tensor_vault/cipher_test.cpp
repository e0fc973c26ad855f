/*
 * Pins the hash, cipher and padding to fixed digests, exact sizes and exact error texts, so a
 * change of byte layout shows up as a failure. The cipher draws its own random nonces, so its
 * encryption is checked by size, round trip and difference and not against fixed bytes. One test
 * forks the process to compare the nonces drawn on both sides.
 */
#include "tensor_vault/cipher.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/crypto/crypto.hpp"
#include "platform/text/hex.hpp"
#include "tensor_vault/testing.hpp"

namespace quorvel::tensor_vault {
namespace {

using testing::bytes_of;
using testing::counting_key;

TEST(HmacHashTest, MatchesTheConstructionWith32BytePadsAndTheLabelBeforeTheData) {
  // Reference digests written out from the construction with an independent BLAKE2b-256.
  EXPECT_EQ(platform::hex_encode(hmac_hash(counting_key(), bytes_of("alice"), "key")),
            "bc293dcf6b2bb1e4aa4d0b614ae6e30181132be1186506ea39ca5656b7209c6d");
  EXPECT_EQ(platform::hex_encode(hmac_hash(counting_key(), bytes_of("data"), "")),
            "7ee1bd22b8328edfeafac4a362b75f52352262b1ffb19a8473e38c358e91bc86");
}

TEST(ObfuscatorTest, NameIdAndStorageIdsAreLowerHexOfTheKeyedHash) {
  // The two keys differ, so a hash taken under the metadata key by mistake would not match.
  const Obfuscator obfuscator(counting_key(), counting_key(1));
  // These are the first 32 of the 64 digits that the hash test above expects for the same name and
  // label.
  EXPECT_EQ(obfuscator.name_id("alice"), "bc293dcf6b2bb1e4aa4d0b614ae6e301");

  Nonce a{};
  Nonce b{};
  b[0] = 1;
  const std::string id_a = obfuscator.generate_storage_id("alice", a);
  EXPECT_EQ(id_a.size(), 4u + 24u);
  EXPECT_TRUE(id_a.starts_with("_vs:"));
  EXPECT_EQ(id_a.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  std::vector<std::uint8_t> input = bytes_of("alice");
  input.insert(input.end(), a.begin(), a.end());
  EXPECT_EQ(id_a, "_vs:" + hex_prefix(hmac_hash(counting_key(), input, "storage_id"), 12));
  EXPECT_NE(id_a, obfuscator.generate_storage_id("alice", b));
}

TEST(ObfuscatorTest, MetadataIsNoncePlusCiphertextPlusTagUnderTheMetadataKey) {
  const Obfuscator obfuscator(counting_key(), counting_key(7));
  const auto sealed = obfuscator.encrypt_metadata(bytes_of("node:helm"));
  ASSERT_TRUE(sealed);
  ASSERT_EQ(sealed->size(), 9u + 28u);
  const Key32 key = counting_key(7);
  const std::span<const std::uint8_t> all(*sealed);
  // Decrypts with the raw primitive, so the layout itself is checked: the nonce is the first 12
  // bytes and the rest ends with the tag.
  const auto plain = platform::crypto::aes256gcm_decrypt(key, all.first<12>(), all.subspan(12));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, bytes_of("node:helm"));
}

TEST(PaddingTest, BucketsLeaveRoomForThePrefixAndAtLeastOneFillerByte) {
  // The lengths sit at the bucket edges. 1020 + 4 fills 1024 exactly and so moves up to 4096;
  // 4092, 16380 and 32764 move up for the same reason.
  struct Case {
    std::size_t length;
    std::size_t bucket;
  };
  // clang-format off
  const Case cases[] = {
      {0, 256}, {251, 256},          // 251 + 4 leaves one filler byte
      {252, 1024}, {1019, 1024},     // 252 would exactly fill 256 with its prefix
      {1020, 4096}, {4092, 16384},
      {16380, 32768}, {32764, 65536},
      {65531, 65536},                // the largest paddable plaintext
  };
  // clang-format on
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> plain(c.length, 0xAB);
    const auto padded = pad_plaintext(plain);
    ASSERT_TRUE(padded) << c.length;
    EXPECT_EQ(padded->size(), c.bucket) << c.length;
    const auto back = unpad_plaintext(*padded);
    ASSERT_TRUE(back) << c.length;
    EXPECT_EQ(*back, plain) << c.length;
  }
  // An empty plaintext is valid: its prefix is zero and the other 252 bytes are filler, left
  // unchecked here because it is random.
  const auto empty = pad_plaintext({});
  ASSERT_TRUE(empty);
  EXPECT_EQ((std::vector<std::uint8_t>(empty->begin(), empty->begin() + 4)),
            (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

TEST(PaddingTest, RefusesOversizeAndMalformedInputWithItsTexts) {
  const std::vector<std::uint8_t> big(65532, 1);
  EXPECT_EQ(pad_plaintext(big).error().message(),
            "crypto error: Plaintext too large: 65532 bytes exceeds maximum 65531");
  EXPECT_EQ(unpad_plaintext(std::vector<std::uint8_t>{1, 0, 0}).error().message(),
            "crypto error: Padded data too short for length prefix");
  EXPECT_EQ(unpad_plaintext(std::vector<std::uint8_t>{9, 0, 0, 0, 1, 2}).error().message(),
            "crypto error: Invalid length prefix: 9 exceeds padded data size 2");
}

TEST(CipherTest, RoundTripsWithAssociatedDataAndFreshNonces) {
  const Cipher cipher(counting_key());
  const auto first = cipher.encrypt_with_aad(bytes_of("value"), bytes_of("_vk:aa"));
  const auto second = cipher.encrypt_with_aad(bytes_of("value"), bytes_of("_vk:aa"));
  ASSERT_TRUE(first && second);
  // Five plaintext bytes plus the version byte and the 16-byte tag.
  EXPECT_EQ(first->data.size(), 5u + 17u);
  EXPECT_EQ(first->data[0], kCipherVersion);
  EXPECT_NE(first->nonce, second->nonce);
  EXPECT_NE(first->data, second->data);
  const auto plain = cipher.decrypt_with_aad(first->data, first->nonce, bytes_of("_vk:aa"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, bytes_of("value"));
}

TEST(CipherTest, TamperedCiphertextNonceOrAssociatedDataFails) {
  const Cipher cipher(counting_key());
  const auto sealed = cipher.encrypt_with_aad(bytes_of("value"), bytes_of("_vk:aa"));
  ASSERT_TRUE(sealed);

  auto data = sealed->data;
  // Index 0 is the version byte, so index 3 falls among the five ciphertext bytes at 1 to 5.
  // Changing index 0 instead would send the data to the older form and test another path.
  data[3] ^= 1;
  auto nonce = sealed->nonce;
  nonce[0] ^= 1;
  const struct {
    std::vector<std::uint8_t> data;
    Nonce nonce;
    std::string aad;
    const char* why;
  } cases[] = {
      {data, sealed->nonce, "_vk:aa", "ciphertext byte changed"},
      {sealed->data, nonce, "_vk:aa", "nonce changed"},
      {sealed->data, sealed->nonce, "_vk:bb", "moved under another secret's metadata"},
  };
  for (const auto& c : cases) {
    const auto result = cipher.decrypt_with_aad(c.data, c.nonce, bytes_of(c.aad));
    ASSERT_FALSE(result) << c.why;
    EXPECT_TRUE(result.error().message().starts_with("crypto error: Decryption failed: ")) << c.why;
  }
  EXPECT_EQ(cipher.decrypt_with_aad(sealed->data, std::vector<std::uint8_t>(11), bytes_of("_vk:aa"))
                .error()
                .message(),
            "crypto error: Invalid nonce size: expected 12, got 11");
}

TEST(CipherTest, LegacyDataIsDecryptedWholeWithoutAssociatedData) {
  const Key32 key = counting_key();
  const Cipher cipher(key);
  Nonce nonce{};
  nonce[5] = 9;
  // Written before the version byte existed: no 0x02 in front, no associated data.
  auto legacy = platform::crypto::aes256gcm_encrypt(key, nonce, bytes_of("old value"));
  ASSERT_TRUE(legacy);
  // The first ciphertext byte follows from the key, nonce and plaintext. Were it 0x02, the data
  // would take the versioned path and the test would no longer reach the older form.
  ASSERT_NE((*legacy)[0], kCipherVersion) << "pick another nonce for this fixture";
  const auto plain = cipher.decrypt_with_aad(*legacy, nonce, bytes_of("_vk:aa"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, bytes_of("old value"));

  // A versioned blob that fails is not retried as legacy data.
  auto versioned = cipher.encrypt_with_aad(bytes_of("v"), bytes_of("x"));
  ASSERT_TRUE(versioned);
  EXPECT_FALSE(cipher.decrypt_with_aad(versioned->data, versioned->nonce, {}));
}

TEST(CipherTest, AForkedChildNeverRepeatsTheParentsNonces) {
  const Cipher cipher(counting_key());
  // If this is the thread's first draw it uses counter 0. A child that kept the inherited key
  // would then use counter 1, as the parent does, and get the same nonce. Without an earlier draw
  // the child would pick its own key anyway and the test would prove nothing.
  ASSERT_TRUE(cipher.encrypt_with_aad(testing::bytes_of("warm"), {}));  // the stream exists
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit so that it neither runs the rest of the test program nor
  // flushes output buffers copied from the parent.
  if (child == 0) {
    const auto sealed = cipher.encrypt_with_aad(testing::bytes_of("child"), {});
    const bool written = sealed && ::write(fds[1], sealed->nonce.data(), kNonceSize) ==
                                       static_cast<ssize_t>(kNonceSize);
    ::_exit(written ? 0 : 1);
  }
  const auto parent = cipher.encrypt_with_aad(testing::bytes_of("parent"), {});
  Nonce from_child{};
  // Blocks until the child's nonce arrives, so the two processes need no other ordering.
  ASSERT_EQ(::read(fds[0], from_child.data(), kNonceSize), static_cast<ssize_t>(kNonceSize));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(parent);
  EXPECT_NE(parent->nonce, from_child);
}

TEST(NamespaceTest, IsTheTextBeforeTheFirstSlash) {
  EXPECT_EQ(extract_namespace("team/db_password"), "team");
  EXPECT_EQ(extract_namespace("a/b/c"), "a");
  EXPECT_EQ(extract_namespace("plain"), "default");
  // The slash at position 0 leaves empty text before it, which is kept and not replaced by the
  // default.
  EXPECT_EQ(extract_namespace("/rooted"), "");
}

}  // namespace
}  // namespace quorvel::tensor_vault

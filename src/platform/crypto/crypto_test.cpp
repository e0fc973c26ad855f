/*
 * Checks the crypto functions against published vectors, then against input that must be refused:
 * altered ciphertexts and signatures, lengths out of range, a malformed key. Vectors are written
 * as hex text and decoded by `unhex` or `unhex_array`, and most results are turned back into hex,
 * so a mismatch prints readably. The SHA-256 and cipher tests also take a second path, streaming
 * or decryption, and expect it to agree with the first. Randomness has no vectors, so its test
 * looks for repeated draws.
 */
#include "platform/crypto/crypto.hpp"

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text/hex.hpp"

namespace quorvel::platform::crypto {
namespace {

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> unhex(std::string_view text) {
  auto decoded = hex_decode(text);
  EXPECT_TRUE(decoded) << text;
  // A bad literal is recorded as a failure but does not end the test, since the ASSERT macros
  // cannot be used in a function that returns a value; the empty vector lets the caller go on.
  return decoded.value_or(std::vector<std::uint8_t>{});
}

template <std::size_t N>
std::array<std::uint8_t, N> unhex_array(std::string_view text) {
  auto v = unhex(text);
  std::array<std::uint8_t, N> out{};
  EXPECT_EQ(v.size(), N) << text;
  // Copies no more than was decoded, so a literal of the wrong length fails the check above
  // without running out of range; bytes not covered stay zero.
  std::copy_n(v.begin(), std::min(N, v.size()), out.begin());
  return out;
}

std::string hex(std::span<const std::uint8_t> data) { return hex_encode(data); }

// FIPS 180-4 examples (and the long-message example of its predecessor).
TEST(Sha256, PublishedVectorsOneShotAndStreaming) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  Sha256 hasher;
  for (const auto& c : cases) {
    auto input = bytes(c.input);
    EXPECT_EQ(hex(sha256(input)), c.digest);
    EXPECT_EQ(sha256_text(input), std::string("sha256:") + c.digest);
    // Uneven pieces, including empty ones, cross block boundaries; the same hasher is reused
    // after each finish.
    std::span<const std::uint8_t> rest(input);
    // Piece sizes run 0, 1, 3, 7, 15 and so on, the last one cut to what is left: the 56-byte text
    // goes in as 0, 1, 3, 7, 15 and 30. An empty input skips the loop and is finished without an
    // update.
    for (std::size_t piece = 0; !rest.empty(); piece = piece * 2 + 1) {
      std::size_t n = std::min(piece, rest.size());
      hasher.update(rest.first(n));
      rest = rest.subspan(n);
    }
    auto digest = hasher.finish();
    EXPECT_EQ(hex(digest), c.digest);
    EXPECT_EQ(sha256_text(digest), std::string("sha256:") + c.digest);
  }
  // The move carries the context along, which the last `finish` has reset, so the new owner must
  // hash this text as a fresh hasher would.
  Sha256 moved = std::move(hasher);
  moved.update(bytes("abc"));
  EXPECT_EQ(hex(moved.finish()), cases[1].digest);
}

// The input sequence of RFC 7693's self-test (Appendix E).
std::vector<std::uint8_t> selftest_seq(std::size_t len, std::uint32_t seed) {
  std::vector<std::uint8_t> out(len);
  std::uint32_t a = 0xDEAD4BAD * seed, b = 1;
  for (auto& byte : out) {
    // Each number is the sum of the two before it, modulo 2^32, and its top byte is the output.
    // The callers pass the length as the seed.
    std::uint32_t t = a + b;
    a = b;
    b = t;
    byte = static_cast<std::uint8_t>(t >> 24);
  }
  return out;
}

TEST(Blake2b, PublishedVectors) {
  auto abc = bytes("abc");
  // RFC 7693 Appendix A.
  EXPECT_EQ(hex(blake2b(abc, 64)),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
  // A 32-byte digest is its own function, not the head of the 64-byte one.
  EXPECT_EQ(hex(blake2b_256(abc)),
            "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319");
  EXPECT_EQ(hex(blake2b_256({})),
            "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");
  EXPECT_EQ(hex(blake2b(abc, 32)), hex(blake2b_256(abc)));

  // The keyed answers of the reference implementation's tests: key 00..3f.
  std::vector<std::uint8_t> key(64);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(hex(blake2b_512_keyed(key, {})),
            "10ebb67700b1868efb4417987acf4690ae9d972fb7a590c2f02871799aaa4786"
            "b5e996e8f0f4eb981fc214b005f42d2ff4233499391653df7aefcbc13fc51568");
  std::vector<std::uint8_t> one_zero(1, 0);
  EXPECT_EQ(hex(blake2b_512_keyed(key, one_zero)),
            "961f6dd1e4dd30f63901690c512e78e4b45e4742ed197c3c5e45c549fd25f2e4"
            "187b0bc9fe30492b16b0d0bc4ef9b0f34c7003fac09a5ef1532e69430234cebd");

  // RFC 7693 Appendix E: the BLAKE2b-256 of keyed and unkeyed digests of every length pair.
  std::vector<std::uint8_t> all;
  for (std::size_t out_len : {20, 32, 48, 64}) {
    for (std::size_t in_len : {0, 3, 128, 129, 255, 1024}) {
      auto input = selftest_seq(in_len, static_cast<std::uint32_t>(in_len));
      auto unkeyed = blake2b(input, out_len);
      auto keyed =
          blake2b(input, out_len, selftest_seq(out_len, static_cast<std::uint32_t>(out_len)));
      // The order matters, because the digest below covers this concatenation: 4 x 6 length pairs,
      // unkeyed before keyed, make 48 digests and 12 * (20 + 32 + 48 + 64) = 1968 bytes. A
      // mismatch there does not tell which pair went wrong.
      all.insert(all.end(), unkeyed.begin(), unkeyed.end());
      all.insert(all.end(), keyed.begin(), keyed.end());
    }
  }
  EXPECT_EQ(hex(blake2b_256(all)),
            "c23a7800d98123bd10f506c61e29da5603d763b8bbad2e737f5e765a7bccd475");
}

TEST(Blake2b, LengthsOutsideTheFunctionAreRefused) {
  auto abc = bytes("abc");
  // Digest and key lengths are probed one step outside their range. `blake2b` answers with an
  // empty vector, while `blake2b_512_keyed` throws.
  EXPECT_TRUE(blake2b(abc, 0).empty());
  EXPECT_TRUE(blake2b(abc, 65).empty());
  EXPECT_TRUE(blake2b(abc, 32, std::vector<std::uint8_t>(65)).empty());
  EXPECT_EQ(blake2b(abc, 1).size(), 1u);
  EXPECT_THROW(blake2b_512_keyed(std::vector<std::uint8_t>(65), abc), std::length_error);
  // The empty key is the unkeyed function.
  EXPECT_EQ(hex(blake2b_512_keyed({}, abc)), hex(blake2b(abc, 64)));
}

// The AES-256 cases (13 to 16) of the published GCM test vectors.
TEST(Aes256Gcm, PublishedVectorsAndRoundTrip) {
  struct Case {
    const char *key, *nonce, *plaintext, *aad, *ciphertext, *tag;
  };
  const char* p64 =
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
  const char* c64 =
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
      "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad";
  const char* k = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
  const std::string zero_key(64, '0'), zero_nonce(24, '0');
  // The last case keeps 120 hex digits, 60 bytes, so its text ends in a partial block: three of 16
  // bytes and 12 left over. These strings own the text that the `c_str()` pointers in `cases`
  // refer to and must outlive the table's use.
  const std::string p60(p64, 120), c60(c64, 120);
  const Case cases[] = {
      {zero_key.c_str(), zero_nonce.c_str(), "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {zero_key.c_str(), zero_nonce.c_str(), "00000000000000000000000000000000", "",
       "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {k, "cafebabefacedbaddecaf888", p64, "", c64, "b094dac5d93471bdec1a502270e3cc6c"},
      {k, "cafebabefacedbaddecaf888", p60.c_str(), "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       c60.c_str(), "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& c : cases) {
    auto key = unhex_array<32>(c.key);
    auto nonce = unhex_array<12>(c.nonce);
    auto plaintext = unhex(c.plaintext);
    auto aad = unhex(c.aad);
    auto sealed = aes256gcm_encrypt(key, nonce, plaintext, aad);
    ASSERT_TRUE(sealed) << sealed.error().message;
    EXPECT_EQ(hex(*sealed), std::string(c.ciphertext) + c.tag);
    auto opened = aes256gcm_decrypt(key, nonce, *sealed, aad);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(*opened, plaintext);
  }
}

TEST(Aes256Gcm, AnyAlterationFailsAuthentication) {
  std::array<std::uint8_t, 32> key{};
  key[0] = 1;
  std::array<std::uint8_t, 12> nonce{};
  auto plaintext = bytes("the secret payload");
  auto aad = bytes("vault:key-1");
  auto sealed = aes256gcm_encrypt(key, nonce, plaintext, aad);
  ASSERT_TRUE(sealed);

  auto refused = [&](std::span<const std::uint8_t, 32> k, std::span<const std::uint8_t, 12> n,
                     std::span<const std::uint8_t> data, std::span<const std::uint8_t> a) {
    auto opened = aes256gcm_decrypt(k, n, data, a);
    // The message is compared too, so that a refusal for another reason, such as the length check,
    // does not count.
    return !opened.has_value() && opened.error().message == "authentication failed";
  };
  auto flipped = [&](std::size_t at) {
    auto copy = *sealed;
    copy[at] ^= 0x01;
    return copy;
  };
  EXPECT_TRUE(refused(key, nonce, flipped(0), aad));                   // ciphertext
  EXPECT_TRUE(refused(key, nonce, flipped(sealed->size() - 1), aad));  // tag
  EXPECT_TRUE(refused(key, nonce, *sealed, {}));                       // associated data dropped
  EXPECT_TRUE(refused(key, nonce, *sealed, bytes("vault:key-2")));
  auto other_key = key;
  // Only the last byte differs, so a key cut short on its way to the cipher would show here.
  other_key[31] = 9;
  EXPECT_TRUE(refused(other_key, nonce, *sealed, aad));
  auto other_nonce = nonce;
  other_nonce[0] = 1;
  EXPECT_TRUE(refused(key, other_nonce, *sealed, aad));
  // Losing a byte moves the split: the 18-byte payload was sealed into 34 bytes, and of the 33
  // left, 17 are read as ciphertext and the last 16 as the tag.
  EXPECT_TRUE(refused(key, nonce, std::span(*sealed).first(sealed->size() - 1), aad));

  // One byte short of a tag, so the length check refuses it before any decryption.
  auto short_input = aes256gcm_decrypt(key, nonce, std::span(*sealed).first(15), aad);
  ASSERT_FALSE(short_input);
  EXPECT_EQ(short_input.error().message, "ciphertext is shorter than the authentication tag");
}

// RFC 8032 section 7.1, tests 1 to 3.
TEST(Ed25519, PublishedVectorsAndRefusals) {
  struct Case {
    const char *seed, *public_key, *message, *signature;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
       "1cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613"
       "d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760"
       "984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  // The group order L, little-endian: S + L is the same scalar in a non-canonical encoding.
  const auto order = unhex_array<32>(
      "edd3f55c1a631258d69cf7a2def9de14"
      "00000000000000000000000000000010");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    auto seed = unhex_array<32>(c.seed);
    auto message = unhex(c.message);
    auto public_key = ed25519_public_key(seed);
    EXPECT_EQ(hex(public_key), c.public_key);
    auto signature = ed25519_sign(seed, message);
    EXPECT_EQ(hex(signature), c.signature);
    EXPECT_TRUE(ed25519_verify(public_key, message, signature));

    auto longer = message;
    longer.push_back(0);
    EXPECT_FALSE(ed25519_verify(public_key, longer, signature));
    for (std::size_t at : {0, 31, 32, 63}) {  // R and S, first and last byte
      auto altered = signature;
      altered[at] ^= 0x01;
      EXPECT_FALSE(ed25519_verify(public_key, message, altered)) << at;
    }
    auto other_key = public_key;
    // The altered bytes may or may not still decode to a curve point; the answer must be false in
    // both cases.
    other_key[0] ^= 0x01;
    EXPECT_FALSE(ed25519_verify(other_key, message, signature));

    auto malleated = signature;
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
      // Adds L to S, the second half of the signature, from the least significant byte up. In the
      // first case 0x5f + 0xed = 0x14c stores 0x4c and carries 1. S is below L and L is just above
      // 2^252, so the sum fits in 32 bytes and no carry is lost at the end.
      unsigned sum = malleated[32 + i] + order[i] + carry;
      malleated[32 + i] = static_cast<std::uint8_t>(sum);
      carry = sum >> 8;
    }
    // Must be refused although the scalar is equivalent, or anyone could turn a valid signature
    // into a second one without the seed.
    EXPECT_FALSE(ed25519_verify(public_key, message, malleated));
  }
  std::array<std::uint8_t, 32> not_a_key;
  not_a_key.fill(0xff);
  std::array<std::uint8_t, 64> signature{};
  EXPECT_FALSE(ed25519_verify(not_a_key, {}, signature));
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  auto a = bytes("secret"), b = bytes("secret"), c = bytes("secreT"), d = bytes("secre");
  EXPECT_TRUE(constant_time_equal(a, b));
  EXPECT_FALSE(constant_time_equal(a, c));
  // `d` is a prefix of `a`, so a comparison over the shorter length alone would call them equal.
  EXPECT_FALSE(constant_time_equal(a, d));
  EXPECT_TRUE(constant_time_equal({}, {}));
}

TEST(Randomness, DrawsDifferAcrossCallsAndThreads) {
  std::array<std::uint8_t, 32> first{}, second{};
  os_random(first);
  os_random(second);
  EXPECT_NE(first, second);
  std::set<std::uint64_t> seen;
  // Among 64 draws there are 2016 pairs, so a repeat by chance has a probability of about 2016 /
  // 2^64; a failure points to the generator and not to bad luck.
  for (int i = 0; i < 64; ++i) seen.insert(random_u64());
  EXPECT_EQ(seen.size(), 64u);
  // Another thread's generator has its own seed: its first draw is not this thread's.
  std::uint64_t other = 0;
  // Joining first makes the thread's write to `other` visible to the check that follows.
  std::thread([&] { other = random_u64(); }).join();
  EXPECT_FALSE(seen.contains(other));
  std::uint32_t x = random_u32(), y = random_u32();
  // Two 32-bit draws agree by chance about once in 2^32 runs, so the test fails only when a third
  // one agrees as well; that one is drawn only if the first two are equal.
  EXPECT_FALSE(x == y && y == random_u32());
}

}  // namespace
}  // namespace quorvel::platform::crypto

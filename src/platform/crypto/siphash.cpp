/*
 * Computes a keyed-style 64-bit hash over a byte stream that may arrive in pieces of any size.
 * Writes fold full eight-byte blocks into four state words and hold the remainder in a small tail,
 * which the next write completes before it reads blocks directly. Finishing mixes the tail and the
 * length into copies of the state, so the hasher itself stays unchanged. The free functions wrap
 * one hasher per message.
 */
#include "platform/crypto/siphash.hpp"

#include <bit>
#include <cstring>

namespace quorvel::platform {
namespace {

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

inline std::uint64_t load_le64(const std::byte* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

}  // namespace

void SipHasher13::write(std::span<const std::byte> bytes) {
  const std::byte* p = bytes.data();
  std::size_t n = bytes.size();
  length_ += n;

  // Complete a pending partial block first.
  while (ntail_ != 0 && n != 0) {
    // Bytes fill the tail from its low end, matching load_le64: with three bytes pending, the next
    // is shifted by 24.
    tail_ |= std::uint64_t(std::to_integer<std::uint8_t>(*p)) << (8 * ntail_);
    ++p;
    --n;
    if (++ntail_ == 8) {
      v3_ ^= tail_;
      sip_round(v0_, v1_, v2_, v3_);
      v0_ ^= tail_;
      tail_ = 0;
      ntail_ = 0;
    }
  }
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t m = load_le64(p);
    v3_ ^= m;
    sip_round(v0_, v1_, v2_, v3_);
    v0_ ^= m;
  }
  // Bytes are left here only if the tail is empty, and then at most seven, so the tail cannot
  // reach a full block.
  for (std::size_t i = 0; i < n; ++i) {
    tail_ |= std::uint64_t(std::to_integer<std::uint8_t>(p[i])) << (8 * ntail_);
    ++ntail_;
  }
}

void SipHasher13::write_u8(std::uint8_t value) {
  std::byte b{value};
  write(std::span(&b, 1));
}

void SipHasher13::write_u64_le(std::uint64_t value) {
  std::byte buf[8];
  for (int i = 0; i < 8; ++i) buf[i] = std::byte(value >> (8 * i));
  write(buf);
}

std::uint64_t SipHasher13::finish() const {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // The shift keeps the length modulo 256 in the top byte, which a tail of at most seven bytes
  // leaves free. For "abc" the block is 0x0300000000636261.
  std::uint64_t b = (length_ << 56) | tail_;
  v3 ^= b;
  sip_round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t siphash13(std::span<const std::byte> bytes) {
  SipHasher13 h;
  h.write(bytes);
  return h.finish();
}

std::uint64_t siphash13(std::string_view text) {
  SipHasher13 h;
  h.write(text);
  return h.finish();
}

std::uint64_t siphash13_str(std::string_view text) {
  SipHasher13 h;
  h.write(text);
  h.write_u8(0xff);
  return h.finish();
}

}  // namespace quorvel::platform

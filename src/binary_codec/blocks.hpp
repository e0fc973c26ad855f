#pragma once

// The blocks of the codec's byte format, one function per block kind. Every column of an
// encoded value writes one block; these functions turn a column's gathered values into its
// block and back. They know nothing of shapes or columns.
//
// Writers append to `out` and cannot fail. Readers consume from an `Input` and return false
// when the bytes are malformed or run out; before allocating room for `n` values they check
// that the remaining input can hold the block, so a declared count never allocates more
// than the input could describe. Readers fill a std::vector, or a std::pmr::vector (whose
// resource also serves the reader's temporary room).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <span>
#include <string_view>
#include <vector>

namespace quorvel::binary_codec::detail {

using Bytes = std::vector<std::uint8_t>;
using uint128 = unsigned __int128;

// The decoder's forward-only view of the encoded bytes.
class Input {
 public:
  explicit Input(std::span<const std::uint8_t> bytes) : data_(bytes.data()), size_(bytes.size()) {}

  std::size_t remaining() const { return size_ - pos_; }
  // Points `out` at the next `n` bytes and consumes them; false (and nothing consumed) when
  // fewer remain.
  bool take(std::uint64_t n, const std::uint8_t*& out) {
    if (n > remaining()) return false;
    out = data_ + pos_;
    pos_ += static_cast<std::size_t>(n);
    return true;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Byte block: 8-bit values, packed several to a byte when their range allows. `is_signed`
// selects signed comparisons (a signed 8-bit column); every other user is unsigned.
void write_byte_block(std::span<const std::uint8_t> values, bool is_signed, Bytes& out);
bool read_byte_block(Input& in, std::uint64_t n, std::vector<std::uint8_t>& out);
bool read_byte_block(Input& in, std::uint64_t n, std::pmr::vector<std::uint8_t>& out);

// Integer block of 16, 32 or 64 bits. Values are the width's bit patterns, zero-extended to
// 64 bits; `is_signed` selects signed comparisons. The reader gives zero-extended patterns.
void write_int_block(std::span<const std::uint64_t> values, unsigned width, bool is_signed,
                     Bytes& out);
bool read_int_block(Input& in, std::uint64_t n, unsigned width, std::vector<std::uint64_t>& out);
bool read_int_block(Input& in, std::uint64_t n, unsigned width,
                    std::pmr::vector<std::uint64_t>& out);

// Integer block of 128 bits.
void write_int128_block(std::span<const uint128> values, bool is_signed, Bytes& out);
bool read_int128_block(Input& in, std::uint64_t n, std::vector<uint128>& out);
bool read_int128_block(Input& in, std::uint64_t n, std::pmr::vector<uint128>& out);

// Bit block: one bit per value, the first value in the lowest bit. Values are 0 or 1.
void write_bit_block(std::span<const std::uint8_t> bits, Bytes& out);
bool read_bit_block(Input& in, std::uint64_t n, std::vector<std::uint8_t>& out);
bool read_bit_block(Input& in, std::uint64_t n, std::pmr::vector<std::uint8_t>& out);

// Float block of 32-bit floats, given as their little-endian 4-byte patterns. The reader
// points `block` at the block's 4·n bytes, for `f32_block_value`.
void write_f32_block(std::span<const std::uint8_t> patterns, Bytes& out);
bool read_f32_block(Input& in, std::uint64_t n, const std::uint8_t*& block);

// Value i of a float block of n values.
inline float f32_block_value(const std::uint8_t* block, std::uint64_t n, std::uint64_t i) {
  // The block has 4·n bytes, so reading 4 bytes at 3·i stays inside it; the fourth byte
  // read belongs to the next value (or to the high bytes) and is masked away.
  std::uint32_t low;
  std::memcpy(&low, block + 3 * i, 4);
  std::uint32_t bits = (low & 0x00FFFFFFu) | (std::uint32_t{block[3 * n + i]} << 24);
  float value;
  std::memcpy(&value, &bits, 4);
  return value;
}

// Values first .. first + count - 1 of a float block of n values into `out`, each exactly as
// f32_block_value gives it. Uses SSSE3 byte shuffles where the processor has them.
void f32_block_values(const std::uint8_t* block, std::uint64_t n, std::uint64_t first, float* out,
                      std::size_t count);

// For tests: whether f32_block_values may use the shuffles (it does by default), so that both
// paths can be checked against f32_block_value. Returns the former setting. Not for use while
// a decoder runs.
bool TEST_allow_f32_shuffles(bool allowed);

// Length block: the counts of a sequence, map or string column. The reader also gives their
// total, refusing a total that overflows or exceeds kMaxTotalLength.
inline constexpr std::uint64_t kMaxTotalLength = (std::uint64_t{1} << 51) - 2;
void write_length_block(std::span<const std::uint64_t> lengths, Bytes& out);
bool read_length_block(Input& in, std::uint64_t n, std::vector<std::uint64_t>& lengths,
                       std::uint64_t& total);
bool read_length_block(Input& in, std::uint64_t n, std::pmr::vector<std::uint64_t>& lengths,
                       std::uint64_t& total);

// True when `text`, the concatenation of strings of the given byte lengths, is valid UTF-8
// and every string begins and ends between two characters.
bool valid_string_column(std::string_view text, std::span<const std::uint64_t> lengths);

}  // namespace quorvel::binary_codec::detail

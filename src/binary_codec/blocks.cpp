/*
 * Turns columns of numbers, bits, floats and lengths into compact byte blocks and reads them back.
 * Integer blocks store values at the narrowest halved width that fits, either as they are or as
 * distances from the minimum; at 8 bits they hand over to the byte block, which packs several
 * small values into a byte. Length blocks are a byte block followed by an integer block. The value
 * count is not written, so a reader must be given the same count the writer had, and blocks must
 * be read in the order they were written.
 */
#include "binary_codec/blocks.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <type_traits>

#include "platform/text/utf8.hpp"

namespace quorvel::binary_codec::detail {

// append_raw, write_level and read_int copy only the low bytes of a wider integer, and
// write_f32_block treats whole words as rows of bytes. On a big-endian machine those copies would
// pick up the wrong end of each value.
static_assert(std::endian::native == std::endian::little,
              "blocks copy little-endian patterns straight from memory");

namespace {

// Where a reader's temporary vectors take their memory: from the output's own resource.
template <typename T>
std::pmr::memory_resource* resource_of(const std::vector<T>&) {
  // A plain std::vector carries no memory resource to borrow, so temporaries come from the
  // ordinary heap.
  return std::pmr::new_delete_resource();
}
template <typename T>
std::pmr::memory_resource* resource_of(const std::pmr::vector<T>& out) {
  return out.get_allocator().resource();
}

// ---- byte packer --------------------------------------------------------------------------

constexpr unsigned kMaxPacking = 5;
// Row p gives the base and the digits per byte of packing p; row 0 means raw bytes. A full byte
// must not exceed 255, so base^digits stays at or below 256: 16² = 256, 6³ = 216, 4⁴ = 256, 3⁵ =
// 243, 2⁸ = 256. Rows run from loosest to densest because the writer compares packing numbers to
// find the denser one, and the limits in packing_for must match the bases here.
constexpr unsigned kBase[kMaxPacking + 1] = {256, 16, 6, 4, 3, 2};
constexpr unsigned kPerByte[kMaxPacking + 1] = {1, 2, 3, 4, 5, 8};

// The densest packing whose digits can hold x.
unsigned packing_for(unsigned x) {
  if (x <= 1) return 5;
  if (x <= 2) return 4;
  if (x <= 3) return 3;
  if (x <= 5) return 2;
  if (x <= 15) return 1;
  return 0;
}

// Appends (x − offset) mod 256 for every x, `kPerByte[p]` values to a byte.
void pack(std::span<const std::uint8_t> values, unsigned p, std::uint8_t offset, Bytes& out) {
  const std::size_t n = values.size();
  if (p == 0) {
    if (offset == 0) {
      out.insert(out.end(), values.begin(), values.end());
    } else {
      for (std::uint8_t x : values) out.push_back(static_cast<std::uint8_t>(x - offset));
    }
    return;
  }
  const unsigned k = kPerByte[p];
  const unsigned base = kBase[p];
  // Each round fills one byte. For 0..5 in base 6 the first byte is 0 + 6·1 + 36·2 = 78 (0x4e) and
  // the second is 3 + 6·4 + 36·5 = 207 (0xcf). A short last group leaves its upper digits zero.
  for (std::size_t i = 0; i < n; i += k) {
    const std::size_t end = std::min(n, i + k);
    unsigned byte = 0;
    // Horner from the last digit down, so the first value lands in the lowest place.
    for (std::size_t j = end; j-- > i;)
      byte = byte * base + static_cast<std::uint8_t>(values[j] - offset);
    out.push_back(static_cast<std::uint8_t>(byte));
  }
}

// ---- integer blocks -----------------------------------------------------------------------

template <typename U>
struct SignedOf;
// Maps an unsigned pattern type to the signed type of the same width, through which write_int
// orders signed columns. The primary template has no definition, so a width without a
// specialization fails to compile.
template <>
struct SignedOf<std::uint16_t> {
  using type = std::int16_t;
};
template <>
struct SignedOf<std::uint32_t> {
  using type = std::int32_t;
};
template <>
struct SignedOf<std::uint64_t> {
  using type = std::int64_t;
};
template <>
struct SignedOf<uint128> {
  using type = __int128;
};

// Each level halves the width, so 8 bits is reached after log2(sizeof(U)) steps: level 1 for 16
// bits, 2 for 32, 3 for 64 and 4 for 128.
template <typename U>
constexpr unsigned kWidth = sizeof(U) * 8;
// Levels run from the full width (0) down to 8 bits (the highest level).
template <typename U>
constexpr int kHighestLevel = std::countr_zero(sizeof(U));

// The number of the narrowest stored width that holds x.
template <typename U>
int level_of(U x) {
  // Tries the narrowest width first. Level 0 is left out of the loop because its shift would equal
  // the full width, which is undefined for the wider types; it is the fallback that holds every x.
  for (int level = kHighestLevel<U>; level > 0; --level) {
    if ((x >> (kWidth<U> >> level)) == 0) return level;
  }
  return 0;
}

// Appends the low `bytes` bytes of x, lowest first; `bytes` must not exceed sizeof(U).
template <typename U>
void append_raw(U x, unsigned bytes, Bytes& out) {
  const std::size_t at = out.size();
  out.resize(at + bytes);
  std::memcpy(out.data() + at, &x, bytes);
}

// Writes (x − offset) mod 2^W of every value at the width of `level`.
template <typename U, typename Src>
void write_level(std::span<const Src> values, int level, U offset, Bytes& out) {
  const unsigned width = kWidth<U> >> level;
  // At 8 bits the values become a nested byte block with its own header and possibly its own
  // offset. So 120..130 in a 64-bit column takes the plain 8-bit level here, and the byte block
  // then subtracts 120 and packs two values to a byte.
  if (width == 8) {
    std::vector<std::uint8_t> low(values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
      low[i] = static_cast<std::uint8_t>(static_cast<U>(values[i]) - offset);
    write_byte_block(low, /*is_signed=*/false, out);
    return;
  }
  const unsigned bytes = width / 8;
  const std::size_t at = out.size();
  out.resize(at + values.size() * bytes);
  std::uint8_t* dst = out.data() + at;
  for (std::size_t i = 0; i < values.size(); ++i, dst += bytes) {
    // The subtraction wraps at the width of U, and the copy then keeps the low bytes. Nothing is
    // lost, because the caller chose a level that holds the largest difference.
    const U x = static_cast<U>(static_cast<U>(values[i]) - offset);
    std::memcpy(dst, &x, bytes);
  }
}

// Writes a header byte, the minimum when offsetting, then the values at the chosen level. An empty
// column writes nothing at all. Values wider than U are cut to U's low bits before they are
// compared or stored.
template <typename U, typename Src>
void write_int(std::span<const Src> values, bool is_signed, Bytes& out) {
  using S = typename SignedOf<U>::type;
  const std::size_t n = values.size();
  if (n == 0) return;
  // A lone 16-bit value goes out as two bytes with no header. read_int makes the same test, so the
  // two must change together.
  if (kWidth<U> == 16 && n == 1) {
    append_raw(static_cast<U>(values[0]), 2, out);
    return;
  }
  U min = static_cast<U>(values[0]);
  U max = min;
  if (is_signed) {
    for (const Src& v : values) {
      const U x = static_cast<U>(v);
      if (static_cast<S>(x) < static_cast<S>(min)) min = x;
      if (static_cast<S>(x) > static_cast<S>(max)) max = x;
    }
  } else {
    for (const Src& v : values) {
      const U x = static_cast<U>(v);
      min = std::min(min, x);
      max = std::max(max, x);
    }
  }
  // A negative minimum keeps the plain level at full width.
  const int plain = (is_signed && static_cast<S>(min) < 0) ? 0 : level_of<U>(max);
  // Unsigned subtraction gives the true range even when a signed column crosses zero: for -3..2 in
  // 16 bits, 0x0002 - 0xfffd wraps to 5.
  const int offset = level_of<U>(static_cast<U>(max - min));
  // An offset costs sizeof(U) extra bytes, so it needs at least six values and a strictly narrower
  // level. Being greater than plain, offset is at least 1 and its header 2·offset - 1 is odd,
  // while plain headers are even. For 1000..1005 in 64 bits, plain is level 2 (16 bits) and the
  // range 5 gives level 3, so the header is 5.
  if (n >= 6 && offset > plain) {
    out.push_back(static_cast<std::uint8_t>(2 * offset - 1));
    append_raw(min, sizeof(U), out);
    write_level<U>(values, offset, min, out);
  } else {
    out.push_back(static_cast<std::uint8_t>(2 * plain));
    write_level<U>(values, plain, U{0}, out);
  }
}

// Mirrors write_int: the same special cases for no values and for one 16-bit value, then header,
// optional offset and values. Out's elements may be wider than U; each result is first reduced to
// U, which leaves it zero-extended.
template <typename U, typename Out>
bool read_int(Input& in, std::uint64_t n, Out& out) {
  using Dst = typename Out::value_type;
  out.clear();
  if (n == 0) return true;
  if (kWidth<U> == 16 && n == 1) {
    const std::uint8_t* p;
    if (!in.take(2, p)) return false;
    U x;
    std::memcpy(&x, p, 2);
    out.push_back(static_cast<Dst>(x));
    return true;
  }
  const std::uint8_t* header;
  if (!in.take(1, header)) return false;
  const unsigned h = *header;
  // Undoes both header forms: 2·level and 2·level - 1 each give level, so 5 and 6 both mean level
  // 3. The low bit alone says whether an offset follows.
  const int level = static_cast<int>((h + 1) / 2);
  if (level > kHighestLevel<U>) return false;
  U offset = 0;
  if (h & 1u) {
    const std::uint8_t* p;
    if (!in.take(sizeof(U), p)) return false;
    std::memcpy(&offset, p, sizeof(U));
  }
  const unsigned width = kWidth<U> >> level;
  if (width == 8) {
    // The nested reader checks the remaining input against n before it allocates, so this path
    // needs no size check of its own.
    std::pmr::vector<std::uint8_t> low(resource_of(out));
    if (!read_byte_block(in, n, low)) return false;
    out.resize(low.size());
    // Adding the offset wraps at the width of U, which brings negative values back: in 16 bits,
    // 0xfffd + 5 gives 2.
    for (std::size_t i = 0; i < low.size(); ++i)
      out[i] = static_cast<Dst>(static_cast<U>(U{low[i]} + offset));
    return true;
  }
  const unsigned bytes = width / 8;
  const std::uint8_t* p;
  // Dividing the remaining size keeps n * bytes from overflowing for a huge declared count. This
  // must pass before the resize below.
  if (n > in.remaining() / bytes || !in.take(n * bytes, p)) return false;
  out.resize(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < out.size(); ++i, p += bytes) {
    // Only the low bytes are overwritten by the copy, so x has to start at zero for the upper ones
    // to be right.
    U x = 0;
    std::memcpy(&x, p, bytes);
    out[i] = static_cast<Dst>(static_cast<U>(x + offset));
  }
  return true;
}

}  // namespace

// ---- byte block ---------------------------------------------------------------------------

void write_byte_block(std::span<const std::uint8_t> values, bool is_signed, Bytes& out) {
  const std::size_t n = values.size();
  // Up to two values are stored raw with no header, and read_bytes relies on the same limit.
  if (n <= 2) {
    out.insert(out.end(), values.begin(), values.end());
    return;
  }
  std::uint8_t min;
  std::uint8_t max;
  unsigned plain;
  if (is_signed) {
    auto [lo, hi] =
        std::minmax_element(values.begin(), values.end(), [](std::uint8_t a, std::uint8_t b) {
          return static_cast<std::int8_t>(a) < static_cast<std::int8_t>(b);
        });
    min = *lo;
    max = *hi;
    // A negative value has its top bit set, so its pattern is at least 128 and fits none of the
    // denser packings. With no negatives, the signed maximum is also the largest pattern.
    plain = static_cast<std::int8_t>(min) < 0 ? 0 : packing_for(max);
  } else {
    auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    min = *lo;
    max = *hi;
    plain = packing_for(max);
  }
  // The difference is taken modulo 256, so a signed range across zero comes out small: 0x02 - 0xfd
  // gives 5, which fits base 6.
  const unsigned offset = packing_for(static_cast<std::uint8_t>(max - min));
  if (n >= 6 && offset > plain) {
    out.push_back(static_cast<std::uint8_t>(2 * offset - 1));
    out.push_back(min);
    pack(values, offset, min, out);
  } else {
    out.push_back(static_cast<std::uint8_t>(2 * plain));
    pack(values, plain, 0, out);
  }
}

namespace {

template <typename Out>
bool read_bytes(Input& in, std::uint64_t n, Out& out) {
  out.clear();
  if (n <= 2) {
    const std::uint8_t* p;
    if (!in.take(n, p)) return false;
    out.assign(p, p + n);
    return true;
  }
  const std::uint8_t* header;
  if (!in.take(1, header)) return false;
  const unsigned h = *header;
  const unsigned p = (h + 1) / 2;
  if (p > kMaxPacking) return false;
  std::uint8_t offset = 0;
  if (h & 1u) {
    const std::uint8_t* o;
    if (!in.take(1, o)) return false;
    offset = *o;
  }
  const unsigned k = kPerByte[p];
  // Rounds up without computing n + k - 1, which could wrap for a huge n. Taking the packed bytes
  // before the resize bounds n by at most eight times the bytes left.
  const std::uint64_t packed = n / k + (n % k != 0);
  const std::uint8_t* src;
  if (!in.take(packed, src)) return false;
  out.resize(static_cast<std::size_t>(n));
  if (p == 0) {
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = static_cast<std::uint8_t>(src[i] + offset);
    return true;
  }
  const unsigned base = kBase[p];
  // The first value of each group is the lowest digit, so the remainder yields values in order.
  // The inner loop also stops at the end of `out`, since the last byte may hold fewer than k
  // values.
  for (std::size_t i = 0, b = 0; i < out.size(); ++b) {
    // A byte above base^k − 1 is not refused: its digits are taken modulo the base.
    unsigned byte = src[b];
    for (unsigned j = 0; j < k && i < out.size(); ++j, ++i) {
      out[i] = static_cast<std::uint8_t>(byte % base + offset);
      byte /= base;
    }
  }
  return true;
}

}  // namespace

bool read_byte_block(Input& in, std::uint64_t n, std::vector<std::uint8_t>& out) {
  return read_bytes(in, n, out);
}
bool read_byte_block(Input& in, std::uint64_t n, std::pmr::vector<std::uint8_t>& out) {
  return read_bytes(in, n, out);
}

// ---- integer blocks -----------------------------------------------------------------------

void write_int_block(std::span<const std::uint64_t> values, unsigned width, bool is_signed,
                     Bytes& out) {
  // Any width other than 16 or 32 takes the 64-bit path. read_ints chooses the same way, and a
  // block must be read with the width it was written with.
  switch (width) {
    case 16:
      return write_int<std::uint16_t>(values, is_signed, out);
    case 32:
      return write_int<std::uint32_t>(values, is_signed, out);
    default:
      return write_int<std::uint64_t>(values, is_signed, out);
  }
}

namespace {
template <typename Out>
bool read_ints(Input& in, std::uint64_t n, unsigned width, Out& out) {
  switch (width) {
    case 16:
      return read_int<std::uint16_t>(in, n, out);
    case 32:
      return read_int<std::uint32_t>(in, n, out);
    default:
      return read_int<std::uint64_t>(in, n, out);
  }
}
}  // namespace

bool read_int_block(Input& in, std::uint64_t n, unsigned width, std::vector<std::uint64_t>& out) {
  return read_ints(in, n, width, out);
}
bool read_int_block(Input& in, std::uint64_t n, unsigned width,
                    std::pmr::vector<std::uint64_t>& out) {
  return read_ints(in, n, width, out);
}

void write_int128_block(std::span<const uint128> values, bool is_signed, Bytes& out) {
  write_int<uint128>(values, is_signed, out);
}

bool read_int128_block(Input& in, std::uint64_t n, std::vector<uint128>& out) {
  return read_int<uint128>(in, n, out);
}
bool read_int128_block(Input& in, std::uint64_t n, std::pmr::vector<uint128>& out) {
  return read_int<uint128>(in, n, out);
}

// ---- bit, float, length and string blocks -------------------------------------------------

void write_bit_block(std::span<const std::uint8_t> bits, Bytes& out) {
  const std::size_t n = bits.size();
  const std::size_t at = out.size();
  // The new bytes must be zero because the loop only sets bits; the spare high bits of the last
  // byte stay zero. Bits 1, 0, 1 become 0x05.
  out.resize(at + (n + 7) / 8, 0);
  std::uint8_t* dst = out.data() + at;
  for (std::size_t i = 0; i < n; ++i)
    dst[i >> 3] |= static_cast<std::uint8_t>((bits[i] & 1u) << (i & 7));
}

namespace {
template <typename Out>
bool read_bits(Input& in, std::uint64_t n, Out& out) {
  const std::uint8_t* p;
  if (!in.take(n / 8 + (n % 8 != 0), p)) return false;
  out.resize(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = (p[i >> 3] >> (i & 7)) & 1u;
  return true;
}
}  // namespace

bool read_bit_block(Input& in, std::uint64_t n, std::vector<std::uint8_t>& out) {
  return read_bits(in, n, out);
}
bool read_bit_block(Input& in, std::uint64_t n, std::pmr::vector<std::uint8_t>& out) {
  return read_bits(in, n, out);
}

// Splits each float: the low three bytes of all n values come first, then their n high bytes. A
// value of 1.0 (0x3f800000) puts 00 00 80 in the first part and 3f in the second. Trailing bytes
// that do not fill a pattern are ignored.
void write_f32_block(std::span<const std::uint8_t> patterns, Bytes& out) {
  const std::size_t n = patterns.size() / 4;
  if (n == 0) return;
  const std::size_t at = out.size();
  out.resize(at + 4 * n);
  std::uint8_t* low = out.data() + at;
  std::uint8_t* high = low + 3 * n;
  const std::uint8_t* src = patterns.data();
  std::size_t i = 0;
  // Four values at a time: their low bytes make three whole words, their high bytes one.
  for (; i + 4 <= n; i += 4) {
    std::uint32_t v[4];
    std::memcpy(v, src + 4 * i, 16);
    // The left shifts push out the bytes that belong elsewhere: `v[1] << 24` keeps only the lowest
    // byte of v[1], whose next two open the second word, and `v[3] << 8` drops the high byte of
    // v[3], which goes into `tops`.
    const std::uint32_t words[3] = {
        (v[0] & 0x00FFFFFFu) | (v[1] << 24),
        ((v[1] >> 8) & 0x0000FFFFu) | (v[2] << 16),
        ((v[2] >> 16) & 0x000000FFu) | (v[3] << 8),
    };
    const std::uint32_t tops =
        (v[0] >> 24) | ((v[1] >> 24) << 8) | ((v[2] >> 24) << 16) | ((v[3] >> 24) << 24);
    std::memcpy(low + 3 * i, words, 12);
    std::memcpy(high + i, &tops, 4);
  }
  for (; i < n; ++i) {
    std::memcpy(low + 3 * i, src + 4 * i, 3);
    high[i] = src[4 * i + 3];
  }
}

namespace {

// Four values at a time: their low bytes are twelve bytes in a row, spread to the low three
// bytes of four lanes; their high bytes, four in a row, go to the top byte of each lane. A
// 16-byte load reads four bytes past the twelve, so it is taken only while those still lie
// inside the block; the last few values are read one by one.
__attribute__((target("ssse3"))) void f32_values_shuffled(const std::uint8_t* block,
                                                          std::uint64_t n, std::uint64_t first,
                                                          float* out, std::size_t count) {
  // An index of -1 makes the shuffle write zero, which clears the top byte of each lane for the
  // high byte to be merged in.
  const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m128i zero = _mm_setzero_si128();
  const std::uint8_t* low = block + 3 * first;
  const std::uint8_t* high = block + 3 * n + first;
  const std::uint64_t block_size = 4 * n;
  std::size_t i = 0;
  // With n = 4 and first = 0 the load covers bytes 0 to 15, ending exactly at the end of the
  // 16-byte block.
  for (; i + 4 <= count && 3 * (first + i) + 16 <= block_size; i += 4) {
    const __m128i lows =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low + 3 * i)), spread);
    std::uint32_t tops;
    std::memcpy(&tops, high + i, 4);
    // Each high byte to the top of its lane: bytes to 16-bit words (x << 8), then to 32-bit
    // lanes (x << 24).
    const __m128i highs = _mm_unpacklo_epi16(
        zero, _mm_unpacklo_epi8(zero, _mm_cvtsi32_si128(static_cast<int>(tops))));
    // The two halves share no set bits, the low three bytes coming from one and the top byte from
    // the other, so OR joins them exactly.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_or_si128(lows, highs));
  }
  for (; i < count; ++i) out[i] = f32_block_value(block, n, first + i);
}

// Set during static initialization; a call made earlier than that may see false and take the
// one-by-one path, which gives the same values.
const bool kHasShuffles = __builtin_cpu_supports("ssse3");
// A plain bool without synchronization, so changing it while another thread reads floats would be
// a data race.
bool allow_shuffles = true;

}  // namespace

// Requires first + count to be at most n and room for `count` floats in `out`. The processor check
// has to come before the shuffled version is called, because its instructions fault where SSSE3 is
// absent.
void f32_block_values(const std::uint8_t* block, std::uint64_t n, std::uint64_t first, float* out,
                      std::size_t count) {
  if (kHasShuffles && allow_shuffles) return f32_values_shuffled(block, n, first, out, count);
  for (std::size_t i = 0; i < count; ++i) out[i] = f32_block_value(block, n, first + i);
}

bool TEST_allow_f32_shuffles(bool allowed) {
  const bool former = allow_shuffles;
  allow_shuffles = allowed;
  return former;
}

// Comparing n with a quarter of the input keeps 4 * n from overflowing. `block` points into the
// input bytes without a copy, so it is valid only as long as they are, and it is left unset on
// failure.
bool read_f32_block(Input& in, std::uint64_t n, const std::uint8_t*& block) {
  return n <= in.remaining() / 4 && in.take(4 * n, block);
}

// Lengths below 255 take one slot in the byte block; longer ones put 255 there and follow in order
// in a 64-bit integer block. {1, 255, 2, 256} writes the short bytes 1, 255, 2, 255 and then the
// long lengths 255 and 256. With no long lengths the second block is empty and adds no bytes.
void write_length_block(std::span<const std::uint64_t> lengths, Bytes& out) {
  std::vector<std::uint8_t> shorts(lengths.size());
  std::vector<std::uint64_t> longs;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    // 255 itself is a long length: the short byte 255 only says "see the long lengths".
    if (lengths[i] >= 255) {
      shorts[i] = 255;
      longs.push_back(lengths[i]);
    } else {
      shorts[i] = static_cast<std::uint8_t>(lengths[i]);
    }
  }
  write_byte_block(shorts, /*is_signed=*/false, out);
  write_int_block(longs, 64, /*is_signed=*/false, out);
}

namespace {
template <typename Out>
bool read_lengths(Input& in, std::uint64_t n, Out& lengths, std::uint64_t& total) {
  std::pmr::vector<std::uint8_t> shorts(resource_of(lengths));
  if (!read_byte_block(in, n, shorts)) return false;
  std::uint64_t short_sum = 0;
  std::uint64_t escapes = 0;
  for (std::uint8_t s : shorts) {
    short_sum += s;
    escapes += s == 255;
  }
  lengths.assign(shorts.begin(), shorts.end());
  // A single 255 already lifts the sum above 254, so no escape is missed. Many small lengths can
  // also exceed it with no escapes, and then reading zero long lengths consumes nothing and
  // succeeds.
  if (short_sum > 254) {
    std::pmr::vector<std::uint64_t> longs(resource_of(lengths));
    if (!read_int_block(in, escapes, 64, longs)) return false;
    std::size_t next = 0;
    for (std::uint64_t& length : lengths) {
      // The integer block returned exactly `escapes` values, one for each 255, so `next` stays in
      // range.
      if (length == 255) length = longs[next++];
    }
  }
  total = 0;
  for (std::uint64_t length : lengths) {
    // Comparing with the room left, rather than adding first, cannot overflow, since total never
    // passes kMaxTotalLength.
    if (length > kMaxTotalLength - total) return false;
    total += length;
  }
  return true;
}

}  // namespace

bool read_length_block(Input& in, std::uint64_t n, std::vector<std::uint64_t>& lengths,
                       std::uint64_t& total) {
  return read_lengths(in, n, lengths, total);
}
bool read_length_block(Input& in, std::uint64_t n, std::pmr::vector<std::uint64_t>& lengths,
                       std::uint64_t& total) {
  return read_lengths(in, n, lengths, total);
}

bool valid_string_column(std::string_view text, std::span<const std::uint64_t> lengths) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Skips eight ASCII bytes at once when no byte has its top bit set. Otherwise the steps below
    // advance by one character, and the word test is tried again from there.
    if (n - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    auto decoded = platform::utf8::decode(text, i);
    if (!decoded) return false;
    i += decoded->length;
  }
  // Each string starts where the one before it ends, so testing the running ends covers the starts
  // too. The two bytes c3 a9 form one character: a length of 2 passes, while lengths 1 and 1 put
  // an end inside it and fail.
  std::size_t boundary = 0;
  for (std::uint64_t length : lengths) {
    boundary += static_cast<std::size_t>(length);
    if (!platform::utf8::is_char_boundary(text, boundary)) return false;
  }
  return true;
}

}  // namespace quorvel::binary_codec::detail

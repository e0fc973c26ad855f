/*
 * Packs bits into 64-bit words and keeps the word count exactly what the size needs, with the
 * unused high bits of the last word at zero. Steps that may fill whole words end in clear_tail(),
 * and count_ones() relies on this to count entire words without masking.
 */
#include "platform/text/bit_vector.hpp"

#include <bit>

namespace quorvel::platform {
namespace {
constexpr std::size_t words_for(std::size_t bits) { return (bits + 63) / 64; }
}  // namespace

BitVector::BitVector(std::size_t size, bool value)
    : words_(words_for(size), value ? ~std::uint64_t{0} : 0), size_(size) {
  clear_tail();
}

BitVector BitVector::from_words(std::vector<std::uint64_t> words, std::size_t size) {
  BitVector v;
  v.words_ = std::move(words);
  v.words_.resize(words_for(size), 0);
  v.size_ = size;
  v.clear_tail();
  return v;
}

void BitVector::set(std::size_t index, bool value) {
  std::uint64_t mask = std::uint64_t{1} << (index & 63);
  if (value) {
    words_[index >> 6] |= mask;
  } else {
    words_[index >> 6] &= ~mask;
  }
}

void BitVector::push_back(bool value) {
  if ((size_ & 63) == 0) words_.push_back(0);
  ++size_;
  if (value) set(size_ - 1, true);
}

void BitVector::resize(std::size_t size, bool value) {
  std::size_t old = size_;
  words_.resize(words_for(size), value ? ~std::uint64_t{0} : 0);
  size_ = size;
  // Growing from 66 to 68 with ones adds no word, so bits 66 and 67 are set here; the loop ends at
  // a word boundary.
  if (value && size > old) {
    // The old last word had zeros past `old`; fill them.
    for (std::size_t i = old; i < size && (i & 63) != 0; ++i) set(i, true);
  }
  clear_tail();
}

void BitVector::clear() {
  words_.clear();
  size_ = 0;
}

std::size_t BitVector::count_ones() const {
  std::size_t n = 0;
  for (std::uint64_t w : words_) n += std::popcount(w);
  return n;
}

void BitVector::clear_tail() {
  // For size 70 the mask is 0x3f; size 0 never reaches back().
  if ((size_ & 63) != 0) words_.back() &= (std::uint64_t{1} << (size_ & 63)) - 1;
}

}  // namespace quorvel::platform

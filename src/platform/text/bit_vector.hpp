#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorvel::platform {

// A growable sequence of bits stored in 64-bit words: bit j lives in word j / 64 at bit
// position j % 64, least-significant bit first. Bits past `size()` inside the last word are
// always 0, so words can be compared, counted and serialised as they are.
//
// Not thread-safe; callers guard it with the lock of the structure that owns it.
class BitVector {
 public:
  BitVector() = default;
  // `size` bits, all set to `value`.
  explicit BitVector(std::size_t size, bool value = false);
  // Takes words as stored; bits past `size` are cleared. Words beyond what `size` needs are
  // dropped and missing ones are added as zero.
  static BitVector from_words(std::vector<std::uint64_t> words, std::size_t size);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Precondition: index < size().
  bool get(std::size_t index) const { return (words_[index >> 6] >> (index & 63)) & 1u; }
  void set(std::size_t index, bool value);

  void push_back(bool value);
  // Grows with `value` bits or shrinks, keeping the trailing-zero invariant.
  void resize(std::size_t size, bool value = false);
  void clear();

  std::size_t count_ones() const;
  std::span<const std::uint64_t> words() const { return words_; }

  friend bool operator==(const BitVector&, const BitVector&) = default;

 private:
  void clear_tail();

  std::vector<std::uint64_t> words_;
  std::size_t size_ = 0;
};

}  // namespace quorvel::platform

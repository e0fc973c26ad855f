#pragma once

// Columns: the codec's working state while a value is encoded or decoded.
//
// A declared shape is a tree, and each node of that tree is one column, created the first
// time the walk over a value reaches it. While encoding, a column gathers every value that
// lies at its node anywhere in the whole value and, at the end, writes them as one block;
// blocks follow each other in the order in which their columns received a first value.
// While decoding, a column reads its whole block when the walk first needs one of its values
// and then hands the values out one by one.
//
// Shapes (shape.hpp) drive the columns: a shape puts its value into its column, or takes it
// from there, and hands its parts to child columns. Tuples and structures have a column of
// their own that writes nothing; their fields are its children.
//
// A decoder that meets malformed input records the failure and from then on hands out zero
// values and zero lengths, so every walk ends quickly; the caller checks `failed()` at the
// end and drops the partly built value.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <memory_resource>
#include <new>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "binary_codec/blocks.hpp"
#include "binary_codec/codec_error.hpp"
#include "platform/error.hpp"

namespace quorvel::binary_codec::detail {

// The block a column writes. `None` is a tuple's column, or one that has no value yet.
enum class BlockKind : std::uint8_t {
  None,
  Bits,
  U8,
  I8,
  U16,
  I16,
  U32,
  I32,
  U64,
  I64,
  U128,
  I128,
  F32,
  Length,
  String,
  Variant,
};

class Encoder;
class Decoder;

// The memory of one encoding or decoding: its first kInline bytes come from a buffer inside
// the arena, everything after from the heap, so that a small value (a message, a record)
// is encoded or decoded without a call to the allocator. Inline memory is given back only
// with the arena; heap memory as usual.
class Arena final : public std::pmr::memory_resource {
 public:
  static constexpr std::size_t kInline = 4096;

  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // `bytes` of inline memory, or null when not enough is left.
  void* try_inline(std::size_t bytes, std::size_t alignment) {
    const std::size_t at = (used_ + alignment - 1) & ~(alignment - 1);
    if (at > kInline || bytes > kInline - at) return nullptr;
    used_ = at + bytes;
    return buffer_ + at;
  }
  bool is_inline(const void* p) const {
    return static_cast<const std::byte*>(p) >= buffer_ &&
           static_cast<const std::byte*>(p) < buffer_ + kInline;
  }

  // Makes a T here; the result's deleter destroys it and gives its memory back.
  template <typename T, typename... Args>
  auto make(Args&&... args) {
    void* at = allocate(sizeof(T), alignof(T));
    return std::unique_ptr<T, Delete>(new (at) T(std::forward<Args>(args)...), Delete{this});
  }
  struct Delete {
    Arena* arena;
    template <typename T>
    void operator()(T* p) const {
      p->~T();
      arena->deallocate(p, sizeof(T), alignof(T));
    }
  };

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    if (void* p = try_inline(bytes, alignment)) return p;
    return ::operator new(bytes, std::align_val_t(alignment));
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override {
    if (!is_inline(p)) ::operator delete(p, bytes, std::align_val_t(alignment));
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }

  alignas(std::max_align_t) std::byte buffer_[kInline];
  std::size_t used_ = 0;
};

template <typename T>
using ArenaPtr = std::unique_ptr<T, Arena::Delete>;

// A growable array of trivially copyable values for the encoder's columns. It starts in its
// arena's inline memory while that lasts; on the heap it grows with realloc, so a large
// column is remapped as it grows instead of being copied and faulted in again at every
// doubling.
template <typename T>
class PodBuffer {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  explicit PodBuffer(Arena& arena) : arena_(&arena) {}
  PodBuffer(const PodBuffer&) = delete;
  PodBuffer& operator=(const PodBuffer&) = delete;
  ~PodBuffer() {
    if (on_heap_) std::free(data_);
  }

  void push_back(T value) {
    if (size_ == capacity_) [[unlikely]]
      grow(size_ + 1);
    data_[size_++] = value;
  }
  void append(const T* values, std::size_t n) {
    if (capacity_ - size_ < n) [[unlikely]]
      grow(size_ + n);
    if (n != 0) std::memcpy(data_ + size_, values, n * sizeof(T));
    size_ += n;
  }
  const T* data() const { return data_; }
  std::size_t size() const { return size_; }
  operator std::span<const T>() const { return {data_, size_}; }

 private:
  void grow(std::size_t needed) {
    const std::size_t capacity = std::max({needed, 2 * capacity_, 64 / sizeof(T)});
    void* grown = nullptr;
    if (on_heap_) {
      grown = std::realloc(data_, capacity * sizeof(T));
    } else {
      grown = arena_->try_inline(capacity * sizeof(T), alignof(T));
      if (grown == nullptr) {
        grown = std::malloc(capacity * sizeof(T));
        on_heap_ = grown != nullptr;
      }
      if (grown != nullptr && size_ != 0) std::memcpy(grown, data_, size_ * sizeof(T));
    }
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<T*>(grown);
    capacity_ = capacity;
  }

  Arena* arena_;
  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool on_heap_ = false;
};

class EncodeColumn {
 public:
  EncodeColumn(Encoder& encoder, Arena& arena)
      : encoder_(&encoder), bytes_(arena), words_(arena), wide_(arena), children_(&arena) {}
  EncodeColumn(const EncodeColumn&) = delete;
  EncodeColumn& operator=(const EncodeColumn&) = delete;

  // Child i: a tuple's field, a sequence's elements (0), a map's keys (0) and values (1), or
  // the payload of variant i.
  EncodeColumn& child(std::size_t i) {
    if (i < children_.size() && children_[i]) [[likely]]
      return *children_[i];
    return add_child(i);
  }

  void put_bool(bool value) {
    start(BlockKind::Bits);
    bytes_.push_back(value ? 1 : 0);
  }
  // kind: U8, I8 or Variant.
  void put_byte(BlockKind kind, std::uint8_t value) {
    start(kind);
    bytes_.push_back(value);
  }
  void put_bytes(const std::uint8_t* values, std::size_t n) {
    start(BlockKind::U8);
    bytes_.append(values, n);
  }
  // kind: U16 to I64; the value's bit pattern at its width, zero-extended.
  void put_word(BlockKind kind, std::uint64_t pattern) {
    start(kind);
    words_.push_back(pattern);
  }
  void put_wide(BlockKind kind, uint128 pattern) {
    start(kind);
    wide_.push_back(pattern);
  }
  void put_f32s(const float* values, std::size_t n) {
    start(BlockKind::F32);
    bytes_.append(reinterpret_cast<const std::uint8_t*>(values), 4 * n);
  }
  void put_length(std::uint64_t n) {
    start(BlockKind::Length);
    words_.push_back(n);
  }
  void put_string(std::string_view text) {
    start(BlockKind::String);
    words_.push_back(text.size());
    bytes_.append(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  }

  // Marks the whole encoding as failed (a value that has no encoding).
  void fail();

  // Appends this column's block; false when a string column holds text that is not UTF-8.
  bool write_block(Bytes& out) const;
  // At least the size of the block write_block appends.
  std::size_t block_size_bound() const {
    return bytes_.size() + 9 * words_.size() + 16 * wide_.size() + 32;
  }

 private:
  void start(BlockKind kind) {
    if (kind_ == BlockKind::None) [[unlikely]]
      first_value(kind);
  }
  void first_value(BlockKind kind);
  EncodeColumn& add_child(std::size_t i);

  Encoder* encoder_;
  BlockKind kind_ = BlockKind::None;
  PodBuffer<std::uint8_t> bytes_;   // bits, 8-bit values, variant indices, text, f32 patterns
  PodBuffer<std::uint64_t> words_;  // 16- to 64-bit patterns, lengths
  PodBuffer<uint128> wide_;         // 128-bit patterns
  std::pmr::vector<ArenaPtr<EncodeColumn>> children_;
};

// One encoding: the root column and the order in which columns received their first value.
class Encoder {
 public:
  Encoder() : root_(arena_.make<EncodeColumn>(*this, arena_)) {}
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  EncodeColumn& root() { return *root_; }
  // The blocks of every column in order, or the codec's error.
  platform::Result<Bytes, CodecError> finish();

 private:
  friend class EncodeColumn;
  Arena arena_;  // first: the columns live in it
  std::pmr::vector<const EncodeColumn*> ordered_{&arena_};
  ArenaPtr<EncodeColumn> root_;
  bool failed_ = false;
};

class DecodeColumn {
 public:
  DecodeColumn(Decoder& decoder, Arena& arena, std::uint64_t count)
      : decoder_(&decoder),
        count_(count),
        bytes_(&arena),
        words_(&arena),
        wide_(&arena),
        variant_counts_(&arena),
        children_(&arena) {}
  DecodeColumn(const DecodeColumn&) = delete;
  DecodeColumn& operator=(const DecodeColumn&) = delete;

  // Child i, as for EncodeColumn. Its count follows from this column's: a tuple's fields
  // have the tuple's count, a sequence's elements (a map's keys and values) the sum of the
  // lengths, variant i's payload the number of values with index i.
  DecodeColumn& child(std::size_t i) {
    if (i < children_.size() && children_[i]) [[likely]]
      return *children_[i];
    return add_child(i);
  }

  inline bool failed() const;
  void fail();
  // Whether float sequences are only stepped over, not read (see Decoder::skip_floats).
  inline bool skips_floats() const;

  bool get_bool() { return ready(BlockKind::Bits) ? bytes_[cursor_++] != 0 : false; }
  // kind: U8, I8 or Variant.
  std::uint8_t get_byte(BlockKind kind) { return ready(kind) ? bytes_[cursor_++] : 0; }
  std::uint64_t get_word(BlockKind kind) { return ready(kind) ? words_[cursor_++] : 0; }
  uint128 get_wide(BlockKind kind) { return ready(kind) ? wide_[cursor_++] : 0; }
  float get_f32() {
    return ready(BlockKind::F32) ? f32_block_value(f32_, count_, cursor_++) : 0.0f;
  }
  std::uint64_t get_length() { return ready(BlockKind::Length) ? words_[cursor_++] : 0; }
  std::string_view get_string() {
    if (!ready(BlockKind::String)) return {};
    const std::size_t length = static_cast<std::size_t>(words_[cursor_++]);
    std::string_view text(text_ + text_pos_, length);
    text_pos_ += length;
    return text;
  }

  // For bulk reads: loads the block if needed and checks that n more values remain, so a
  // caller can size its container by n. False (and the decoding failed) otherwise.
  bool has(BlockKind kind, std::uint64_t n) {
    if (kind_ != kind) [[unlikely]] {
      if (!load(kind)) return false;
    }
    if (n > count_ - cursor_) [[unlikely]] {
      fail();
      return false;
    }
    return true;
  }
  // Precondition: has(U8, n) / has(F32, n).
  void take_bytes(std::uint8_t* out, std::size_t n);
  void take_f32s(float* out, std::size_t n);
  // Precondition: has(kind, n). Steps over n values.
  void skip(std::size_t n) { cursor_ += n; }

 private:
  bool ready(BlockKind kind) {
    if (kind_ != kind) [[unlikely]] {
      if (!load(kind)) return false;
    }
    if (cursor_ >= count_) [[unlikely]] {
      fail();
      return false;
    }
    return true;
  }
  bool load(BlockKind kind);
  DecodeColumn& add_child(std::size_t i);
  std::uint64_t child_count(std::size_t i) const;

  Decoder* decoder_;
  std::uint64_t count_;
  std::uint64_t cursor_ = 0;
  BlockKind kind_ = BlockKind::None;
  std::uint64_t total_ = 0;  // a length or string column: the sum of its lengths
  std::pmr::vector<std::uint8_t> bytes_;
  std::pmr::vector<std::uint64_t> words_;
  std::pmr::vector<uint128> wide_;
  const std::uint8_t* f32_ = nullptr;
  const char* text_ = nullptr;
  std::size_t text_pos_ = 0;
  std::pmr::vector<std::uint64_t> variant_counts_;  // a variant column: values per index
  std::pmr::vector<ArenaPtr<DecodeColumn>> children_;
};

// One decoding over borrowed bytes, which must outlive it.
class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> bytes)
      : input_(bytes), root_(arena_.make<DecodeColumn>(*this, arena_, 1)) {}
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  DecodeColumn& root() { return *root_; }
  bool failed() const { return failed_; }
  // While set, float sequences decode as empty after the same checks and block loads as a
  // full read, so a walk over values it discards costs no room for their floats.
  void skip_floats(bool skip) { skip_floats_ = skip; }
  // True when the value read so far is complete and used every byte.
  bool finish() const { return !failed_ && input_.remaining() == 0; }

 private:
  friend class DecodeColumn;
  Arena arena_;  // first: the columns live in it
  Input input_;
  bool failed_ = false;
  bool skip_floats_ = false;
  ArenaPtr<DecodeColumn> root_;
};

inline bool DecodeColumn::failed() const { return decoder_->failed_; }
inline bool DecodeColumn::skips_floats() const { return decoder_->skip_floats_; }

}  // namespace quorvel::binary_codec::detail

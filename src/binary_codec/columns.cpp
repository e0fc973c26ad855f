/*
 * Turns the values gathered per column into a run of blocks, and reads those blocks back on
 * demand. In encoding, a column joins the encoder's list at its first value, and finish writes the
 * blocks in list order. In decoding, a column takes its block from the one shared input when a
 * value is first needed. The stream carries no column order, so the decoding walk must reach
 * columns in the order the encoding walk did. A failure sets one flag on the encoder or decoder
 * that all columns share.
 */
#include "binary_codec/columns.hpp"

#include <algorithm>
#include <cstring>

namespace quorvel::binary_codec::detail {

namespace {

bool is_signed_kind(BlockKind kind) {
  return kind == BlockKind::I8 || kind == BlockKind::I16 || kind == BlockKind::I32 ||
         kind == BlockKind::I64 || kind == BlockKind::I128;
}

unsigned width_of(BlockKind kind) {
  switch (kind) {
    case BlockKind::U16:
    case BlockKind::I16:
      return 16;
    case BlockKind::U32:
    case BlockKind::I32:
      return 32;
    default:
      return 64;
  }
}

}  // namespace

// ---- encoding -----------------------------------------------------------------------------

void EncodeColumn::first_value(BlockKind kind) {
  // start() comes here only while kind_ is None, so a column enters the list once and its first
  // kind decides how its block is written.
  kind_ = kind;
  encoder_->ordered_.push_back(this);
}

EncodeColumn& EncodeColumn::add_child(std::size_t i) {
  // Slots below i may stay null: a present optional asks for child 1 first, which leaves slot 0
  // empty, and child() tests for that.
  if (children_.size() <= i) children_.resize(i + 1);
  children_[i] = encoder_->arena_.make<EncodeColumn>(*encoder_, encoder_->arena_);
  return *children_[i];
}

void EncodeColumn::fail() { encoder_->failed_ = true; }

bool EncodeColumn::write_block(Bytes& out) const {
  switch (kind_) {
    case BlockKind::None:
      return true;
    case BlockKind::Bits:
      write_bit_block(bytes_, out);
      return true;
    case BlockKind::U8:
    case BlockKind::I8:
    case BlockKind::Variant:
      // Variant indices are written as unsigned bytes; I8 alone sets the signed flag.
      write_byte_block(bytes_, kind_ == BlockKind::I8, out);
      return true;
    case BlockKind::U16:
    case BlockKind::I16:
    case BlockKind::U32:
    case BlockKind::I32:
    case BlockKind::U64:
    case BlockKind::I64:
      write_int_block(words_, width_of(kind_), is_signed_kind(kind_), out);
      return true;
    case BlockKind::U128:
    case BlockKind::I128:
      write_int128_block(wide_, kind_ == BlockKind::I128, out);
      return true;
    case BlockKind::F32:
      write_f32_block(bytes_, out);
      return true;
    case BlockKind::Length:
      write_length_block(words_, out);
      return true;
    case BlockKind::String: {
      // The reader refuses text that is not UTF-8, so such a value must not be written.
      std::string_view text(reinterpret_cast<const char*>(bytes_.data()), bytes_.size());
      if (!valid_string_column(text, words_)) return false;
      // All lengths go before the joined text, the order in which load reads them back.
      write_length_block(words_, out);
      out.insert(out.end(), bytes_.data(), bytes_.data() + bytes_.size());
      return true;
    }
  }
  return true;
}

platform::Result<Bytes, CodecError> Encoder::finish() {
  // An out-of-range enumerator still puts a truncated byte after fail(), so the flag must be
  // checked before anything is written.
  if (failed_) return platform::fail(CodecError{});
  // One reservation covers all blocks: a string column holding just "abc" counts 3 + 9 * 1 + 32 =
  // 44 bytes.
  std::size_t bound = 0;
  for (const EncodeColumn* column : ordered_) bound += column->block_size_bound();
  Bytes out;
  out.reserve(bound);
  for (const EncodeColumn* column : ordered_) {
    if (!column->write_block(out)) return platform::fail(CodecError{});
  }
  return out;
}

// ---- decoding -----------------------------------------------------------------------------

void DecodeColumn::fail() { decoder_->failed_ = true; }

// Lengths 2, 0, 3 give the element column 5 values. An index above the largest one present has no
// entry in variant_counts_ and gives 0.
std::uint64_t DecodeColumn::child_count(std::size_t i) const {
  switch (kind_) {
    case BlockKind::None:
      return count_;
    case BlockKind::Length:
      return total_;
    case BlockKind::Variant:
      return i < variant_counts_.size() ? variant_counts_[i] : 0;
    default:
      return 0;
  }
}

DecodeColumn& DecodeColumn::add_child(std::size_t i) {
  if (children_.size() <= i) children_.resize(i + 1);
  // The count is fixed here, so a length or variant column must have been read before its child is
  // first requested.
  children_[i] = decoder_->arena_.make<DecodeColumn>(*decoder_, decoder_->arena_, child_count(i));
  return *children_[i];
}

bool DecodeColumn::load(BlockKind kind) {
  // After a failure kind_ stays None in unread columns, so later gets return here and yield zeros
  // without touching the input.
  if (decoder_->failed_) return false;
  // A column's kind is fixed by its shape; a second kind would be a fault in a shape.
  if (kind_ != BlockKind::None) {
    fail();
    return false;
  }
  // Set even if the read fails: later gets then skip loading and stop at the zeroed count_.
  kind_ = kind;
  Input& in = decoder_->input_;
  bool ok = true;
  switch (kind) {
    case BlockKind::None:
      break;
    case BlockKind::Bits:
      ok = read_bit_block(in, count_, bytes_);
      break;
    case BlockKind::U8:
    case BlockKind::I8:
      ok = read_byte_block(in, count_, bytes_);
      break;
    case BlockKind::Variant:
      ok = read_byte_block(in, count_, bytes_);
      if (ok) {
        // Indices 0, 2, 2 give the counts 1, 0, 2. An empty block has no maximum to dereference,
        // hence the separate case.
        variant_counts_.assign(
            bytes_.empty() ? 0 : std::size_t{*std::max_element(bytes_.begin(), bytes_.end())} + 1,
            0);
        for (std::uint8_t index : bytes_) ++variant_counts_[index];
      }
      break;
    case BlockKind::U16:
    case BlockKind::I16:
    case BlockKind::U32:
    case BlockKind::I32:
    case BlockKind::U64:
    case BlockKind::I64:
      ok = read_int_block(in, count_, width_of(kind), words_);
      break;
    case BlockKind::U128:
    case BlockKind::I128:
      ok = read_int128_block(in, count_, wide_);
      break;
    case BlockKind::F32:
      ok = read_f32_block(in, count_, f32_);
      break;
    case BlockKind::Length:
      ok = read_length_block(in, count_, words_, total_);
      break;
    case BlockKind::String: {
      ok = read_length_block(in, count_, words_, total_);
      if (!ok) break;
      const std::uint8_t* text = nullptr;
      ok = in.take(total_, text);
      if (!ok) break;
      // The text is not copied; get_string cuts views from this pointer, so lengths 2 and 1 give
      // views at offsets 0 and 2.
      text_ = reinterpret_cast<const char*>(text);
      ok = valid_string_column(std::string_view(text_, static_cast<std::size_t>(total_)), words_);
      break;
    }
  }
  if (!ok) {
    // Nothing of a failed block is handed out, and its children get no values.
    count_ = 0;
    total_ = 0;
    variant_counts_.clear();
    fail();
  }
  return ok;
}

void DecodeColumn::take_bytes(std::uint8_t* out, std::size_t n) {
  if (n == 0) return;
  // Nothing here checks the range; has(U8, n) must have succeeded first.
  std::memcpy(out, bytes_.data() + cursor_, n);
  cursor_ += n;
}

void DecodeColumn::take_f32s(float* out, std::size_t n) {
  f32_block_values(f32_, count_, cursor_, out, n);
  cursor_ += n;
}

}  // namespace quorvel::binary_codec::detail

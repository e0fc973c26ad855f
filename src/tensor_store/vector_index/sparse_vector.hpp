#pragma once

// The sparse form of a vector of 32-bit floats: its dimension and the non-zero components
// with their positions. It is a stored field value of its own and the working form of the
// similarity code of the vector index, the vector engine, the cache and the chain.
//
// A vector built by one of the constructors keeps these invariants:
//   - `positions` and `values` have the same length;
//   - every position is below `dimension`, and `dimension` is at most kMaxDimension;
//   - positions ascend (strictly for `from_dense`; `from_parts` keeps equal positions side by
//     side, in the order they were given);
//   - no stored value is zero (either sign); NaN is stored.
// A vector taken over from stored bytes (`from_stored_parts`) is not checked, so the
// operations below stay defined for any content: they only ever look at the first
// min(positions, values) pairs, and skip a pair whose position lies outside the dense list
// or dimension they index.
//
// All measures accumulate in 64-bit floats (each 32-bit operand widened first) and round a
// 32-bit result once, at the end. None of them allocates; only the constructors and
// `to_dense` do.
//
// A value type: copies are deep. Not synchronised; share it read-only or guard it.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "tensor_compress/limits.hpp"

namespace quorvel::tensor_store {

class SparseVectorError {
 public:
  enum class Kind { DimensionTooLarge, IndexOutOfBounds };

  static SparseVectorError dimension_too_large(std::uint64_t dimension, std::uint64_t maximum);
  static SparseVectorError index_out_of_bounds(std::uint64_t index, std::uint64_t dimension);

  Kind kind() const { return kind_; }
  // DimensionTooLarge: the refused dimension and the maximum. IndexOutOfBounds: the refused
  // position and the dimension it was checked against.
  std::uint64_t dimension() const { return dimension_; }
  std::uint64_t maximum() const { return maximum_; }
  std::uint64_t index() const { return index_; }

  std::string message() const;

  friend bool operator==(const SparseVectorError&, const SparseVectorError&) = default;

 private:
  SparseVectorError(Kind kind, std::uint64_t dimension, std::uint64_t maximum, std::uint64_t index)
      : kind_(kind), dimension_(dimension), maximum_(maximum), index_(index) {}

  Kind kind_;
  std::uint64_t dimension_;
  std::uint64_t maximum_;
  std::uint64_t index_;
};

class SparseVector {
 public:
  // The largest dimension: positions are unsigned 32-bit numbers.
  static constexpr std::uint64_t kMaxDimension = 4'294'967'295;
  // The largest dimension whose dense form is ever laid out for a vector read from the store:
  // a stored vector declares its dimension by a number alone, so above this it is scored from
  // its pairs, and an answer that would show its dense form is refused.
  static constexpr std::uint64_t kMaxDenseDimension = tensor_compress::kMaxDecodedLength;

  // An empty vector of `dimension`. A dimension above kMaxDimension is taken as kMaxDimension.
  explicit SparseVector(std::uint64_t dimension = 0);

  // Every component of `dense` that is not zero, in order; the dimension is the list's
  // length. Fails with DimensionTooLarge for a list longer than kMaxDimension.
  static platform::Result<SparseVector, SparseVectorError> try_from_dense(
      std::span<const float> dense);
  // For lists known to fit: a longer list keeps only its first kMaxDimension components.
  static SparseVector from_dense(std::span<const float> dense);

  // The pairs (positions[k], values[k]) for k below the shorter list's length, zero values
  // dropped, stably sorted by position (equal positions are kept, in their given order).
  // Fails with DimensionTooLarge when `dimension` is above kMaxDimension, and with
  // IndexOutOfBounds for the first pair whose position is not below `dimension`, whatever
  // its value.
  static platform::Result<SparseVector, SparseVectorError> try_from_parts(
      std::uint64_t dimension, std::vector<std::uint32_t> positions, std::vector<float> values);
  // For inputs known to be valid: a dimension above kMaxDimension is taken as kMaxDimension
  // and pairs whose position is out of range are dropped, so the result keeps the invariants.
  static SparseVector from_parts(std::uint64_t dimension, std::vector<std::uint32_t> positions,
                                 std::vector<float> values);

  // Takes the parts exactly as stored, without any check; for decoders of stored records.
  static SparseVector from_stored_parts(std::uint64_t dimension,
                                        std::vector<std::uint32_t> positions,
                                        std::vector<float> values);

  std::uint64_t dimension() const { return dimension_; }
  const std::vector<std::uint32_t>& positions() const { return positions_; }
  const std::vector<float>& values() const { return values_; }

  // `dimension` floats, zero except at the stored positions; a later pair of one position
  // overwrites an earlier one. Allocates `dimension` floats whatever is stored: callers that
  // score or compare vectors use the forms below, which never do.
  std::vector<float> to_dense() const;

  // Whether the stored pairs are exactly the non-zero components of to_dense(): as many
  // values as positions, positions strictly ascending and below the dimension, no zero value.
  // Every constructed vector is, except a `from_parts` one holding a position twice.
  bool is_canonical() const;
  // The vector from_dense(to_dense()) would give (a dimension above kMaxDimension aside),
  // built from the stored pairs alone: of each position its last pair, none outside the
  // dimension, no zero value, in position order.
  SparseVector canonical() const;

  // The results of the dense kernels of the vector index (simd.hpp) over to_dense(), bit for
  // bit (a NaN as a NaN, its sign and payload unspecified), in time linear in the stored
  // pairs. For canonical vectors only. The eight-lane sum of squares:
  float eight_lane_sum_of_squares() const;
  // The eight-lane dot product simd::dot_product(dense, to_dense()), for a list of `dimension`
  // finite floats (an infinite or NaN element against one of the dense form's zeros gives a
  // NaN term, which leaving the zeros out does not).
  float eight_lane_dot(std::span<const float> dense) const;
  // The sum of (dense_i - a_i)^2 over i in index order, in 32-bit floats, as a plain loop over
  // to_dense() adds it; for a list of `dimension` floats. Linear in the list's length.
  float squared_distance_in_order(std::span<const float> dense) const;
  // The same two measures between two canonical vectors of one dimension, as the dense kernels
  // give them for both dense forms (this vector the first operand), whatever the values (an
  // infinite or NaN value against the other's zero gives the dense forms' NaN term). Linear in
  // the stored pairs of both.
  float eight_lane_dot(const SparseVector& other) const;
  float squared_distance_in_order(const SparseVector& other) const;

  // The wide sums of simd.hpp (simd::wide_dot and its kin) over to_dense(), the same doubles,
  // from the stored pairs alone: a sum that starts at +0.0 never turns to -0.0, so the dense
  // form's zero terms change none of its additions. For canonical vectors only; `dense` holds
  // `dimension` floats, finite ones for wide_dot (an infinite or NaN element against one of
  // the dense form's zeros gives a NaN term, which leaving the zeros out does not). Between
  // two vectors, this one is the first operand and every position stored on either side adds
  // its term, as in the dense forms, whatever the values.
  double wide_sum_of_squares() const;
  double wide_dot(std::span<const float> dense) const;
  double wide_dot(const SparseVector& other) const;
  double wide_squared_distance(std::span<const float> dense) const;
  double wide_squared_distance(const SparseVector& other) const;

  // Sum of a_i * b_i over the positions present in both; 0 when none are. Held to the float
  // range (measure::saturate) when it lies beyond it.
  float dot(const SparseVector& other) const;
  // Sum of dense[position] * value over the stored pairs; -0.0 when there are none. Held to
  // the float range as dot.
  float dot_dense(std::span<const float> dense) const;
  // In [-1, 1]; 0 when either vector has a zero norm or the quotient is not finite.
  float cosine_similarity(const SparseVector& other) const;
  // 1 - cosine in [0, 2]; 1 when `dense` is empty, either norm is zero or the quotient is not
  // finite.
  float cosine_distance_dense(std::span<const float> dense) const;
  // Sum of (a_i - b_i)^2 over the union of positions, a missing side counting as 0.
  double euclidean_distance_squared_f64(const SparseVector& other) const;
  // Sum of |a_i - b_i| over the union of positions, capped at the largest finite 32-bit float
  // (a NaN sum gives that cap as well).
  float manhattan_distance(const SparseVector& other) const;
  // Sum of min(|a_i|, |b_i|) over sum of max(|a_i|, |b_i|), a NaN operand yielding to the
  // other one; 1 when the denominator is zero. In [0, 1] for finite input.
  float weighted_jaccard(const SparseVector& other) const;

  // SparseVector { dimension: 8, positions: [1, 5], values: [0.5, 1.0] }
  std::string debug_text() const;

  friend bool operator==(const SparseVector&, const SparseVector&) = default;

 private:
  SparseVector(std::uint64_t dimension, std::vector<std::uint32_t> positions,
               std::vector<float> values)
      : dimension_(dimension), positions_(std::move(positions)), values_(std::move(values)) {}

  std::size_t pair_count() const;
  double dot_dense_f64(std::span<const float> dense) const;

  std::uint64_t dimension_;
  std::vector<std::uint32_t> positions_;
  std::vector<float> values_;
};

}  // namespace quorvel::tensor_store

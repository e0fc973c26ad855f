#pragma once

// Distances between stored embedding forms, and the nine measures between sparse vectors.
//
// Index distances are 32-bit floats and smaller means closer. An index metric byte selects
// the measure: 0 cosine distance, 1 Euclidean distance, any other value the negated dot
// product. Dense sums follow the eight-lane order of simd.hpp, and where a 32-bit sum cannot
// hold the true value the dense measures take it from wide sums (measure.hpp), so that finite
// vectors never give an infinite or NaN distance: a Euclidean distance or a dot product beyond
// the float range is held at the largest finite float, with its sign. Every formula walks its
// first operand and reads the second at the same positions: a longer second operand's tail is
// ignored, a shorter one is refused with EmbeddingStorageError::DimensionMismatch.
//
// All functions are pure and take no lock.

#include <cstdint>
#include <span>

#include "platform/error.hpp"
#include "tensor_store/vector_index/embedding_storage.hpp"
#include "tensor_store/vector_index/sparse_vector.hpp"

namespace quorvel::tensor_store {

// The eight-lane sum of x_i * y_i (measure::dot).
platform::Result<float, EmbeddingStorageError> dense_dot(std::span<const float> x,
                                                         std::span<const float> y);
// sqrt of the eight-lane sum of (x_i - y_i)^2 (measure::euclidean_distance).
platform::Result<float, EmbeddingStorageError> dense_euclidean(std::span<const float> x,
                                                               std::span<const float> y);
// 1 - dot / (|x| |y|), |y| taken over all of y (measure::cosine); 1.0 when either vector is all
// zeros.
platform::Result<float, EmbeddingStorageError> dense_cosine_distance(std::span<const float> x,
                                                                     std::span<const float> y);

// The distance between two stored forms under `metric`, the same for a pair in either order.
// DeltaNotSupported when either form is Delta (checked first); a ProductQuantized form fails
// with ReconstructionFailed ("ProductQuantized requires codebook for reconstruction" beside a
// Binary form, "... for distance computation" beside any other).
platform::Result<float, EmbeddingStorageError> try_distance_embeddings(const EmbeddingStorage& a,
                                                                       const EmbeddingStorage& b,
                                                                       std::uint8_t metric);

// A measure between two sparse vectors: a similarity or a distance depending on its kind.
class DistanceMetric {
 public:
  enum class Kind : std::uint32_t {
    Cosine,           // cosine similarity, in [-1, 1]
    Angular,          // arc cosine of the cosine similarity, in [0, pi]
    Geodesic,         // computed as Angular
    Jaccard,          // Jaccard index of the position sets
    Overlap,          // overlap coefficient of the position sets
    WeightedJaccard,  // weighted Jaccard index of the values
    Euclidean,        // Euclidean distance, capped at the largest finite 32-bit float
    Manhattan,        // sum of absolute differences
    Composite,        // weighted mean of the cosine, Jaccard and Euclidean similarities
  };

  // A measure of any kind but Composite (which gets weights of 0).
  explicit DistanceMetric(Kind kind) : kind_(kind) {}
  static DistanceMetric composite(float cosine_weight, float jaccard_weight,
                                  float euclidean_weight);

  Kind kind() const { return kind_; }
  float cosine_weight() const { return cosine_weight_; }
  float jaccard_weight() const { return jaccard_weight_; }
  float euclidean_weight() const { return euclidean_weight_; }

  // Never fails; empty vectors give defined values (Jaccard of two empty vectors is 1, an
  // empty side otherwise gives 0; a vector with no stored values has cosine 0, angle pi/2).
  float compute(const SparseVector& a, const SparseVector& b) const;

  friend bool operator==(const DistanceMetric&, const DistanceMetric&) = default;

 private:
  Kind kind_;
  float cosine_weight_ = 0.0f;
  float jaccard_weight_ = 0.0f;
  float euclidean_weight_ = 0.0f;
};

}  // namespace quorvel::tensor_store

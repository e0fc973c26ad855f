/*
 * Measures how far apart two stored embeddings are, and scores pairs of sparse vectors under a
 * chosen metric. try_distance_embeddings refuses the forms it cannot compare, puts the pair into a
 * fixed kind order and hands it to ordered_pair, which uses a routine for the stored form where
 * there is one and otherwise expands to dense floats. The dense routines compute a SIMD result
 * first, then pass it to the measure helpers with callables for wider sums.
 * DistanceMetric::compute is a separate path that shares the sparse euclidean and Jaccard helpers.
 */
#include "tensor_store/vector_index/distance.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "tensor_store/vector_index/measure.hpp"
#include "tensor_store/vector_index/simd.hpp"

namespace quorvel::tensor_store {
namespace {

using Error = EmbeddingStorageError;
using Kind = EmbeddingStorage::Kind;
using Distance = platform::Result<float, Error>;

constexpr double kFarthestAsDouble = kFarthest;
constexpr const char* kCodebookForDistance =
    "ProductQuantized requires codebook for distance computation";

Error too_short(std::span<const float> x, std::span<const float> y) {
  return Error::dimension_mismatch(x.size(), y.size());
}

// The three dense measures under an index metric byte.
Distance dense_by_metric(std::span<const float> x, std::span<const float> y, std::uint8_t metric) {
  if (metric == kMetricCosine) return dense_cosine_distance(x, y);
  if (metric == kMetricEuclidean) return dense_euclidean(x, y);
  QUORVEL_ASSIGN_OR_RETURN(const float dot, dense_dot(x, y));
  return -dot;
}

// A sparse vector against a dense list: the sparse routines index the list at stored
// positions, so a list shorter than the sparse dimension is refused. Only the euclidean
// measure expands `s`, taking it as its first operand when `sparse_first`.
Distance sparse_by_metric(const SparseVector& s, std::span<const float> y, std::uint8_t metric,
                          bool sparse_first) {
  if (metric == kMetricEuclidean) {
    const std::vector<float> x = s.to_dense();
    return sparse_first ? dense_euclidean(x, y) : dense_euclidean(y, x);
  }
  // The euclidean branch leaves its length check to dense_euclidean; the routines below need this
  // one first.
  if (y.size() < s.dimension())
    return platform::fail(Error::dimension_mismatch(s.dimension(), y.size()));
  if (metric == kMetricCosine) return s.cosine_distance_dense(y);
  return -s.dot_dense(y);
}

// The cap is applied in double, before narrowing, because converting a double beyond float's range
// is undefined. std::fmin also returns its other argument when one is NaN, so a NaN root comes out
// as the cap.
float euclidean(const SparseVector& a, const SparseVector& b) {
  return static_cast<float>(
      std::fmin(std::sqrt(a.euclidean_distance_squared_f64(b)), kFarthestAsDouble));
}

Distance sparse_pair(const SparseVector& a, const SparseVector& b, std::uint8_t metric) {
  if (metric == kMetricCosine) return 1.0f - a.cosine_similarity(b);
  if (metric == kMetricEuclidean) return euclidean(a, b);
  return -a.dot(b);
}

Distance quantized_by_metric(const ScalarQuantizedVector& q, std::span<const float> y,
                             std::uint8_t metric) {
  if (metric == kMetricCosine) return q.cosine_distance_dense(y);
  if (metric == kMetricEuclidean) return q.euclidean_distance_dense(y);
  return -q.dot_dense(y);
}

// Cosine distance of two binary vectors by counting differing bits of whole words.
float hamming_cosine(const BinaryVector& a, const BinaryVector& b) {
  // Without this, a zero dimension would be the divisor below.
  if (a.dimension == 0) return 0.0f;
  const std::size_t words = std::min(a.bits.size(), b.bits.size());
  std::uint64_t h = 0;
  for (std::size_t k = 0; k < words; ++k)
    h += static_cast<std::uint64_t>(std::popcount(a.bits[k] ^ b.bits[k]));
  const float ratio = static_cast<float>(h) / static_cast<float>(a.dimension);
  return 1.0f - (1.0f - ratio);
}

// std::get throws on any other payload, so callers establish that the kind is Dense first.
const std::vector<float>& dense_of(const EmbeddingStorage& form) {
  return std::get<std::vector<float>>(form.payload());
}

// The distance between two forms of which neither is Delta or ProductQuantized, with `a`'s
// kind not after `b`'s in the order Dense, Sparse, TensorTrain, Quantized, Binary.
Distance ordered_pair(const EmbeddingStorage& a, const EmbeddingStorage& b, std::uint8_t metric) {
  const Kind ka = a.kind();
  const Kind kb = b.kind();
  // Kinds are tested from the last in the order to the first, so each block knows `b` exactly and
  // `a` can only be of the same or an earlier kind.
  if (kb == Kind::Binary) {
    const BinaryVector& second = std::get<BinaryVector>(b.payload());
    if (ka == Kind::Binary && metric == kMetricCosine)
      return hamming_cosine(std::get<BinaryVector>(a.payload()), second);
    const std::vector<float> x = second.to_dense();
    if (ka == Kind::Binary) {
      const std::vector<float> first = std::get<BinaryVector>(a.payload()).to_dense();
      return dense_by_metric(first, x, metric);
    }
    // The binary vector goes first and the other form second. Operand order matters, since the
    // length check and the cosine norms treat the two differently.
    QUORVEL_ASSIGN_OR_RETURN(const std::vector<float> y, a.try_to_dense());
    return dense_by_metric(x, y, metric);
  }
  if (kb == Kind::Quantized) {
    const auto& q = std::get<ScalarQuantizedVector>(b.payload());
    if (ka == Kind::Quantized)
      return dense_by_metric(std::get<ScalarQuantizedVector>(a.payload()).dequantize(),
                             q.dequantize(), metric);
    QUORVEL_ASSIGN_OR_RETURN(const std::vector<float> y, a.try_to_dense());
    return quantized_by_metric(q, y, metric);
  }
  if (kb == Kind::TensorTrain) {
    const auto& t = std::get<EmbeddingStorage::TensorTrainForm>(b.payload());
    const std::vector<float> y = tensor_compress::tt_reconstruct(t.train);
    if (ka == Kind::TensorTrain) {
      const auto& first = std::get<EmbeddingStorage::TensorTrainForm>(a.payload());
      if (metric == kMetricCosine) {
        // The stored norms become a divisor, so a near-zero one yields distance 1 here, before the
        // first train is rebuilt or lengths are compared. Otherwise a dot of 6 with norms 3 and 4
        // gives 1 - 6/12 = 0.5.
        if (first.norm < kNormFloor || t.norm < kNormFloor) return 1.0f;
        QUORVEL_ASSIGN_OR_RETURN(const float dot,
                                 dense_dot(tensor_compress::tt_reconstruct(first.train), y));
        return 1.0f - dot / (first.norm * t.norm);
      }
      return dense_by_metric(tensor_compress::tt_reconstruct(first.train), y, metric);
    }
    if (ka == Kind::Sparse) {
      const auto& s = std::get<SparseVector>(a.payload());
      return sparse_by_metric(s, y, metric, false);
    }
    return dense_by_metric(y, dense_of(a), metric);
  }
  if (kb == Kind::Sparse) {
    const auto& s = std::get<SparseVector>(b.payload());
    if (ka == Kind::Sparse) return sparse_pair(std::get<SparseVector>(a.payload()), s, metric);
    return sparse_by_metric(s, dense_of(a), metric, true);
  }
  return dense_by_metric(dense_of(a), dense_of(b), metric);
}

// Must agree with the kind order ordered_pair expects. The two kinds ranked 5 are refused before
// ranking.
int pair_rank(Kind kind) {
  switch (kind) {
    case Kind::Dense:
      return 0;
    case Kind::Sparse:
      return 1;
    case Kind::TensorTrain:
      return 2;
    case Kind::Quantized:
      return 3;
    case Kind::Binary:
      return 4;
    case Kind::Delta:
    case Kind::ProductQuantized:
      break;
  }
  return 5;
}

// The number of positions both ascending lists hold, by one merge.
std::size_t common_positions(const SparseVector& a, const SparseVector& b) {
  const auto& pa = a.positions();
  const auto& pb = b.positions();
  std::size_t i = 0;
  std::size_t j = 0;
  std::size_t common = 0;
  while (i < pa.size() && j < pb.size()) {
    if (pa[i] == pb[j]) {
      ++common;
      ++i;
      ++j;
    } else if (pa[i] < pb[j]) {
      ++i;
    } else {
      ++j;
    }
  }
  return common;
}

// Shared positions over the union, ignoring values: two lists of 3 with 2 in common give 2 / (3 +
// 3 - 2) = 0.5. Two empty vectors count as identical, which also avoids 0/0.
float jaccard(const SparseVector& a, const SparseVector& b) {
  const std::size_t na = a.positions().size();
  const std::size_t nb = b.positions().size();
  if (na == 0) return nb == 0 ? 1.0f : 0.0f;
  if (nb == 0) return 0.0f;
  const std::size_t common = common_positions(a, b);
  return static_cast<float>(common) / static_cast<float>(na + nb - common);
}

// Clamped to [-1, 1]; NaN passes through.
float clamp_unit(float c) {
  if (c < -1.0f) return -1.0f;
  if (c > 1.0f) return 1.0f;
  return c;
}

}  // namespace

Distance dense_dot(std::span<const float> x, std::span<const float> y) {
  const std::optional<float> dot = simd::dot_product(x, y);
  if (!dot) return platform::fail(too_short(x, y));
  // The norms and the wide dot are passed as callables, so they cost nothing unless measure::dot
  // asks for them. The norm of `y` covers just the prefix that the dot product used.
  return measure::dot(
      *dot,
      [&] {
        return std::pair(std::sqrt(simd::sum_of_squares(x)),
                         std::sqrt(simd::sum_of_squares(y.first(x.size()))));
      },
      [&] { return simd::wide_dot(x, y); });
}

Distance dense_euclidean(std::span<const float> x, std::span<const float> y) {
  const std::optional<float> distance = simd::euclidean_distance(x, y);
  if (!distance) return platform::fail(too_short(x, y));
  return measure::euclidean_distance(*distance, [&] { return simd::wide_squared_distance(x, y); });
}

Distance dense_cosine_distance(std::span<const float> x, std::span<const float> y) {
  const std::optional<float> d = simd::dot_product(x, y);
  if (!d) return platform::fail(too_short(x, y));
  // Unlike dense_dot, the norm of `y` here spans its whole length, including components past the
  // end of `x`. When no cosine can be given, the distance is 1.
  const std::optional<float> cosine = measure::cosine(
      *d, std::sqrt(simd::sum_of_squares(x)), std::sqrt(simd::sum_of_squares(y)), [&] {
        return measure::WideSums{simd::wide_dot(x, y), simd::wide_sum_of_squares(x),
                                 simd::wide_sum_of_squares(y)};
      });
  return cosine ? 1.0f - *cosine : 1.0f;
}

Distance try_distance_embeddings(const EmbeddingStorage& a, const EmbeddingStorage& b,
                                 std::uint8_t metric) {
  // Delta is tested first, so a Delta beside a ProductQuantized form reports the Delta error.
  if (a.kind() == Kind::Delta || b.kind() == Kind::Delta)
    return platform::fail(Error::delta_not_supported());
  if (a.kind() == Kind::ProductQuantized || b.kind() == Kind::ProductQuantized) {
    const bool beside_binary = a.kind() == Kind::Binary || b.kind() == Kind::Binary;
    return platform::fail(Error::reconstruction_failed(beside_binary ? kCodebookForReconstruction
                                                                     : kCodebookForDistance));
  }
  // Binary against Dense ranks 4 and 0, so it is swapped; equal ranks keep the caller's order.
  if (pair_rank(a.kind()) <= pair_rank(b.kind())) return ordered_pair(a, b, metric);
  return ordered_pair(b, a, metric);
}

// Weights are stored as given; compute divides by their sum, so they need not add up to 1.
DistanceMetric DistanceMetric::composite(float cosine_weight, float jaccard_weight,
                                         float euclidean_weight) {
  DistanceMetric metric(Kind::Composite);
  metric.cosine_weight_ = cosine_weight;
  metric.jaccard_weight_ = jaccard_weight;
  metric.euclidean_weight_ = euclidean_weight;
  return metric;
}

// The direction depends on the kind: cosine, the overlap measures and the composite grow with
// similarity, while the angular, euclidean and Manhattan results grow with distance.
float DistanceMetric::compute(const SparseVector& a, const SparseVector& b) const {
  switch (kind_) {
    case Kind::Cosine:
      return a.cosine_similarity(b);
    case Kind::Angular:
    case Kind::Geodesic:
      // Rounding can push a cosine slightly past 1, where acos would return NaN.
      return std::acos(clamp_unit(a.cosine_similarity(b)));
    case Kind::Jaccard:
      return jaccard(a, b);
    case Kind::Overlap: {
      const std::size_t na = a.positions().size();
      const std::size_t nb = b.positions().size();
      // Two empty vectors score 0 here, whereas jaccard gives them 1.
      if (na == 0 || nb == 0) return 0.0f;
      return static_cast<float>(common_positions(a, b)) / static_cast<float>(std::min(na, nb));
    }
    case Kind::WeightedJaccard:
      return a.weighted_jaccard(b);
    case Kind::Euclidean:
      return euclidean(a, b);
    case Kind::Manhattan:
      return a.manhattan_distance(b);
    case Kind::Composite: {
      const float total = (cosine_weight_ + jaccard_weight_) + euclidean_weight_;
      // Guards the division below; weights that cancel out also land here.
      if (total == 0.0f) return 0.0f;
      // Each part is brought to a larger-is-nearer scale before weighting: cosine 0 maps to 0.5,
      // and euclidean distance 3 maps to 1/4. With weights 2, 1, 1 and parts 0.5, 0.5, 0.25 the
      // score is 1.75 / 4 = 0.4375.
      const float c = static_cast<float>((static_cast<double>(a.cosine_similarity(b)) + 1.0) * 0.5);
      const float j = jaccard(a, b);
      const float s = 1.0f / (euclidean(a, b) + 1.0f);
      return std::fma(cosine_weight_, c, std::fma(jaccard_weight_, j, euclidean_weight_ * s)) /
             total;
    }
  }
  return 0.0f;
}

}  // namespace quorvel::tensor_store

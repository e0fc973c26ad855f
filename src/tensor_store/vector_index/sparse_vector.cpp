#include "tensor_store/vector_index/sparse_vector.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "platform/text/text.hpp"
#include "tensor_store/vector_index/measure.hpp"

namespace quorvel::tensor_store {
namespace {

constexpr const char* kDimensionTooLargeText = "dimension {} exceeds maximum {} (u32::MAX)";
constexpr const char* kIndexOutOfBoundsText = "index {} out of bounds for dimension {}";

constexpr double kMaxFiniteF32 = 3.4028234663852886e38;

// Walks the stored pairs of `a` and `b` together in position order. `both(position, x, y)`
// sees the values at a position present on both sides, `only_a(position, x)` and
// `only_b(position, y)` the others. With `stop_at_shorter` the walk ends when either side is
// exhausted (a product needs both).
template <typename Both, typename OnlyA, typename OnlyB>
void merge_walk(std::span<const std::uint32_t> pa, std::span<const float> va,
                std::span<const std::uint32_t> pb, std::span<const float> vb, bool stop_at_shorter,
                Both both, OnlyA only_a, OnlyB only_b) {
  const std::size_t na = std::min(pa.size(), va.size());
  const std::size_t nb = std::min(pb.size(), vb.size());
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < na && j < nb) {
    if (pa[i] == pb[j]) {
      both(pa[i], va[i], vb[j]);
      ++i;
      ++j;
    } else if (pa[i] < pb[j]) {
      only_a(pa[i], va[i]);
      ++i;
    } else {
      only_b(pb[j], vb[j]);
      ++j;
    }
  }
  if (stop_at_shorter) return;
  for (; i < na; ++i) only_a(pa[i], va[i]);
  for (; j < nb; ++j) only_b(pb[j], vb[j]);
}

}  // namespace

SparseVectorError SparseVectorError::dimension_too_large(std::uint64_t dimension,
                                                         std::uint64_t maximum) {
  return SparseVectorError(Kind::DimensionTooLarge, dimension, maximum, 0);
}

SparseVectorError SparseVectorError::index_out_of_bounds(std::uint64_t index,
                                                         std::uint64_t dimension) {
  return SparseVectorError(Kind::IndexOutOfBounds, dimension, 0, index);
}

std::string SparseVectorError::message() const {
  switch (kind_) {
    case Kind::DimensionTooLarge:
      return fmt::format(fmt::runtime(kDimensionTooLargeText), dimension_, maximum_);
    case Kind::IndexOutOfBounds:
      return fmt::format(fmt::runtime(kIndexOutOfBoundsText), index_, dimension_);
  }
  return {};
}

SparseVector::SparseVector(std::uint64_t dimension)
    : dimension_(std::min(dimension, kMaxDimension)) {}

platform::Result<SparseVector, SparseVectorError> SparseVector::try_from_dense(
    std::span<const float> dense) {
  if (dense.size() > kMaxDimension) {
    return platform::fail(SparseVectorError::dimension_too_large(dense.size(), kMaxDimension));
  }
  return from_dense(dense);
}

SparseVector SparseVector::from_dense(std::span<const float> dense) {
  if (dense.size() > kMaxDimension) dense = dense.first(kMaxDimension);
  std::vector<std::uint32_t> positions;
  std::vector<float> values;
  for (std::size_t k = 0; k < dense.size(); ++k) {
    if (dense[k] != 0.0f) {
      positions.push_back(static_cast<std::uint32_t>(k));
      values.push_back(dense[k]);
    }
  }
  return SparseVector(dense.size(), std::move(positions), std::move(values));
}

namespace {

// Keeps the pairs that pass the checks, in place, and sorts them. With `strict` the first
// out-of-range position is returned as an error; otherwise such pairs are dropped.
platform::Result<std::uint64_t, SparseVectorError> build_parts(
    std::uint64_t dimension, std::vector<std::uint32_t>& positions, std::vector<float>& values,
    bool strict) {
  if (dimension > SparseVector::kMaxDimension) {
    if (strict) {
      return platform::fail(
          SparseVectorError::dimension_too_large(dimension, SparseVector::kMaxDimension));
    }
    dimension = SparseVector::kMaxDimension;
  }
  const std::size_t n = std::min(positions.size(), values.size());
  std::size_t kept = 0;
  for (std::size_t k = 0; k < n; ++k) {
    // The range test comes first: a zero at a bad position is still an error.
    if (positions[k] >= dimension) {
      if (strict)
        return platform::fail(SparseVectorError::index_out_of_bounds(positions[k], dimension));
      continue;
    }
    if (values[k] == 0.0f) continue;
    positions[kept] = positions[k];
    values[kept] = values[k];
    ++kept;
  }
  positions.resize(kept);
  values.resize(kept);
  if (!std::is_sorted(positions.begin(), positions.end())) {
    std::vector<std::pair<std::uint32_t, float>> pairs(kept);
    for (std::size_t k = 0; k < kept; ++k) pairs[k] = {positions[k], values[k]};
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    for (std::size_t k = 0; k < kept; ++k) {
      positions[k] = pairs[k].first;
      values[k] = pairs[k].second;
    }
  }
  return dimension;
}

}  // namespace

platform::Result<SparseVector, SparseVectorError> SparseVector::try_from_parts(
    std::uint64_t dimension, std::vector<std::uint32_t> positions, std::vector<float> values) {
  QUORVEL_ASSIGN_OR_RETURN(const std::uint64_t checked,
                           build_parts(dimension, positions, values, /*strict=*/true));
  return SparseVector(checked, std::move(positions), std::move(values));
}

SparseVector SparseVector::from_parts(std::uint64_t dimension, std::vector<std::uint32_t> positions,
                                      std::vector<float> values) {
  std::uint64_t kept_dimension = *build_parts(dimension, positions, values, /*strict=*/false);
  return SparseVector(kept_dimension, std::move(positions), std::move(values));
}

SparseVector SparseVector::from_stored_parts(std::uint64_t dimension,
                                             std::vector<std::uint32_t> positions,
                                             std::vector<float> values) {
  return SparseVector(dimension, std::move(positions), std::move(values));
}

std::size_t SparseVector::pair_count() const { return std::min(positions_.size(), values_.size()); }

double SparseVector::dot_dense_f64(std::span<const float> dense) const {
  // Starts from negative zero, the neutral element of a floating-point sum, so no pairs give -0.
  double sum = -0.0;
  const std::size_t n = pair_count();
  for (std::size_t k = 0; k < n; ++k) {
    if (positions_[k] < dense.size()) {
      sum += static_cast<double>(dense[positions_[k]]) * static_cast<double>(values_[k]);
    }
  }
  return sum;
}

std::vector<float> SparseVector::to_dense() const {
  std::vector<float> dense(static_cast<std::size_t>(dimension_), 0.0f);
  const std::size_t n = pair_count();
  for (std::size_t k = 0; k < n; ++k) {
    if (positions_[k] < dense.size()) dense[positions_[k]] = values_[k];
  }
  return dense;
}

bool SparseVector::is_canonical() const {
  if (positions_.size() != values_.size()) return false;
  for (std::size_t k = 0; k < positions_.size(); ++k) {
    if (positions_[k] >= dimension_ || values_[k] == 0.0f) return false;
    if (k > 0 && positions_[k] <= positions_[k - 1]) return false;
  }
  return true;
}

SparseVector SparseVector::canonical() const {
  if (is_canonical()) return *this;
  const std::size_t n = pair_count();
  std::vector<std::pair<std::uint32_t, float>> pairs;
  pairs.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    if (positions_[k] < dimension_) pairs.emplace_back(positions_[k], values_[k]);
  }
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<std::uint32_t> positions;
  std::vector<float> values;
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    // The last pair of a position is the one to_dense leaves in place.
    if (k + 1 < pairs.size() && pairs[k + 1].first == pairs[k].first) continue;
    if (pairs[k].second == 0.0f) continue;
    positions.push_back(pairs[k].first);
    values.push_back(pairs[k].second);
  }
  return SparseVector(dimension_, std::move(positions), std::move(values));
}

namespace {

// The eight-lane sum (simd.hpp) of a list of `dimension` terms, fed with the terms that are not
// +-0 in ascending position order: lane j takes the terms at the positions below the last
// whole chunk of eight that are j more than a multiple of 8, in order; the lanes are reduced in
// their fixed order; the positions past the last whole chunk follow one by one. A lane starts
// at +0 and never becomes -0, so a zero term left out changes none of the additions.
template <typename T = float>
class EightLaneSparseSum {
 public:
  explicit EightLaneSparseSum(std::uint64_t dimension) : whole_(dimension - dimension % 8) {}

  void add(std::uint64_t position, T term) {
    if (position < whole_) {
      lanes_[position % 8] += term;
      return;
    }
    reduce();
    total_ += term;
  }

  T result() {
    reduce();
    return total_;
  }

 private:
  void reduce() {
    if (reduced_) return;
    total_ = ((((((lanes_[0] + lanes_[1]) + lanes_[2]) + lanes_[3]) + lanes_[4]) + lanes_[5]) +
              lanes_[6]) +
             lanes_[7];
    reduced_ = true;
  }

  std::uint64_t whole_;
  std::array<T, 8> lanes_{};
  T total_ = 0;
  bool reduced_ = false;
};

// Walks the pairs of two canonical vectors together in position order, calling
// visit(position, x, y) once for every position stored on either side, 0 standing for the
// side that does not store it.
template <typename Visit>
void union_walk(const SparseVector& a, const SparseVector& b, Visit visit) {
  merge_walk(
      a.positions(), a.values(), b.positions(), b.values(), /*stop_at_shorter=*/false, visit,
      [&](std::uint32_t position, float x) { visit(position, x, 0.0f); },
      [&](std::uint32_t position, float y) { visit(position, 0.0f, y); });
}

// The sum of (dense_i - a_i)^2 over i in index order, each term and the sum in T, `a` being the
// dense form of the canonical pairs (positions, values).
template <typename T>
T squared_distance_to_dense(std::span<const std::uint32_t> positions, std::span<const float> values,
                            std::span<const float> dense) {
  T sum = 0;
  std::size_t k = 0;
  for (std::size_t i = 0; i < dense.size(); ++i) {
    T stored = 0;
    if (k < positions.size() && positions[k] == i) stored = values[k++];
    const T d = static_cast<T>(dense[i]) - stored;
    sum += d * d;
  }
  return sum;
}

}  // namespace

float SparseVector::eight_lane_sum_of_squares() const {
  EightLaneSparseSum<> sum(dimension_);
  for (std::size_t k = 0; k < positions_.size(); ++k)
    sum.add(positions_[k], values_[k] * values_[k]);
  return sum.result();
}

float SparseVector::eight_lane_dot(std::span<const float> dense) const {
  EightLaneSparseSum<> sum(dimension_);
  for (std::size_t k = 0; k < positions_.size(); ++k)
    sum.add(positions_[k], dense[positions_[k]] * values_[k]);
  return sum.result();
}

float SparseVector::eight_lane_dot(const SparseVector& other) const {
  // A position stored on one side only still adds its product with the other side's zero:
  // an infinite or NaN value makes that term NaN, as in the dense forms.
  EightLaneSparseSum<> sum(dimension_);
  union_walk(*this, other,
             [&](std::uint32_t position, float x, float y) { sum.add(position, x * y); });
  return sum.result();
}

float SparseVector::squared_distance_in_order(const SparseVector& other) const {
  float sum = 0.0f;
  union_walk(*this, other, [&](std::uint32_t, float x, float y) {
    const float d = x - y;
    sum += d * d;
  });
  return sum;
}

float SparseVector::squared_distance_in_order(std::span<const float> dense) const {
  return squared_distance_to_dense<float>(positions_, values_, dense);
}

namespace {

// The shared start of `dot` and `cosine_similarity`: the unrounded sum.
double dot_f64(const SparseVector& a, const SparseVector& b) {
  double sum = 0.0;
  merge_walk(
      a.positions(), a.values(), b.positions(), b.values(), /*stop_at_shorter=*/true,
      [&](std::uint32_t, double x, double y) { sum += x * y; }, [](std::uint32_t, double) {},
      [](std::uint32_t, double) {});
  return sum;
}

double squared_norm(std::span<const float> values) {
  double sum = 0.0;
  for (float v : values) sum += static_cast<double>(v) * static_cast<double>(v);
  return sum;
}

}  // namespace

double SparseVector::wide_sum_of_squares() const {
  EightLaneSparseSum<double> sum(dimension_);
  for (std::size_t k = 0; k < positions_.size(); ++k)
    sum.add(positions_[k], static_cast<double>(values_[k]) * static_cast<double>(values_[k]));
  return sum.result();
}

double SparseVector::wide_dot(std::span<const float> dense) const {
  EightLaneSparseSum<double> sum(dimension_);
  for (std::size_t k = 0; k < positions_.size(); ++k)
    sum.add(positions_[k], static_cast<double>(dense[positions_[k]]) * values_[k]);
  return sum.result();
}

double SparseVector::wide_dot(const SparseVector& other) const {
  EightLaneSparseSum<double> sum(dimension_);
  union_walk(*this, other, [&](std::uint32_t position, float x, float y) {
    sum.add(position, static_cast<double>(x) * static_cast<double>(y));
  });
  return sum.result();
}

double SparseVector::wide_squared_distance(std::span<const float> dense) const {
  return squared_distance_to_dense<double>(positions_, values_, dense);
}

double SparseVector::wide_squared_distance(const SparseVector& other) const {
  return euclidean_distance_squared_f64(other);
}

float SparseVector::dot(const SparseVector& other) const {
  return measure::saturate(dot_f64(*this, other));
}

float SparseVector::dot_dense(std::span<const float> dense) const {
  return measure::saturate(dot_dense_f64(dense));
}

float SparseVector::cosine_similarity(const SparseVector& other) const {
  const double dot = dot_f64(*this, other);
  const double norm_a = squared_norm(std::span(values_).first(pair_count()));
  const double norm_b = squared_norm(std::span(other.values_).first(other.pair_count()));
  if (norm_a == 0.0 || norm_b == 0.0) return 0.0f;
  const double c = dot / (std::sqrt(norm_b) * std::sqrt(norm_a));
  if (!std::isfinite(c)) return 0.0f;
  return static_cast<float>(std::clamp(c, -1.0, 1.0));
}

float SparseVector::cosine_distance_dense(std::span<const float> dense) const {
  const double dot = dot_dense_f64(dense);
  if (dense.empty()) return 1.0f;
  const double norm_a = squared_norm(std::span(values_).first(pair_count()));
  const double norm_d = squared_norm(dense);
  if (norm_a == 0.0 || norm_d == 0.0) return 1.0f;
  const double c = dot / (std::sqrt(norm_a) * std::sqrt(norm_d));
  if (!std::isfinite(c)) return 1.0f;
  return static_cast<float>(1.0 - std::clamp(c, -1.0, 1.0));
}

double SparseVector::euclidean_distance_squared_f64(const SparseVector& other) const {
  double sum = 0.0;
  merge_walk(
      positions_, values_, other.positions_, other.values_, /*stop_at_shorter=*/false,
      [&](std::uint32_t, double x, double y) { sum += (x - y) * (x - y); },
      [&](std::uint32_t, double x) { sum += x * x; },
      [&](std::uint32_t, double y) { sum += y * y; });
  return sum;
}

float SparseVector::manhattan_distance(const SparseVector& other) const {
  double sum = 0.0;
  merge_walk(
      positions_, values_, other.positions_, other.values_, /*stop_at_shorter=*/false,
      [&](std::uint32_t, double x, double y) { sum += std::fabs(x - y); },
      [&](std::uint32_t, double x) { sum += std::fabs(x); },
      [&](std::uint32_t, double y) { sum += std::fabs(y); });
  // fmin yields the cap for a NaN sum, the way min takes the other operand in the Jaccard below.
  return static_cast<float>(std::fmin(sum, kMaxFiniteF32));
}

float SparseVector::weighted_jaccard(const SparseVector& other) const {
  double lower = 0.0;
  double upper = 0.0;
  auto add = [&](double x, double y) {
    lower += std::fmin(x, y);
    upper += std::fmax(x, y);
  };
  merge_walk(
      positions_, values_, other.positions_, other.values_, /*stop_at_shorter=*/false,
      [&](std::uint32_t, double x, double y) { add(std::fabs(x), std::fabs(y)); },
      [&](std::uint32_t, double x) { add(std::fabs(x), 0.0); },
      [&](std::uint32_t, double y) { add(0.0, std::fabs(y)); });
  if (upper == 0.0) return 1.0f;
  return static_cast<float>(lower / upper);
}

std::string SparseVector::debug_text() const {
  return fmt::format(
      "SparseVector {{ dimension: {}, positions: {}, values: {} }}", dimension_,
      platform::text::debug_list(positions_, [](std::uint32_t p) { return fmt::to_string(p); }),
      platform::text::debug_list(values_, [](float v) { return platform::text::float_debug(v); }));
}

}  // namespace quorvel::tensor_store

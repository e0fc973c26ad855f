#pragma once

// One region of a Voronoi partition of the vector space, a record that snapshots can carry.
// The system builds no regions; the record exists so that stored snapshots have one shape.
//
// A plain value. Its bytes are the tuple (label, centroid, value, count).

#include <cstdint>
#include <string>
#include <vector>

#include "binary_codec/shape.hpp"

namespace quorvel::tensor_store {

struct VoronoiRegion {
  std::string label;
  std::vector<float> centroid;
  float value = 0.0f;
  std::uint64_t count = 0;

  friend bool operator==(const VoronoiRegion&, const VoronoiRegion&) = default;
};

}  // namespace quorvel::tensor_store

namespace quorvel::binary_codec {

template <>
struct Shape<tensor_store::VoronoiRegion>
    : Fields<&tensor_store::VoronoiRegion::label, &tensor_store::VoronoiRegion::centroid,
             &tensor_store::VoronoiRegion::value, &tensor_store::VoronoiRegion::count> {};

}  // namespace quorvel::binary_codec

#pragma once

// The summary of one property over a set of nodes or edges, as
// `GraphEngine::aggregate_*` (graph_engine.hpp) computes it. A plain value.

#include <cstdint>
#include <optional>

#include "graph_engine/property_value.hpp"

namespace quorvel::graph_engine {

struct PropertyAggregation {
  // Entities carrying the property, whatever the kind of its value (Null included).
  std::uint64_t count = 0;
  // Over the Int and Float values only; absent when there are none. `avg` divides by the
  // number of those values, not by `count`.
  std::optional<double> sum;
  std::optional<double> avg;
  // Under `compare_for_aggregation`; the first of equal smallest values and the last of
  // equal largest ones. Absent when `count` is 0.
  std::optional<PropertyValue> min;
  std::optional<PropertyValue> max;
};

// The order of aggregation: kinds rank Null < Bool < Int and Float < String < DateTime <
// List < Map < Bytes < Point; Int and Float compare as 64-bit floats (NaN equal to every
// number), Ints with each other exactly, Strings byte-wise, false < true; two values of one
// kind among Null, DateTime, List, Map, Bytes and Point are equal. Negative, zero or positive.
int compare_for_aggregation(const PropertyValue& a, const PropertyValue& b);

}  // namespace quorvel::graph_engine

// Property aggregation over all nodes, all edges, a label's nodes or a type's edges.

#include "graph_engine/aggregation.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <oneapi/tbb/parallel_invoke.h>

#include "graph_engine/engine_state.hpp"
#include "graph_engine/graph_engine.hpp"
#include "platform/parallel.hpp"

namespace quorvel::graph_engine {
namespace {

// From this many numeric values the sum is split across the pool.
constexpr std::size_t kParallelSumThreshold = 1000;

// Gives the order between kinds that compare_for_aggregation uses before it looks at the values.
// Int and Float share rank 2 so that they compare by number; each other kind has a rank to itself,
// and giving two of them the same one would send unlike kinds into a same-kind comparison.
int rank(PropertyValueType kind) {
  switch (kind) {
    case PropertyValueType::Null:
      return 0;
    case PropertyValueType::Bool:
      return 1;
    case PropertyValueType::Int:
    case PropertyValueType::Float:
      return 2;
    case PropertyValueType::String:
      return 3;
    case PropertyValueType::DateTime:
      return 4;
    case PropertyValueType::List:
      return 5;
    case PropertyValueType::Map:
      return 6;
    case PropertyValueType::Bytes:
      return 7;
    case PropertyValueType::Point:
      return 8;
  }
  return 9;
}

// Uses only operator<, so a pair where neither side is less gives 0.
template <typename T>
int sign(const T& a, const T& b) {
  return a < b ? -1 : b < a ? 1 : 0;
}

// Each piece is added up in order from -0.0; pieces of 1000 values or more are halved and
// their halves added on the pool. The split depends only on the number of values.
double sum_of(const double* values, std::size_t n) {
  if (n < kParallelSumThreshold) {
    // -0.0 leaves every addend unchanged, while 0.0 would turn a sum of only -0.0 values into
    // +0.0.
    double sum = -0.0;
    for (std::size_t i = 0; i < n; ++i) sum += values[i];
    return sum;
  }
  // An odd count puts the extra value on the right: 2001 values split into 1000 and 1001, and both
  // halves split again because neither is below 1000.
  const std::size_t half = n / 2;
  double left = 0.0, right = 0.0;
  // parallel_invoke returns once both halves are done, so the captured locals stay alive and are
  // complete when added.
  oneapi::tbb::parallel_invoke([&] { left = sum_of(values, half); },
                               [&] { right = sum_of(values + half, n - half); });
  return left + right;
}

// Takes the values of one property in set order.
class Aggregator {
 public:
  // Counts values of every kind, Null included, but only Int and Float reach the sum.
  void add(const PropertyValue& value) {
    ++result_.count;
    if (const std::int64_t* i = value.as_int()) numbers_.push_back(static_cast<double>(*i));
    if (const double* f = value.as_float()) numbers_.push_back(*f);
    // Among values that compare equal, min keeps the first and max takes the latest: Int 2
    // followed by Float 2.0 leaves min as Int 2 and max as Float 2.0.
    if (!result_.min || compare_for_aggregation(*result_.min, value) > 0) result_.min = value;
    if (!result_.max || compare_for_aggregation(*result_.max, value) <= 0) result_.max = value;
  }

  // Moves the result out, so an Aggregator is finished once. Sum and avg stay unset without
  // numeric values. The average divides by the numeric values, not by count: "x", 2 and 4 give
  // count 3, sum 6 and avg 3.
  PropertyAggregation finish() && {
    if (!numbers_.empty()) {
      double sum;
      if (numbers_.size() < kParallelSumThreshold) {
        sum = sum_of(numbers_.data(), numbers_.size());
      } else {
        platform::parallel::arena().execute(
            [&] { sum = sum_of(numbers_.data(), numbers_.size()); });
      }
      result_.sum = sum;
      result_.avg = sum / static_cast<double>(numbers_.size());
    }
    return std::move(result_);
  }

 private:
  PropertyAggregation result_;
  // Kept in arrival order, since floating-point addition can give another sum in another order.
  std::vector<double> numbers_;
};

// Entities without the property are skipped and do not raise the count.
template <typename Entity>
PropertyAggregation aggregate(const std::vector<Entity>& entities, std::string_view property) {
  Aggregator aggregator;
  for (const Entity& entity : entities) {
    if (auto it = entity.properties.find(property); it != entity.properties.end()) {
      aggregator.add(it->second);
    }
  }
  return std::move(aggregator).finish();
}

}  // namespace

// Negative, zero or positive as a sorts before, ties with or sorts after b. Different ranks decide
// alone, so Int 9 is below String "1".
int compare_for_aggregation(const PropertyValue& a, const PropertyValue& b) {
  const int ra = rank(a.kind()), rb = rank(b.kind());
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (a.kind()) {
    case PropertyValueType::Bool:
      return sign(*a.as_bool(), *b.as_bool());
    case PropertyValueType::String:
      return sign(*a.as_string(), *b.as_string());  // unsigned bytes, then length
    case PropertyValueType::Int:
    case PropertyValueType::Float: {
      // Two Ints are compared as integers because a double cannot tell 2^53 from 2^53 + 1; only a
      // pair with a Float is widened.
      if (a.as_int() != nullptr && b.as_int() != nullptr) return sign(*a.as_int(), *b.as_int());
      auto widen = [](const PropertyValue& v) {
        return v.as_int() != nullptr ? static_cast<double>(*v.as_int()) : *v.as_float();
      };
      const double x = widen(a), y = widen(b);
      // NaN ties with every number.
      if (std::isnan(x) || std::isnan(y)) return 0;
      return sign(x, y);
    }
    // Values of the remaining kinds tie within their kind, so add keeps the first as min and the
    // last as max.
    default:
      return 0;
  }
}

// Every stored node or edge counts, however many there are.
Result<PropertyAggregation> GraphEngine::aggregate_node_property(std::string_view property) const {
  QUORVEL_RETURN_IF_ERROR(check_governed_property(property));
  Aggregator aggregator;
  for (std::uint64_t id : stored_ids(state_->store, IndexTarget::Node)) {
    auto record = state_->store.get(node_key(id));
    // A listed id with no record under its key is passed over, not reported as an error.
    if (!record) continue;
    const Node node = node_from_record(id, *record);
    if (auto it = node.properties.find(property); it != node.properties.end()) {
      aggregator.add(it->second);
    }
  }
  return std::move(aggregator).finish();
}

Result<PropertyAggregation> GraphEngine::aggregate_edge_property(std::string_view property) const {
  QUORVEL_RETURN_IF_ERROR(check_governed_property(property));
  Aggregator aggregator;
  for (std::uint64_t id : stored_ids(state_->store, IndexTarget::Edge)) {
    auto record = state_->store.get(edge_key(id));
    if (!record) continue;
    auto edge = edge_from_record(id, *record);
    // A record that yields no edge adds nothing to the count or the sum.
    if (!edge) continue;
    if (auto it = edge->properties.find(property); it != edge->properties.end()) {
      aggregator.add(it->second);
    }
  }
  return std::move(aggregator).finish();
}

Result<PropertyAggregation> GraphEngine::aggregate_node_property_by_label(
    std::string_view label, std::string_view property) const {
  QUORVEL_RETURN_IF_ERROR(check_governed_property(property));
  // A failed lookup is returned as the error; a label that matches no nodes gives a count of zero.
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Node> nodes, find_nodes_by_label(label));
  return aggregate(nodes, property);
}

Result<PropertyAggregation> GraphEngine::aggregate_edge_property_by_type(
    std::string_view edge_type, std::string_view property) const {
  QUORVEL_RETURN_IF_ERROR(check_governed_property(property));
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Edge> edges, find_edges_by_type(edge_type));
  return aggregate(edges, property);
}

}  // namespace quorvel::graph_engine

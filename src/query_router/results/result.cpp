/*
 * Names the result kinds by using each enumerator's value as an index into a table, and reads or
 * builds the payloads whose kind is their variant index. Enum, payload list and name table must
 * therefore keep the same order.
 */
#include "query_router/results/result.hpp"

namespace quorvel::query_router {
namespace {

// `Kind::Rows` has value 4 and so picks the fifth entry. The asserts below compare lengths only;
// two swapped names would still compile.
constexpr std::string_view kQueryResultKinds[] = {
    "Empty",          "Value",        "Count",        "Ids",          "Rows",
    "Nodes",          "Edges",        "Path",         "Similar",      "Unified",
    "TableList",      "Blob",         "ArtifactInfo", "ArtifactList", "BlobStats",
    "CheckpointList", "Chain",        "PageRank",     "Centrality",   "Communities",
    "Constraints",    "GraphIndexes", "Aggregate",    "BatchResult",  "PatternMatch",
};
static_assert(std::size(kQueryResultKinds) == QueryResult::kKindCount);
static_assert(std::variant_size_v<QueryResult::Payload> == QueryResult::kKindCount);

constexpr std::string_view kChainResultKinds[] = {
    "TransactionBegun", "Committed", "RolledBack", "History",  "Similar",  "Drift",
    "Height",           "Tip",       "Block",      "Codebook", "Verified", "TransitionAnalysis",
};
static_assert(std::size(kChainResultKinds) == std::variant_size_v<ChainResult::Payload>);

// Extend these three together with their enums, since the lookups have no bounds check.
constexpr std::string_view kAggregateKinds[] = {"Count", "Sum", "Avg", "Min", "Max"};
constexpr std::string_view kBindingKinds[] = {"Node", "Edge", "Path"};
constexpr std::string_view kCentralityTypes[] = {"Betweenness", "Closeness", "Eigenvector"};

}  // namespace

std::optional<std::uint64_t> AggregateResultValue::as_count() const {
  // Index 0 is Count; testing it first keeps `std::get` from throwing on the other kinds.
  if (payload_.index() != 0) return std::nullopt;
  return std::get<0>(payload_);
}

std::optional<double> AggregateResultValue::as_float() const {
  // Four alternatives are all `double`, so `std::get<double>` would not compile and each kind is
  // read by its index.
  switch (kind()) {
    case Kind::Count:
      return std::nullopt;
    case Kind::Sum:
      return std::get<1>(payload_);
    case Kind::Avg:
      return std::get<2>(payload_);
    case Kind::Min:
      return std::get<3>(payload_);
    case Kind::Max:
      return std::get<4>(payload_);
  }
  return std::nullopt;
}

BindingValue BindingValue::path(std::vector<std::uint64_t> nodes,
                                std::vector<std::uint64_t> edges) {
  // Computed before `nodes` is moved from. Nodes {4, 7, 9} give length 2; the empty check stops 0
  // - 1 from wrapping to a huge unsigned value.
  const std::uint64_t length = nodes.empty() ? 0 : nodes.size() - 1;
  return Path{std::move(nodes), std::move(edges), length};
}

std::string_view kind_name(QueryResult::Kind kind) {
  return kQueryResultKinds[static_cast<std::size_t>(kind)];
}
std::string_view kind_name(ChainResult::Kind kind) {
  return kChainResultKinds[static_cast<std::size_t>(kind)];
}
std::string_view kind_name(AggregateResultValue::Kind kind) {
  return kAggregateKinds[static_cast<std::size_t>(kind)];
}
std::string_view kind_name(BindingValue::Kind kind) {
  return kBindingKinds[static_cast<std::size_t>(kind)];
}
std::string_view kind_name(CentralityType type) {
  return kCentralityTypes[static_cast<std::size_t>(type)];
}

}  // namespace quorvel::query_router

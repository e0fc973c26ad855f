#pragma once

// `QueryResult`: the answer of every command and statement the router executes, and the
// records its kinds carry.
//
// The names of kinds, records and fields and their declaration order are a contract: the JSON
// form kept by the result cache spells them, and the binary form of shard replies numbers each
// kind by its position and writes each record's fields in declaration order. Never reorder,
// rename or insert in the middle.
//
// Every result owns all its texts, lists and maps outright and holds no handle into the store,
// the engines or the router, so it may be moved to any thread. Maps are ordered by key only so
// that their iteration is repeatable; no form of a result promises an order of map entries.
// Lists keep the order their producer built.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "relational_engine/value.hpp"
#include "tensor_unified/unified_item.hpp"

namespace quorvel::query_router {

using relational_engine::Row;
using tensor_unified::UnifiedItem;

// One graph node.
struct NodeResult {
  std::uint64_t id = 0;
  // The node's labels as one text; how several are joined is told by each producer.
  std::string label;
  // Property name to the value rendered as text.
  std::map<std::string, std::string> properties;

  friend bool operator==(const NodeResult&, const NodeResult&) = default;
};

// One graph edge.
struct EdgeResult {
  std::uint64_t id = 0;
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::string label;  // the edge's type

  friend bool operator==(const EdgeResult&, const EdgeResult&) = default;
};

// One similarity hit: an embedding key, or an artifact id when artifacts are compared.
struct SimilarResult {
  std::string key;
  float score = 0;

  friend bool operator==(const SimilarResult&, const SimilarResult&) = default;
};

// The router's copy of an answer of the unified layer.
struct UnifiedResult {
  std::string description;
  std::vector<UnifiedItem> items;

  friend bool operator==(const UnifiedResult&, const UnifiedResult&) = default;
};

// What the artifact store knows of one artifact.
struct ArtifactInfoResult {
  std::string id;
  std::string filename;
  std::string content_type;
  std::uint64_t size = 0;
  std::string checksum;
  std::uint64_t chunk_count = 0;
  std::uint64_t created = 0;   // seconds since the Unix epoch
  std::uint64_t modified = 0;  // seconds since the Unix epoch
  std::string created_by;
  std::vector<std::string> tags;
  std::vector<std::string> linked_to;
  std::map<std::string, std::string> custom;

  friend bool operator==(const ArtifactInfoResult&, const ArtifactInfoResult&) = default;
};

// Statistics of the artifact store.
struct BlobStatsResult {
  std::uint64_t artifact_count = 0;
  std::uint64_t chunk_count = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t unique_bytes = 0;
  // 1 - unique_bytes / total_bytes; 0 when total_bytes is 0.
  double dedup_ratio = 0;
  std::uint64_t orphaned_chunks = 0;

  friend bool operator==(const BlobStatsResult&, const BlobStatsResult&) = default;
};

// One checkpoint of a listing.
struct CheckpointInfo {
  std::string id;
  std::string name;
  std::uint64_t created_at = 0;  // seconds since the Unix epoch
  bool is_auto = false;          // taken automatically before a destructive statement

  friend bool operator==(const CheckpointInfo&, const CheckpointInfo&) = default;
};

struct ChainBlockInfo {
  std::uint64_t height = 0;
  std::string hash;       // lower-case hex
  std::string prev_hash;  // lower-case hex
  std::uint64_t timestamp = 0;
  std::uint64_t transaction_count = 0;
  std::string proposer;

  friend bool operator==(const ChainBlockInfo&, const ChainBlockInfo&) = default;
};

struct ChainHistoryEntry {
  std::uint64_t height = 0;
  std::string transaction_type;
  std::optional<std::vector<std::uint8_t>> data;

  friend bool operator==(const ChainHistoryEntry&, const ChainHistoryEntry&) = default;
};

struct ChainSimilarResult {
  std::string block_hash;
  std::uint64_t height = 0;
  float similarity = 0;

  friend bool operator==(const ChainSimilarResult&, const ChainSimilarResult&) = default;
};

struct ChainDriftResult {
  std::uint64_t from_height = 0;
  std::uint64_t to_height = 0;
  float total_drift = 0;
  float avg_drift_per_block = 0;
  float max_drift = 0;

  friend bool operator==(const ChainDriftResult&, const ChainDriftResult&) = default;
};

struct ChainCodebookInfo {
  std::string scope;  // "global" or "local"
  std::uint64_t entry_count = 0;
  std::uint64_t dimension = 0;
  std::optional<std::string> domain;  // absent for the global codebook

  friend bool operator==(const ChainCodebookInfo&, const ChainCodebookInfo&) = default;
};

struct ChainTransitionAnalysis {
  std::uint64_t total_transitions = 0;
  std::uint64_t valid_transitions = 0;
  std::uint64_t invalid_transitions = 0;
  float avg_validity_score = 0;

  friend bool operator==(const ChainTransitionAnalysis&, const ChainTransitionAnalysis&) = default;
};

// The chain answers with named fields of their own (kept outside `ChainResult` so that they
// are complete types wherever its payload is used).
struct ChainTransactionBegun {
  std::string tx_id;  // decimal
  friend bool operator==(const ChainTransactionBegun&, const ChainTransactionBegun&) = default;
};
struct ChainCommitted {
  std::string block_hash;
  std::uint64_t height = 0;
  friend bool operator==(const ChainCommitted&, const ChainCommitted&) = default;
};
struct ChainRolledBack {
  std::uint64_t to_height = 0;
  friend bool operator==(const ChainRolledBack&, const ChainRolledBack&) = default;
};
struct ChainTip {
  std::string hash;  // lower-case hex
  std::uint64_t height = 0;
  friend bool operator==(const ChainTip&, const ChainTip&) = default;
};
struct ChainVerified {
  bool ok = false;
  std::vector<std::string> errors;
  friend bool operator==(const ChainVerified&, const ChainVerified&) = default;
};

// The answer of a chain statement: twelve kinds, numbered in declaration order.
class ChainResult {
 public:
  enum class Kind : std::uint8_t {
    TransactionBegun,
    Committed,
    RolledBack,
    History,
    Similar,
    Drift,
    Height,
    Tip,
    Block,
    Codebook,
    Verified,
    TransitionAnalysis,
  };

  // The kinds with named fields of their own.
  using TransactionBegun = ChainTransactionBegun;
  using Committed = ChainCommitted;
  using RolledBack = ChainRolledBack;
  using Tip = ChainTip;
  using Verified = ChainVerified;

  // Indexed by `Kind`.
  using Payload =
      std::variant<TransactionBegun, Committed, RolledBack, std::vector<ChainHistoryEntry>,
                   std::vector<ChainSimilarResult>, ChainDriftResult, std::uint64_t, Tip,
                   ChainBlockInfo, ChainCodebookInfo, Verified, ChainTransitionAnalysis>;

  // A transaction begun with no id: a start for readers that fill a result in.
  ChainResult() = default;

  // The kind whose payload is `payload`'s alternative: ChainResult(Tip{...}),
  // ChainResult(std::uint64_t{7}) for a height.
  template <typename P>
    requires std::is_constructible_v<Payload, P&&>
  explicit ChainResult(P&& payload) : payload_(std::forward<P>(payload)) {}

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const { return payload_; }

  friend bool operator==(const ChainResult&, const ChainResult&) = default;

 private:
  Payload payload_;
};

struct PageRankItem {
  std::uint64_t node_id = 0;
  double score = 0;

  friend bool operator==(const PageRankItem&, const PageRankItem&) = default;
};

struct PageRankResult {
  std::vector<PageRankItem> items;  // in the graph engine's score-map order
  std::uint64_t iterations = 0;
  double convergence = 0;  // total change of the last iteration
  bool converged = false;

  friend bool operator==(const PageRankResult&, const PageRankResult&) = default;
};

// The router's own enumeration, numbered in declaration order.
enum class CentralityType : std::uint8_t { Betweenness, Closeness, Eigenvector };

struct CentralityItem {
  std::uint64_t node_id = 0;
  double score = 0;

  friend bool operator==(const CentralityItem&, const CentralityItem&) = default;
};

struct CentralityResult {
  std::vector<CentralityItem> items;
  CentralityType centrality_type = CentralityType::Betweenness;
  std::optional<std::uint64_t> iterations;
  std::optional<bool> converged;
  std::optional<std::uint64_t> sample_count;

  friend bool operator==(const CentralityResult&, const CentralityResult&) = default;
};

struct CommunityItem {
  std::uint64_t node_id = 0;
  std::uint64_t community_id = 0;

  friend bool operator==(const CommunityItem&, const CommunityItem&) = default;
};

// The router's own record, filled from the graph engine's record of the same name.
struct CommunityResult {
  std::vector<CommunityItem> items;
  std::map<std::uint64_t, std::vector<std::uint64_t>> members;  // community to member nodes
  std::uint64_t community_count = 0;
  std::optional<double> modularity;
  std::optional<std::uint64_t> passes;
  std::optional<std::uint64_t> iterations;

  friend bool operator==(const CommunityResult&, const CommunityResult&) = default;
};

struct ConstraintInfo {
  std::string name;
  std::string target;
  std::string property;
  std::string constraint_type;

  friend bool operator==(const ConstraintInfo&, const ConstraintInfo&) = default;
};

// One graph aggregate: five kinds, numbered in declaration order.
class AggregateResultValue {
 public:
  enum class Kind : std::uint8_t { Count, Sum, Avg, Min, Max };
  // Indexed by `Kind`.
  using Payload = std::variant<std::uint64_t, double, double, double, double>;

  AggregateResultValue() = default;  // Count 0
  // The kind is the payload's index.
  explicit AggregateResultValue(Payload payload) : payload_(std::move(payload)) {}

  static AggregateResultValue count(std::uint64_t n) { return {std::in_place_index<0>, n}; }
  static AggregateResultValue sum(double x) { return {std::in_place_index<1>, x}; }
  static AggregateResultValue avg(double x) { return {std::in_place_index<2>, x}; }
  static AggregateResultValue min(double x) { return {std::in_place_index<3>, x}; }
  static AggregateResultValue max(double x) { return {std::in_place_index<4>, x}; }

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const { return payload_; }
  // The Count payload, or nothing for the other kinds.
  std::optional<std::uint64_t> as_count() const;
  // The payload of Sum, Avg, Min or Max, or nothing for Count.
  std::optional<double> as_float() const;

  friend bool operator==(const AggregateResultValue&, const AggregateResultValue&) = default;

 private:
  template <std::size_t I, typename V>
  AggregateResultValue(std::in_place_index_t<I> index, V v) : payload_(index, v) {}

  Payload payload_;
};

struct BatchOperationResult {
  std::string operation;
  std::uint64_t affected_count = 0;
  std::optional<std::vector<std::uint64_t>> created_ids;  // absent when the batch reports none

  friend bool operator==(const BatchOperationResult&, const BatchOperationResult&) = default;
};

// The kinds of `BindingValue`, each with named fields.
struct BindingNode {
  std::uint64_t id = 0;
  std::string label;  // the node's labels joined with ", "
  friend bool operator==(const BindingNode&, const BindingNode&) = default;
};
struct BindingEdge {
  std::uint64_t id = 0;
  std::string edge_type;
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  friend bool operator==(const BindingEdge&, const BindingEdge&) = default;
};
struct BindingPath {
  std::vector<std::uint64_t> nodes;
  std::vector<std::uint64_t> edges;
  std::uint64_t length = 0;  // nodes less one; 0 without nodes
  friend bool operator==(const BindingPath&, const BindingPath&) = default;
};

// What a pattern variable is bound to: three kinds, numbered in declaration order.
class BindingValue {
 public:
  enum class Kind : std::uint8_t { Node, Edge, Path };

  using Node = BindingNode;
  using Edge = BindingEdge;
  using Path = BindingPath;
  using Payload = std::variant<Node, Edge, Path>;

  BindingValue() = default;  // node 0 without labels
  // The kind is the payload's index.
  explicit BindingValue(Payload payload) : payload_(std::move(payload)) {}
  BindingValue(Node node) : payload_(std::move(node)) {}  // NOLINT: a binding is its payload
  BindingValue(Edge edge) : payload_(std::move(edge)) {}  // NOLINT
  BindingValue(Path path) : payload_(std::move(path)) {}  // NOLINT

  // A path binding with its length derived from the node list.
  static BindingValue path(std::vector<std::uint64_t> nodes, std::vector<std::uint64_t> edges);

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const { return payload_; }

  friend bool operator==(const BindingValue&, const BindingValue&) = default;

 private:
  Payload payload_;
};

struct PatternMatchBinding {
  std::map<std::string, BindingValue> bindings;  // pattern variable to its binding

  friend bool operator==(const PatternMatchBinding&, const PatternMatchBinding&) = default;
};

struct PatternMatchStatsValue {
  std::uint64_t matches_found = 0;
  std::uint64_t nodes_evaluated = 0;
  std::uint64_t edges_evaluated = 0;
  bool truncated = false;  // matching stopped at the pattern's limit

  friend bool operator==(const PatternMatchStatsValue&, const PatternMatchStatsValue&) = default;
};

struct PatternMatchResultValue {
  std::vector<PatternMatchBinding> matches;
  PatternMatchStatsValue stats;

  friend bool operator==(const PatternMatchResultValue&, const PatternMatchResultValue&) = default;
};

// The answer of one command or statement: 25 kinds, numbered in declaration order.
class QueryResult {
 public:
  enum class Kind : std::uint8_t {
    Empty,
    Value,
    Count,
    Ids,
    Rows,
    Nodes,
    Edges,
    Path,
    Similar,
    Unified,
    TableList,
    Blob,
    ArtifactInfo,
    ArtifactList,
    BlobStats,
    CheckpointList,
    Chain,
    PageRank,
    Centrality,
    Communities,
    Constraints,
    GraphIndexes,
    Aggregate,
    BatchResult,
    PatternMatch,
  };
  static constexpr std::size_t kKindCount = 25;

  // Indexed by `Kind`. Several kinds share a payload type, so a result is made through the
  // named constructors or `make<Kind::X>`, never from a bare payload.
  using Payload = std::variant<std::monostate,               // Empty
                               std::string,                  // Value
                               std::uint64_t,                // Count
                               std::vector<std::uint64_t>,   // Ids
                               std::vector<Row>,             // Rows
                               std::vector<NodeResult>,      // Nodes
                               std::vector<EdgeResult>,      // Edges
                               std::vector<std::uint64_t>,   // Path
                               std::vector<SimilarResult>,   // Similar
                               UnifiedResult,                // Unified
                               std::vector<std::string>,     // TableList
                               std::vector<std::uint8_t>,    // Blob
                               ArtifactInfoResult,           // ArtifactInfo
                               std::vector<std::string>,     // ArtifactList
                               BlobStatsResult,              // BlobStats
                               std::vector<CheckpointInfo>,  // CheckpointList
                               ChainResult,                  // Chain
                               PageRankResult,               // PageRank
                               CentralityResult,             // Centrality
                               CommunityResult,              // Communities
                               std::vector<ConstraintInfo>,  // Constraints
                               std::vector<std::string>,     // GraphIndexes
                               AggregateResultValue,         // Aggregate
                               BatchOperationResult,         // BatchResult
                               PatternMatchResultValue>;     // PatternMatch

  // The payload type of kind `K`.
  template <Kind K>
  using PayloadOf = std::variant_alternative_t<static_cast<std::size_t>(K), Payload>;

  QueryResult() = default;  // Empty
  // The kind is the payload's index.
  explicit QueryResult(Payload payload) : payload_(std::move(payload)) {}

  // The result of kind `K` holding `payload`: make<Kind::Path>(std::vector<std::uint64_t>{1, 2}).
  template <Kind K>
  static QueryResult make(PayloadOf<K> payload) {
    return QueryResult(
        Payload(std::in_place_index<static_cast<std::size_t>(K)>, std::move(payload)));
  }

  static QueryResult empty() { return QueryResult(); }
  static QueryResult value(std::string text) { return make<Kind::Value>(std::move(text)); }
  static QueryResult count(std::uint64_t n) { return make<Kind::Count>(n); }
  static QueryResult ids(std::vector<std::uint64_t> ids) { return make<Kind::Ids>(std::move(ids)); }
  static QueryResult rows(std::vector<Row> rows) { return make<Kind::Rows>(std::move(rows)); }
  static QueryResult nodes(std::vector<NodeResult> nodes) {
    return make<Kind::Nodes>(std::move(nodes));
  }
  static QueryResult edges(std::vector<EdgeResult> edges) {
    return make<Kind::Edges>(std::move(edges));
  }
  static QueryResult path(std::vector<std::uint64_t> nodes) {
    return make<Kind::Path>(std::move(nodes));
  }
  static QueryResult similar(std::vector<SimilarResult> hits) {
    return make<Kind::Similar>(std::move(hits));
  }
  static QueryResult unified(UnifiedResult result) {
    return make<Kind::Unified>(std::move(result));
  }
  static QueryResult table_list(std::vector<std::string> names) {
    return make<Kind::TableList>(std::move(names));
  }
  static QueryResult blob(std::vector<std::uint8_t> bytes) {
    return make<Kind::Blob>(std::move(bytes));
  }
  static QueryResult artifact_info(ArtifactInfoResult info) {
    return make<Kind::ArtifactInfo>(std::move(info));
  }
  static QueryResult artifact_list(std::vector<std::string> ids) {
    return make<Kind::ArtifactList>(std::move(ids));
  }
  static QueryResult blob_stats(BlobStatsResult stats) {
    return make<Kind::BlobStats>(std::move(stats));
  }
  static QueryResult checkpoint_list(std::vector<CheckpointInfo> list) {
    return make<Kind::CheckpointList>(std::move(list));
  }
  static QueryResult chain(ChainResult result) { return make<Kind::Chain>(std::move(result)); }
  static QueryResult page_rank(PageRankResult result) {
    return make<Kind::PageRank>(std::move(result));
  }
  static QueryResult centrality(CentralityResult result) {
    return make<Kind::Centrality>(std::move(result));
  }
  static QueryResult communities(CommunityResult result) {
    return make<Kind::Communities>(std::move(result));
  }
  static QueryResult constraints(std::vector<ConstraintInfo> list) {
    return make<Kind::Constraints>(std::move(list));
  }
  static QueryResult graph_indexes(std::vector<std::string> properties) {
    return make<Kind::GraphIndexes>(std::move(properties));
  }
  static QueryResult aggregate(AggregateResultValue value) {
    return make<Kind::Aggregate>(std::move(value));
  }
  static QueryResult batch_result(BatchOperationResult result) {
    return make<Kind::BatchResult>(std::move(result));
  }
  static QueryResult pattern_match(PatternMatchResultValue result) {
    return make<Kind::PatternMatch>(std::move(result));
  }

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const { return payload_; }

  // The payload when the result is of kind `K`, else nullptr: result.get<Kind::Rows>().
  template <Kind K>
  const PayloadOf<K>* get() const {
    return std::get_if<static_cast<std::size_t>(K)>(&payload_);
  }
  template <Kind K>
  PayloadOf<K>* get() {
    return std::get_if<static_cast<std::size_t>(K)>(&payload_);
  }

  // Deep equality; Float cells, scores and ratios compare by IEEE equality (NaN differs).
  friend bool operator==(const QueryResult&, const QueryResult&) = default;

 private:
  Payload payload_;
};

// The names of the kinds as the result forms spell them: "Empty" ... "PatternMatch";
// "TransactionBegun" ... "TransitionAnalysis"; "Count" ... "Max"; "Node", "Edge", "Path";
// "Betweenness", "Closeness", "Eigenvector".
std::string_view kind_name(QueryResult::Kind kind);
std::string_view kind_name(ChainResult::Kind kind);
std::string_view kind_name(AggregateResultValue::Kind kind);
std::string_view kind_name(BindingValue::Kind kind);
std::string_view kind_name(CentralityType type);

}  // namespace quorvel::query_router

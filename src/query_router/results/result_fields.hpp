/*
 * Describes the result records to the compiler as data, so that the JSON and binary forms can walk
 * a record's fields without code of their own for each type. Each specialisation pairs a tuple of
 * member pointers with an array of names, matched by index, and both forms take the number of
 * fields from the name array. The order of a list is part of the binary format and of the JSON
 * array form, so reordering entries changes what existing payloads mean.
 */
#pragma once

// The fields of the router's result records, listed once: each record's name and its members
// with their names, in declaration order. The JSON form spells records from these lists and the
// binary form lays them out by them. Internal to the router's result forms.

#include <array>
#include <string_view>
#include <tuple>

#include "query_router/results/result.hpp"

namespace quorvel::query_router::fields {

// Left undefined on purpose: for a type without a specialisation, asking for `kName` is a
// substitution failure, which makes `Record` false instead of stopping the build.
template <typename T>
struct RecordSpec;

// Holds for the types specialised below and selects the generic record overloads of the JSON form
// and the generic record shape of the binary form.
template <typename T>
concept Record = requires { RecordSpec<T>::kName; };

// Lets each list deduce its tuple type, since pointers to members of different types have
// different types and cannot share an array.
template <typename... Members>
constexpr std::tuple<Members...> members(Members... m) {
  return {m...};
}

// The pattern for all the lists here. `kMembers` and `kFields` must agree entry by entry: swapping
// two names in just one of them still compiles and attaches values to the wrong names.
template <>
struct RecordSpec<NodeResult> {
  static constexpr std::string_view kName = "NodeResult";
  static constexpr auto kMembers =
      members(&NodeResult::id, &NodeResult::label, &NodeResult::properties);
  // The length counts the fields for both forms. A name without a member fails to compile, but a
  // member without a name is silently left out of both the JSON and the binary form, so extend
  // both lists together.
  static constexpr std::array<std::string_view, 3> kFields{"id", "label", "properties"};
};
// With id 1, from 2, to 3 and label "t" the JSON is {"id":1,"from":2,"to":3,"label":"t"}, and the
// reader also accepts the positional [1,2,3,"t"].
template <>
struct RecordSpec<EdgeResult> {
  static constexpr std::string_view kName = "EdgeResult";
  static constexpr auto kMembers =
      members(&EdgeResult::id, &EdgeResult::from, &EdgeResult::to, &EdgeResult::label);
  static constexpr std::array<std::string_view, 4> kFields{"id", "from", "to", "label"};
};
// The score is a 32-bit float, so JSON text is rounded directly to that width when read.
template <>
struct RecordSpec<SimilarResult> {
  static constexpr std::string_view kName = "SimilarResult";
  static constexpr auto kMembers = members(&SimilarResult::key, &SimilarResult::score);
  static constexpr std::array<std::string_view, 2> kFields{"key", "score"};
};
// The items have no list here; their JSON and binary forms come from the tensor_unified headers
// that the two forms include.
template <>
struct RecordSpec<UnifiedResult> {
  static constexpr std::string_view kName = "UnifiedResult";
  static constexpr auto kMembers = members(&UnifiedResult::description, &UnifiedResult::items);
  static constexpr std::array<std::string_view, 2> kFields{"description", "items"};
};
// The longest list, so the one where an entry out of step is easiest to miss; the names are
// wrapped differently from the members and have to be matched by counting.
template <>
struct RecordSpec<ArtifactInfoResult> {
  using R = ArtifactInfoResult;
  static constexpr std::string_view kName = "ArtifactInfoResult";
  static constexpr auto kMembers =
      members(&R::id, &R::filename, &R::content_type, &R::size, &R::checksum, &R::chunk_count,
              &R::created, &R::modified, &R::created_by, &R::tags, &R::linked_to, &R::custom);
  static constexpr std::array<std::string_view, 12> kFields{
      "id",      "filename", "content_type", "size", "checksum",  "chunk_count",
      "created", "modified", "created_by",   "tags", "linked_to", "custom"};
};
// `dedup_ratio` stands between integer counts, so the last two entries cannot trade places without
// changing the layout.
template <>
struct RecordSpec<BlobStatsResult> {
  using R = BlobStatsResult;
  static constexpr std::string_view kName = "BlobStatsResult";
  static constexpr auto kMembers = members(&R::artifact_count, &R::chunk_count, &R::total_bytes,
                                           &R::unique_bytes, &R::dedup_ratio, &R::orphaned_chunks);
  static constexpr std::array<std::string_view, 6> kFields{"artifact_count", "chunk_count",
                                                           "total_bytes",    "unique_bytes",
                                                           "dedup_ratio",    "orphaned_chunks"};
};
// `created_at` comes before `is_auto`, as in the sample {"i", "n", 7, false}.
template <>
struct RecordSpec<CheckpointInfo> {
  using R = CheckpointInfo;
  static constexpr std::string_view kName = "CheckpointInfo";
  static constexpr auto kMembers = members(&R::id, &R::name, &R::created_at, &R::is_auto);
  static constexpr std::array<std::string_view, 4> kFields{"id", "name", "created_at", "is_auto"};
};
// `hash` and `prev_hash` are neighbours of the same kind of value, so exchanging them would go
// unnoticed by the compiler and by a round trip through the same lists.
template <>
struct RecordSpec<ChainBlockInfo> {
  using R = ChainBlockInfo;
  static constexpr std::string_view kName = "ChainBlockInfo";
  static constexpr auto kMembers = members(&R::height, &R::hash, &R::prev_hash, &R::timestamp,
                                           &R::transaction_count, &R::proposer);
  static constexpr std::array<std::string_view, 6> kFields{
      "height", "hash", "prev_hash", "timestamp", "transaction_count", "proposer"};
};
// `data` is optional bytes. In JSON it is null or an array of numbers such as [1], and an object
// that lacks the key altogether is read as having none.
template <>
struct RecordSpec<ChainHistoryEntry> {
  using R = ChainHistoryEntry;
  static constexpr std::string_view kName = "ChainHistoryEntry";
  static constexpr auto kMembers = members(&R::height, &R::transaction_type, &R::data);
  static constexpr std::array<std::string_view, 3> kFields{"height", "transaction_type", "data"};
};
// Here the hash comes first and the height second, the reverse of the start of `ChainBlockInfo`.
template <>
struct RecordSpec<ChainSimilarResult> {
  using R = ChainSimilarResult;
  static constexpr std::string_view kName = "ChainSimilarResult";
  static constexpr auto kMembers = members(&R::block_hash, &R::height, &R::similarity);
  static constexpr std::array<std::string_view, 3> kFields{"block_hash", "height", "similarity"};
};
// The two heights come before three floats; exchanging the heights in one list would reverse the
// range without a type error.
template <>
struct RecordSpec<ChainDriftResult> {
  using R = ChainDriftResult;
  static constexpr std::string_view kName = "ChainDriftResult";
  static constexpr auto kMembers = members(&R::from_height, &R::to_height, &R::total_drift,
                                           &R::avg_drift_per_block, &R::max_drift);
  static constexpr std::array<std::string_view, 5> kFields{
      "from_height", "to_height", "total_drift", "avg_drift_per_block", "max_drift"};
};
// The scope is text in the record itself, not an enumeration, so neither form checks its value
// against a set of names.
template <>
struct RecordSpec<ChainCodebookInfo> {
  using R = ChainCodebookInfo;
  static constexpr std::string_view kName = "ChainCodebookInfo";
  static constexpr auto kMembers = members(&R::scope, &R::entry_count, &R::dimension, &R::domain);
  static constexpr std::array<std::string_view, 4> kFields{"scope", "entry_count", "dimension",
                                                           "domain"};
};
// The counts are carried as given: reading does not check that valid and invalid transitions add
// up to the total.
template <>
struct RecordSpec<ChainTransitionAnalysis> {
  using R = ChainTransitionAnalysis;
  static constexpr std::string_view kName = "ChainTransitionAnalysis";
  static constexpr auto kMembers = members(&R::total_transitions, &R::valid_transitions,
                                           &R::invalid_transitions, &R::avg_validity_score);
  static constexpr std::array<std::string_view, 4> kFields{
      "total_transitions", "valid_transitions", "invalid_transitions", "avg_validity_score"};
};
// `kName` appears only in the reader's messages, so it may differ from the C++ name. JSON keeps
// the object, as in {"tx_id":"12"}, whereas the binary form has a full specialisation for this
// type, chosen over the generic record shape, that writes the string alone.
template <>
struct RecordSpec<ChainTransactionBegun> {
  static constexpr std::string_view kName = "TransactionBegun";
  static constexpr auto kMembers = members(&ChainTransactionBegun::tx_id);
  static constexpr std::array<std::string_view, 1> kFields{"tx_id"};
};
// Has the same layout as `ChainTip`, a text and then a height, so in the binary form only the
// enclosing chain kind number tells the two apart.
template <>
struct RecordSpec<ChainCommitted> {
  static constexpr std::string_view kName = "Committed";
  static constexpr auto kMembers = members(&ChainCommitted::block_hash, &ChainCommitted::height);
  static constexpr std::array<std::string_view, 2> kFields{"block_hash", "height"};
};
// Another single-field record: {"to_height":9} in JSON, but just the number in the binary form.
template <>
struct RecordSpec<ChainRolledBack> {
  static constexpr std::string_view kName = "RolledBack";
  static constexpr auto kMembers = members(&ChainRolledBack::to_height);
  static constexpr std::array<std::string_view, 1> kFields{"to_height"};
};
// The field is called `hash` here and `block_hash` in `ChainCommitted`; JSON objects of the two
// are therefore not interchangeable.
template <>
struct RecordSpec<ChainTip> {
  static constexpr std::string_view kName = "Tip";
  static constexpr auto kMembers = members(&ChainTip::hash, &ChainTip::height);
  static constexpr std::array<std::string_view, 2> kFields{"hash", "height"};
};
// The reader does not relate the two fields, so a true `ok` together with errors is accepted as it
// stands.
template <>
struct RecordSpec<ChainVerified> {
  static constexpr std::string_view kName = "Verified";
  static constexpr auto kMembers = members(&ChainVerified::ok, &ChainVerified::errors);
  static constexpr std::array<std::string_view, 2> kFields{"ok", "errors"};
};
template <>
struct RecordSpec<PageRankItem> {
  static constexpr std::string_view kName = "PageRankItem";
  static constexpr auto kMembers = members(&PageRankItem::node_id, &PageRankItem::score);
  static constexpr std::array<std::string_view, 2> kFields{"node_id", "score"};
};
// `items` is a list of `PageRankItem`, which both forms reach by recursion through that record's
// own list.
template <>
struct RecordSpec<PageRankResult> {
  using R = PageRankResult;
  static constexpr std::string_view kName = "PageRankResult";
  static constexpr auto kMembers =
      members(&R::items, &R::iterations, &R::convergence, &R::converged);
  static constexpr std::array<std::string_view, 4> kFields{"items", "iterations", "convergence",
                                                           "converged"};
};
template <>
struct RecordSpec<CentralityItem> {
  static constexpr std::string_view kName = "CentralityItem";
  static constexpr auto kMembers = members(&CentralityItem::node_id, &CentralityItem::score);
  static constexpr std::array<std::string_view, 2> kFields{"node_id", "score"};
};
// `centrality_type` is an enumeration: a kind name in JSON and a number below 3 in the binary
// form.
template <>
struct RecordSpec<CentralityResult> {
  using R = CentralityResult;
  static constexpr std::string_view kName = "CentralityResult";
  static constexpr auto kMembers =
      members(&R::items, &R::centrality_type, &R::iterations, &R::converged, &R::sample_count);
  static constexpr std::array<std::string_view, 5> kFields{"items", "centrality_type", "iterations",
                                                           "converged", "sample_count"};
};
template <>
struct RecordSpec<CommunityItem> {
  static constexpr std::string_view kName = "CommunityItem";
  static constexpr auto kMembers = members(&CommunityItem::node_id, &CommunityItem::community_id);
  static constexpr std::array<std::string_view, 2> kFields{"node_id", "community_id"};
};
// The call names the helper function above, while `&R::members` is the record's field, a map from
// community number to node ids. JSON has to quote its keys, as in {"9":[1,2]}. Modularity and
// iterations are optional and may be missing from a JSON object.
template <>
struct RecordSpec<CommunityResult> {
  using R = CommunityResult;
  static constexpr std::string_view kName = "CommunityResult";
  static constexpr auto kMembers = members(&R::items, &R::members, &R::community_count,
                                           &R::modularity, &R::passes, &R::iterations);
  static constexpr std::array<std::string_view, 6> kFields{
      "items", "members", "community_count", "modularity", "passes", "iterations"};
};
// All the sample values are texts, so a mismatch between the two lists would not show as a type
// error.
template <>
struct RecordSpec<ConstraintInfo> {
  using R = ConstraintInfo;
  static constexpr std::string_view kName = "ConstraintInfo";
  static constexpr auto kMembers = members(&R::name, &R::target, &R::property, &R::constraint_type);
  static constexpr std::array<std::string_view, 4> kFields{"name", "target", "property",
                                                           "constraint_type"};
};
// `operation` is free text such as CREATE_NODES and is not checked when read.
template <>
struct RecordSpec<BatchOperationResult> {
  using R = BatchOperationResult;
  static constexpr std::string_view kName = "BatchOperationResult";
  static constexpr auto kMembers = members(&R::operation, &R::affected_count, &R::created_ids);
  static constexpr std::array<std::string_view, 3> kFields{"operation", "affected_count",
                                                           "created_ids"};
};
// The short name matches the nested spelling `BindingValue::Node`, and in the forms shown it
// serves only the reader's messages.
template <>
struct RecordSpec<BindingNode> {
  static constexpr std::string_view kName = "Node";
  static constexpr auto kMembers = members(&BindingNode::id, &BindingNode::label);
  static constexpr std::array<std::string_view, 2> kFields{"id", "label"};
};
// The type comes second here, unlike the trailing label of `EdgeResult`: edge 2 of type "t" from 1
// to 3 is [2,"t",1,3] in the positional form.
template <>
struct RecordSpec<BindingEdge> {
  static constexpr std::string_view kName = "Edge";
  static constexpr auto kMembers =
      members(&BindingEdge::id, &BindingEdge::edge_type, &BindingEdge::from, &BindingEdge::to);
  static constexpr std::array<std::string_view, 4> kFields{"id", "edge_type", "from", "to"};
};
// `length` travels as a field of its own; the JSON reader takes it as given and does not compare
// it with the number of edges.
template <>
struct RecordSpec<BindingPath> {
  static constexpr std::string_view kName = "Path";
  static constexpr auto kMembers =
      members(&BindingPath::nodes, &BindingPath::edges, &BindingPath::length);
  static constexpr std::array<std::string_view, 3> kFields{"nodes", "edges", "length"};
};
// A single field that stays wrapped in JSON, {"bindings":{...}}, while the binary form writes only
// the map.
template <>
struct RecordSpec<PatternMatchBinding> {
  static constexpr std::string_view kName = "PatternMatchBinding";
  static constexpr auto kMembers = members(&PatternMatchBinding::bindings);
  static constexpr std::array<std::string_view, 1> kFields{"bindings"};
};
template <>
struct RecordSpec<PatternMatchStatsValue> {
  using R = PatternMatchStatsValue;
  static constexpr std::string_view kName = "PatternMatchStatsValue";
  static constexpr auto kMembers =
      members(&R::matches_found, &R::nodes_evaluated, &R::edges_evaluated, &R::truncated);
  static constexpr std::array<std::string_view, 4> kFields{"matches_found", "nodes_evaluated",
                                                           "edges_evaluated", "truncated"};
};
// Nests two listed types, the matches and the statistics, so a change to either of their lists
// changes this record's layout too.
template <>
struct RecordSpec<PatternMatchResultValue> {
  static constexpr std::string_view kName = "PatternMatchResultValue";
  static constexpr auto kMembers =
      members(&PatternMatchResultValue::matches, &PatternMatchResultValue::stats);
  static constexpr std::array<std::string_view, 2> kFields{"matches", "stats"};
};

}  // namespace quorvel::query_router::fields

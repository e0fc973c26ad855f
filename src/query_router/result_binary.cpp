/*
 * Turns a QueryResult into bytes and back by describing, type by type, how the binary codec is to
 * see the results. A record is given as a list of its members; a union or a single-field record
 * goes through a pair of functions, one exposing the inner value for writing and one rebuilding
 * the outer type after reading. The same description serves both directions, so encode_result and
 * decode_result change together. The descriptions lie in this source file, and other code reaches
 * them through those two functions.
 */
#include "query_router/result_binary.hpp"

#include <map>
#include <string>
#include <utility>

#include "binary_codec/binary_codec.hpp"
#include "relational_engine/codec_shapes.hpp"
#include "tensor_unified/item_shapes.hpp"

namespace quorvel::query_router::shapes {

// Views and builders of the kinds and records that the layout writes as something else: a
// union as its payload, a single field alone.
inline const std::string& tx_id(const ChainResult::TransactionBegun& v) { return v.tx_id; }
// Takes the decoded string by rvalue and moves it on, so no text is copied. The id "tx1" is
// written as that string alone and comes back as a record whose tx_id is "tx1".
inline ChainResult::TransactionBegun make_begun(std::string&& id) { return {std::move(id)}; }
inline std::uint64_t to_height(const ChainResult::RolledBack& v) { return v.to_height; }
// The rvalue parameter gains nothing for an integer; it keeps the signature in line with the other
// builders handed to Via.
inline ChainResult::RolledBack make_rolled_back(std::uint64_t&& h) { return {h}; }
inline const std::map<std::string, BindingValue>& bindings(const PatternMatchBinding& v) {
  return v.bindings;
}
// Moves the whole map, so no name or value is copied. As a std::map it holds each name once and is
// walked in ascending name order, whatever order the bindings were added in.
inline PatternMatchBinding make_binding(std::map<std::string, BindingValue>&& b) {
  return {std::move(b)};
}

template <typename T>
const typename T::Payload& payload_of(const T& value) {
  return value.payload();
}
// The parenthesised construction also accepts an explicit constructor, which a braced return would
// refuse.
template <typename T>
T from_payload(typename T::Payload&& payload) {
  return T(std::move(payload));
}

}  // namespace quorvel::query_router::shapes

namespace quorvel::binary_codec {

namespace qr = quorvel::query_router;
namespace qs = quorvel::query_router::shapes;

// A type fits here when it has a nested Payload, a payload() accessor and a constructor from that
// payload. The codec then sees the payload in place of T, so what the payload can hold needs
// shapes of its own.
template <typename T>
using ViaPayload = Via<T, typename T::Payload, &qs::payload_of<T>, &qs::from_payload<T>>;

// The list holds pointers to members, so their sequence matters and their names do not. Swapping
// two entries can still compile, yet bytes written with the old order would be read into the wrong
// members.
template <>
struct Shape<qr::NodeResult>
    : Fields<&qr::NodeResult::id, &qr::NodeResult::label, &qr::NodeResult::properties> {};
template <>
struct Shape<qr::EdgeResult> : Fields<&qr::EdgeResult::id, &qr::EdgeResult::from,
                                      &qr::EdgeResult::to, &qr::EdgeResult::label> {};
template <>
struct Shape<qr::SimilarResult> : Fields<&qr::SimilarResult::key, &qr::SimilarResult::score> {};
template <>
struct Shape<qr::UnifiedResult>
    : Fields<&qr::UnifiedResult::description, &qr::UnifiedResult::items> {};
template <>
struct Shape<qr::ArtifactInfoResult>
    : Fields<&qr::ArtifactInfoResult::id, &qr::ArtifactInfoResult::filename,
             &qr::ArtifactInfoResult::content_type, &qr::ArtifactInfoResult::size,
             &qr::ArtifactInfoResult::checksum, &qr::ArtifactInfoResult::chunk_count,
             &qr::ArtifactInfoResult::created, &qr::ArtifactInfoResult::modified,
             &qr::ArtifactInfoResult::created_by, &qr::ArtifactInfoResult::tags,
             &qr::ArtifactInfoResult::linked_to, &qr::ArtifactInfoResult::custom> {};
template <>
struct Shape<qr::BlobStatsResult>
    : Fields<&qr::BlobStatsResult::artifact_count, &qr::BlobStatsResult::chunk_count,
             &qr::BlobStatsResult::total_bytes, &qr::BlobStatsResult::unique_bytes,
             &qr::BlobStatsResult::dedup_ratio, &qr::BlobStatsResult::orphaned_chunks> {};
template <>
struct Shape<qr::CheckpointInfo>
    : Fields<&qr::CheckpointInfo::id, &qr::CheckpointInfo::name, &qr::CheckpointInfo::created_at,
             &qr::CheckpointInfo::is_auto> {};
template <>
struct Shape<qr::ChainBlockInfo>
    : Fields<&qr::ChainBlockInfo::height, &qr::ChainBlockInfo::hash, &qr::ChainBlockInfo::prev_hash,
             &qr::ChainBlockInfo::timestamp, &qr::ChainBlockInfo::transaction_count,
             &qr::ChainBlockInfo::proposer> {};
template <>
struct Shape<qr::ChainHistoryEntry>
    : Fields<&qr::ChainHistoryEntry::height, &qr::ChainHistoryEntry::transaction_type,
             &qr::ChainHistoryEntry::data> {};
template <>
struct Shape<qr::ChainSimilarResult>
    : Fields<&qr::ChainSimilarResult::block_hash, &qr::ChainSimilarResult::height,
             &qr::ChainSimilarResult::similarity> {};
template <>
struct Shape<qr::ChainDriftResult>
    : Fields<&qr::ChainDriftResult::from_height, &qr::ChainDriftResult::to_height,
             &qr::ChainDriftResult::total_drift, &qr::ChainDriftResult::avg_drift_per_block,
             &qr::ChainDriftResult::max_drift> {};
template <>
struct Shape<qr::ChainCodebookInfo>
    : Fields<&qr::ChainCodebookInfo::scope, &qr::ChainCodebookInfo::entry_count,
             &qr::ChainCodebookInfo::dimension, &qr::ChainCodebookInfo::domain> {};
template <>
struct Shape<qr::ChainTransitionAnalysis>
    : Fields<&qr::ChainTransitionAnalysis::total_transitions,
             &qr::ChainTransitionAnalysis::valid_transitions,
             &qr::ChainTransitionAnalysis::invalid_transitions,
             &qr::ChainTransitionAnalysis::avg_validity_score> {};
// Goes through the two helpers because the layout holds the id alone, where Fields would describe
// a record of one member.
template <>
struct Shape<qr::ChainResult::TransactionBegun>
    : Via<qr::ChainResult::TransactionBegun, std::string, &qs::tx_id, &qs::make_begun> {};
template <>
struct Shape<qr::ChainResult::Committed>
    : Fields<&qr::ChainResult::Committed::block_hash, &qr::ChainResult::Committed::height> {};
template <>
struct Shape<qr::ChainResult::RolledBack>
    : Via<qr::ChainResult::RolledBack, std::uint64_t, &qs::to_height, &qs::make_rolled_back> {};
template <>
struct Shape<qr::ChainResult::Tip>
    : Fields<&qr::ChainResult::Tip::hash, &qr::ChainResult::Tip::height> {};
template <>
struct Shape<qr::ChainResult::Verified>
    : Fields<&qr::ChainResult::Verified::ok, &qr::ChainResult::Verified::errors> {};
// Stands after the shapes of the nested chain records, because a specialisation has to be declared
// before the first use that would instantiate it.
template <>
struct Shape<qr::ChainResult> : ViaPayload<qr::ChainResult> {};
template <>
struct Shape<qr::PageRankItem> : Fields<&qr::PageRankItem::node_id, &qr::PageRankItem::score> {};
template <>
struct Shape<qr::PageRankResult>
    : Fields<&qr::PageRankResult::items, &qr::PageRankResult::iterations,
             &qr::PageRankResult::convergence, &qr::PageRankResult::converged> {};
// An enum has no members to list, so it takes UnitEnum in place of Fields.
template <>
struct Shape<qr::CentralityType> : UnitEnum<qr::CentralityType, 3> {};
template <>
struct Shape<qr::CentralityItem>
    : Fields<&qr::CentralityItem::node_id, &qr::CentralityItem::score> {};
template <>
struct Shape<qr::CentralityResult>
    : Fields<&qr::CentralityResult::items, &qr::CentralityResult::centrality_type,
             &qr::CentralityResult::iterations, &qr::CentralityResult::converged,
             &qr::CentralityResult::sample_count> {};
template <>
struct Shape<qr::CommunityItem>
    : Fields<&qr::CommunityItem::node_id, &qr::CommunityItem::community_id> {};
template <>
struct Shape<qr::CommunityResult>
    : Fields<&qr::CommunityResult::items, &qr::CommunityResult::members,
             &qr::CommunityResult::community_count, &qr::CommunityResult::modularity,
             &qr::CommunityResult::passes, &qr::CommunityResult::iterations> {};
template <>
struct Shape<qr::ConstraintInfo>
    : Fields<&qr::ConstraintInfo::name, &qr::ConstraintInfo::target, &qr::ConstraintInfo::property,
             &qr::ConstraintInfo::constraint_type> {};
template <>
struct Shape<qr::AggregateResultValue> : ViaPayload<qr::AggregateResultValue> {};
template <>
struct Shape<qr::BatchOperationResult>
    : Fields<&qr::BatchOperationResult::operation, &qr::BatchOperationResult::affected_count,
             &qr::BatchOperationResult::created_ids> {};
template <>
struct Shape<qr::BindingValue::Node>
    : Fields<&qr::BindingValue::Node::id, &qr::BindingValue::Node::label> {};
template <>
struct Shape<qr::BindingValue::Edge>
    : Fields<&qr::BindingValue::Edge::id, &qr::BindingValue::Edge::edge_type,
             &qr::BindingValue::Edge::from, &qr::BindingValue::Edge::to> {};
template <>
struct Shape<qr::BindingValue::Path>
    : Fields<&qr::BindingValue::Path::nodes, &qr::BindingValue::Path::edges,
             &qr::BindingValue::Path::length> {};
template <>
struct Shape<qr::BindingValue> : ViaPayload<qr::BindingValue> {};
// Two unwrappings meet here: the binding becomes its map, and each value in the map becomes its
// own payload. The name n bound to a node with id 1 and label Person is seen as a map of one
// entry, whose value leads to that id and label.
template <>
struct Shape<qr::PatternMatchBinding>
    : Via<qr::PatternMatchBinding, std::map<std::string, qr::BindingValue>, &qs::bindings,
          &qs::make_binding> {};
template <>
struct Shape<qr::PatternMatchStatsValue>
    : Fields<&qr::PatternMatchStatsValue::matches_found,
             &qr::PatternMatchStatsValue::nodes_evaluated,
             &qr::PatternMatchStatsValue::edges_evaluated, &qr::PatternMatchStatsValue::truncated> {
};
template <>
struct Shape<qr::PatternMatchResultValue>
    : Fields<&qr::PatternMatchResultValue::matches, &qr::PatternMatchResultValue::stats> {};
// The outermost shape, from which the codec reaches the others. Shapes for types newly added to
// the payload belong above it.
template <>
struct Shape<qr::QueryResult> : ViaPayload<qr::QueryResult> {};

}  // namespace quorvel::binary_codec

namespace quorvel::query_router {

// The result type is named because it cannot be deduced from bytes. A failure comes back as a
// CodecError, so callers test the result before using its value.
platform::Result<QueryResult, binary_codec::CodecError> decode_result(
    std::span<const std::uint8_t> payload) {
  return binary_codec::decode<QueryResult>(payload);
}

// Adds no header or version of its own, so reading the bytes back takes the same shapes that wrote
// them.
platform::Result<std::vector<std::uint8_t>, binary_codec::CodecError> encode_result(
    const QueryResult& result) {
  return binary_codec::encode(result);
}

}  // namespace quorvel::query_router

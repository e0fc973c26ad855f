/*
 * Ties each message type to the codec by specialising Shape, so encoding and decoding work from
 * one field list. A record names only its members; how a member is written follows from that
 * member's own type, which is why nested records have shapes too. Control starts at Message,
 * passes to its Payload variant, whose index selects the kind, and goes on to that kind's fields.
 * The order of a list is part of the wire format: moving or inserting an entry changes the bytes
 * that other nodes read.
 */
#pragma once

// The binary codec's shapes of the cluster messages: every record by its fields in the order
// of messages.hpp, every kind-only field as its index. Include only where messages are encoded
// or decoded; everyone else uses encode_message and decode_message.

#include "tensor_chain/block_shapes.hpp"
#include "tensor_chain/messages.hpp"

namespace quorvel::tensor_chain::detail {
// Message keeps its payload private and a constructor has no address to hand to a template, so
// this function stands in for it when decoding. The payload is moved, which spares copying blocks
// or snapshot data.
inline Message message_from_payload(Message::Payload&& payload) {
  return Message(std::move(payload));
}
}  // namespace quorvel::tensor_chain::detail

namespace quorvel::binary_codec {

namespace tc = tensor_chain;

// clang-format off
template <> struct Shape<tc::MergeOp> : UnitEnum<tc::MergeOp, 3> {};
// The 6 counts the enumerators, Preparing (0) to Aborted (5), and has to grow with them. A new
// phase belongs at the end, since inserting one shifts the index of those after it.
template <> struct Shape<tc::TxPhase> : UnitEnum<tc::TxPhase, 6> {};
// Reordering these would also change what MembershipManager::view counts as healthy (0) and failed
// (2).
template <> struct Shape<tc::NodeHealth> : UnitEnum<tc::NodeHealth, 4> {};

// The three single-node changes have the same one field; what tells them apart is their index in
// ConfigChange: 0 here, 1 to promote, 2 to remove.
template <> struct Shape<tc::AddLearner> : Fields<&tc::AddLearner::node_id> {};
template <> struct Shape<tc::PromoteLearner> : Fields<&tc::PromoteLearner::node_id> {};
template <> struct Shape<tc::RemoveNode> : Fields<&tc::RemoveNode::node_id> {};
// Both lists have the same type, so swapping them would compile and still decode, with the old and
// new voters exchanged.
template <> struct Shape<tc::JointChange>
    : Fields<&tc::JointChange::old_voters, &tc::JointChange::new_voters> {};
template <> struct Shape<tc::LogEntry>
    : Fields<&tc::LogEntry::term, &tc::LogEntry::index, &tc::LogEntry::block,
             &tc::LogEntry::config_change, &tc::LogEntry::codebook_change> {};

// The three votes are alternatives of TxVote, so TxPrepareResponse carries the index (0 yes, 1 no,
// 2 conflict) along with the fields of that one vote.
template <> struct Shape<tc::TxVoteYes>
    : Fields<&tc::TxVoteYes::lock_handle, &tc::TxVoteYes::delta, &tc::TxVoteYes::locked_keys> {};
template <> struct Shape<tc::TxVoteNo> : Fields<&tc::TxVoteNo::reason> {};
template <> struct Shape<tc::TxVoteConflict>
    : Fields<&tc::TxVoteConflict::similarity, &tc::TxVoteConflict::conflicting_tx> {};

// An entry holds the hash of its value, not the value itself, so a receiver can compare values but
// cannot restore one from it.
template <> struct Shape<tc::MergeDeltaEntry>
    : Fields<&tc::MergeDeltaEntry::key, &tc::MergeDeltaEntry::index,
             &tc::MergeDeltaEntry::timestamp, &tc::MergeDeltaEntry::op,
             &tc::MergeDeltaEntry::value_hash> {};
// votes is a std::map, which is walked in key order, so equal states give equal bytes however the
// votes were inserted.
template <> struct Shape<tc::PendingTxState>
    : Fields<&tc::PendingTxState::tx_id, &tc::PendingTxState::phase,
             &tc::PendingTxState::coordinator, &tc::PendingTxState::shards,
             &tc::PendingTxState::votes, &tc::PendingTxState::delta,
             &tc::PendingTxState::started_at> {};
template <> struct Shape<tc::GossipNodeState>
    : Fields<&tc::GossipNodeState::node_id, &tc::GossipNodeState::health,
             &tc::GossipNodeState::incarnation, &tc::GossipNodeState::heartbeat,
             &tc::GossipNodeState::timestamp> {};
template <> struct Shape<tc::MembershipViewSummary>
    : Fields<&tc::MembershipViewSummary::node_id, &tc::MembershipViewSummary::version,
             &tc::MembershipViewSummary::nodes, &tc::MembershipViewSummary::view_hash,
             &tc::MembershipViewSummary::timestamp> {};
// Pending transactions appear here by id alone; their full PendingTxState travels in the
// TxReconcile messages.
template <> struct Shape<tc::PartitionStateSummary>
    : Fields<&tc::PartitionStateSummary::node_id, &tc::PartitionStateSummary::last_index,
             &tc::PartitionStateSummary::last_term, &tc::PartitionStateSummary::state_embedding,
             &tc::PartitionStateSummary::pending_tx_ids, &tc::PartitionStateSummary::state_hash,
             &tc::PartitionStateSummary::timestamp> {};

template <> struct Shape<tc::gossip::Sync>
    : Fields<&tc::gossip::Sync::sender, &tc::gossip::Sync::states,
             &tc::gossip::Sync::lamport_time> {};
// Has the same field types as Dead; only the index in GossipMessage, 1 here and 3 there, separates
// a suspicion from a death notice.
template <> struct Shape<tc::gossip::Suspect>
    : Fields<&tc::gossip::Suspect::reporter, &tc::gossip::Suspect::node_id,
             &tc::gossip::Suspect::incarnation> {};
template <> struct Shape<tc::gossip::Alive>
    : Fields<&tc::gossip::Alive::node_id, &tc::gossip::Alive::incarnation> {};
template <> struct Shape<tc::gossip::Dead>
    : Fields<&tc::gossip::Dead::reporter, &tc::gossip::Dead::node_id,
             &tc::gossip::Dead::incarnation> {};
template <> struct Shape<tc::gossip::PingReq>
    : Fields<&tc::gossip::PingReq::origin, &tc::gossip::PingReq::target,
             &tc::gossip::PingReq::sequence, &tc::gossip::PingReq::indirect> {};
// Not the top-level Ping, which is Probe<11> and holds just a nonce; this one travels inside a
// GossipMessage.
template <> struct Shape<tc::gossip::Ping>
    : Fields<&tc::gossip::Ping::sender, &tc::gossip::Ping::sequence,
             &tc::gossip::Ping::lamport_time> {};
template <> struct Shape<tc::gossip::Ack>
    : Fields<&tc::gossip::Ack::sender, &tc::gossip::Ack::sequence, &tc::gossip::Ack::target> {};
// payload is plain bytes to the codec, so decoding this record leaves its content undecoded and
// checks no signature; both are up to the receiver.
template <> struct Shape<tc::SignedGossipMessage>
    : Fields<&tc::SignedGossipMessage::sender, &tc::SignedGossipMessage::public_key,
             &tc::SignedGossipMessage::payload, &tc::SignedGossipMessage::signature,
             &tc::SignedGossipMessage::sequence, &tc::SignedGossipMessage::timestamp> {};

// One shape serves RequestVote (K = 0) and PreVote (K = 2). K itself is not a field: on the wire
// the Payload index tells them apart, and it equals K only while the variant keeps its order.
template <int K> struct Shape<tc::VoteRequest<K>>
    : Fields<&tc::VoteRequest<K>::term, &tc::VoteRequest<K>::candidate_id,
             &tc::VoteRequest<K>::last_log_index, &tc::VoteRequest<K>::last_log_term,
             &tc::VoteRequest<K>::state_embedding> {};
template <int K> struct Shape<tc::VoteResponse<K>>
    : Fields<&tc::VoteResponse<K>::term, &tc::VoteResponse<K>::vote_granted,
             &tc::VoteResponse<K>::voter_id> {};
// Covers Ping (11) and Pong (12), which differ in nothing but their kind.
template <int K> struct Shape<tc::Probe<K>> : Fields<&tc::Probe<K>::nonce> {};

template <> struct Shape<tc::TimeoutNow>
    : Fields<&tc::TimeoutNow::term, &tc::TimeoutNow::leader_id> {};
template <> struct Shape<tc::AppendEntries>
    : Fields<&tc::AppendEntries::term, &tc::AppendEntries::leader_id,
             &tc::AppendEntries::prev_log_index, &tc::AppendEntries::prev_log_term,
             &tc::AppendEntries::entries, &tc::AppendEntries::leader_commit,
             &tc::AppendEntries::block_embedding> {};
template <> struct Shape<tc::AppendEntriesResponse>
    : Fields<&tc::AppendEntriesResponse::term, &tc::AppendEntriesResponse::success,
             &tc::AppendEntriesResponse::follower_id, &tc::AppendEntriesResponse::match_index,
             &tc::AppendEntriesResponse::used_fast_path> {};
template <> struct Shape<tc::Heartbeat>
    : Fields<&tc::Heartbeat::term, &tc::Heartbeat::commit_index, &tc::Heartbeat::leader_id> {};
template <> struct Shape<tc::BlockBatch>
    : Fields<&tc::BlockBatch::blocks, &tc::BlockBatch::height> {};
template <> struct Shape<tc::BlockRequest>
    : Fields<&tc::BlockRequest::requester, &tc::BlockRequest::from_height,
             &tc::BlockRequest::to_height> {};
template <> struct Shape<tc::SnapshotChunk>
    : Fields<&tc::SnapshotChunk::index, &tc::SnapshotChunk::snapshot_hash,
             &tc::SnapshotChunk::data, &tc::SnapshotChunk::offset,
             &tc::SnapshotChunk::total_size, &tc::SnapshotChunk::done> {};
template <> struct Shape<tc::TxPrepare>
    : Fields<&tc::TxPrepare::tx_id, &tc::TxPrepare::coordinator, &tc::TxPrepare::shard_id,
             &tc::TxPrepare::operations, &tc::TxPrepare::delta_embedding,
             &tc::TxPrepare::timeout_ms> {};
template <> struct Shape<tc::TxPrepareResponse>
    : Fields<&tc::TxPrepareResponse::tx_id, &tc::TxPrepareResponse::shard_id,
             &tc::TxPrepareResponse::vote> {};
template <> struct Shape<tc::TxCommit> : Fields<&tc::TxCommit::tx_id, &tc::TxCommit::shards> {};
template <> struct Shape<tc::TxAbort>
    : Fields<&tc::TxAbort::tx_id, &tc::TxAbort::reason, &tc::TxAbort::shards> {};
template <> struct Shape<tc::TxAck>
    : Fields<&tc::TxAck::tx_id, &tc::TxAck::shard_id, &tc::TxAck::success,
             &tc::TxAck::error> {};
// decode_message_head reads these by position: request_id at 0, query at 1, shard_id at 2. It has
// to get past the whole statement to reach the shard, so a long query can leave the shard id out
// of a short head.
template <> struct Shape<tc::QueryRequest>
    : Fields<&tc::QueryRequest::request_id, &tc::QueryRequest::query,
             &tc::QueryRequest::shard_id, &tc::QueryRequest::embedding,
             &tc::QueryRequest::timeout_ms> {};
// With shard_id at position 1, ahead of the result, a short head can yield both ids however large
// the result is. Moving either field means changing decode_message_head as well.
template <> struct Shape<tc::QueryResponse>
    : Fields<&tc::QueryResponse::request_id, &tc::QueryResponse::shard_id,
             &tc::QueryResponse::result, &tc::QueryResponse::execution_time_us,
             &tc::QueryResponse::success, &tc::QueryResponse::error> {};
template <> struct Shape<tc::MergeInit>
    : Fields<&tc::MergeInit::merge_id, &tc::MergeInit::initiator,
             &tc::MergeInit::participants, &tc::MergeInit::summary> {};
// summary and reason are optional independently of accepted, so a reader has to check each before
// using it.
template <> struct Shape<tc::MergeInitResponse>
    : Fields<&tc::MergeInitResponse::merge_id, &tc::MergeInitResponse::responder,
             &tc::MergeInitResponse::accepted, &tc::MergeInitResponse::summary,
             &tc::MergeInitResponse::reason> {};
template <> struct Shape<tc::MembershipExchange>
    : Fields<&tc::MembershipExchange::merge_id, &tc::MembershipExchange::sender,
             &tc::MembershipExchange::view> {};
template <> struct Shape<tc::DataMergeRequest>
    : Fields<&tc::DataMergeRequest::merge_id, &tc::DataMergeRequest::requester,
             &tc::DataMergeRequest::from_index, &tc::DataMergeRequest::to_index,
             &tc::DataMergeRequest::keys> {};
template <> struct Shape<tc::DataMergeResponse>
    : Fields<&tc::DataMergeResponse::merge_id, &tc::DataMergeResponse::sender,
             &tc::DataMergeResponse::deltas, &tc::DataMergeResponse::state_embedding,
             &tc::DataMergeResponse::has_more> {};
template <> struct Shape<tc::TxReconcileRequest>
    : Fields<&tc::TxReconcileRequest::merge_id, &tc::TxReconcileRequest::sender,
             &tc::TxReconcileRequest::pending> {};
// to_commit and to_abort share a type; swapping them would still compile and decode, but turn
// commits into aborts.
template <> struct Shape<tc::TxReconcileResponse>
    : Fields<&tc::TxReconcileResponse::merge_id, &tc::TxReconcileResponse::sender,
             &tc::TxReconcileResponse::pending, &tc::TxReconcileResponse::to_commit,
             &tc::TxReconcileResponse::to_abort> {};
template <> struct Shape<tc::MergeFinalize>
    : Fields<&tc::MergeFinalize::merge_id, &tc::MergeFinalize::sender,
             &tc::MergeFinalize::success, &tc::MergeFinalize::merged_state_hash,
             &tc::MergeFinalize::conflicts_resolved, &tc::MergeFinalize::merged_index> {};

// Encoding goes through payload() and decoding through message_from_payload. Message adds no layer
// of its own: decode_message_head finds the variant's index, 18 for a QueryRequest, right at the
// root.
template <> struct Shape<tc::Message>
    : Via<tc::Message, tc::Message::Payload, &tc::Message::payload,
          &tc::detail::message_from_payload> {};
// clang-format on

}  // namespace quorvel::binary_codec

#pragma once

// The cluster's wire messages: one tagged union, `Message`, of thirty kinds covering
// consensus, block exchange, distributed transactions, remote queries, gossip and the merging
// of partitions. Every node encodes and decodes the same bytes: the codec's form of the kinds
// and records below, each by its fields in the order declared here. A frame on the wire is
// the encoded message behind its length (tcp/framing.hpp).
//
// All records are plain values with deep copies.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "tensor_chain/block.hpp"
#include "tensor_store/vector_index/sparse_vector.hpp"

namespace quorvel::tensor_chain {

using tensor_store::SparseVector;

// Kinds that carry no fields, written as their index.
enum class MergeOp : std::uint8_t { Put, Delete, Update };
enum class TxPhase : std::uint8_t { Preparing, Prepared, Committing, Committed, Aborting, Aborted };
// 0 healthy and 2 failed are the values the membership view reads.
enum class NodeHealth : std::uint8_t { Healthy, Degraded, Failed, Unknown };

struct AddLearner {
  std::string node_id;
  friend bool operator==(const AddLearner&, const AddLearner&) = default;
};
struct PromoteLearner {
  std::string node_id;
  friend bool operator==(const PromoteLearner&, const PromoteLearner&) = default;
};
struct RemoveNode {
  std::string node_id;
  friend bool operator==(const RemoveNode&, const RemoveNode&) = default;
};
struct JointChange {
  std::vector<std::string> old_voters;
  std::vector<std::string> new_voters;
  friend bool operator==(const JointChange&, const JointChange&) = default;
};
using ConfigChange = std::variant<AddLearner, PromoteLearner, RemoveNode, JointChange>;
// One kind, Replace (index 0), holding the new codebook.
using CodebookChange = std::variant<GlobalCodebookSnapshot>;

struct LogEntry {
  std::uint64_t term = 0;
  std::uint64_t index = 0;
  Block block;
  std::optional<ConfigChange> config_change;
  std::optional<CodebookChange> codebook_change;
  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

struct TxVoteYes {
  std::uint64_t lock_handle = 0;
  SparseVector delta{0};
  std::vector<std::string> locked_keys;
  friend bool operator==(const TxVoteYes&, const TxVoteYes&) = default;
};
struct TxVoteNo {
  std::string reason;
  friend bool operator==(const TxVoteNo&, const TxVoteNo&) = default;
};
struct TxVoteConflict {
  float similarity = 0;
  std::uint64_t conflicting_tx = 0;
  friend bool operator==(const TxVoteConflict&, const TxVoteConflict&) = default;
};
using TxVote = std::variant<TxVoteYes, TxVoteNo, TxVoteConflict>;

struct MergeDeltaEntry {
  std::string key;
  std::uint64_t index = 0;
  std::uint64_t timestamp = 0;
  MergeOp op = MergeOp::Put;
  Hash value_hash{};
  friend bool operator==(const MergeDeltaEntry&, const MergeDeltaEntry&) = default;
};

struct PendingTxState {
  std::uint64_t tx_id = 0;
  TxPhase phase = TxPhase::Preparing;
  std::string coordinator;
  std::vector<std::uint64_t> shards;
  std::map<std::uint64_t, bool> votes;
  std::optional<SparseVector> delta;
  std::uint64_t started_at = 0;
  friend bool operator==(const PendingTxState&, const PendingTxState&) = default;
};

struct GossipNodeState {
  std::string node_id;
  NodeHealth health = NodeHealth::Healthy;
  std::uint64_t incarnation = 0;
  std::uint64_t heartbeat = 0;
  std::uint64_t timestamp = 0;
  friend bool operator==(const GossipNodeState&, const GossipNodeState&) = default;
};

struct MembershipViewSummary {
  std::string node_id;
  std::uint64_t version = 0;
  std::vector<GossipNodeState> nodes;
  Hash view_hash{};
  std::uint64_t timestamp = 0;
  friend bool operator==(const MembershipViewSummary&, const MembershipViewSummary&) = default;
};

struct PartitionStateSummary {
  std::string node_id;
  std::uint64_t last_index = 0;
  std::uint64_t last_term = 0;
  std::optional<SparseVector> state_embedding;
  std::vector<std::uint64_t> pending_tx_ids;
  Hash state_hash{};
  std::uint64_t timestamp = 0;
  friend bool operator==(const PartitionStateSummary&, const PartitionStateSummary&) = default;
};

namespace gossip {
struct Sync {
  std::string sender;
  std::vector<GossipNodeState> states;
  std::uint64_t lamport_time = 0;
  friend bool operator==(const Sync&, const Sync&) = default;
};
struct Suspect {
  std::string reporter;
  std::string node_id;
  std::uint64_t incarnation = 0;
  friend bool operator==(const Suspect&, const Suspect&) = default;
};
struct Alive {
  std::string node_id;
  std::uint64_t incarnation = 0;
  friend bool operator==(const Alive&, const Alive&) = default;
};
struct Dead {
  std::string reporter;
  std::string node_id;
  std::uint64_t incarnation = 0;
  friend bool operator==(const Dead&, const Dead&) = default;
};
struct PingReq {
  std::string origin;
  std::string target;
  std::uint64_t sequence = 0;
  bool indirect = false;
  friend bool operator==(const PingReq&, const PingReq&) = default;
};
struct Ping {
  std::string sender;
  std::uint64_t sequence = 0;
  std::uint64_t lamport_time = 0;
  friend bool operator==(const Ping&, const Ping&) = default;
};
struct Ack {
  std::string sender;
  std::uint64_t sequence = 0;
  std::string target;
  friend bool operator==(const Ack&, const Ack&) = default;
};
}  // namespace gossip
using GossipMessage = std::variant<gossip::Sync, gossip::Suspect, gossip::Alive, gossip::Dead,
                                   gossip::PingReq, gossip::Ping, gossip::Ack>;

struct SignedGossipMessage {
  std::string sender;
  std::array<std::uint8_t, 32> public_key{};
  Bytes payload;
  Bytes signature;
  std::uint64_t sequence = 0;
  std::uint64_t timestamp = 0;
  friend bool operator==(const SignedGossipMessage&, const SignedGossipMessage&) = default;
};

// Kinds with identical fields differ only in their index; the template parameter keeps them
// distinct types.
template <int Kind>
struct VoteRequest {
  std::uint64_t term = 0;
  std::string candidate_id;
  std::uint64_t last_log_index = 0;
  std::uint64_t last_log_term = 0;
  SparseVector state_embedding{0};
  friend bool operator==(const VoteRequest&, const VoteRequest&) = default;
};
template <int Kind>
struct VoteResponse {
  std::uint64_t term = 0;
  bool vote_granted = false;
  std::string voter_id;
  friend bool operator==(const VoteResponse&, const VoteResponse&) = default;
};
template <int Kind>
struct Probe {
  std::uint64_t nonce = 0;
  friend bool operator==(const Probe&, const Probe&) = default;
};

using RequestVote = VoteRequest<0>;
using RequestVoteResponse = VoteResponse<1>;
using PreVote = VoteRequest<2>;
using PreVoteResponse = VoteResponse<3>;
using Ping = Probe<11>;
using Pong = Probe<12>;

struct TimeoutNow {
  std::uint64_t term = 0;
  std::string leader_id;
  friend bool operator==(const TimeoutNow&, const TimeoutNow&) = default;
};
struct AppendEntries {
  std::uint64_t term = 0;
  std::string leader_id;
  std::uint64_t prev_log_index = 0;
  std::uint64_t prev_log_term = 0;
  std::vector<LogEntry> entries;
  std::uint64_t leader_commit = 0;
  std::optional<SparseVector> block_embedding;
  friend bool operator==(const AppendEntries&, const AppendEntries&) = default;
};
struct AppendEntriesResponse {
  std::uint64_t term = 0;
  bool success = false;
  std::string follower_id;
  std::uint64_t match_index = 0;
  bool used_fast_path = false;
  friend bool operator==(const AppendEntriesResponse&, const AppendEntriesResponse&) = default;
};
struct Heartbeat {
  std::uint64_t term = 0;
  std::uint64_t commit_index = 0;
  std::string leader_id;
  friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};
struct BlockBatch {
  std::vector<Block> blocks;
  std::uint64_t height = 0;
  friend bool operator==(const BlockBatch&, const BlockBatch&) = default;
};
struct BlockRequest {
  std::string requester;
  std::uint64_t from_height = 0;
  std::uint64_t to_height = 0;
  friend bool operator==(const BlockRequest&, const BlockRequest&) = default;
};
struct SnapshotChunk {
  std::uint64_t index = 0;
  Hash snapshot_hash{};
  Bytes data;
  std::uint64_t offset = 0;
  std::uint64_t total_size = 0;
  bool done = false;
  friend bool operator==(const SnapshotChunk&, const SnapshotChunk&) = default;
};
struct TxPrepare {
  std::uint64_t tx_id = 0;
  std::string coordinator;
  std::uint64_t shard_id = 0;
  std::vector<block::Transaction> operations;
  SparseVector delta_embedding{0};
  std::uint64_t timeout_ms = 0;
  friend bool operator==(const TxPrepare&, const TxPrepare&) = default;
};
struct TxPrepareResponse {
  std::uint64_t tx_id = 0;
  std::uint64_t shard_id = 0;
  TxVote vote;
  friend bool operator==(const TxPrepareResponse&, const TxPrepareResponse&) = default;
};
struct TxCommit {
  std::uint64_t tx_id = 0;
  std::vector<std::uint64_t> shards;
  friend bool operator==(const TxCommit&, const TxCommit&) = default;
};
struct TxAbort {
  std::uint64_t tx_id = 0;
  std::string reason;
  std::vector<std::uint64_t> shards;
  friend bool operator==(const TxAbort&, const TxAbort&) = default;
};
struct TxAck {
  std::uint64_t tx_id = 0;
  std::uint64_t shard_id = 0;
  bool success = false;
  std::optional<std::string> error;
  friend bool operator==(const TxAck&, const TxAck&) = default;
};
// A statement for another node to run on its shard.
struct QueryRequest {
  std::uint64_t request_id = 0;
  std::string query;
  std::uint64_t shard_id = 0;
  std::optional<SparseVector> embedding;
  std::uint64_t timeout_ms = 0;
  friend bool operator==(const QueryRequest&, const QueryRequest&) = default;
};
// The answer to a QueryRequest: on success `result` holds the encoded QueryResult, otherwise
// `error` the failure's text.
struct QueryResponse {
  std::uint64_t request_id = 0;
  std::uint64_t shard_id = 0;
  Bytes result;
  std::uint64_t execution_time_us = 0;
  bool success = false;
  std::optional<std::string> error;
  friend bool operator==(const QueryResponse&, const QueryResponse&) = default;
};
struct MergeInit {
  std::uint64_t merge_id = 0;
  std::string initiator;
  std::vector<std::string> participants;
  PartitionStateSummary summary;
  friend bool operator==(const MergeInit&, const MergeInit&) = default;
};
struct MergeInitResponse {
  std::uint64_t merge_id = 0;
  std::string responder;
  bool accepted = false;
  std::optional<PartitionStateSummary> summary;
  std::optional<std::string> reason;
  friend bool operator==(const MergeInitResponse&, const MergeInitResponse&) = default;
};
struct MembershipExchange {
  std::uint64_t merge_id = 0;
  std::string sender;
  MembershipViewSummary view;
  friend bool operator==(const MembershipExchange&, const MembershipExchange&) = default;
};
struct DataMergeRequest {
  std::uint64_t merge_id = 0;
  std::string requester;
  std::uint64_t from_index = 0;
  std::uint64_t to_index = 0;
  std::vector<std::string> keys;
  friend bool operator==(const DataMergeRequest&, const DataMergeRequest&) = default;
};
struct DataMergeResponse {
  std::uint64_t merge_id = 0;
  std::string sender;
  std::vector<MergeDeltaEntry> deltas;
  std::optional<SparseVector> state_embedding;
  bool has_more = false;
  friend bool operator==(const DataMergeResponse&, const DataMergeResponse&) = default;
};
struct TxReconcileRequest {
  std::uint64_t merge_id = 0;
  std::string sender;
  std::vector<PendingTxState> pending;
  friend bool operator==(const TxReconcileRequest&, const TxReconcileRequest&) = default;
};
struct TxReconcileResponse {
  std::uint64_t merge_id = 0;
  std::string sender;
  std::vector<PendingTxState> pending;
  std::vector<std::uint64_t> to_commit;
  std::vector<std::uint64_t> to_abort;
  friend bool operator==(const TxReconcileResponse&, const TxReconcileResponse&) = default;
};
struct MergeFinalize {
  std::uint64_t merge_id = 0;
  std::string sender;
  bool success = false;
  Hash merged_state_hash{};
  std::uint32_t conflicts_resolved = 0;
  std::uint64_t merged_index = 0;
  friend bool operator==(const MergeFinalize&, const MergeFinalize&) = default;
};

class Message {
 public:
  // In kind order: the index of each alternative is the kind's index on the wire.
  using Payload =
      std::variant<RequestVote, RequestVoteResponse, PreVote, PreVoteResponse, TimeoutNow,
                   AppendEntries, AppendEntriesResponse, Heartbeat, BlockBatch, BlockRequest,
                   SnapshotChunk, Ping, Pong, TxPrepare, TxPrepareResponse, TxCommit, TxAbort,
                   TxAck, QueryRequest, QueryResponse, GossipMessage, SignedGossipMessage,
                   MergeInit, MergeInitResponse, MembershipExchange, DataMergeRequest,
                   DataMergeResponse, TxReconcileRequest, TxReconcileResponse, MergeFinalize>;

  Message() = default;
  template <typename P>
    requires std::is_constructible_v<Payload, P&&>
  Message(P&& payload) : payload_(std::forward<P>(payload)) {}  // NOLINT: a kind is a message

  const Payload& payload() const { return payload_; }
  std::size_t kind() const { return payload_.index(); }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&payload_);
  }

  friend bool operator==(const Message&, const Message&) = default;

 private:
  Payload payload_;
};

namespace detail {
template <typename T, typename... Ts>
constexpr std::size_t index_in(const std::variant<Ts...>*) {
  std::size_t index = 0;
  (void)((std::is_same_v<T, Ts> || (++index, false)) || ...);
  return index;
}
}  // namespace detail

// The kind (Message::kind) of the messages whose payload is a T.
template <typename T>
inline constexpr std::size_t kKindOf =
    detail::index_in<T>(static_cast<const Message::Payload*>(nullptr));

// The codec's bytes of a message; fails (SerializationError) only for text that is not UTF-8.
Result<Bytes> encode_message(const Message& message);
// The message `bytes` hold, which must be exactly one; SerializationError otherwise.
Result<Message> decode_message(std::span<const std::uint8_t> bytes);

// What the first bytes of an encoded message tell of it, for a reader that lets the rest go:
// its kind and, for a QueryRequest or a QueryResponse, its request id, and its shard id when
// those bytes reach it (an answer's comes right after the request id, a request's after the
// statement's text).
struct MessageHead {
  std::size_t kind = 0;
  std::optional<std::uint64_t> request_id;
  std::optional<std::uint64_t> shard_id;
};
// Nothing when `head` is not the beginning of any message: a kind there is none of, or a query
// or answer whose request id it does not hold.
std::optional<MessageHead> decode_message_head(std::span<const std::uint8_t> head);

}  // namespace quorvel::tensor_chain

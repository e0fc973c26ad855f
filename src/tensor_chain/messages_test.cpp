/*
 * Checks the binary form of the cluster's messages: what is encoded decodes to an equal value, and
 * the index of each kind and the field order of several records stay put. The small builders at
 * the top supply fixed sample values, and every_kind() gathers them into one list that both the
 * round-trip test and the message-head test walk by position. Other tests compare a record with a
 * tuple of the same types, feed in damaged input, and read the kind and ids from only the first
 * bytes of a message.
 */
#include "tensor_chain/messages.hpp"

#include <gtest/gtest.h>

#include "tensor_chain/message_shapes.hpp"

namespace quorvel::tensor_chain {
namespace {

using binary_codec::encode;

// Two entries of opposite sign in a vector of 16, so sparse(0.5f) holds 0.5 and -0.5. Callers pass
// different values to tell one message's vector from another's.
SparseVector sparse(float value) { return SparseVector::from_parts(16, {2, 9}, {value, -value}); }
// Fills the whole hash with one byte, so hashes made from different fills are unequal.
Hash hash_of(std::uint8_t fill) {
  Hash hash;
  hash.fill(fill);
  return hash;
}

// Gives the same block on each call, with two kinds of transaction and one validator signature, so
// the nested lists and variants are encoded with something in them.
Block sample_block() {
  Block block;
  block.header.height = 3;
  block.header.prev_hash = hash_of(1);
  block.header.proposer = "p";
  block.header.delta_embedding = sparse(0.5f);
  block.header.quantized_codes = {7};
  block.header.signature = {1, 2};
  block.transactions = {block::Put{"k", {1}}, block::TableDelete{"t", 2}};
  block.signatures = {ValidatorSignature{"v", {3}, hash_of(4)}};
  return block;
}

// Filled by position, as the other samples are: a field inserted or moved in the struct shifts the
// values here.
PartitionStateSummary summary() { return {"n1", 5, 6, sparse(1.5f), {7, 8}, hash_of(9), 10}; }

GossipNodeState node_state(std::string id, NodeHealth health) {
  return {std::move(id), health, 2, 3, 4};
}

// Holds one vote of each value, so a codec that lost the flag would not give back an equal state.
PendingTxState pending() {
  return {11, TxPhase::Committing, "c", {1, 2}, {{1, true}, {2, false}}, sparse(2.0f), 12};
}

// One message of every kind, in kind order, each field set to something other than its
// default.
std::vector<Message> every_kind() {
  // Named apart because it goes inside the first log entry below; the second entry has no codebook
  // change, so both states of that optional are encoded.
  GlobalCodebookSnapshot codebook{2, {CodebookEntry{1, {0.5f}, 1.0f, 2, 3, 4, "l"}}, 1};
  // Position is the expected kind: RequestVote is 0, QueryRequest 18 and MergeFinalize 29. A
  // message put in the wrong place fails the index check, and a new kind needs its entry here and
  // the count of 30 raised.
  return {
      RequestVote{1, "cand", 2, 3, sparse(1.0f)},
      RequestVoteResponse{4, true, "voter"},
      PreVote{5, "cand2", 6, 7, sparse(2.0f)},
      PreVoteResponse{8, true, "voter2"},
      TimeoutNow{9, "leader"},
      AppendEntries{10,
                    "leader",
                    11,
                    12,
                    {LogEntry{1, 2, sample_block(), ConfigChange(JointChange{{"a"}, {"a", "b"}}),
                              CodebookChange(codebook)},
                     LogEntry{3, 4, sample_block(), ConfigChange(RemoveNode{"x"}), std::nullopt}},
                    13,
                    sparse(3.0f)},
      AppendEntriesResponse{14, true, "f", 15, true},
      Heartbeat{16, 17, "leader"},
      BlockBatch{{sample_block(), sample_block()}, 18},
      BlockRequest{"req", 19, 20},
      SnapshotChunk{21, hash_of(5), {1, 2, 3}, 22, 23, true},
      Ping{24},
      Pong{25},
      TxPrepare{26, "coord", 27, {block::Delete{"d"}}, sparse(4.0f), 28},
      TxPrepareResponse{29, 30, TxVote(TxVoteYes{31, sparse(5.0f), {"k1", "k2"}})},
      TxCommit{32, {1, 2, 3}},
      TxAbort{33, "why", {4}},
      TxAck{34, 35, true, "err"},
      QueryRequest{36, "SELECT * FROM t", 2, sparse(6.0f), 5000},
      QueryResponse{37, 2, {9, 8, 7}, 38, true, "e"},
      GossipMessage(gossip::Sync{"s", {node_state("a", NodeHealth::Failed)}, 39}),
      SignedGossipMessage{"s", hash_of(6), {1}, {2}, 40, 41},
      MergeInit{42, "init", {"a", "b"}, summary()},
      MergeInitResponse{43, "resp", true, summary(), "because"},
      MembershipExchange{
          44, "s",
          MembershipViewSummary{"n", 45, {node_state("b", NodeHealth::Degraded)}, hash_of(7), 46}},
      DataMergeRequest{47, "r", 48, 49, {"k"}},
      DataMergeResponse{
          50, "s", {MergeDeltaEntry{"k", 51, 52, MergeOp::Delete, hash_of(8)}}, sparse(7.0f), true},
      TxReconcileRequest{53, "s", {pending()}},
      TxReconcileResponse{54, "s", {pending()}, {55}, {56, 57}},
      MergeFinalize{58, "s", true, hash_of(10), 59, 60},
  };
}

TEST(Messages, EveryKindRoundTripsWithItsIndex) {
  const auto messages = every_kind();
  ASSERT_EQ(messages.size(), 30u);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(messages[i].kind(), i);
    const Bytes bytes = encode_message(messages[i]).value();
    const auto back = decode_message(bytes);
    // Asserted rather than expected, because the next line dereferences the result.
    ASSERT_TRUE(back) << "kind " << i;
    EXPECT_EQ(*back, messages[i]) << "kind " << i;
  }
}

TEST(Messages, GossipKindsRoundTrip) {
  // The list of every kind carries only a Sync as its gossip message, so the other alternatives
  // inside that one kind are covered here.
  const std::vector<GossipMessage> kinds = {
      gossip::Sync{"s", {}, 1},  gossip::Suspect{"r", "n", 2},       gossip::Alive{"n", 3},
      gossip::Dead{"r", "n", 4}, gossip::PingReq{"o", "t", 5, true}, gossip::Ping{"s", 6, 7},
      gossip::Ack{"s", 8, "t"}};
  for (const auto& kind : kinds) {
    const Message message(kind);
    EXPECT_EQ(decode_message(encode_message(message).value()).value(), message);
  }
  // The sample TxPrepareResponse votes yes; these are the no and conflict votes.
  for (const TxVote& vote : {TxVote(TxVoteNo{"no"}), TxVote(TxVoteConflict{0.75f, 9})}) {
    const Message message(TxPrepareResponse{1, 2, vote});
    EXPECT_EQ(decode_message(encode_message(message).value()).value(), message);
  }
}

// A record encodes exactly as the tuple of its field types in the declared order, so these
// pin the order and the type of every field.
TEST(Messages, FieldOrdersAreTheDeclaredOnes) {
  const QueryRequest request{36, "q", 2, std::nullopt, 5000};
  EXPECT_EQ(encode(request).value(), encode(std::tuple<std::uint64_t, std::string, std::uint64_t,
                                                       std::optional<SparseVector>, std::uint64_t>{
                                                36, "q", 2, std::nullopt, 5000})
                                         .value());
  const QueryResponse response{1, 2, {3}, 4, false, "e"};
  EXPECT_EQ(encode(response).value(),
            encode(std::tuple<std::uint64_t, std::uint64_t, Bytes, std::uint64_t, bool,
                              std::optional<std::string>>{1, 2, {3}, 4, false, "e"})
                .value());
  const GlobalCodebookSnapshot codebook{2, {}, 1};
  // The codebook change is matched against an optional variant with a single alternative, so
  // replacing that variant by a bare snapshot in the record would change the types compared.
  const LogEntry entry{1, 2, Block{}, std::nullopt, CodebookChange(codebook)};
  EXPECT_EQ(encode(entry).value(),
            encode(std::tuple<std::uint64_t, std::uint64_t, Block, std::optional<ConfigChange>,
                              std::optional<std::variant<GlobalCodebookSnapshot>>>{
                       1, 2, Block{}, std::nullopt, codebook})
                .value());
  // A refusal with neither summary nor reason, which pins how two absent optionals in a row are
  // encoded.
  const MergeInitResponse refused{1, "r", false, std::nullopt, std::nullopt};
  EXPECT_EQ(
      encode(refused).value(),
      encode(std::tuple<std::uint64_t, std::string, bool, std::optional<PartitionStateSummary>,
                        std::optional<std::string>>{1, "r", false, std::nullopt, std::nullopt})
          .value());
  const MergeFinalize finalize{1, "s", true, hash_of(2), 3, 4};
  EXPECT_EQ(encode(finalize).value(),
            encode(std::tuple<std::uint64_t, std::string, bool, Hash, std::uint32_t, std::uint64_t>{
                       1, "s", true, hash_of(2), 3, 4})
                .value());
  const PendingTxState state = pending();
  EXPECT_EQ(
      encode(state).value(),
      encode(std::tuple<std::uint64_t, TxPhase, std::string, std::vector<std::uint64_t>,
                        std::map<std::uint64_t, bool>, std::optional<SparseVector>, std::uint64_t>{
                 state.tx_id, TxPhase::Committing, state.coordinator, state.shards, state.votes,
                 state.delta, state.started_at})
          .value());
}

TEST(Messages, KindsWithTheSameFieldsDifferOnlyInTheIndex) {
  const Bytes vote = encode_message(RequestVote{1, "c", 2, 3, sparse(1.0f)}).value();
  const Bytes pre = encode_message(PreVote{1, "c", 2, 3, sparse(1.0f)}).value();
  EXPECT_NE(vote, pre);
  // The field values are equal too, so equal sizes show that the two indexes take the same space.
  EXPECT_EQ(vote.size(), pre.size());
  EXPECT_NE(encode_message(Ping{1}).value(), encode_message(Pong{1}).value());
  // Decoding as the other kind's shape is impossible: the index decides.
  EXPECT_TRUE(std::holds_alternative<PreVote>(decode_message(pre).value().payload()));
}

TEST(Messages, DecodingRefusesBadBytes) {
  // A whole, valid Ping with one byte left over: the decoder has to use up its input, not just
  // find a message at the front.
  Bytes bytes = encode_message(Ping{1}).value();
  bytes.push_back(0);
  EXPECT_EQ(decode_message(bytes).error().message(),
            "serialization error: data does not match its declared shape");
  EXPECT_FALSE(decode_message(Bytes{}));
}

// The first 64 bytes of a message, all a reader keeps of one too large for it, tell its kind
// and, for a query or its answer, its request id, with large ids and fields around them; and
// its shard id as far as those bytes reach it. Bytes that begin no message tell nothing.
TEST(Messages, TheHeadOfAMessageTellsItsKindAndRequestId) {
  // The min keeps first() within the encoded bytes, since asking a span for more than it has is
  // undefined. The buffer ends with the lambda, so the head returned must not point into it.
  const auto head_of = [](const Message& message, std::size_t bytes = 64) {
    const Bytes encoded = encode_message(message).value();
    return decode_message_head(
        std::span<const std::uint8_t>(encoded).first(std::min(bytes, encoded.size())));
  };
  const auto messages = every_kind();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(i);
    const auto head = head_of(messages[i]);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->kind, i);
    // Other kinds report no request id even when they begin with a number, as TxPrepare does with
    // 26.
    const bool query = i == kKindOf<QueryRequest> || i == kKindOf<QueryResponse>;
    EXPECT_EQ(head->request_id.has_value(), query);
  }
  // Fixed numbers, because the list alone would still pass if a kind and its sample were moved
  // together.
  EXPECT_EQ(kKindOf<QueryRequest>, 18u);
  EXPECT_EQ(kKindOf<QueryResponse>, 19u);

  // Six below 2^64, so the id is near the largest a 64-bit field can hold.
  constexpr std::uint64_t kId = ~std::uint64_t{0} - 5;
  const std::string long_text(10'000, 'q');
  struct Case {
    Message message;
    std::optional<std::uint64_t> shard_id;
    const char* why;
  };
  // An answer has its shard id straight after the request id, so 100,000 bytes of payload behind
  // it do not matter. A request has its statement in between: "q" leaves shard 7 within the 64
  // bytes, while 10,000 characters push it out and the shard id is left empty.
  const Case cases[] = {
      {QueryResponse{kId, 7, Bytes(100'000, 1), 9, true, long_text}, 7, "a large answer"},
      {QueryRequest{kId, "q", 7, sparse(1.0f), 5}, 7, "a short statement"},
      {QueryRequest{kId, long_text, 7, std::nullopt, 5}, std::nullopt,
       "a statement longer than the head"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const auto head = head_of(c.message);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->kind, c.message.kind());
    // Compares the optional itself, so a missing id fails the check instead of being dereferenced.
    EXPECT_EQ(head->request_id, kId);
    EXPECT_EQ(head->shard_id, c.shard_id);
  }

  // A query cut before its request id is complete gives no head at all, unlike one cut before its
  // shard id, which still gives the kind and request id.
  EXPECT_FALSE(head_of(QueryRequest{kId, "q", 7, std::nullopt, 5}, 3)) << "cut within the id";
  EXPECT_FALSE(decode_message_head({}));
  // 30 is the first index past the last kind, 29. The buffers are a full 64 bytes long, so it is
  // the kind that is refused and not a short input.
  for (const std::uint8_t kind : {std::uint8_t{30}, std::uint8_t{0xFF}}) {
    const Bytes bytes(64, kind);
    EXPECT_FALSE(decode_message_head(bytes)) << int{kind};
  }
}

}  // namespace
}  // namespace quorvel::tensor_chain

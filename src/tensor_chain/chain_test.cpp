/*
 * Drives the chain through TensorChain over a fresh TensorStore: appending, reading damaged
 * records, verification, key history, transaction ids and open workspaces. Most chain tests build
 * their blocks with grow(), then alter the "chain:block:N" records directly; this works because
 * the chain and the test's own `store` handle share the same records. Expected messages are mostly
 * written out in full, so a changed error text fails here.
 */
#include "tensor_chain/chain.hpp"

#include <gtest/gtest.h>

#include <set>

#include "platform/env/mem_env.hpp"
#include "platform/logging.hpp"
#include "tensor_chain/testing.hpp"

namespace quorvel::tensor_chain {
namespace {

using tensor_store::TensorStore;
using test::next_block;

// The value is fixed because the tests that use this look at keys and heights.
block::Transaction put(std::string key) { return block::Put{std::move(key), {1}}; }

// A chain of genesis plus `count` blocks, each holding the transactions `make(i)` gives.
template <typename Make>
void grow(TensorChain& chain, int count, Make make, const test::Seed* seed = nullptr) {
  // A failed ASSERT leaves grow() but not the test that called it, so the test carries on with a
  // shorter chain.
  ASSERT_TRUE(chain.append(test::genesis_block()));
  for (int i = 1; i <= count; ++i) {
    // The tip is read back from the store each round, so every new block links to the header as it
    // was stored and decoded.
    const Block tip = chain.get_block(chain.height()).value().value();
    // A chain with validators needs `seed`, since append checks the signature of each block after
    // genesis.
    ASSERT_TRUE(chain.append(next_block(tip.header, make(i), seed)));
  }
}

TEST(Chain, BlocksAreStoredByHeightAndRead) {
  TensorStore store;
  TensorChain chain(store);
  EXPECT_EQ(chain.height(), 0u);
  // Height 0 is reported both for an empty chain and for genesis alone; the absent block 0 tells
  // them apart.
  EXPECT_EQ(chain.get_block(0).value(), std::nullopt);
  grow(chain, 2, [](int i) { return std::vector<block::Transaction>{put(std::to_string(i))}; });
  EXPECT_EQ(chain.height(), 2u);
  // The literal keys pin the stored format: a changed prefix would make existing chains
  // unreadable.
  EXPECT_TRUE(store.exists("chain:block:0"));
  EXPECT_TRUE(store.exists("chain:block:2"));
  const Block tip = chain.get_block(2).value().value();
  EXPECT_EQ(chain.tip_hash(), tip.hash());
  EXPECT_TRUE(chain.verify());

  // A second chain over the same store continues from the stored tip.
  TensorChain reopened(store);
  EXPECT_EQ(reopened.height(), 2u);
  EXPECT_EQ(reopened.tip_hash(), tip.hash());
}

TEST(Chain, AppendRefusesABlockThatDoesNotLink) {
  TensorStore store;
  TensorChain chain(store);
  Block not_genesis = test::genesis_block();
  // The chain is still empty, so this is refused by append's genesis height check, before any link
  // check.
  not_genesis.header.height = 3;
  EXPECT_FALSE(chain.append(not_genesis));
  ASSERT_TRUE(chain.append(test::genesis_block()));
  Block skip = next_block(test::genesis_block().header, {});
  // The proper successor of genesis has height 1; 2 leaves a gap.
  skip.header.height = 2;
  EXPECT_EQ(chain.append(skip).error().message(),
            "block validation failed: height 2 does not follow 0");
  // The refusal came before the put and before the tip moved, so both the height and the store are
  // unchanged.
  EXPECT_EQ(chain.height(), 0u);
  EXPECT_FALSE(store.exists("chain:block:2"));
}

TEST(Chain, ReadFailures) {
  TensorStore store;
  TensorChain chain(store);
  // The field exists and is a scalar, but a string rather than bytes, so it counts as missing
  // block data.
  tensor_store::TensorData wrong;
  wrong.set("_block",
            tensor_store::TensorValue::of_scalar(tensor_store::ScalarValue::of_string("x")));
  // Height 4 lies beyond the chain's tip; get_block_at looks up the key without comparing it to
  // the height.
  ASSERT_TRUE(store.put("chain:block:4", wrong));
  EXPECT_EQ(chain.get_block(4).error().message(), "storage error: missing block data");

  tensor_store::TensorData garbage;
  garbage.set("_block",
              tensor_store::TensorValue::of_scalar(tensor_store::ScalarValue::of_bytes({1, 2, 3})));
  ASSERT_TRUE(store.put("chain:block:5", garbage));
  const auto failed = chain.get_block(5);
  ASSERT_FALSE(failed);
  // Here the bytes are found but do not decode. Only the kind is compared, so the decoder's
  // wording may change.
  EXPECT_EQ(failed.error().kind(), ChainError::Kind::SerializationError);
}

TEST(ChainVerify, HeightZeroPassesWithoutAnyBlock) {
  TensorStore store;
  EXPECT_TRUE(TensorChain(store).verify());
}

TEST(ChainVerify, MissingBlocks) {
  TensorStore store;
  TensorChain chain(store);
  grow(chain, 2, [](int) { return std::vector<block::Transaction>{}; });
  // The chain keeps its height of 2 in memory, so verification still walks to 2 and meets the gap
  // at 1.
  ASSERT_TRUE(store.remove("chain:block:1"));
  EXPECT_EQ(chain.verify().error().message(), "block not found at height 1");
  // Now 0 and 1 are both gone. Genesis is fetched before the loop, so its absence is reported
  // first.
  ASSERT_TRUE(store.remove("chain:block:0"));
  EXPECT_EQ(chain.verify().error().message(), "chain is empty");
}

TEST(ChainVerify, ChecksSignaturesAfterLinksWithValidators) {
  const auto seed = test::seed_of(3);
  auto validators = std::make_shared<ValidatorRegistry>();
  // The signer must be registered before grow(), because append already checks signatures against
  // this registry.
  validators->insert("node-a", test::identity_of(seed));
  TensorStore store;
  TensorChain chain(store, validators);
  grow(
      chain, 3, [](int i) { return std::vector<block::Transaction>{put(std::to_string(i))}; },
      &seed);
  EXPECT_TRUE(chain.verify());

  // Rewrite block 3 unsigned: verification now reports the missing signature.
  Block third = chain.get_block(3).value().value();
  // Dropping the signature leaves the links intact, so block 3 passes its link check and fails on
  // the signature.
  third.header.signature.clear();
  tensor_store::TensorData record;
  record.set("_block", tensor_store::TensorValue::of_scalar(
                           tensor_store::ScalarValue::of_bytes(encode_block(third).value())));
  ASSERT_TRUE(store.put("chain:block:3", record));
  EXPECT_EQ(chain.verify().error().message(), "block validation failed: missing block signature");

  // A broken link in block 2 is found before that.
  Block second = chain.get_block(2).value().value();
  // The replaced root no longer matches the block's transactions. The walk reaches height 2 before
  // 3, so this error hides the missing signature.
  second.header.tx_root = Hash{};
  record.set("_block", tensor_store::TensorValue::of_scalar(
                           tensor_store::ScalarValue::of_bytes(encode_block(second).value())));
  ASSERT_TRUE(store.put("chain:block:2", record));
  EXPECT_EQ(chain.verify().error().message(),
            "block validation failed: tx_root does not match transactions");
}

TEST(ChainHistory, MatchesTheSubjectKeyOnly) {
  TensorStore store;
  TensorChain chain(store);
  grow(chain, 3, [](int i) -> std::vector<block::Transaction> {
    switch (i) {
      case 1:
        return {block::TableInsert{"users", {1}}, block::EdgeCreate{"a", "users", "T"}};
      case 2:
        return {put("x"), block::TableUpdate{"users", 4, {}}};
      default:
        return {block::TableDelete{"users", 4}, block::EdgeCreate{"users", "b", "T"}};
    }
  });
  const auto history = chain.history("users").value();
  // One match in block 1, one in block 2 and two in block 3. The edge from "a" to "users" does not
  // count, because an edge's subject is its start.
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history[0].first, 1u);
  EXPECT_EQ(history[0].second, block::Transaction(block::TableInsert{"users", {1}}));
  EXPECT_EQ(history[1].first, 2u);
  EXPECT_EQ(history[2].first, 3u);
  EXPECT_EQ(history[3].second, block::Transaction(block::EdgeCreate{"users", "b", "T"}));
  EXPECT_TRUE(chain.history("b").value().empty());  // an edge's `to` never matches

  // A missing block is skipped; one that cannot be read ends the walk.
  ASSERT_TRUE(store.remove("chain:block:2"));
  // Block 2 held one of the four matches, so three remain.
  EXPECT_EQ(chain.history("users").value().size(), 3u);
  // This record has no "_block" field at all, unlike the one in ReadFailures that holds the wrong
  // type.
  tensor_store::TensorData broken;
  ASSERT_TRUE(store.put("chain:block:1", broken));
  EXPECT_EQ(chain.history("users").error().message(), "storage error: missing block data");
}

TEST(TransactionIds, LayoutOfTheId) {
  constexpr std::uint64_t kEpoch = 1'704'067'200'000;
  platform::MemEnv env;
  std::set<std::uint64_t> ids;
  for (std::uint64_t i = 0; i < 200; ++i) {
    // Ten ids in each millisecond, 2^16 milliseconds after the epoch and on.
    env.set_now_millis(kEpoch + 65'536 + i / 10);
    const std::uint64_t id = transaction::generate_tx_id(env);
    // The top 16 bits hold the low 16 bits of the milliseconds since kEpoch. For i = 57 the offset
    // is 65,536 + 5 and the 65,536 wraps away, which leaves 5.
    EXPECT_EQ(id >> 48, i / 10) << id;
    ids.insert(id);
  }
  // Ten ids share each top value, so their lower 48 bits must differ.
  EXPECT_EQ(ids.size(), 200u);
}

TEST(Workspaces, BeginSnapshotsTheStoreAndKeepsTheWorkspace) {
  platform::MemEnv env;
  // The workspace takes its start time from the store's environment, so a fixed clock makes
  // started_at exact.
  env.set_now_millis(1'700'000'000'123);
  TensorStore store(env);
  tensor_store::TensorData record;
  record.set("v", tensor_store::TensorValue::of_scalar(tensor_store::ScalarValue::of_int(1)));
  ASSERT_TRUE(store.put("k", record));
  TensorChain chain(store);
  const auto workspace = chain.begin().value();
  // Nothing was written since begin(), so a snapshot taken now must equal the one the workspace
  // holds.
  EXPECT_EQ(workspace->snapshot(), store.snapshot_bytes().value());
  EXPECT_TRUE(workspace->operations().empty());
  EXPECT_EQ(workspace->started_at(), 1'700'000'000'123u);
  // Compares pointers: the manager hands out the same workspace, not a copy.
  EXPECT_EQ(chain.transactions().get(workspace->tx_id()), workspace);
  EXPECT_EQ(chain.transactions().release_latest(), workspace->tx_id());
  EXPECT_EQ(chain.transactions().open_count(), 0u);
  EXPECT_EQ(chain.transactions().release_latest(), std::nullopt);
}

TEST(Workspaces, FailedSnapshotKeepsNothing) {
  TensorStore store;
  ASSERT_TRUE(store.put("\xff", tensor_store::TensorData{}));  // not UTF-8: cannot be snapshotted
  TensorChain chain(store);
  const auto refused = chain.begin();
  ASSERT_FALSE(refused);
  // The tail is taken from the store's own error, so this test fixes just the "workspace error: "
  // prefix.
  EXPECT_EQ(refused.error().message(),
            "workspace error: " + store.snapshot_bytes().error().message());
  EXPECT_EQ(chain.transactions().open_count(), 0u);
}

TEST(Workspaces, OpenWorkspacesAreBoundedOldestDroppedWithAWarning) {
  auto sink = std::make_shared<platform::log::CaptureSink>();
  platform::log::ScopedSink scoped(sink);
  TensorStore store;
  TensorChain chain(store, nullptr, 3);
  std::vector<std::uint64_t> ids;
  // With room for 3, the fourth begin drops ids[0] and the fifth drops ids[1], one warning each.
  for (int i = 0; i < 5; ++i) ids.push_back(chain.begin().value()->tx_id());
  EXPECT_EQ(chain.transactions().open_count(), 3u);
  EXPECT_EQ(chain.transactions().get(ids[0]), nullptr);
  EXPECT_EQ(chain.transactions().get(ids[1]), nullptr);
  EXPECT_NE(chain.transactions().get(ids[4]), nullptr);
  int warnings = 0;
  for (const auto& entry : sink->entries())
    if (entry.level == platform::log::Level::Warn && entry.target == "tensor_chain::transaction")
      ++warnings;
  EXPECT_EQ(warnings, 2);
  EXPECT_TRUE(chain.transactions().release(ids[2]));
  // The first release already removed it, so a second one reports false instead of failing.
  EXPECT_FALSE(chain.transactions().release(ids[2]));
  // ids[3] and ids[4] are still open here, and the newer one goes first.
  EXPECT_EQ(chain.transactions().release_latest(), ids[4]);
}

}  // namespace
}  // namespace quorvel::tensor_chain

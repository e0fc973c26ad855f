/*
 * Exercises checkpoint creation, listing, rollback, retention and the guard against a real store
 * and blob store, then checks preview texts and size formatting on their own. The fixture builds
 * the blob store and the manager over one `store_`, so checkpoint artifacts lie beside the records
 * they capture and tests can read or damage them through plain store calls. A test that needs
 * another kind of store assigns `store_` before it calls `manager()`, because the manager takes
 * its handle at that moment. Ordering tests rewrite the stored `created_at` metadata or freeze a
 * clock instead of waiting for time to pass.
 */
#include "tensor_checkpoint/manager.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "graph_engine/graph_engine.hpp"
#include "platform/env/mem_env.hpp"
#include "relational_engine/lib.hpp"
#include "tensor_blob/records.hpp"
#include "vector_engine/vector_engine.hpp"

namespace quorvel::tensor_checkpoint {
namespace {

using tensor_blob::BlobConfig;
using tensor_blob::BlobStore;
using tensor_store::ScalarValue;
using tensor_store::TensorData;
using tensor_store::TensorStore;
using tensor_store::TensorValue;

// Builds a record with the single field `v`. Different texts give unequal records, so comparing a
// stored record with `record_of("old")` tells which version of a key a rollback left behind.
TensorData record_of(std::string text) {
  TensorData record;
  record.set("v", TensorValue::of_scalar(ScalarValue::of_string(std::move(text))));
  return record;
}

// Gives each test an empty store of its own. Managers built in turn within one test share that
// store, so a later one lists the checkpoints an earlier one left.
class CheckpointManagerTest : public ::testing::Test {
 protected:
  // Opens a new blob store over the current `store_`; artifacts written through an earlier one
  // stay readable. Passing `max_size` caps the artifact size, which is how a test makes storing a
  // checkpoint fail.
  std::shared_ptr<BlobStore> make_blob(std::optional<std::uint64_t> max_size = std::nullopt) {
    BlobConfig config;
    config.chunk_size = 64 * 1024;
    config.max_artifact_size = max_size;
    return BlobStore::create(store_, config).value();
  }

  // Replaces `manager_`, so a reference from an earlier call must not be used afterwards. A
  // confirmation handler does not carry over either, and has to be set on the new manager.
  CheckpointManager& manager(CheckpointConfig config = {}) {
    manager_ = CheckpointManager::with_store(make_blob(), store_, config).value();
    return *manager_;
  }

  // Sets the listed time of the checkpoint named `name`.
  void set_created_at(const std::string& name, std::uint64_t at) {
    // The list goes into a named vector first: looping directly over `list().value()` would risk
    // walking a vector owned by a temporary that is already destroyed.
    const std::vector<CheckpointInfo> listed = manager_->list().value();
    for (const CheckpointInfo& info : listed) {
      if (info.name != name) continue;
      // A failed ASSERT returns from this helper and not from the calling test. Checkpoints that
      // share the name all get the same time, as the loop does not stop at the first match.
      ASSERT_TRUE(
          manager_->blob_store()->set_meta(info.artifact_id, "created_at", std::to_string(at)));
    }
  }

  // Keeps the order of the listing, so comparing the result with a literal vector checks the order
  // as well as the set of names.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    const std::vector<CheckpointInfo> listed = manager_->list().value();
    for (const CheckpointInfo& info : listed) out.push_back(info.name);
    return out;
  }

  platform::MemEnv env_;  // for tests that set the clock; outlives the store
  // Members are destroyed in reverse order of declaration, so `env_` has to stay declared above
  // this one.
  TensorStore store_;
  std::shared_ptr<CheckpointManager> manager_;
};

// Puts data of the relational, graph, vector, plain and blob kinds into one store, changes all of
// it after a checkpoint, and expects a single rollback to bring back each kind.
TEST_F(CheckpointManagerTest, RollbackRestoresEveryModel) {
  CheckpointManager& checkpoints = manager();
  namespace rel = relational_engine;
  namespace graph = graph_engine;
  auto tables = rel::RelationalEngine::with_store(store_);
  ASSERT_TRUE(tables.create_table(
      "people", rel::Schema{{rel::Column{"name", rel::ColumnType::String, true}}, {}}));
  ASSERT_TRUE(tables.insert("people", {{"name", rel::Value::of_string("ann")}}));
  auto graphs = graph::GraphEngine::with_store(store_);
  const std::uint64_t a = graphs.create_node("P", {{"n", graph::PropertyValue::of_int(1)}}).value();
  const std::uint64_t b = graphs.create_node("P", {}).value();
  const std::uint64_t edge = graphs.create_edge(a, b, "KNOWS", {}, true).value();
  auto vectors = vector_engine::VectorEngine::with_store(store_);
  ASSERT_TRUE(vectors.store_embedding("doc", {1.0f, 2.0f, 3.0f}));
  ASSERT_TRUE(store_.put("plain", record_of("before")));
  // This ordinary artifact goes through the same blob store as the checkpoints. It must be
  // captured like other data, although checkpoint artifacts are left out of the snapshot.
  const std::string user_artifact =
      checkpoints.blob_store()->put("f", std::vector<std::uint8_t>{1, 2, 3}).value();

  const std::string id = checkpoints.create("before").value();
  EXPECT_EQ(id.size(), 36u);

  // The changes cover the three cases a rollback must undo: additions (`bob`, `added`), overwrites
  // (`doc`, `plain`) and removals (node `b`, the user artifact).
  ASSERT_TRUE(tables.insert("people", {{"name", rel::Value::of_string("bob")}}));
  ASSERT_TRUE(graphs.delete_node(b));
  ASSERT_TRUE(vectors.store_embedding("doc", {9.0f, 9.0f, 9.0f}));
  ASSERT_TRUE(store_.put("plain", record_of("after")));
  ASSERT_TRUE(store_.put("added", record_of("later")));
  ASSERT_TRUE(checkpoints.blob_store()->remove(user_artifact));

  const RollbackReport report = checkpoints.rollback("before").value();
  EXPECT_TRUE(report.failed_entries.empty());

  // New engines are opened over the restored store, so the checks below read what the store now
  // holds and do not depend on anything the earlier engine objects may keep.
  auto tables_after = rel::RelationalEngine::with_store(store_);
  EXPECT_EQ(tables_after.count("people", rel::Condition::true_()).value(), 1u);
  auto graphs_after = graph::GraphEngine::with_store(store_);
  EXPECT_TRUE(graphs_after.get_node(b).has_value());
  // The ids taken before the checkpoint still work, so the graph came back under its old
  // identifiers and was not merely rebuilt with equal content.
  EXPECT_EQ(graphs_after.get_edge(edge).value().from, a);
  auto vectors_after = vector_engine::VectorEngine::with_store(store_);
  EXPECT_EQ(vectors_after.get_embedding("doc").value(), (std::vector<float>{1.0f, 2.0f, 3.0f}));
  EXPECT_EQ(store_.get("plain").value(), record_of("before"));
  EXPECT_FALSE(store_.exists("added"));
  EXPECT_EQ(checkpoints.blob_store()->get(user_artifact).value(),
            (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_TRUE(checkpoints.blob_store()->verify(user_artifact).value());
  // The target itself is gone, as it was not part of its own snapshot.
  EXPECT_TRUE(checkpoints.list().value().empty());
}

// Pins the metadata that listing and rollback read back, for a manual and an automatic checkpoint
// side by side.
TEST_F(CheckpointManagerTest, ArtifactCarriesTheCheckpointMetadata) {
  CheckpointManager& checkpoints = manager();
  const std::string manual = checkpoints.create("m").value();
  // Calling `create_auto` directly skips the guard's confirmation step. The command text is "NODE
  // DELETE 3", yet the trigger checked below is "NODE DELETE", without the node id.
  const std::string automatic =
      checkpoints.create_auto("NODE DELETE 3", {DestructiveOp::NodeDelete{3, 0}}, {"s", {}, 1})
          .value();
  EXPECT_NE(manual, automatic);
  const std::vector<CheckpointInfo> listed = checkpoints.list().value();
  for (const CheckpointInfo& info : listed) {
    const auto meta = checkpoints.blob_store()->metadata(info.artifact_id).value();
    EXPECT_EQ(meta.filename, "checkpoint_" + info.id + ".qcp");
    EXPECT_EQ(meta.content_type, "application/x-quorvel-checkpoint");
    EXPECT_EQ(meta.tags, std::vector<std::string>{"_system:checkpoint"});
    EXPECT_EQ(meta.created_by, "system:checkpoint");
    EXPECT_EQ(meta.custom.at("checkpoint_id"), info.id);
    EXPECT_EQ(meta.custom.at("checkpoint_name"), info.name);
    EXPECT_EQ(meta.custom.at("created_at"), std::to_string(info.created_at));
    // The two ids serve different calls: the artifact id addresses the blob store, while the
    // checkpoint id is what `create` returns and `rollback` accepts.
    EXPECT_NE(info.artifact_id, info.id);
    EXPECT_EQ(meta.custom.at("checkpoint_seq"), std::to_string(info.sequence));
    if (info.id == manual) {
      // The four entries are the id, name, creation time and sequence. A manual checkpoint has no
      // `trigger` entry at all, and this reads back as `nullopt`.
      EXPECT_EQ(meta.custom.size(), 4u);
      EXPECT_EQ(info.trigger, std::nullopt);
    } else {
      EXPECT_EQ(info.name, "auto-before-node-delete");
      EXPECT_EQ(meta.custom.at("trigger"), "NODE DELETE");
      EXPECT_EQ(info.trigger, "NODE DELETE");
    }
  }
  const std::string unnamed = checkpoints.create(std::nullopt).value();
  const std::vector<CheckpointInfo> all = checkpoints.list().value();
  // Searched by id because the default name contains the current seconds and cannot be written
  // down here.
  const auto found = std::find_if(all.begin(), all.end(),
                                  [&](const CheckpointInfo& info) { return info.id == unnamed; });
  ASSERT_NE(found, all.end());
  EXPECT_TRUE(found->name.starts_with("checkpoint-")) << found->name;
}

TEST_F(CheckpointManagerTest, ListIsNewestFirstWithinTheLimit) {
  CheckpointManager& checkpoints = manager();
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(checkpoints.create(name));
  // The times deliberately disagree with the creation order: 300, 200, 100 gives b, c, a, whereas
  // creation order alone would give c, b, a.
  set_created_at("a", 100);
  set_created_at("b", 300);
  set_created_at("c", 200);
  EXPECT_EQ(names(), (std::vector<std::string>{"b", "c", "a"}));
  // A limit of 0 means no entries and is not the same as leaving the limit out. A limit above the
  // number stored, such as 99 for three checkpoints, returns them all.
  EXPECT_TRUE(checkpoints.list(0).value().empty());
  EXPECT_EQ(checkpoints.list(2).value().size(), 2u);
  EXPECT_EQ(checkpoints.list(99).value().size(), 3u);

  // An artifact that merely carries the tag is no checkpoint; one written as a checkpoint but
  // without the checkpoint metadata lists with its own creation time.
  ASSERT_TRUE(checkpoints.blob_store()->put(
      "tagged", std::vector<std::uint8_t>{1},
      tensor_blob::PutOptions::make().with_tag("_system:checkpoint")));
  EXPECT_EQ(checkpoints.list().value().size(), 3u);
  // Besides the tag, this one has the content type and creator of a real checkpoint, and with
  // these it is listed.
  const std::string stray = checkpoints.blob_store()
                                ->put("x", std::vector<std::uint8_t>{1},
                                      tensor_blob::PutOptions::make()
                                          .with_tag("_system:checkpoint")
                                          .with_content_type("application/x-quorvel-checkpoint")
                                          .with_created_by("system:checkpoint"))
                                .value();
  const auto infos = checkpoints.list().value();
  ASSERT_EQ(infos.size(), 4u);
  // Its own creation time comes from the store's clock, so it sorts ahead of the times 100, 200
  // and 300 set above.
  EXPECT_EQ(infos[0].artifact_id, stray);
  EXPECT_EQ(infos[0].id, "");
  EXPECT_EQ(infos[0].created_at, checkpoints.blob_store()->metadata(stray)->created);
  // A rollback by the empty text matches it and finds no checkpoint record in it.
  EXPECT_EQ(checkpoints.rollback("").error().kind(), CheckpointError::Kind::Deserialization);
}

// Makes three checkpoints holding `k` = 1, 2 and 3, two of them under one name, and walks back
// through them one rollback at a time.
TEST_F(CheckpointManagerTest, RollbackFindsTheNewestMatchAndKeepsOlderCheckpoints) {
  CheckpointManager& checkpoints = manager();
  ASSERT_TRUE(store_.put("k", record_of("1")));
  ASSERT_TRUE(checkpoints.create("first"));
  ASSERT_TRUE(store_.put("k", record_of("2")));
  ASSERT_TRUE(checkpoints.create("same"));
  ASSERT_TRUE(store_.put("k", record_of("3")));
  const std::string newest = checkpoints.create("same").value();
  ASSERT_TRUE(store_.put("k", record_of("4")));
  set_created_at("first", 100);
  const std::vector<CheckpointInfo> listed = checkpoints.list().value();
  for (const CheckpointInfo& info : listed) {
    if (info.name == "same") {
      // The value with a plus sign must be read as the number 200. The expectations below hold
      // only if this checkpoint sorts between `first` at 100 and the newest at 300.
      ASSERT_TRUE(checkpoints.blob_store()->set_meta(info.artifact_id, "created_at",
                                                     info.id == newest ? "300" : "+200"));
    }
  }
  EXPECT_EQ(checkpoints.rollback("nothing").error().message(), "checkpoint not found: nothing");

  // Both the checkpoint at 300 and the one at 200 match the name; the one at 300 wins, so `k`
  // becomes 3.
  ASSERT_TRUE(checkpoints.rollback("same"));
  EXPECT_EQ(store_.get("k").value(), record_of("3"));
  // The target and everything later went; the older ones stay and still restore.
  EXPECT_EQ(names(), (std::vector<std::string>{"same", "first"}));
  // The same name now finds the remaining match at 200, because the first rollback removed its own
  // target. `k` becomes 2 and only `first` is left.
  ASSERT_TRUE(checkpoints.rollback("same"));
  EXPECT_EQ(store_.get("k").value(), record_of("2"));
  EXPECT_EQ(names(), (std::vector<std::string>{"first"}));
  const auto first = checkpoints.list().value()[0];
  EXPECT_TRUE(checkpoints.blob_store()->verify(first.artifact_id).value());
  // Zero corrected references means that the chunk counts of the kept checkpoint were still right
  // after two restores replaced the records around it.
  EXPECT_EQ(checkpoints.blob_store()->repair().value().refs_fixed, 0u);
  // The last step selects by id where the earlier ones used a name, so both ways of naming a
  // target are covered.
  ASSERT_TRUE(checkpoints.rollback(first.id));
  EXPECT_EQ(store_.get("k").value(), record_of("1"));
}

// Without the checkpoints in its snapshot, the tenth checkpoint of a store is no larger than
// the first.
TEST_F(CheckpointManagerTest, CheckpointsDoNotHoldEarlierCheckpoints) {
  CheckpointManager& checkpoints = manager();
  // The fixed seed makes each run use the same bytes. Random content does not compress or repeat,
  // so the artifact size follows the amount of data captured.
  std::mt19937 random(7);
  std::vector<std::uint8_t> payload(1 << 20);
  for (auto& byte : payload) byte = static_cast<std::uint8_t>(random());
  TensorData big;
  big.set("data", TensorValue::of_scalar(ScalarValue::of_bytes(payload)));
  ASSERT_TRUE(store_.put("big", big));
  // Ten is also the default `max_checkpoints`, so retention removes none of these and all ten
  // sizes can be compared.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(checkpoints.create("c" + std::to_string(i)));
  const auto infos = checkpoints.list().value();
  ASSERT_EQ(infos.size(), 10u);
  std::uint64_t smallest = infos[0].size, largest = infos[0].size;
  for (const auto& info : infos) {
    smallest = std::min(smallest, info.size);
    largest = std::max(largest, info.size);
  }
  EXPECT_GT(smallest, payload.size());
  // The slack is a twentieth, about 52 KB for a payload of 1,048,576 bytes. Capturing even one
  // earlier checkpoint would add more than a megabyte and break the bound.
  EXPECT_LT(largest, smallest + smallest / 20);
}

// Checkpoints deleted by retention leave their chunks for collection; later snapshots must not
// carry them.
TEST_F(CheckpointManagerTest, RetiredCheckpointsDoNotGrowLaterOnes) {
  // With a maximum of one, each `create` after the first retires the checkpoint before it, so
  // entry 0 in the loop is the one just made.
  CheckpointManager& checkpoints = manager({.max_checkpoints = 1});
  TensorData big;
  big.set("data",
          TensorValue::of_scalar(ScalarValue::of_bytes(std::vector<std::uint8_t>(300'000, 1))));
  ASSERT_TRUE(store_.put("big", big));
  std::vector<std::uint64_t> sizes;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(checkpoints.create("c"));
    sizes.push_back(checkpoints.list().value().at(0).size);
  }
  // Four checkpoints have been retired by the time the fifth is made. The bound allows small
  // differences in size but no steady growth.
  EXPECT_LT(sizes.back(), sizes.front() + sizes.front() / 20);
}

// A chunk that a checkpoint shares with an ordinary artifact keeps the right count through a
// rollback that keeps the checkpoint.
TEST_F(CheckpointManagerTest, SharedChunksKeepTheirCountsThroughRollback) {
  CheckpointManager& checkpoints = manager();
  ASSERT_TRUE(store_.put("k", record_of("v")));
  ASSERT_TRUE(checkpoints.create("older"));
  const CheckpointInfo older = checkpoints.list().value().at(0);
  // Reads the artifact's metadata record straight from the store to learn the keys of its chunks,
  // which the manager's own interface does not expose.
  const auto chunks =
      tensor_blob::get_pointers(store_.get(tensor_blob::meta_key(older.artifact_id)).value(),
                                tensor_blob::field::kChunks)
          .value();
  // Storing exactly the bytes of one chunk as an ordinary artifact makes both artifacts point to
  // the same chunk record, raising its count from 1 to 2.
  const auto bytes =
      tensor_blob::get_bytes(store_.get(chunks[0]).value(), tensor_blob::field::kData).value();
  const std::string user = checkpoints.blob_store()->put("same bytes", bytes).value();
  ASSERT_EQ(tensor_blob::get_int(store_.get(chunks[0]).value(), tensor_blob::field::kRefs), 2);

  // This snapshot contains the user artifact but leaves out `older`, which the rollback keeps. The
  // count must therefore come back as 2, one reference from the restored artifact and one from the
  // kept checkpoint.
  ASSERT_TRUE(checkpoints.create("newer"));
  ASSERT_TRUE(checkpoints.rollback("newer"));
  EXPECT_EQ(names(), std::vector<std::string>{"older"});
  EXPECT_EQ(tensor_blob::get_int(store_.get(chunks[0]).value(), tensor_blob::field::kRefs), 2);
  EXPECT_EQ(checkpoints.blob_store()->repair().value().refs_fixed, 0u);
  EXPECT_TRUE(checkpoints.blob_store()->verify(user).value());
  EXPECT_TRUE(checkpoints.blob_store()->verify(older.artifact_id).value());
  // Restoring from `older` at the end shows that its shared chunk is still readable content,
  // beyond having a correct count.
  ASSERT_TRUE(checkpoints.rollback("older"));
  EXPECT_EQ(store_.get("k").value(), record_of("v"));
}

// Changes one stored bit of a checkpoint and expects the rollback to stop before it touches the
// store.
TEST_F(CheckpointManagerTest, DamagedCheckpointIsRefused) {
  CheckpointManager& checkpoints = manager();
  ASSERT_TRUE(store_.put("k", record_of("old")));
  ASSERT_TRUE(checkpoints.create("c"));
  ASSERT_TRUE(store_.put("k", record_of("new")));
  const std::string artifact = checkpoints.list().value()[0].artifact_id;
  const std::string chunk =
      checkpoints.blob_store()->metadata(artifact).has_value()
          ? tensor_blob::get_pointers(store_.get(tensor_blob::meta_key(artifact)).value(),
                                      tensor_blob::field::kChunks)
                .value()
                .back()
          : "";
  TensorData damaged = store_.get(chunk).value();
  auto bytes = tensor_blob::get_bytes(damaged, tensor_blob::field::kData).value();
  // Flipping a single bit keeps the chunk's length and key unchanged, so nothing but a check of
  // the content can notice the damage.
  bytes.back() ^= 0x01;
  damaged.set(tensor_blob::field::kData, TensorValue::of_scalar(ScalarValue::of_bytes(bytes)));
  ASSERT_TRUE(store_.put(chunk, damaged));

  auto refused = checkpoints.rollback("c");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(
      refused.error().message().starts_with("blob error: checksum mismatch: expected sha256:"))
      << refused.error().message();
  // The newer value is still present, so the checksum was compared before any record was replaced.
  EXPECT_EQ(store_.get("k").value(), record_of("new"));
}

TEST_F(CheckpointManagerTest, RecordsThatCannotBeRestoredAreReported) {
  tensor_store::SlabRouterConfig small;
  small.max_entities = 2;
  // The store is exchanged before `manager()` runs, so the blob store and the manager are both
  // built over this small one. Exchanging it later would leave them on the previous store.
  store_ = TensorStore(std::make_shared<tensor_store::SlabRouter>(small));
  CheckpointManager& checkpoints = manager();
  // A checkpoint of a store with more entities than this one holds.
  TensorStore larger;
  for (const char* key : {"emb:a", "emb:b", "emb:c"}) ASSERT_TRUE(larger.put(key, record_of(key)));
  {
    // `CheckpointStorage` is called directly here, so the test takes the blob store's lock that
    // the manager would otherwise hold. The inner scope must end before `rollback`, which takes
    // the same lock itself and would block on it.
    auto guard = checkpoints.blob_store()->lock();
    ASSERT_TRUE(CheckpointStorage::store(
        *checkpoints.blob_store(),
        CheckpointState::make("id", "c", larger.snapshot_bytes().value(), {}, larger.env())));
  }
  const RollbackReport report = checkpoints.rollback("c").value();
  // Three `emb:` entities meet a limit of two, which leaves one over. Only the prefix is checked,
  // so the test does not depend on which of the three is skipped.
  ASSERT_EQ(report.failed_entries.size(), 1u);
  EXPECT_TRUE(report.failed_entries[0].starts_with("emb:"));
}

// The checkpoints and the records they capture must live in one store: a blob store over
// another store would write its own records into the store a rollback restores.
TEST_F(CheckpointManagerTest, ManagerNeedsOneStoreForBoth) {
  // Both stores are empty at this point, so the refusal has to rest on which store it is and not
  // on a difference in content.
  TensorStore other;
  auto refused = CheckpointManager::with_store(make_blob(), other);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "storage error: the blob store keeps its records in another store than the one to "
            "checkpoint; a checkpoint manager needs one store for both");
  // A null blob store is answered with an error too, so the factory has to test the pointer before
  // it asks which store the blob store uses.
  EXPECT_FALSE(CheckpointManager::with_store(nullptr, store_).has_value());
  // Another handle of the same store is the same store.
  EXPECT_TRUE(CheckpointManager::with_store(make_blob(), TensorStore(store_.router_handle())));
}

// Records under the kept prefixes stay as the rollback found them.
TEST_F(CheckpointManagerTest, KeptPrefixesAreNotRolledBack) {
  CheckpointManager& checkpoints = manager();
  ASSERT_TRUE(store_.put("log:1", record_of("first")));
  ASSERT_TRUE(store_.put("log:2", record_of("second")));
  ASSERT_TRUE(store_.put("k", record_of("old")));
  ASSERT_TRUE(checkpoints.create("c"));
  // The three `log:` keys cover each way to differ from the checkpoint: `log:1` is removed,
  // `log:2` changed and `log:3` added since. All three must stay that way, while `k`, outside the
  // prefix, goes back to its old value.
  ASSERT_TRUE(store_.remove("log:1"));
  ASSERT_TRUE(store_.put("log:2", record_of("changed")));
  ASSERT_TRUE(store_.put("log:3", record_of("third")));
  ASSERT_TRUE(store_.put("k", record_of("new")));
  const std::string_view kept[] = {"log:"};
  EXPECT_TRUE(checkpoints.rollback("c", kept).value().failed_entries.empty());
  EXPECT_EQ(store_.get("k").value(), record_of("old"));
  EXPECT_FALSE(store_.exists("log:1"));
  EXPECT_EQ(store_.get("log:2").value(), record_of("changed"));
  EXPECT_EQ(store_.get("log:3").value(), record_of("third"));
}

// Checkpoints of one second are told apart by their creation sequence, so a rollback by a
// shared name takes the last one made and keeps exactly those made before it.
TEST_F(CheckpointManagerTest, OneSecondIsOrderedByCreation) {
  // 5,000 milliseconds is second 5, and the clock is not moved again, so all the checkpoints below
  // get the same `created_at` and time cannot order them.
  env_.set_now_millis(5'000);
  store_ = TensorStore(env_);
  CheckpointManager& checkpoints = manager();
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(store_.put("k", record_of(std::to_string(i))));
    // Rounds 0, 2 and 4 are named `even`, and rounds 1, 3 and 5 `odd`, so the last checkpoint made
    // is not the last one named `even`.
    ids.push_back(checkpoints.create(i % 2 == 0 ? "even" : "odd").value());
  }
  const std::vector<CheckpointInfo> listed = checkpoints.list().value();
  ASSERT_EQ(listed.size(), 6u);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    // Sequences start at 1 and the list is newest first: entry 0 is `ids[5]` with sequence 6, and
    // entry 5 is `ids[0]` with sequence 1.
    EXPECT_EQ(listed[i].id, ids[5 - i]);
    EXPECT_EQ(listed[i].created_at, 5u);
    EXPECT_EQ(listed[i].sequence, 6 - i);
  }
  // The match is round 4, so `k` becomes 4. Rounds 4 and 5 are removed, which leaves rounds 3 to 0
  // with sequences 4 to 1.
  ASSERT_TRUE(checkpoints.rollback("even"));
  EXPECT_EQ(store_.get("k").value(), record_of("4"));
  const std::vector<CheckpointInfo> kept = checkpoints.list().value();
  ASSERT_EQ(kept.size(), 4u);
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].id, ids[3 - i]);
  // The next one carries on from the highest sequence kept.
  ASSERT_TRUE(checkpoints.create("next"));
  EXPECT_EQ(checkpoints.list().value().front().sequence, 5u);
}

TEST_F(CheckpointManagerTest, RetentionDeletesFromTheOldestEnd) {
  CheckpointManager& checkpoints = manager({.max_checkpoints = 2});
  ASSERT_TRUE(checkpoints.create("a"));
  ASSERT_TRUE(checkpoints.create("b"));
  set_created_at("a", 100);
  set_created_at("b", 200);
  // The third checkpoint exceeds the maximum of two, and `a`, at time 100, is the oldest and goes.
  // The new one carries the present time and sorts ahead of 200.
  ASSERT_TRUE(checkpoints.create("c"));
  EXPECT_EQ(names(), (std::vector<std::string>{"c", "b"}));

  // With a maximum of zero, `create` still succeeds and returns an id, but retention deletes the
  // checkpoint before the call returns. It also clears `b` and `c`, left in the same store by the
  // previous manager.
  CheckpointManager& none = manager({.max_checkpoints = 0});
  const std::string id = none.create("gone").value();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_TRUE(none.list().value().empty());
  EXPECT_EQ(none.rollback(id).error().message(), "checkpoint not found: " + id);
}

// Gives one fixed answer and keeps every question it was asked, so a test can check both that the
// guard asked and what it showed.
class RecordingHandler : public ConfirmationHandler {
 public:
  explicit RecordingHandler(bool answer) : answer_(answer) {}
  bool confirm(const DestructiveOp& op, const OperationPreview& preview) override {
    // Stores copies, because the references belong to the guard call in progress and the test
    // reads the entries after it has returned.
    asked.emplace_back(op, preview);
    return answer_;
  }
  std::vector<std::pair<DestructiveOp, OperationPreview>> asked;

 private:
  bool answer_;
};

// Runs the same table drop through the guard under different configurations. A result of true
// means the operation is cancelled; each other outcome lets it go ahead.
TEST_F(CheckpointManagerTest, GuardOutcomes) {
  const DestructiveOp drop{DestructiveOp::DropTable{"t", 2}};
  const std::vector<std::string> rows = {"r1", "r2"};

  // Automatic checkpoints off: nothing is asked or taken.
  auto declining = std::make_shared<RecordingHandler>(false);
  // Confirmation is required and the handler would decline, yet `guard` answers false: the switch
  // for automatic checkpoints is tested before the handler is consulted.
  CheckpointManager& off = manager({.auto_checkpoint = false, .require_confirmation = true});
  off.set_confirmation_handler(declining);
  EXPECT_FALSE(off.guard("DROP TABLE t", drop, rows));
  EXPECT_TRUE(declining->asked.empty());
  EXPECT_TRUE(off.list().value().empty());

  // Confirmation wanted but no handler: the operation goes ahead with a checkpoint.
  CheckpointManager& unhandled = manager({.require_confirmation = true});
  EXPECT_FALSE(unhandled.guard("DROP TABLE t", drop, rows));
  const auto taken = unhandled.list().value();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].name, "auto-before-drop-table");
  EXPECT_EQ(taken[0].trigger, "DROP TABLE");

  // Declined: cancelled, and no new checkpoint.
  CheckpointManager& asked = manager({.sample_size = 1, .require_confirmation = true});
  asked.set_confirmation_handler(declining);
  EXPECT_TRUE(asked.guard("DROP TABLE t", drop, rows));
  ASSERT_EQ(declining->asked.size(), 1u);
  // A sample size of 1 cuts the two rows down to `r1`, while the affected count stays 2 because it
  // comes from the operation and not from the samples.
  EXPECT_EQ(declining->asked[0].second,
            (OperationPreview{"Will drop table 't' containing 2 row(s)", {"r1"}, 2}));
  EXPECT_EQ(asked.list().value().size(), 1u);  // only the one taken above

  // A failed automatic checkpoint warns once and lets the operation run.
  manager_ = CheckpointManager::with_store(make_blob(16), store_, CheckpointConfig{}).value();
  ::testing::internal::CaptureStderr();
  // The blob store made above accepts at most 16 bytes per artifact, which an encoded checkpoint
  // exceeds. The failure is reported, but the guard must still let the operation run.
  EXPECT_FALSE(manager_->guard("DROP TABLE t", drop, rows));
  const std::string warning = ::testing::internal::GetCapturedStderr();
  // Only the start and the end of the message are compared, since the size printed between them
  // depends on the encoding of the checkpoint.
  EXPECT_TRUE(warning.starts_with(
      "Warning: Failed to create auto-checkpoint: blob error: invalid config: data size "))
      << warning;
  EXPECT_EQ(std::count(warning.begin(), warning.end(), '\n'), 1);
  EXPECT_TRUE(warning.ends_with(" exceeds max 16\n"));

  // With no checkpoints kept, the automatic one goes again at once, without a warning.
  manager({.max_checkpoints = 0});
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(manager_->guard("DROP TABLE t", drop, rows));
  // An automatic checkpoint that retention removes at once counts as a success, so nothing is
  // written to standard error.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(PreviewTest, SummariesAndCounts) {
  // A node deletion counts the node together with its edges, so 3 edges give 4. A blob deletion
  // counts 1 whatever its size, and clearing an empty cache or deleting no rows counts 0.
  const struct {
    DestructiveOp op;
    std::string summary;
    std::uint64_t affected;
    std::string auto_name;
  } cases[] = {
      {{DestructiveOp::Delete{"t", 0}}, "Will delete 0 row(s) from table 't'", 0, "delete"},
      {{DestructiveOp::DropTable{"t", 4}},
       "Will drop table 't' containing 4 row(s)",
       4,
       "drop-table"},
      {{DestructiveOp::DropIndex{"t", "c"}},
       "Will drop index on column 'c' in table 't'",
       1,
       "drop-index"},
      {{DestructiveOp::NodeDelete{5, 3}},
       "Will delete node 5 and 3 connected edge(s)",
       4,
       "node-delete"},
      {{DestructiveOp::NodeDelete{5, 0}},
       "Will delete node 5 and 0 connected edge(s)",
       1,
       "node-delete"},
      {{DestructiveOp::EdgeDelete{8}}, "Will delete edge 8", 1, "edge-delete"},
      {{DestructiveOp::EmbedDelete{"e"}}, "Will delete embedding with key 'e'", 1, "embed-delete"},
      {{DestructiveOp::VaultDelete{"v"}},
       "Will delete vault secret with key 'v'",
       1,
       "vault-delete"},
      {{DestructiveOp::BlobDelete{"b", 1536}},
       "Will delete blob artifact 'b' (1.50 KB)",
       1,
       "blob-delete"},
      {{DestructiveOp::CacheClear{0}}, "Will clear cache with 0 entries", 0, "cache-clear"},
  };
  const PreviewGenerator generator{3};
  for (const auto& c : cases) {
    const OperationPreview preview = generator.generate(c.op, {"1", "2", "3", "4", "5"});
    EXPECT_EQ(preview.summary, c.summary);
    EXPECT_EQ(preview.affected_count, c.affected);
    // Five samples go in and the first three come out in their original order, whatever the
    // affected count is.
    EXPECT_EQ(preview.sample_data, (std::vector<std::string>{"1", "2", "3"}));
  }
  // A sample size of zero gives no samples, and one larger than the input, 9 for two rows, returns
  // the two without padding.
  EXPECT_TRUE(PreviewGenerator{0}.generate(cases[0].op, {"1"}).sample_data.empty());
  EXPECT_EQ(PreviewGenerator{9}.generate(cases[0].op, {"1", "2"}).sample_data.size(), 2u);
}

TEST(PreviewTest, FormatBytesBoundaries) {
  // The unit is chosen from the exact byte count before rounding: 1,048,575 is still below one MB,
  // so it is divided by 1024 and 1023.999 prints as "1024.00 KB". GB is the largest unit, so 2^40
  // bytes stay at "1024.00 GB".
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 bytes"},
      {1023, "1023 bytes"},
      {1024, "1.00 KB"},
      {1536, "1.50 KB"},
      {1048575, "1024.00 KB"},
      {1048576, "1.00 MB"},
      {1073741823, "1024.00 MB"},
      {1073741824, "1.00 GB"},
      {std::uint64_t{1} << 40, "1024.00 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_bytes(bytes), text) << bytes;
}

}  // namespace
}  // namespace quorvel::tensor_checkpoint

/*
 * Exercises the entity operations against a fresh fixture per test and then looks behind the
 * engine, into the store, vector engine and graph it works on, to see what was really written. The
 * tests cover the round trip of fields and embeddings, updates and deletions reaching every place
 * an entity occupies, and the refusals. After a refused call they usually check that nothing
 * changed, and for batches how far the work got. Exact message texts are compared, so rewording an
 * error breaks tests here.
 */
#include <gtest/gtest.h>

#include "tensor_unified/testing.hpp"
#include "tensor_unified/unified_engine.hpp"

namespace quorvel::tensor_unified {
namespace {

using graph_engine::PropertyValue;
using tensor_store::ScalarValue;
using tensor_store::TensorData;
using tensor_store::TensorValue;
using test::EngineFixture;
using Data = std::unordered_map<std::string, std::string>;
using Embedding = std::optional<std::vector<float>>;

// Vector engine settings under which embeddings longer than two are refused.
vector_engine::VectorEngineConfig two_dimensions() {
  vector_engine::VectorEngineConfig config;
  // This is an upper limit, not an exact length: the batch test below stores a one-element vector
  // under it.
  config.max_dimension = 2;
  return config;
}

TEST(Entities, CreateThenGetShowsEveryFieldAndTheEmbedding) {
  EngineFixture f;
  ASSERT_TRUE(
      f.engine.create_entity("user:1", {{"name", "Ann \"A\""}}, std::vector<float>{0.5f, 1.0f}));
  const UnifiedItem item = f.engine.get_entity("user:1").value();
  EXPECT_EQ(item.source, "unified");
  EXPECT_EQ(item.id, "user:1");
  // The quotes inside the name come back escaped because values are shown in diagnostic form. The
  // embedding appears both as text here and as floats in item.embedding.
  EXPECT_EQ(item.data, (Data{{"name", R"(Scalar(String("Ann \"A\"")))"},
                             {"_embedding", "Vector([0.5, 1.0])"}}));
  EXPECT_EQ(item.embedding, (std::vector<float>{0.5f, 1.0f}));
  EXPECT_FALSE(item.score);
  // No entity node until the entity is connected.
  EXPECT_EQ(f.graph.node_count(), 0u);

  // A second creation merges: named fields are replaced, the rest and the embedding stay.
  ASSERT_TRUE(f.engine.create_entity("user:1", {{"age", "30"}}, std::nullopt));
  EXPECT_EQ(f.engine.get_entity("user:1").value().data,
            (Data{{"name", R"(Scalar(String("Ann \"A\"")))"},
                  {"age", R"(Scalar(String("30")))"},
                  {"_embedding", "Vector([0.5, 1.0])"}}));

  // Records written by other components show every kind of value; a mostly-zero embedding
  // is stored sparse and read back dense.
  ASSERT_TRUE(f.store.put(
      "thing",
      TensorData::from_fields({{"n", TensorValue::of_scalar(ScalarValue::of_int(42))},
                               {"p", TensorValue::of_pointer("node:1")},
                               {"tab", TensorValue::of_scalar(ScalarValue::of_string("a\tb"))},
                               {"one", TensorValue::of_scalar(ScalarValue::of_float(1.0))},
                               {"big", TensorValue::of_scalar(ScalarValue::of_float(1e20))},
                               {"raw", TensorValue::of_scalar(ScalarValue::of_bytes({1, 2}))}})));
  // Creating over a record that another component wrote merges into it, so all six values survive
  // next to the new embedding. Two zeros out of four are enough for the sparse form, while the
  // vector without zeros above was shown as a dense Vector.
  ASSERT_TRUE(f.engine.create_entity("thing", {}, std::vector<float>{0, 0, 1, 2}));
  const UnifiedItem thing = f.engine.get_entity("thing").value();
  EXPECT_EQ(
      thing.data,
      (Data{{"n", "Scalar(Int(42))"},
            {"p", R"(Pointer("node:1"))"},
            {"tab", R"(Scalar(String("a\tb")))"},
            // The diagnostic form, unlike the item texts of rows and properties ("1",
            // "100000000000000000000", "<2 bytes>", "<bytes:2>").
            {"one", "Scalar(Float(1.0))"},
            {"big", "Scalar(Float(1e20))"},
            {"raw", "Scalar(Bytes([1, 2]))"},
            {"_embedding",
             "Sparse(SparseVector { dimension: 4, positions: [2, 3], values: [1.0, 2.0] })"}}));
  EXPECT_EQ(thing.embedding, (std::vector<float>{0, 0, 1, 2}));
}

// get_entity wants at least one field or an embedding, while update and delete ask whether the
// record is there. An entity created with neither falls between the two.
TEST(Entities, AnEmptyRecordExistsForUpdateAndDeleteButNotForGet) {
  EngineFixture f;
  ASSERT_TRUE(f.engine.create_entity("k", {}, std::nullopt));
  EXPECT_TRUE(f.store.exists("k"));
  auto got = f.engine.get_entity("k");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), UnifiedError::Kind::NotFound);
  EXPECT_EQ(got.error().message(), "Entity not found: k");
  EXPECT_TRUE(f.engine.update_entity("k", {}, std::nullopt));
  EXPECT_TRUE(f.engine.delete_entity("k"));
  EXPECT_FALSE(f.store.exists("k"));
  // The first deletion took the record, and there was no node or embedding, so nothing is left to
  // delete and the call reports not found.
  auto again = f.engine.delete_entity("k");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Entity not found: k");
}

// Relies on create_entity storing the embedding before the fields: in the opposite order the
// record "k" would exist after the refusal.
TEST(Entities, ARefusedEmbeddingWritesNothing) {
  EngineFixture f(two_dimensions());
  struct Case {
    std::vector<float> embedding;
    const char* message;
  };
  const Case cases[] = {
      {{}, "Vector error: Empty vector provided"},
      {{1, 2, 3}, "Vector error: Dimension mismatch: expected 2, got 3"},
  };
  for (const Case& c : cases) {
    // A vector converts to an optional that holds a value even when the vector is empty, so the
    // first case asks for an empty embedding to be stored and is refused. It is not the same as
    // passing nullopt.
    auto created = f.engine.create_entity("k", {{"a", "b"}}, c.embedding);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().kind(), UnifiedError::Kind::VectorError);
    EXPECT_EQ(created.error().message(), c.message);
    EXPECT_FALSE(f.store.exists("k"));
  }
}

TEST(Entities, UpdateReachesRecordMetadataEmbeddingAndNode) {
  EngineFixture f;
  // Nothing of the entity exists: nothing is written, whatever is asked.
  auto missing = f.engine.update_entity("ghost", {{"a", "b"}}, std::vector<float>{1});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Entity not found: ghost");
  EXPECT_FALSE(f.store.exists("ghost"));

  // An "emb:" record alone makes the entity exist; its metadata follows the fields.
  ASSERT_TRUE(f.vector.store_embedding("doc", {1, 0}));
  ASSERT_TRUE(f.engine.update_entity("doc", {{"color", "red"}}, std::vector<float>{0.25f, 1}));
  EXPECT_EQ(
      f.vector.get_metadata("doc").value(),
      (vector_engine::Metadata{{"color", TensorValue::of_scalar(ScalarValue::of_string("red"))}}));
  // No record "doc" existed before the update; writing the fields created it.
  EXPECT_EQ(f.engine.get_entity("doc").value().data.at("color"), R"(Scalar(String("red")))");
  EXPECT_EQ(f.vector.get_entity_embedding("doc").value(), (std::vector<float>{0.25f, 1}));

  // A connected entity's node takes the fields as String properties, labels unchanged.
  ASSERT_TRUE(f.engine.create_entity("a", {}, std::nullopt));
  // "b" was never created as an entity; connecting gives it a node all the same. "a" needs its
  // node before the next update, or there would be nothing to copy the name to.
  ASSERT_TRUE(f.engine.connect_entities("a", "b", "knows"));
  ASSERT_TRUE(f.engine.update_entity("a", {{"name", "Ann"}}, std::nullopt));
  // The lookup returns a result holding an optional: the first value() takes out the optional and
  // the second the node id.
  const auto node = f.graph.get_node(f.engine.find_entity_node("a").value().value()).value();
  EXPECT_EQ(node.labels, std::vector<std::string>{"UnifiedEntity"});
  EXPECT_EQ(node.properties,
            (graph_engine::PropertyMap{{"entity_key", PropertyValue::of_string("a")},
                                       {"name", PropertyValue::of_string("Ann")}}));
}

// The refused update has to get past the record, metadata and embedding steps and fail at the
// node, the last one. Only then does the test show that all the earlier writes are rolled back.
TEST(Entities, AGraphRefusalOfAnUpdateIsReportedAndWritesNothing) {
  EngineFixture f;
  ASSERT_TRUE(f.engine.create_entity("a", {}, std::nullopt));
  ASSERT_TRUE(f.engine.create_entity("b", {{"kept", "yes"}}, std::vector<float>{1, 0}));
  ASSERT_TRUE(f.vector.store_embedding("b", {1, 0}));
  ASSERT_TRUE(f.engine.connect_entities("a", "b", "knows"));
  // Puts the name on the node of "a", which is already connected. With the unique constraint
  // created next, any other entity node asking for "Ann" is refused.
  ASSERT_TRUE(f.engine.update_entity("a", {{"name", "Ann"}}, std::nullopt));
  ASSERT_TRUE(f.graph.create_constraint(
      {"unique_name", graph_engine::ConstraintTarget::node_label("UnifiedEntity"), "name",
       graph_engine::ConstraintType::unique()}));
  // Taken after all the setup, so the comparison below covers the whole record, "_embedding"
  // included, and not just the field that was to change.
  const auto record = f.store.get("b").value();
  const auto metadata = f.vector.get_metadata("b").value();
  auto updated = f.engine.update_entity("b", {{"name", "Ann"}}, std::vector<float>{0, 1});
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().kind(), UnifiedError::Kind::GraphError);
  // Record, metadata and embedding are as they were, and so is the node.
  EXPECT_EQ(f.store.get("b").value(), record);
  EXPECT_EQ(f.vector.get_metadata("b").value(), metadata);
  EXPECT_EQ(f.vector.get_entity_embedding("b").value(), (std::vector<float>{1, 0}));
  const auto node = f.graph.get_node(f.engine.find_entity_node("b").value().value()).value();
  EXPECT_FALSE(node.properties.contains("name"));

  // An entity without an "emb:" record is put back to that too.
  ASSERT_TRUE(f.engine.create_entity("c", {}, std::nullopt));
  ASSERT_TRUE(f.engine.connect_entities("c", "a", "knows"));
  ASSERT_FALSE(f.engine.update_entity("c", {{"name", "Ann"}}, std::nullopt));
  // "c" had an empty record before the update, so the rollback puts back an empty record instead
  // of removing it.
  EXPECT_EQ(f.store.get("c").value(), TensorData());
  EXPECT_FALSE(f.store.exists("emb:c"));
}

// "a" is set up in every place an entity can occupy: a record with its own embedding, an "emb:"
// record, a node and an edge. The edge has to go with the node although "b" stays.
TEST(Entities, DeleteRemovesNodeEdgesEmbeddingAndRecord) {
  EngineFixture f;
  ASSERT_TRUE(f.engine.create_entity("a", {{"x", "1"}}, std::vector<float>{1, 2}));
  ASSERT_TRUE(f.vector.store_embedding("a", {1, 2}));
  ASSERT_TRUE(f.engine.connect_entities("a", "b", "knows"));
  ASSERT_TRUE(f.engine.delete_entity("a"));
  EXPECT_FALSE(f.store.exists("a"));
  EXPECT_FALSE(f.store.exists("emb:a"));
  EXPECT_EQ(f.engine.find_entity_node("a").value(), std::nullopt);
  EXPECT_EQ(f.graph.edge_count(), 0u);

  // A key that was only ever connected has a node alone, and that is enough.
  ASSERT_TRUE(f.engine.delete_entity("b"));
  EXPECT_EQ(f.graph.node_count(), 0u);
  EXPECT_EQ(f.engine.delete_entity("b").error().message(), "Entity not found: b");
}

TEST(Entities, AFailedNodeDeletionLeavesEmbeddingAndRecord) {
  EngineFixture f;
  ASSERT_TRUE(f.engine.create_entity("a", {{"x", "1"}}, std::nullopt));
  ASSERT_TRUE(f.vector.store_embedding("a", {1, 2}));
  // A loop gives "a" a node and an edge without bringing in a second entity.
  ASSERT_TRUE(f.engine.connect_entities("a", "a", "self"));
  // Refusing writes to "node:" keys makes the node deletion fail. As that is the first step of
  // delete_entity, neither the record nor the "emb:" record may have been touched.
  f.graph.TEST_refuse_writes([](std::string_view key) { return key.starts_with("node:"); });
  auto deleted = f.engine.delete_entity("a");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().kind(), UnifiedError::Kind::GraphError);
  EXPECT_TRUE(f.store.exists("a"));
  EXPECT_TRUE(f.store.exists("emb:a"));
}

TEST(Entities, ConnectAddsAnEdgeEachTime) {
  EngineFixture f;
  const auto first = f.engine.connect_entities("a", "b", "knows").value();
  const auto second = f.engine.connect_entities("a", "b", "knows").value();
  // Equal keys and type still give two separate edges, while both calls share the same two nodes.
  EXPECT_NE(first, second);
  EXPECT_EQ(f.engine.scan_nodes("UnifiedEntity").size(), 2u);
  const auto edge = f.graph.get_edge(first).value();
  EXPECT_EQ(edge.from, f.engine.find_entity_node("a").value().value());
  EXPECT_EQ(edge.to, f.engine.find_entity_node("b").value().value());
  EXPECT_EQ(edge.edge_type, "knows");
  EXPECT_TRUE(edge.properties.empty());
  EXPECT_TRUE(edge.directed);

  const auto self = f.engine.connect_entities("c", "c", "self").value();
  EXPECT_EQ(f.graph.get_edge(self).value().from, f.graph.get_edge(self).value().to);
  // The loop added one node for "c", not two, to those of "a" and "b".
  EXPECT_EQ(f.graph.node_count(), 3u);
}

TEST(Entities, KeysAndFieldsOfOtherSubsystemsAreRefused) {
  EngineFixture f;
  // Makes a real graph node, so that this refused key names an existing record which a write would
  // damage.
  const std::string node_key = "node:" + std::to_string(f.node("Person"));
  // The first six keys are caught by the listed prefixes and the last two by the leading
  // underscore. "coll:c:emb:x" is refused for its start; a prefix further inside a key does not
  // count.
  for (const std::string& key :
       {node_key, std::string("edge:1"), std::string("emb:x"), std::string("coll:c:emb:x"),
        std::string("chain:block:1"), std::string("vault_secret:s"), std::string("_meta:table:t"),
        std::string("_x")}) {
    const std::string expected =
        "Invalid operation: entity key '" + key + "' names records of another subsystem";
    // Connecting is tried with the reserved key on either side, because a refusal of the second
    // key must also come before a node is made for "ok".
    const UnifiedError errors[] = {
        f.engine.get_entity(key).error(),
        f.engine.create_entity(key, {{"a", "b"}}, std::vector<float>{1}).error(),
        f.engine.update_entity(key, {{"a", "b"}}, std::nullopt).error(),
        f.engine.delete_entity(key).error(),
        f.engine.connect_entities(key, "ok", "e").error(),
        f.engine.connect_entities("ok", key, "e").error()};
    for (const UnifiedError& error : errors) {
      EXPECT_EQ(error.kind(), UnifiedError::Kind::InvalidOperation) << key;
      EXPECT_EQ(error.message(), expected);
    }
  }
  // The graph record named by the refused key is intact and nothing else was written.
  EXPECT_EQ(f.graph.get_node(1).value().labels, std::vector<std::string>{"Person"});
  // Still the one Person node: the twelve or more refused connections would have added one for
  // "ok" had any got as far as creating nodes.
  EXPECT_EQ(f.graph.node_count(), 1u);
  EXPECT_FALSE(f.store.exists("ok"));

  auto field = f.engine.create_entity("k", {{"_embedding", "x"}}, std::nullopt);
  ASSERT_FALSE(field);
  EXPECT_EQ(field.error().message(),
            "Invalid operation: field name '_embedding' is reserved for system fields");
  EXPECT_FALSE(f.engine.update_entity("k", {{"_id", "1"}}, std::nullopt));
  EXPECT_FALSE(f.store.exists("k"));

  // The entity node's key property is the entity layer's own.
  ASSERT_TRUE(f.engine.connect_entities("a", "b", "e"));
  // Remembered so that the lookup after the refusals can be compared with it.
  const auto node = f.engine.find_entity_node("a").value();
  for (auto refused : {f.engine.update_entity("a", {{"entity_key", "zzz"}}, std::nullopt),
                       f.engine.create_entity("a", {{"entity_key", "zzz"}}, std::nullopt)}) {
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "Invalid operation: field name 'entity_key' is reserved for system fields");
  }
  // Connecting again shows that the key property was not rewritten. Had it become "zzz", the
  // lookup of "a" would find nothing and a fourth node would appear beside those of Person, "a"
  // and "b".
  ASSERT_TRUE(f.engine.connect_entities("a", "b", "e"));
  EXPECT_EQ(f.engine.find_entity_node("a").value(), node);
  EXPECT_EQ(f.graph.node_count(), 3u);
}

TEST(EntityBatches, EveryDefinitionIsCheckedBeforeAnyIsWritten) {
  EngineFixture f;
  using Defs = std::vector<EntityDefinition>;
  struct Case {
    const char* why;
    Defs definitions;
    const char* message;
  };
  // Where the list has a valid "a" at index 0, its absence from the store afterwards shows that
  // checking is finished before writing starts. Two cases hold more than one fault and pin down
  // which is reported: the lower index first, and within one definition the key before the
  // embedding. A reserved name shows the inner error's full message after the batch prefix.
  const Case cases[] = {
      {"empty key at index 1", Defs{{"a", {}, std::nullopt}, {"", {}, std::nullopt}},
       "Batch operation failed at index 1 (key: ): empty key"},
      {"the first failing index wins",
       Defs{{"a", {}, std::vector<float>{}}, {"", {}, std::nullopt}},
       "Batch operation failed at index 0 (key: a): empty embedding vector"},
      {"empty key before empty embedding", Defs{{"", {}, std::vector<float>{}}},
       "Batch operation failed at index 0 (key: ): empty key"},
      {"reserved key", Defs{{"a", {}, std::nullopt}, {"node:1", {}, std::nullopt}},
       "Batch operation failed at index 1 (key: node:1): Invalid operation: entity key "
       "'node:1' names records of another subsystem"},
      {"reserved field", Defs{{"a", {{"_x", "1"}}, std::nullopt}},
       "Batch operation failed at index 0 (key: a): Invalid operation: field name '_x' is "
       "reserved for system fields"},
  };
  for (const Case& c : cases) {
    auto result = f.engine.create_entities_batch(c.definitions);
    ASSERT_FALSE(result) << c.why;
    EXPECT_EQ(result.error().kind(), UnifiedError::Kind::BatchOperationFailed);
    EXPECT_EQ(result.error().message(), c.message) << c.why;
    EXPECT_FALSE(f.store.exists("a")) << c.why;
  }
  // An empty batch is a success with nothing created, not an error.
  EXPECT_EQ(f.engine.create_entities_batch({}).value(), BatchResult{});
}

TEST(EntityBatches, CreatesInOrderAndStopsAtTheFirstFailure) {
  EngineFixture f(two_dimensions());
  // The same key twice is allowed: the second definition merges into the record of the first.
  auto result = f.engine.create_entities_batch(
      {{"a", {{"x", "1"}}, std::nullopt}, {"a", {{"y", "2"}}, std::vector<float>{1, 2}}});
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->created, (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(result->count, 2u);
  EXPECT_TRUE(result->failed.empty());
  // The three entries are x from the first definition, y from the second and "_embedding".
  EXPECT_EQ(f.engine.get_entity("a").value().data.size(), 3u);

  // Three elements exceed the limit of two, but the check before writing looks only for empty
  // embeddings, so this batch fails while it is being written.
  auto refused = f.engine.create_entities_batch({{"b", {}, std::nullopt},
                                                 {"c", {}, std::vector<float>{1}},
                                                 {"d", {}, std::vector<float>{1, 2, 3}},
                                                 {"e", {}, std::nullopt}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().index(), 2u);
  EXPECT_EQ(refused.error().key(), "d");
  EXPECT_EQ(refused.error().message(),
            "Batch operation failed at index 2 (key: d): Vector error: Dimension mismatch: "
            "expected 2, got 3");
  // What came before the failing index stays stored and what follows is never tried; there is no
  // rollback across a batch.
  EXPECT_TRUE(f.store.exists("b"));
  EXPECT_TRUE(f.store.exists("c"));
  EXPECT_FALSE(f.store.exists("d"));
  EXPECT_FALSE(f.store.exists("e"));
}

}  // namespace
}  // namespace quorvel::tensor_unified

#include "query_router/vault_graph_guard.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "query_router/query_router.hpp"
#include "tensor_vault/vault.hpp"

namespace quorvel::query_router {
namespace {

// A router and a vault over one store: the vault has written helm (node 1), the secret
// (node 2) and alice (node 3), with edge 1 helm -> secret and edge 2 alice -> secret.
class VaultGraphGuardTest : public ::testing::Test {
 protected:
  VaultGraphGuardTest() : router_(QueryRouter::with_shared_store(store_)) {
    tensor_vault::VaultConfig config;
    for (std::size_t i = 0; i < 32; ++i) config.keys.edge_key[i] = static_cast<std::uint8_t>(i);
    vault_ = std::make_unique<tensor_vault::Vault>(store_, *router_.graph(), config, nullptr);
    EXPECT_TRUE(vault_->set("node:helm", "k", "v"));
    EXPECT_TRUE(vault_->grant("node:helm", "user:alice", "k"));
  }
  std::string run(const std::string& text, bool text_command = false) {
    auto result = text_command ? router_.execute(text) : router_.execute_parsed(text);
    return result ? "ok" : result.error().message();
  }

  tensor_store::TensorStore store_;
  QueryRouter router_;
  std::unique_ptr<tensor_vault::Vault> vault_;
};

TEST_F(VaultGraphGuardTest, StatementsCannotWriteTheVaultsAccessGraph) {
  ASSERT_EQ(run("NODE CREATE person {entity_key: 'user:mallory'}"), "ok");  // node 4
  ASSERT_EQ(router_.graph()->node_count(), 4u);
  const std::string node =
      "Graph error: node 3 belongs to the vault's access graph; "
      "statements cannot change it";
  const std::string edge =
      "Graph error: edge 2 touches the vault's access graph; "
      "statements cannot change it";
  const std::string label =
      "Graph error: label 'VaultEntity' is reserved for the vault's "
      "access graph; only the vault creates such nodes";
  const struct {
    std::string text;
    bool text_command;
    std::string expected;
  } cases[] = {
      {"NODE CREATE VaultEntity {entity_key: 'user:mallory'}", false, label},
      {"NODE CREATE VaultEntity entity_key='user:mallory'", true, label},
      {"BATCH CREATE NODES [{labels: [x, VaultEntity]}]", false, label},
      {"NODE DELETE 3", false, node},
      {"NODE DELETE 3", true, node},
      {"BATCH DELETE NODES [4, 3]", false, node},
      {"BATCH UPDATE NODES [{id: 3, entity_key: 'user:mallory'}]", false, node},
      {"EDGE CREATE 4 -> 3 : MEMBER", false, node},
      {"EDGE CREATE 4 -> 3 MEMBER", true, node},
      {"BATCH CREATE EDGES [{from: 4, to: 3, type: MEMBER}]", false, node},
      {"EDGE DELETE 2", false, edge},
      {"BATCH DELETE EDGES [2]", false, edge},
      {"ENTITY CONNECT 'user:mallory' -> 'user:alice' : MEMBER", false, node},
      {"ENTITY UPDATE 'user:alice' {name: 'x'}", false, node},
      {"ENTITY DELETE 'user:alice'", false, node},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.text, c.text_command), c.expected) << c.text;
  EXPECT_EQ(router_.graph()->node_count(), 4u);
  EXPECT_EQ(router_.graph()->edge_count(), 2u);
  EXPECT_EQ(vault_->get("user:alice", "k"), "v");

  // Reading the access graph and writing the rest of the graph stay allowed.
  EXPECT_EQ(run("NODE GET 3"), "ok");
  EXPECT_EQ(run("NODE CREATE person {name: 'Bo'}"), "ok");
  EXPECT_EQ(run("EDGE CREATE 4 -> 5 : knows"), "ok");

  // Deleting an ordinary node would delete its edges into the access graph with it.
  ASSERT_TRUE(router_.graph()->create_edge(4, 3, "MEMBER", {}, /*directed=*/true));
  const std::string member_edge =
      "Graph error: edge 4 touches the vault's access graph; statements cannot change it";
  EXPECT_EQ(run("NODE DELETE 4"), member_edge);
  EXPECT_EQ(run("NODE DELETE 4", true), member_edge);
  EXPECT_EQ(run("BATCH DELETE NODES [5, 4]"), member_edge);
  EXPECT_TRUE(router_.graph()->node_exists(4));
  EXPECT_TRUE(router_.graph()->node_exists(5));
}

TEST_F(VaultGraphGuardTest, ANodeSquattingAnIdentityBeforeItsFirstGrantGainsNothing) {
  // Mallory creates "user:bob" before the vault ever writes bob's node, and joins it.
  ASSERT_EQ(run("NODE CREATE Person {entity_key: 'user:bob'}"), "ok");
  ASSERT_EQ(run("ENTITY CONNECT 'user:mallory' -> 'user:bob' : MEMBER"), "ok");
  ASSERT_TRUE(vault_->grant("node:helm", "user:bob", "k"));
  EXPECT_EQ(vault_->get("user:bob", "k"), "v");
  const auto refused = vault_->get("user:mallory", "k");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "access denied: No path from user:mallory to secret 'k'");
}

// The guard must see the vault's label however a node came to carry it after the guard was
// first asked: through the engine's own interface, or written into the store behind it.
TEST(VaultGraphGuardLabels, LabelsReachingTheStoreAfterTheFirstCheckAreSeen) {
  using tensor_store::ScalarValue;
  using tensor_store::TensorData;
  using tensor_store::TensorValue;
  auto labelled = [](TensorValue labels, std::string_view field) {
    TensorData record;
    record.set("_id", TensorValue::of_scalar(ScalarValue::of_int(3)));
    record.set(field, std::move(labels));
    return record;
  };
  const struct {
    const char* why;
    std::function<void(QueryRouter&, tensor_store::TensorStore&)> make_vault_node_3;
  } cases[] = {
      {"created by the host",
       [](QueryRouter& r, auto&) { ASSERT_TRUE(r.graph()->create_node("VaultEntity", {})); }},
      {"relabelled by the host",
       [](QueryRouter& r, auto&) {
         ASSERT_TRUE(r.graph()->create_node("x", {}));
         ASSERT_TRUE(r.graph()->update_node(3, std::vector<std::string>{"y", "VaultEntity"}, {}));
       }},
      {"written behind the engine",
       [&](QueryRouter&, tensor_store::TensorStore& store) {
         ASSERT_TRUE(
             store.put("node:3", labelled(TensorValue::of_pointers({"VaultEntity"}), "_labels")));
       }},
      {"written behind the engine in the older single-label form",
       [&](QueryRouter&, tensor_store::TensorStore& store) {
         ASSERT_TRUE(store.put(
             "node:3",
             labelled(TensorValue::of_scalar(ScalarValue::of_string("VaultEntity")), "_label")));
       }},
  };
  const std::string refused =
      "Graph error: node 3 belongs to the vault's access graph; statements cannot change it";
  for (const auto& c : cases) {
    tensor_store::TensorStore store;
    QueryRouter router = QueryRouter::with_shared_store(store);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(router.execute("NODE CREATE person"));
    ASSERT_TRUE(router.execute("EDGE CREATE 1 -> 2 knows")) << c.why;
    c.make_vault_node_3(router, store);
    for (const char* text : {"EDGE CREATE 1 -> 3 knows", "EDGE CREATE 3 -> 1 knows"}) {
      auto result = router.execute(text);
      ASSERT_FALSE(result) << c.why << ": " << text;
      EXPECT_EQ(result.error().message(), refused) << c.why << ": " << text;
    }
    EXPECT_TRUE(router.execute("EDGE CREATE 2 -> 1 knows")) << c.why;
  }
}

}  // namespace
}  // namespace quorvel::query_router

#include "tensor_vault/access.hpp"

#include <gtest/gtest.h>

#include "platform/text/hex.hpp"
#include "tensor_vault/testing.hpp"

namespace quorvel::tensor_vault {
namespace {

using graph_engine::GraphEngine;
using graph_engine::PropertyMap;
using graph_engine::PropertyValue;
using testing::counting_key;

constexpr std::string_view kSecret = "vault_secret:0123";

TEST(EdgeSignerTest, MacIsTheFirstHalfOfKeyedBlake2b512OverTheZeroSeparatedMessage) {
  const EdgeSigner signer(counting_key());
  // Keyed BLAKE2b-512 of "user:alice\0vault_secret:0123\0VAULT_ACCESS_READ\0" + LE8(1700000000).
  const Digest32 mac = signer.compute_mac("user:alice", kSecret, "VAULT_ACCESS_READ", 1700000000);
  EXPECT_EQ(platform::hex_encode(mac),
            "ac2515dbf0d1a179947209d4714b1ed772ead120009df3eaa28ae6b47c991bde");
  EXPECT_TRUE(signer.verify_edge("user:alice", kSecret, "VAULT_ACCESS_READ", 1700000000, mac));
  EXPECT_FALSE(signer.verify_edge("user:alice", kSecret, "VAULT_ACCESS_READ", 1700000001, mac));
  EXPECT_FALSE(signer.verify_edge("user:alice", kSecret, "VAULT_ACCESS_ADMIN", 1700000000, mac));
  EXPECT_FALSE(signer.verify_edge("user:alice", kSecret, "VAULT_ACCESS_READ", 1700000000,
                                  std::span(mac).first(31)));
  // The keyed-hash form signed edges before keyed BLAKE2b; it still verifies.
  const auto legacy =
      platform::hex_decode("5ca09aaef8e994e6900e1f02d1677e636fc2a8bdfe183cccccb6828762b6eff0");
  EXPECT_TRUE(signer.verify_edge("user:alice", kSecret, "VAULT_ACCESS_READ", 1700000000, *legacy));
}

// A graph with entity nodes and signed edges laid by hand.
class AccessGraphTest : public ::testing::Test {
 protected:
  std::uint64_t entity(std::string_view key, std::string label = std::string(kEntityLabel)) {
    PropertyMap props;
    props.emplace(kEntityKeyProperty, PropertyValue::of_string(std::string(key)));
    return *graph_.create_node(std::move(label), std::move(props));
  }
  std::uint64_t node_of(std::string_view key) {
    if (auto id = lookup_entity_node(graph_, key)) return *id;
    return entity(key);
  }
  // `signed_by` false leaves the signature off; `capacity` overrides the type's capacity.
  void edge(std::string_view from, std::string_view to, std::string_view type,
            bool signed_by = true, std::optional<std::int64_t> capacity = std::nullopt) {
    PropertyMap props;
    if (signed_by) {
      const Digest32 mac = signer_.compute_mac(from, to, type, 42);
      props.emplace(kSigProperty, PropertyValue::of_bytes({mac.begin(), mac.end()}));
      props.emplace(kSigTsProperty, PropertyValue::of_int(42));
    }
    if (auto cap = capacity ? capacity : capacity_for(type)) {
      props.emplace(kCapacityProperty, PropertyValue::of_int(*cap));
    }
    ASSERT_TRUE(graph_.create_edge(node_of(from), node_of(to), std::string(type), props, true));
  }
  std::optional<Permission> level(std::string_view who, AccessDepthLimits limits) {
    return AccessController::get_permission_level_verified(graph_, who, kSecret, signer_, limits);
  }

  GraphEngine graph_ = GraphEngine::with_store(tensor_store::TensorStore());
  EdgeSigner signer_{counting_key(3)};
};

TEST_F(AccessGraphTest, DepthLimitsCapTheLevelByTheDepthTheEdgeIsFoundAt) {
  edge("alice", kSecret, "VAULT_ACCESS_ADMIN");
  edge("bob", "team", "MEMBER_OF");
  edge("team", kSecret, "VAULT_ACCESS_ADMIN");
  struct Case {
    std::string_view who;
    AccessDepthLimits limits;
    std::optional<Permission> expected;
  };
  // clang-format off
  const Case cases[] = {
      {"alice", {1, 1, 4}, Permission::Admin},
      {"alice", {0, 1, 4}, Permission::Write},   // admin cap 0: ADMIN edge grants Write
      {"alice", {0, 0, 4}, Permission::Read},
      {"bob",   {1, 2, 4}, Permission::Write},   // one MEMBER hop: depth 1
      {"bob",   {2, 2, 4}, Permission::Admin},
      {"bob",   {2, 2, 1}, std::nullopt},        // depth 1 is not expanded under max_depth 1
      {"alice", {1, 1, 0}, std::nullopt},        // max_depth 0: no edge examined
  };
  // clang-format on
  for (const Case& c : cases) {
    EXPECT_EQ(level(c.who, c.limits), c.expected)
        << c.who << " " << c.limits.admin_depth << "/" << c.limits.write_depth << "/"
        << c.limits.max_depth;
  }
  EXPECT_EQ(level(kSecret, {0, 0, 0}), Permission::Admin) << "the secret's own key";
}

TEST_F(AccessGraphTest, CapacityCanOnlyLowerTheLevelOfTheType) {
  edge("one", kSecret, "VAULT_ACCESS_ADMIN", true, 1);
  edge("two", kSecret, "VAULT_ACCESS_ADMIN", true, 2);
  edge("three", kSecret, "VAULT_ACCESS_READ", true, 3);
  const AccessDepthLimits limits{5, 5, 5};
  EXPECT_EQ(level("one", limits), Permission::Read);
  EXPECT_EQ(level("two", limits), Permission::Write);
  EXPECT_EQ(level("three", limits), Permission::Read);
}

TEST_F(AccessGraphTest, UnsignedOrForeignEdgesGrantNothingButStillFormAPath) {
  edge("unsigned", kSecret, "VAULT_ACCESS_ADMIN", false);
  edge("chain", "middle", "VAULT_ACCESS_READ");
  edge("middle", kSecret, "VAULT_ACCESS_ADMIN");
  {
    // Signed by another key.
    PropertyMap props;
    const Digest32 mac =
        EdgeSigner(counting_key(9)).compute_mac("forged", kSecret, "VAULT_ACCESS_ADMIN", 1);
    props.emplace(kSigProperty, PropertyValue::of_bytes({mac.begin(), mac.end()}));
    props.emplace(kSigTsProperty, PropertyValue::of_int(1));
    ASSERT_TRUE(
        graph_.create_edge(node_of("forged"), node_of(kSecret), "VAULT_ACCESS_ADMIN", props, true));
  }
  const AccessDepthLimits limits{5, 5, 5};
  for (std::string_view who : {"unsigned", "chain", "forged"}) {
    EXPECT_EQ(level(who, limits), std::nullopt) << who;
    EXPECT_TRUE(AccessController::check_path(graph_, who, kSecret)) << who;
  }
  EXPECT_FALSE(AccessController::check_path(graph_, "stranger", kSecret));
}

TEST_F(AccessGraphTest, ReachabilityFindsRoutesOfUpTo32Edges) {
  for (int hop = 0; hop < 32; ++hop) {
    edge(std::to_string(hop), hop == 31 ? std::string(kSecret) : std::to_string(hop + 1), "MEMBER",
         false);
  }
  EXPECT_TRUE(AccessController::check_path(graph_, "0", kSecret));
  edge("far", "0", "MEMBER", false);  // 33 edges
  EXPECT_FALSE(AccessController::check_path(graph_, "far", kSecret));
}

TEST_F(AccessGraphTest, IdentitiesAreLookedUpOnlyAmongVaultEntityNodes) {
  // A statement can create a node of another label carrying the identity's key before the
  // vault ever writes one; it has the lower id but must not stand for the identity.
  const std::uint64_t squat = entity("user:alice", "Person");
  // The squat: a MEMBER edge from mallory's node to the Person node.
  ASSERT_TRUE(graph_.create_edge(node_of("mallory"), squat, "MEMBER", {}, true));
  EXPECT_EQ(lookup_entity_node(graph_, "user:alice"), std::nullopt);
  edge("user:alice", kSecret, "VAULT_ACCESS_ADMIN");  // grant to the real alice
  const auto alice = lookup_entity_node(graph_, "user:alice");
  ASSERT_TRUE(alice);
  EXPECT_GT(*alice, squat);

  const AccessDepthLimits limits{5, 5, 5};
  EXPECT_EQ(level("user:alice", limits), Permission::Admin);
  // mallory's MEMBER edge leads to the Person node; what alice holds is not inherited.
  EXPECT_EQ(level("mallory", limits), std::nullopt);
}

}  // namespace
}  // namespace quorvel::tensor_vault

/*
 * Checks the audit log's MAC against fixed digests, then the records it writes with and without an
 * audit key. The first test writes nothing, since the MAC and the epoch are worked out from the
 * key and the arguments. The second drives the wall clock through an in-memory environment, so the
 * millisecond part of the record key is known and a collision can be set up before the write.
 */
#include "tensor_vault/audit.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/env/mem_env.hpp"
#include "platform/text/hex.hpp"
#include "tensor_vault/testing.hpp"

namespace quorvel::tensor_vault {
namespace {

using tensor_store::TensorStore;
using testing::counting_key;

TEST(AuditLogTest, MacCoversTheClearFieldsAndTheOperationsPairs) {
  const AuditLog log(TensorStore(), counting_key());
  const auto grant = AuditOperation::grant("bob", "admin");
  // Keyed BLAKE2b-512 of "node:helm\0abcd\0grant\0" + LE8(1234) +
  // "\0target\0bob\0permission\0admin".
  const auto mac = log.compute_hmac("node:helm", "abcd", "grant", 1234, grant.mac_pairs());
  ASSERT_TRUE(mac);
  EXPECT_EQ(platform::hex_encode(*mac),
            "64efc6879a0f4d0c22da2a7fded24dab2a4159155eca89b5f7e6f26e5572db8f"
            "d866535182e07093492e980aee63bdba447b5ae4d2bbb598a814ae344d5be379");
  EXPECT_EQ(platform::hex_encode(*log.audit_epoch()), "cb2f5160fc1f7e05");
  EXPECT_TRUE(AuditOperation::batch_get(7).mac_pairs().empty()) << "counts are not covered";
  // The name depends on the kind alone, so a kind that has a payload factory can be built bare
  // here.
  EXPECT_EQ(AuditOperation(AuditOperation::Kind::RecommendPlacement).name(), "recommend_placement");
  EXPECT_EQ(AuditOperation(AuditOperation::Kind::LegacyDecrypt).name(), "legacy_decrypt");
}

TEST(AuditLogTest, RecordsEncryptTheIdentityWithAKeyAndNeverOverwriteAnOlderRecord) {
  platform::MemEnv env;
  env.set_now_millis(5000);
  TensorStore store(env);
  AuditLog log(store, counting_key());
  // This call uses up one counter value, so the next draw gives one more. If it returns 7, the old
  // records sit at 8 and 9 and the new one must land on 10, which holds only while nothing else
  // draws from the process-wide counter in between.
  const std::uint64_t next = next_audit_counter() + 1;
  // Records already there under the keys the next two counter values would give (a clock
  // stepped back, or a counter restarted with the process).
  for (std::uint64_t n : {next, next + 1}) {
    tensor_store::TensorData old;
    old.set("_op",
            tensor_store::TensorValue::of_scalar(tensor_store::ScalarValue::of_string("old")));
    ASSERT_TRUE(store.put(fmt::format("_va:5000:{}", n), old));
  }
  ASSERT_EQ(log.record("node:helm", "abcd", AuditOperation::grant("bob", "admin")), std::nullopt);
  const auto record = store.get(fmt::format("_va:5000:{}", next + 2));
  ASSERT_TRUE(record);
  EXPECT_EQ(*store.get(fmt::format("_va:5000:{}", next))->get("_op")->as_scalar()->as_string(),
            "old");

  // With a key the identity and the target are stored encrypted, while the permission, secret id
  // and time stay in the clear.
  EXPECT_TRUE(record->has("_entity_enc"));
  EXPECT_FALSE(record->has("_entity"));
  EXPECT_TRUE(record->has("_target_enc"));
  EXPECT_EQ(*record->get("_permission")->as_scalar()->as_string(), "admin");
  EXPECT_EQ(*record->get("_secret")->as_scalar()->as_string(), "abcd");
  EXPECT_EQ(record->get("_ts")->as_scalar()->as_int(), 5000);
  EXPECT_EQ(record->get("_hmac")->as_scalar()->as_bytes()->size(), 64u);
  EXPECT_EQ(record->get("_audit_epoch")->as_scalar()->as_bytes()->size(), 8u);

  TensorStore plain_store;
  AuditLog plain(plain_store, std::nullopt);
  ASSERT_EQ(plain.record("node:helm", "abcd", AuditOperation::batch_get(3)), std::nullopt);
  // The clock behind this store is not set by the test, so the record's key cannot be spelled out
  // and is found by its prefix.
  const auto keys = plain_store.scan("_va:");
  ASSERT_EQ(keys.size(), 1u);
  const auto unkeyed = plain_store.get(keys[0]);
  EXPECT_EQ(*unkeyed->get("_entity")->as_scalar()->as_string(), "node:helm");
  EXPECT_EQ(unkeyed->get("_count")->as_scalar()->as_int(), 3);
  EXPECT_FALSE(unkeyed->has("_hmac") || unkeyed->has("_audit_epoch"));
}

}  // namespace
}  // namespace quorvel::tensor_vault

// The VAULT statement with a vault attached as a host attaches it.

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/async/async_runtime.hpp"
#include "query_router/query_router.hpp"
#include "query_router/statements/testing.hpp"
#include "tensor_blob/blob_store.hpp"
#include "tensor_checkpoint/manager.hpp"
#include "tensor_vault/testing.hpp"
#include "tensor_vault/vault.hpp"

namespace quorvel::query_router {
namespace {

using tensor_vault::testing::counting_key;
using testing::answer;
using testing::expect_steps;

constexpr std::string_view kHelm = "node:helm";

tensor_vault::VaultConfig test_vault() {
  tensor_vault::VaultConfig config;
  config.keys = {counting_key(0), counting_key(32), counting_key(64), counting_key(96),
                 counting_key(128)};
  return config;
}

TEST(VaultStatement, GuardsAskForTheVaultThenTheIdentity) {
  QueryRouter router;
  EXPECT_EQ(answer(router.execute("VAULT GET 'k'")), "Vault error: Vault not initialized");
  ASSERT_TRUE(router.init_vault(test_vault()));
  EXPECT_EQ(answer(router.execute("VAULT GET 'k'")),
            "Authentication required: call SET IDENTITY before vault operations");
  router.set_identity("");
  EXPECT_EQ(answer(router.execute("VAULT LIST")),
            "Authentication required: call SET IDENTITY before vault operations");
}

// Every vault call is made on behalf of the router's identity.
TEST(VaultStatement, OperationsRunAsTheRoutersIdentity) {
  QueryRouter router;
  ASSERT_TRUE(router.init_vault(test_vault()));
  router.set_identity(std::string(kHelm));
  expect_steps(router, &QueryRouter::execute,
               {
                   {"VAULT SET 'db' 'pw'", "empty"},
                   {"VAULT SET 'api' 'k1'", "empty"},
                   {"VAULT SET 'x' 5", "Invalid argument: Expected string literal or identifier"},
                   {"VAULT GET 'x'", "Vault error: secret not found: x"},
                   {"VAULT GET db", "value pw"},
                   {"VAULT ROTATE 'db' 'pw2'", "empty"},
                   {"VAULT GET 'db'", "value pw2"},
                   {"VAULT LIST 'd*'", "value db"},
                   {"VAULT GRANT 'user:bob' ON 'db'", "empty"},
               });
  auto all = router.execute("VAULT LIST");
  ASSERT_TRUE(all.has_value());
  std::string names = answer(all);
  EXPECT_TRUE(names == "value api\ndb" || names == "value db\napi") << names;

  router.set_identity("user:bob");
  expect_steps(
      router, &QueryRouter::execute,
      {
          {"VAULT GET 'db'", "value pw2"},
          {"VAULT LIST", "value db"},
          {"VAULT GET 'api'", "Vault error: access denied: No path from user:bob to secret 'api'"},
      });

  router.set_identity(std::string(kHelm));
  EXPECT_EQ(answer(router.execute("VAULT REVOKE 'user:bob' ON 'db'")), "empty");
  router.set_identity("user:bob");
  EXPECT_EQ(answer(router.execute("VAULT GET 'db'")),
            "Vault error: access denied: No path from user:bob to secret 'db'");
  EXPECT_EQ(answer(router.execute("VAULT LIST")), "value ");

  router.set_identity(std::string(kHelm));
  expect_steps(router, &QueryRouter::execute,
               {
                   {"VAULT DELETE 'db'", "empty"},
                   {"VAULT GET 'db'", "Vault error: secret not found: db"},
                   {"VAULT LIST", "value api"},
               });
}

// A grant that has expired counts for nothing in any operation, not only in those that tidy
// expired grants away first.
TEST(VaultStatement, AnExpiredGrantCountsForNothing) {
  QueryRouter router;
  ASSERT_TRUE(router.init_vault(test_vault()));
  router.set_identity(std::string(kHelm));
  ASSERT_EQ(answer(router.execute("VAULT SET 'db' 'pw'")), "empty");
  const std::string denied = "Vault error: access denied: No path from user:bob to secret 'db'";
  for (std::string_view text : {"VAULT GRANT 'user:eve' ON 'db'",
                                "VAULT REVOKE 'node:helm' ON 'db'", "VAULT ROTATE 'db' 'other'",
                                "VAULT SET 'db' 'other'", "VAULT DELETE 'db'", "VAULT GET 'db'"}) {
    router.set_identity(std::string(kHelm));
    ASSERT_EQ(answer(router.execute("VAULT GRANT 'user:bob' ON 'db'")), "empty");
    // Ended at the first instant of the monotonic clock: long past.
    router.vault()->ttl_tracker().add("user:bob", "db", 0);
    router.set_identity("user:bob");
    EXPECT_EQ(answer(router.execute(text)), denied) << text;
  }
  router.set_identity("user:eve");
  EXPECT_EQ(answer(router.execute("VAULT GET 'db'")),
            "Vault error: access denied: No path from user:eve to secret 'db'");
  router.set_identity(std::string(kHelm));
  EXPECT_EQ(answer(router.execute("VAULT GET 'db'")), "value pw");
}

std::vector<std::string> audit_keys(const QueryRouter& router) {
  std::vector<std::string> keys = router.relational()->store().scan("_va:");
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::uint64_t audit_counter(std::string_view key) {
  const std::string_view digits = key.substr(key.rfind(':') + 1);
  std::uint64_t counter = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), counter);
  return counter;
}

// A rollback puts grants and values back with the rest of the store, so while a vault is
// attached only its helm identity may run one; and it never takes the audit trail back.
TEST(VaultStatement, RollbackIsTheHelmsAndKeepsTheAuditTrail) {
  QueryRouter router;
  ASSERT_TRUE(router.init_blob(tensor_blob::BlobConfig{},
                               std::shared_ptr(platform::AsyncRuntime::create(1).value())));
  ASSERT_TRUE(router.init_checkpoint({}));
  ASSERT_TRUE(router.init_vault(test_vault()));
  EXPECT_EQ(answer(router.execute("ROLLBACK TO 'mine'")),
            "Authentication required: call SET IDENTITY before vault operations");
  // An identity of no characters is no identity, as for every other service statement.
  router.set_identity("");
  EXPECT_EQ(answer(router.execute("ROLLBACK TO 'mine'")),
            "Authentication required: call SET IDENTITY before vault operations");

  router.set_identity(std::string(kHelm));
  expect_steps(router, &QueryRouter::execute,
               {{"VAULT SET 'db' 'pw1'", "empty"}, {"VAULT GRANT 'user:bob' ON 'db'", "empty"}});
  router.set_identity("user:bob");
  ASSERT_EQ(answer(router.execute("VAULT GET 'db'")), "value pw1");
  ASSERT_TRUE(answer(router.execute("CHECKPOINT 'mine'")).starts_with("value Checkpoint created"));
  router.set_identity(std::string(kHelm));
  expect_steps(
      router, &QueryRouter::execute,
      {{"VAULT REVOKE 'user:bob' ON 'db'", "empty"}, {"VAULT ROTATE 'db' 'pw2'", "empty"}});

  router.set_identity("user:bob");
  expect_steps(
      router, &QueryRouter::execute,
      {
          {"ROLLBACK TO 'mine'",
           "Vault error: access denied: only helm can roll back while a vault is attached"},
          {"VAULT GET 'db'", "Vault error: access denied: No path from user:bob to secret 'db'"},
      });

  // A record from an earlier run whose counter is far ahead of this process's.
  tensor_store::TensorData earlier;
  earlier.set("_op",
              tensor_store::TensorValue::of_scalar(tensor_store::ScalarValue::of_string("get")));
  ASSERT_TRUE(router.relational()->store().put("_va:1:900000000000", earlier));
  const std::vector<std::string> before = audit_keys(router);
  ASSERT_EQ(before.size(), 6u);  // set, grant, get, revoke, rotate and the earlier one

  router.set_identity(std::string(kHelm));
  EXPECT_EQ(answer(router.execute("ROLLBACK TO 'mine'")), "value Rolled back to checkpoint: mine");
  EXPECT_EQ(audit_keys(router), before);
  EXPECT_EQ(answer(router.execute("VAULT GET 'db'")), "value pw1");
  const std::vector<std::string> after = audit_keys(router);
  ASSERT_EQ(after.size(), before.size() + 1);
  for (const std::string& key : after) {
    if (std::find(before.begin(), before.end(), key) == before.end()) {
      EXPECT_GT(audit_counter(key), 900000000000u) << key;
    }
  }
}

// Asking whether a caller may do something makes nothing: a statement refused for want of
// access leaves the store, the graph and its indexes as they were, whether the vault holds the
// secret, another one, or nothing yet.
TEST(VaultStatement, ARefusedStatementMakesNothing) {
  const std::string denied = "Vault error: access denied: No path from user:bob to secret 'db'";
  const struct {
    const char* held;  // set by the helm first, or nothing
    const char* statement;
    std::string expected;
  } cases[] = {
      {nullptr, "VAULT GET 'db'", denied},
      {nullptr, "VAULT SET 'db' 'x'",
       "Vault error: access denied: only helm can create new secrets"},
      {"VAULT SET 'api' 'k1'", "VAULT GET 'db'", denied},
      {"VAULT SET 'db' 'pw'", "VAULT GET 'db'", denied},
      {"VAULT SET 'db' 'pw'", "VAULT SET 'db' 'x'", denied},
      {"VAULT SET 'db' 'pw'", "VAULT GRANT 'user:eve' ON 'db'", denied},
  };
  for (const auto& c : cases) {
    QueryRouter router;
    ASSERT_TRUE(router.init_vault(test_vault()));
    if (c.held != nullptr) {
      router.set_identity(std::string(kHelm));
      ASSERT_EQ(answer(router.execute(c.held)), "empty");
    }
    router.set_identity("user:bob");
    testing::expect_answer_and_no_change_on_refusal(
        router, [&] { return router.execute(c.statement); }, c.expected, c.statement);
    // The vault indexes its entities once it writes one.
    const auto shown = router.execute_parsed("GRAPH INDEX SHOW ON NODE");
    ASSERT_TRUE(shown) << shown.error().message();
    const std::vector<std::string>& indexes = *shown->get<QueryResult::Kind::GraphIndexes>();
    EXPECT_EQ(std::ranges::count(indexes, "entity_key"), c.held != nullptr ? 1 : 0) << c.statement;
  }
}

// An empty helm identity would let nobody be the helm: with it, an empty identity would pass
// every access check the router does not make first. Such a vault is not attached, and one
// attached before stays.
TEST(VaultStatement, AVaultNeedsAHelmIdentity) {
  QueryRouter router;
  tensor_vault::VaultConfig nobody = test_vault();
  nobody.helm_identity = "";
  auto refused = router.init_vault(nobody);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Vault error: the helm identity must not be empty");
  EXPECT_EQ(router.vault(), nullptr);
  EXPECT_EQ(answer(router.execute("VAULT GET 'k'")), "Vault error: Vault not initialized");

  ASSERT_TRUE(router.init_vault(test_vault()));
  ASSERT_FALSE(router.init_vault(nobody));
  ASSERT_NE(router.vault(), nullptr);
  EXPECT_EQ(router.vault()->helm_identity(), kHelm);
}

}  // namespace
}  // namespace quorvel::query_router

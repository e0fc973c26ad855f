// The VAULT statement with a vault attached as a host attaches it.

#include <gtest/gtest.h>

#include <string>

#include "query_router/query_router.hpp"
#include "query_router/statements/testing.hpp"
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
  router.init_vault(test_vault());
  EXPECT_EQ(answer(router.execute("VAULT GET 'k'")),
            "Authentication required: call SET IDENTITY before vault operations");
  router.set_identity("");
  EXPECT_EQ(answer(router.execute("VAULT LIST")),
            "Authentication required: call SET IDENTITY before vault operations");
}

// Every vault call is made on behalf of the router's identity.
TEST(VaultStatement, OperationsRunAsTheRoutersIdentity) {
  QueryRouter router;
  router.init_vault(test_vault());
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
  router.init_vault(test_vault());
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

}  // namespace
}  // namespace quorvel::query_router

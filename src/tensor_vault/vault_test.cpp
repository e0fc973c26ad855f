/*
 * Runs the vault's operations against a real store and graph and checks both the answers callers
 * get and the records left behind. The vault, the graph and the fixture hold handles to one shared
 * store, so a test can act through the vault and then read raw records, count edges or overwrite a
 * record underneath it. Each fixture test begins with a fresh set of these objects, and one that
 * needs other limits calls `reset` before its first operation. Refusals are compared by their full
 * text, which also shows which check answered first. Events are recorded by a handler that
 * outlives each call.
 */
#include "tensor_vault/vault.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "platform/crypto/crypto.hpp"
#include "tensor_vault/testing.hpp"

namespace quorvel::tensor_vault {
namespace {

using graph_engine::Direction;
using tensor_store::ScalarValue;
using tensor_store::TensorData;
using tensor_store::TensorStore;
using tensor_store::TensorValue;
using testing::counting_key;

// Must equal the default `helm_identity` of `VaultConfig`, because `tiny_config` leaves that field
// alone.
constexpr std::string_view kHelm = "node:helm";

class RecordingHandler : public VaultEventHandler {
 public:
  void on_event(const VaultEvent& event) override { events.push_back(event); }
  std::vector<VaultEvent> events;
};

// Limits small enough for a handful of calls to reach them, with fixed keys so that a name maps to
// the same record key in every run.
VaultConfig tiny_config() {
  VaultConfig config;
  // In the order of `VaultKeys`: value, name hash, metadata, edge, audit. The legacy test encrypts
  // with `counting_key(0)` directly, so the first entry must stay in step with it.
  config.keys = {counting_key(0), counting_key(32), counting_key(64), counting_key(96),
                 counting_key(128)};
  // With two versions kept, the third write of a secret is the first that prunes.
  config.max_versions = 2;
  config.max_value_size = 300;
  config.depth_limits = {1, 2, 8};
  // Quiet monitor: none of these tests is about anomalies.
  config.anomaly = {1'000'000, 1000, 1'000'000, 1'000'000'000, 1'000'000'000};
  return config;
}

class VaultTest : public ::testing::Test {
 protected:
  VaultTest() { reset(tiny_config()); }
  // Replaces store, graph, handler and vault together, so nothing written or recorded earlier
  // carries over. The graph must be built after the store is replaced; otherwise its nodes and
  // edges would go to the old store while the fixture reads the new one.
  void reset(VaultConfig config) {
    store_ = TensorStore();
    graph_ = graph_engine::GraphEngine::with_store(store_);
    handler_ = std::make_shared<RecordingHandler>();
    vault_ = std::make_unique<Vault>(store_, graph_, std::move(config), handler_);
  }
  // Success becomes "ok", so an operation that wrongly succeeds fails a text comparison readably
  // instead of having a missing error read.
  std::string message(const Result<void>& r) { return r ? "ok" : r.error().message(); }
  template <typename T>
  std::string message(const Result<T>& r) {
    return r ? "ok" : r.error().message();
  }
  // Reads the store directly, passing no vault check and leaving no audit record. The secret must
  // exist, since the lookup is dereferenced unchecked. The result is a copy, so a later write
  // needs a new call.
  TensorData metadata(std::string_view name) { return *store_.get(vault_->vault_key(name)); }
  std::vector<std::string> versions(std::string_view name) {
    return Vault::get_version_blobs(metadata(name));
  }
  // The audit records' operation names, oldest first.
  std::vector<std::string> audit_ops() {
    std::vector<std::pair<std::int64_t, std::string>> records;
    for (const auto& key : store_.scan("_va:")) {
      auto record = store_.get(key);
      // The key ends in the record's counter: "_va:1700:12" gives 12. Parsing it as a number puts
      // 10 after 9, which comparing text would not, and the counter still orders records written
      // within the same millisecond.
      const auto counter = std::stoll(key.substr(key.rfind(':') + 1));
      records.emplace_back(counter, *record->get("_op")->as_scalar()->as_string());
    }
    std::sort(records.begin(), records.end());
    std::vector<std::string> ops;
    for (auto& r : records) ops.push_back(r.second);
    return ops;
  }
  // The events other than anomaly reports (first touches of a secret always report one).
  std::vector<VaultEvent> events() {
    std::vector<VaultEvent> out;
    for (const auto& e : handler_->events) {
      if (!std::holds_alternative<VaultEvent::Anomaly>(e.kind)) out.push_back(e);
    }
    return out;
  }
  // Counts the edges into the secret's entity node, whatever their type or source, and gives 0
  // when there is no node. Helm's own edge is included, so a newly created secret counts 1.
  std::size_t access_edges(std::string_view name) {
    const auto node = vault_->find_entity_node(vault_->secret_node_key(name));
    if (!node) return 0;
    return graph_.edges_of(*node, Direction::Incoming)->size();
  }

  // Must be declared before `graph_`, whose initialiser uses it: members are initialised in
  // declaration order.
  TensorStore store_;
  graph_engine::GraphEngine graph_ = graph_engine::GraphEngine::with_store(store_);
  std::shared_ptr<RecordingHandler> handler_;
  std::unique_ptr<Vault> vault_;
};

TEST(VaultRecordsTest, VersionListsOfEveryAgeAreRead) {
  TensorData current;
  current.set("_versions", TensorValue::of_pointers({"_vs:a", "_vs:b"}));
  // The current version is named both here and at the end of the list, and the result must hold it
  // once.
  current.set("_blob", TensorValue::of_pointer("_vs:b"));
  TensorData before_lists;  // written before version lists existed
  before_lists.set("_blob", TensorValue::of_pointer("_vs:only"));
  // Both fields are present but hold the wrong kind: a single pointer where a list belongs, and a
  // string where a pointer belongs. Such a record yields no versions rather than a failure.
  TensorData wrong_kinds;
  wrong_kinds.set("_versions", TensorValue::of_pointer("_vs:x"));
  wrong_kinds.set("_blob", TensorValue::of_scalar(ScalarValue::of_string("_vs:y")));
  EXPECT_EQ(Vault::get_version_blobs(current), (std::vector<std::string>{"_vs:a", "_vs:b"}));
  EXPECT_EQ(Vault::get_version_blobs(before_lists), (std::vector<std::string>{"_vs:only"}));
  EXPECT_TRUE(Vault::get_version_blobs(wrong_kinds).empty());
}

TEST_F(VaultTest, HelmCreatesASecretWithItsThreeRecordsAndAnAdminEdge) {
  ASSERT_TRUE(vault_->set(kHelm, "db/password", "hunter2"));
  const std::string vk = vault_->vault_key("db/password");
  const std::string index = vault_->secret_node_key("db/password");
  // Skips the 4 characters of "_vk:" and the 13 of "vault_secret:"; both records must carry the
  // same 32 hex digits.
  EXPECT_EQ(vk.substr(4), index.substr(13));
  EXPECT_EQ(vk.size(), 4u + 32u);

  const TensorData meta = metadata("db/password");
  for (const char* field : {"_key_enc", "_key_nonce", "_creator_obf", "_created_obf", "_blob",
                            "_nonce", "_versions", "_version_count"}) {
    EXPECT_TRUE(meta.has(field)) << field;
  }
  EXPECT_FALSE(meta.has("_expires_at"));
  EXPECT_EQ(vault_->decrypt_key_name(meta), "db/password");
  const auto blob = store_.get(*meta.get("_blob")->as_pointer());
  ASSERT_TRUE(blob);
  const auto& data = *blob->get("_data")->as_scalar()->as_bytes();
  // The 17 further bytes are the leading version byte, checked next, and the 16-byte AES-GCM tag.
  // The nonce is not among them; it sits in the metadata record.
  EXPECT_EQ(data.size(), 256u + 17u) << "a 7-byte value fills the 256-byte bucket";
  EXPECT_EQ(data[0], kCipherVersion);

  const auto index_record = store_.get(index);
  ASSERT_TRUE(index_record);
  EXPECT_EQ(*index_record->get("_secret_key")->as_scalar()->as_string(), "db/password");
  EXPECT_EQ(*index_record->get("_type")->as_scalar()->as_string(), "vault_secret");
  EXPECT_EQ(access_edges("db/password"), 1u);

  EXPECT_EQ(vault_->get(kHelm, "db/password"), "hunter2");
  // Just two records, because the raw store reads above bypass the vault.
  EXPECT_EQ(audit_ops(), (std::vector<std::string>{"set", "get"}));
}

TEST_F(VaultTest, OnlyHelmCreatesAndAnUpdateKeepsAtMostMaxVersions) {
  EXPECT_EQ(message(vault_->set("bob", "k", "v")),
            "access denied: only helm can create new secrets");
  EXPECT_TRUE(store_.scan("_vs:").empty()) << "nothing is written for a refused creation";

  ASSERT_TRUE(vault_->set(kHelm, "k", "one"));
  // Taken before the updates, since the key leaves the metadata once its version is pruned.
  const std::string first = versions("k").front();
  ASSERT_TRUE(vault_->set(kHelm, "k", "two"));
  EXPECT_EQ(versions("k").size(), 2u);
  ASSERT_TRUE(vault_->set(kHelm, "k", "three"));
  // The list goes from [one] to [one, two], then to [two, three] once the third write drops the
  // oldest entry. The last entry is the one `_blob` names.
  const auto kept = versions("k");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_FALSE(store_.exists(first)) << "the oldest version's ciphertext is pruned";
  EXPECT_EQ(kept.back(), *metadata("k").get("_blob")->as_pointer());
  EXPECT_EQ(store_.scan("_vs:").size(), 2u);
  // This field still reads 1 after three writes, so the length of `_versions`, not this field,
  // tells how many versions are kept.
  EXPECT_EQ(metadata("k").get("_version_count")->as_scalar()->as_int(), 1);
  EXPECT_EQ(vault_->get(kHelm, "k"), "three");
}

TEST_F(VaultTest, ExpiryIsClearedBySetKeptByRotateAndRefusedByGet) {
  ASSERT_TRUE(vault_->set_inner(kHelm, "t", "v", std::chrono::hours(1)));
  EXPECT_TRUE(metadata("t").has("_expires_at"));
  ASSERT_TRUE(vault_->rotate(kHelm, "t", "v2"));
  EXPECT_TRUE(metadata("t").has("_expires_at")) << "rotate keeps the expiry";
  ASSERT_TRUE(vault_->set(kHelm, "t", "v3"));
  EXPECT_FALSE(metadata("t").has("_expires_at")) << "an update without ttl is permanent";

  // A time-to-live of zero is already due when the next call reads it, so the test needs no
  // waiting.
  ASSERT_TRUE(vault_->set_inner(kHelm, "gone", "v", std::chrono::seconds(0)));
  EXPECT_EQ(message(vault_->get(kHelm, "gone")), "secret expired: gone");
  EXPECT_EQ(vault_->list(kHelm, "*"), (std::vector<std::string>{"t"}));
  // Asking for the exact name does not bring an expired secret back into the list.
  EXPECT_TRUE(vault_->list(kHelm, "gone")->empty());
}

TEST_F(VaultTest, GetRunsSealedRateAndPermissionChecksBeforeLookingForTheSecret) {
  auto config = tiny_config();
  RateLimitConfig rates;
  // One get per window; a second one by the same identity is refused.
  rates.limits[static_cast<std::size_t>(RateLimitOp::Get)] = 1;
  config.rate_limits = rates;
  reset(config);
  ASSERT_TRUE(vault_->set(kHelm, "k", "v"));

  // This refused call still uses up bob's single get, because the rate check counts it before
  // permission is looked at. The answer speaks of a missing path, not a missing secret, so bob
  // does not learn whether the name exists.
  EXPECT_EQ(message(vault_->get("bob", "missing")),
            "access denied: No path from bob to secret 'missing'");
  EXPECT_EQ(message(vault_->get("bob", "missing")),
            "rate limited: Rate limit exceeded for bob: 1 get calls in 60s (max 1)");
  // Helm passes the access check and so is the one told that the secret is missing.
  EXPECT_EQ(message(vault_->get(kHelm, "missing")), "secret not found: missing");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(vault_->get(kHelm, "k")) << "helm is never limited";

  vault_->set_sealed(true);
  // The seven calls all run while the list is built, before the loop compares anything. Sealing
  // refuses helm as well.
  for (const auto& refused :
       {message(vault_->get(kHelm, "k")), message(vault_->set(kHelm, "k", "x")),
        message(vault_->list(kHelm, "*")), message(vault_->remove(kHelm, "k")),
        message(vault_->grant(kHelm, "bob", "k")), message(vault_->revoke(kHelm, "bob", "k")),
        message(vault_->rotate(kHelm, "k", "x"))}) {
    EXPECT_EQ(refused, "vault sealed: vault is sealed; unseal required");
  }
}

TEST_F(VaultTest, EachOperationRunsItsChecksInItsOwnOrder) {
  auto config = tiny_config();
  RateLimitConfig rates;
  // A maximum of zero refuses the very first call, so no budget has to be spent before a case
  // shows its rate check.
  rates.limits = {0, 0, 0, 0, 0, 0, 0};  // every limited kind refuses
  config.rate_limits = rates;
  reset(config);
  ASSERT_TRUE(vault_->set(kHelm, "k", "v"));
  const std::string big(301, 'x');
  auto limited = [](std::string_view kind) {
    return fmt::format("rate limited: Rate limit exceeded for bob: 0 {} calls in 60s (max 0)",
                       kind);
  };
  const std::string no_path = "access denied: No path from bob to secret 'k'";
  const std::string too_big = "invalid key: value exceeds maximum size of 300 bytes";
  // Most cases break more than one rule at once, and the answer shows which check ran first. With
  // the 301-byte value, bob's `set` stops at the rate limit, while his `rotate`, which has none,
  // stops at the size. The calls run as the array is built, so they finish before the vault is
  // sealed below.
  const struct {
    std::string answer;
    std::string expected;
    const char* why;
  } cases[] = {
      {message(vault_->get("bob", "k")), limited("get"), "get: rate before permission"},
      {message(vault_->set("bob", "k", big)), limited("set"), "set: rate before size"},
      {message(vault_->list("bob", "*")), limited("list"), "list: rate limited"},
      {message(vault_->grant("bob", "x", "k")), limited("grant"), "grant: rate before permission"},
      {message(vault_->remove("bob", "k")), no_path, "delete: no rate check"},
      {message(vault_->revoke("bob", "x", "k")), no_path, "revoke: no rate check"},
      {message(vault_->rotate("bob", "k", "w")), no_path, "rotate: no rate check"},
      {message(vault_->rotate("bob", "k", big)), too_big, "rotate: size before permission"},
      {message(vault_->set(kHelm, "new", big)), too_big, "set: size before creation rights"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.answer, c.expected) << c.why;
  vault_->set_sealed(true);
  EXPECT_EQ(message(vault_->get("bob", "k")), "vault sealed: vault is sealed; unseal required")
      << "sealed comes before the rate limit";
}

TEST_F(VaultTest, GrantsDecideWhatEachIdentityMayDo) {
  ASSERT_TRUE(vault_->set(kHelm, "k", "v"));
  ASSERT_TRUE(vault_->grant_with_permission(kHelm, "reader", "k", Permission::Read));
  ASSERT_TRUE(vault_->grant_with_permission(kHelm, "writer", "k", Permission::Write));
  ASSERT_TRUE(vault_->grant(kHelm, "admin", "k"));

  EXPECT_EQ(vault_->get("reader", "k"), "v");
  EXPECT_EQ(message(vault_->set("reader", "k", "x")),
            "insufficient permission: reader has access but not WRITE permission on 'k'");
  ASSERT_TRUE(vault_->set("writer", "k", "w"));
  ASSERT_TRUE(vault_->rotate("writer", "k", "w2"));
  EXPECT_EQ(message(vault_->remove("writer", "k")),
            "insufficient permission: writer has access but not ADMIN permission on 'k'");
  EXPECT_EQ(message(vault_->grant("writer", "x", "k")),
            "insufficient permission: writer has access but not ADMIN permission on 'k'");
  // Helm clears the permission check, so the missing secret is what stops the grant.
  EXPECT_EQ(message(vault_->grant(kHelm, "x", "nope")), "secret not found: nope");
  EXPECT_EQ(vault_->list("reader", "*"), (std::vector<std::string>{"k"}));
  EXPECT_TRUE(vault_->list("stranger", "*")->empty());

  // The last write to succeed was the writer's rotate, whose own two fields must now be in the
  // record.
  const auto rotated = metadata("k");
  EXPECT_TRUE(rotated.has("_rotator_obf") && rotated.has("_rotated_obf"));
}

TEST_F(VaultTest, GrantIsAlwaysAdminAndRevokeRemovesEveryAccessEdge) {
  ASSERT_TRUE(vault_->set(kHelm, "k", "v"));
  ASSERT_TRUE(vault_->grant(kHelm, "bob", "k"));
  // Repeating a grant adds a second edge instead of reusing the first, so a revoke that removed
  // just one would leave bob with access.
  ASSERT_TRUE(vault_->grant(kHelm, "bob", "k"));
  EXPECT_EQ(access_edges("k"), 3u) << "helm's edge and two identical grants";
  const auto bob_edges = vault_->get_entity_outgoing_edges("bob");
  ASSERT_EQ(bob_edges.size(), 2u);
  EXPECT_EQ(std::get<2>(bob_edges[0]), "VAULT_ACCESS_ADMIN");

  ASSERT_TRUE(vault_->revoke(kHelm, "bob", "k"));
  EXPECT_EQ(access_edges("k"), 1u);
  EXPECT_EQ(message(vault_->get("bob", "k")), "access denied: No path from bob to secret 'k'");
  ASSERT_TRUE(vault_->revoke(kHelm, "nobody", "k")) << "revoking nothing succeeds";
  // A revoke that finds no edge is still audited, whereas bob's denied get between the two revokes
  // leaves no record.
  EXPECT_EQ(audit_ops(), (std::vector<std::string>{"set", "grant", "grant", "revoke", "revoke"}));
}

TEST_F(VaultTest, DeleteRemovesEveryRecordEdgeAndGrantExpiryOfTheSecret) {
  ASSERT_TRUE(vault_->set(kHelm, "k", "v1"));
  // Gives the secret two stored versions, so the delete has to remove more than the current one.
  ASSERT_TRUE(vault_->set(kHelm, "k", "v2"));
  ASSERT_TRUE(vault_->grant(kHelm, "admin", "k"));
  // Put straight into the tracker, as `grant` takes no time limit. The largest possible expiry
  // keeps it from falling due during the test, so only the delete can remove it.
  vault_->ttl_tracker().add("admin", "k", ~0ull);
  // Looked up now because the key no longer leads to a node after the delete; the id is needed to
  // check that the node itself is gone.
  const auto node = vault_->find_entity_node(vault_->secret_node_key("k"));
  ASSERT_TRUE(node);

  ASSERT_TRUE(vault_->remove("admin", "k"));
  EXPECT_TRUE(store_.scan("_vs:").empty());
  EXPECT_TRUE(store_.scan("_vk:").empty());
  EXPECT_TRUE(store_.scan("vault_secret:").empty());
  EXPECT_FALSE(graph_.node_exists(*node));
  EXPECT_TRUE(vault_->find_entity_node("admin")) << "identity nodes stay";
  EXPECT_TRUE(vault_->ttl_tracker().empty());
  EXPECT_FALSE(store_.exists(kTtlGrantsKey));
  EXPECT_EQ(message(vault_->get(kHelm, "k")), "secret not found: k");
  // Unlike revoking nothing, deleting a missing secret is an error.
  EXPECT_EQ(message(vault_->remove(kHelm, "k")), "secret not found: k");
  // Cleanup failures do not reach the caller, so an empty event list is what shows that every step
  // of the delete went through.
  EXPECT_TRUE(events().empty());
}

TEST_F(VaultTest, OversizeValuesAreRefusedBeforeAnyRecordBySetAndRotate) {
  ASSERT_TRUE(vault_->set(kHelm, "k", "v"));
  const auto before = store_.len();
  const std::string big(301, 'x');
  EXPECT_EQ(message(vault_->set(kHelm, "k", big)),
            "invalid key: value exceeds maximum size of 300 bytes");
  EXPECT_EQ(message(vault_->set(kHelm, "new", big)),
            "invalid key: value exceeds maximum size of 300 bytes");
  EXPECT_EQ(message(vault_->rotate(kHelm, "k", big)),
            "invalid key: value exceeds maximum size of 300 bytes");
  // An unchanged record count means the refusals left nothing at all, not even an audit record or
  // an index entry for "new".
  EXPECT_EQ(store_.len(), before);
  // The limit is inclusive: 300 bytes pass where 301 did not.
  EXPECT_TRUE(vault_->set(kHelm, "k", std::string(300, 'y')));
  EXPECT_EQ(message(vault_->rotate(kHelm, "missing", "x")), "secret not found: missing");
}

TEST_F(VaultTest, QuotaBytesFollowTheStoredSizeThroughUpdatesRotationsAndDeletes) {
  // The 100 is the byte limit behind the refusals below. A name's namespace is the part before the
  // slash, so "ns/a" and "ns/b" share it.
  vault_->quota_manager().set_quota("ns", {2, 100, 1000});
  ASSERT_TRUE(vault_->set(kHelm, "ns/a", std::string(60, 'a')));
  EXPECT_EQ(vault_->quota_manager().usage("ns").bytes, 60u);
  // Counting old and new values together would give 60 + 90 = 150 and refuse this. The new size
  // replaces the old one, even though the earlier version is still kept.
  ASSERT_TRUE(vault_->set(kHelm, "ns/a", std::string(90, 'a'))) << "grows by 30 only";
  EXPECT_EQ(vault_->quota_manager().usage("ns").bytes, 90u);
  ASSERT_TRUE(vault_->rotate(kHelm, "ns/a", std::string(40, 'a')));
  EXPECT_EQ(vault_->quota_manager().usage("ns").bytes, 40u);
  EXPECT_EQ(message(vault_->rotate(kHelm, "ns/a", std::string(101, 'a'))),
            "quota exceeded: namespace 'ns': would exceed max storage");
  // The rotation left 40 bytes in use, and 40 + 61 = 101 is one over the limit. The refused
  // rotation to 101 bytes must not have changed that 40.
  EXPECT_EQ(message(vault_->set(kHelm, "ns/b", std::string(61, 'b'))),
            "quota exceeded: namespace 'ns': would exceed max storage");
  ASSERT_TRUE(vault_->remove(kHelm, "ns/a"));
  // Only the first two fields are pinned to zero. The operation count and reset time are copied
  // from the live usage, so they always compare equal.
  EXPECT_EQ(vault_->quota_manager().usage("ns"),
            (ResourceUsage{0, 0, vault_->quota_manager().usage("ns").ops,
                           vault_->quota_manager().usage("ns").reset}));
  // Deleting freed the room: the namespace does not stay full.
  EXPECT_TRUE(vault_->set(kHelm, "ns/b", std::string(100, 'b')));
  const auto usage_record = store_.get("_vusage:ns");
  ASSERT_TRUE(usage_record);
  EXPECT_EQ(usage_record->get("_bytes")->as_scalar()->as_int(), 100);
}

TEST_F(VaultTest, LegacyValuesAreReadAuditedAndReported) {
  // Creates the surrounding records; the value itself is overwritten below.
  ASSERT_TRUE(vault_->set(kHelm, "old", "placeholder"));
  // Rewrite the current version as it was stored before the version byte: whole-data
  // AES-GCM without associated data.
  const Key32 value_key = counting_key(0);
  Nonce nonce{};
  auto padded = pad_plaintext(testing::bytes_of("legacy secret"));
  auto legacy = platform::crypto::aes256gcm_encrypt(value_key, nonce, *padded);
  // Current ciphertexts begin with the version byte. A legacy one has none, so its first byte
  // could match by chance and spoil the test; with key, nonce and text fixed, the outcome is the
  // same in every run.
  ASSERT_NE((*legacy)[0], kCipherVersion);
  const std::string blob_key = *metadata("old").get("_blob")->as_pointer();
  // Writes under the existing version key, so `_blob` and `_versions` stay valid and just the
  // nonce has to change.
  ASSERT_TRUE(vault_->store_blob(blob_key, *legacy, nonce, 0));
  TensorData meta = metadata("old");
  // The metadata must carry the nonce used for this ciphertext, or decryption would fail.
  meta.set("_nonce", TensorValue::of_scalar(ScalarValue::of_bytes({nonce.begin(), nonce.end()})));
  ASSERT_TRUE(store_.put(vault_->vault_key("old"), meta));

  EXPECT_EQ(vault_->get("node:helm", "old"), "legacy secret");
  EXPECT_EQ(audit_ops(), (std::vector<std::string>{"set", "legacy_decrypt", "get"}));
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0], (VaultEvent{VaultEvent::LegacyDecryption{"node:helm", "old"}}));
}

TEST_F(VaultTest, ListMatchesPatternsAmongReachableNames) {
  for (const char* name : {"app/a", "app/b", "db/c", "a*b"})
    ASSERT_TRUE(vault_->set(kHelm, name, "v"));
  ASSERT_TRUE(vault_->grant_with_permission(kHelm, "bob", "app/a", Permission::Read));
  // Sorting makes the comparisons independent of the order in which `list` returns names. The
  // result is dereferenced, so the call must have succeeded.
  auto sorted = [](Result<std::vector<std::string>> r) {
    std::sort(r->begin(), r->end());
    return *r;
  };
  EXPECT_EQ(sorted(vault_->list(kHelm, "")),
            (std::vector<std::string>{"a*b", "app/a", "app/b", "db/c"}));
  EXPECT_EQ(sorted(vault_->list(kHelm, "app/*")), (std::vector<std::string>{"app/a", "app/b"}));
  // A star counts as a wildcard only at the end, so this pattern is an exact name.
  EXPECT_EQ(sorted(vault_->list(kHelm, "a*b")), (std::vector<std::string>{"a*b"}));
  EXPECT_EQ(sorted(vault_->list(kHelm, "db/c")), (std::vector<std::string>{"db/c"}));
  EXPECT_TRUE(vault_->list(kHelm, "db/x")->empty());
  EXPECT_EQ(sorted(vault_->list("bob", "app/*")), (std::vector<std::string>{"app/a"}));
  // "app/b" exists, but bob cannot reach it; the answer is an empty list, not an error.
  EXPECT_TRUE(vault_->list("bob", "app/b")->empty());
}

TEST_F(VaultTest, ExpiredGrantsLoseTheirEdgesOnTheNextCheck) {
  ASSERT_TRUE(vault_->set(kHelm, "k", "v"));
  ASSERT_TRUE(vault_->grant(kHelm, "temp", "k"));
  ASSERT_TRUE(vault_->grant(kHelm, "keep", "k"));
  vault_->ttl_tracker().add("temp", "k", 0);  // already due
  vault_->ttl_tracker().add("keep", "k", ~0ull);
  // Stores both expiries, so the check below can tell whether cleanup updates the stored record as
  // well as the tracker.
  ASSERT_TRUE(vault_->ttl_tracker().persist(store_));

  EXPECT_EQ(message(vault_->get("temp", "k")), "access denied: No path from temp to secret 'k'");
  EXPECT_EQ(vault_->get("keep", "k"), "v");
  // A "temp" entry left here would be tracked again by the next vault opened on this store. "keep"
  // must survive, since its expiry is still ahead.
  const auto record = store_.get(kTtlGrantsKey);
  ASSERT_TRUE(record);
  const auto& json = *record->get("_data")->as_scalar()->as_bytes();
  const std::string text(json.begin(), json.end());
  EXPECT_NE(text.find("\"entity\":\"keep\""), std::string::npos);
  EXPECT_EQ(text.find("\"entity\":\"temp\""), std::string::npos);
}

TEST_F(VaultTest, AFailedAuditWriteRaisesAnEventAndTheOperationStillSucceeds) {
  vault_->TEST_refuse_audit_writes(true);
  ASSERT_TRUE(vault_->set(kHelm, "k", "v"));
  const auto raised = events();
  ASSERT_EQ(raised.size(), 1u);
  const auto* failed = std::get_if<VaultEvent::CleanupFailed>(&raised[0].kind);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->context, "log_operation: audit record");
}

TEST_F(VaultTest, NoRecordEventOrErrorShowsASecretValue) {
  auto config = tiny_config();
  config.anomaly = {1, 60'000, 2, 1, 1'000'000};  // every anomaly fires
  // Keeping a single version makes each update and rotation prune, so that path is searched for
  // leaks too.
  config.max_versions = 1;
  reset(config);
  const std::string value = "S3CR3T-VALUE-0xFEEDFACE";
  std::vector<std::string> texts;
  // Collects error texts only; a successful `get` rightly returns the value, so results are
  // ignored.
  auto note = [&](const auto& result) {
    if (!result) texts.push_back(result.error().message());
  };
  note(vault_->set(kHelm, "k", value));
  note(vault_->set(kHelm, "k", value + value));
  note(vault_->get("bob", "k"));
  note(vault_->rotate(kHelm, "k", value));
  // 400 + 23 = 423 bytes exceeds the limit of 300, which checks that the size refusal does not
  // quote the value.
  note(vault_->rotate(kHelm, "k", std::string(400, 'z') + value));
  note(vault_->set("bob", "k2", value));
  note(vault_->get(kHelm, "k"));
  note(vault_->get(kHelm, "k"));
  // Without these two checks the searches below could pass by having nothing to search.
  ASSERT_FALSE(handler_->events.empty());
  ASSERT_FALSE(texts.empty());
  for (const auto& event : handler_->events) {
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, VaultEvent::CleanupFailed>) {
            texts.push_back(e.context + e.error);
          } else if constexpr (std::is_same_v<E, VaultEvent::Anomaly>) {
            std::visit([&](const auto& a) { texts.push_back(a.identity); }, e.event.kind);
          }
        },
        event.kind);
  }
  for (const auto& text : texts) EXPECT_EQ(text.find("S3CR3T"), std::string::npos) << text;
  for (const auto& key : store_.scan("")) {
    const TensorData record = *store_.get(key);
    for (const auto& [field, v] : record) {
      EXPECT_EQ(v.debug_text().find("S3CR3T"), std::string::npos) << key << " " << field;
      // Debug text need not spell out bytes as characters, so the raw content of byte fields is
      // searched as well.
      if (const auto* s = v.as_scalar(); s && s->as_bytes()) {
        const std::string raw(s->as_bytes()->begin(), s->as_bytes()->end());
        EXPECT_EQ(raw.find("S3CR3T"), std::string::npos) << key << " " << field;
      }
    }
  }
}

}  // namespace
}  // namespace quorvel::tensor_vault

// Damages one stored record of a vault (damaged_record.hpp: the input picks the record and
// what becomes of it) and then runs every operation of the vault over the store: the reads
// of every identity, then a second vault over the same store (which restores the persisted
// grant expiries) and its reads, then the writes of both. Nothing may crash, hang, leak or
// allocate beyond what the records can justify; refusals are errors.
//
// The records: the metadata, the value versions and the index record of a secret with two
// versions, those of a secret with an expiry, the persisted grant expiries, a usage record,
// an audit record, and the access graph's entity nodes, adjacency lists and signed edges
// (a direct grant, a membership and the grant it leads to).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "damaged_record.hpp"
#include "graph_engine/graph_engine.hpp"
#include "small_store.hpp"
#include "tensor_store/tensor_store.hpp"
#include "tensor_vault/vault.hpp"

namespace {

namespace tv = quorvel::tensor_vault;
using quorvel::graph_engine::GraphEngine;
using quorvel::tensor_store::TensorStore;

constexpr std::string_view kHelm = "node:helm";
constexpr std::string_view kDb = "app/db";
constexpr std::string_view kApi = "app/api";
constexpr std::string_view kAlice = "user:alice";  // READ on app/db
constexpr std::string_view kBob = "user:bob";      // ADMIN on app/db, expiring
constexpr std::string_view kCarol = "user:carol";  // member of group:ops
constexpr std::string_view kOps = "group:ops";     // WRITE on app/api
constexpr std::string_view kEve = "user:eve";      // nothing

// Every field of the vault's records and of the graph records it reads.
constexpr std::string_view kFieldNames[] = {
    "_key_enc",    "_key_nonce",   "_creator_obf",   "_created_obf",
    "_blob",       "_nonce",       "_versions",      "_version_count",
    "_expires_at", "_rotator_obf", "_rotated_obf",   "_data",
    "_ts",         "_type",        "_secret_key",    "_secrets",
    "_bytes",      "_ops",         "_reset",         "_id",
    "_labels",     "_label",       "_from",          "_to",
    "_edge_type",  "_directed",    "_edges",         "entity_key",
    "vault_sig",   "vault_sig_ts", "vault_capacity",
};

tv::VaultConfig config() {
  tv::VaultConfig config;
  auto key = [](std::uint8_t start) {
    tv::Key32 k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(start + i);
    return k;
  };
  config.keys = {key(0), key(32), key(64), key(96), key(128)};
  config.max_versions = 2;
  config.max_value_size = 300;
  return config;
}

struct Fixture {
  TensorStore store = quorvel::fuzzing::small_store();
  GraphEngine graph = GraphEngine::with_store(store);
  tv::Vault vault{store, graph, config(), nullptr};
  std::vector<std::string> roles;

  Fixture() {
    (void)vault.set(kHelm, kDb, "first value");
    (void)vault.set(kHelm, kDb, "second value");
    (void)vault.set_inner(kHelm, kApi, "api value", std::chrono::hours(1));
    (void)vault.grant_with_permission(kHelm, kAlice, kDb, tv::Permission::Read);
    (void)vault.grant_with_permission(kHelm, kBob, kDb, tv::Permission::Admin);
    (void)vault.add_entity_graph_edge(kCarol, kOps, "MEMBER");
    (void)vault.grant_with_permission(kHelm, kOps, kApi, tv::Permission::Write);
    vault.ttl_tracker().add(std::string(kBob), std::string(kDb), ~std::uint64_t{0});
    (void)vault.ttl_tracker().persist(store);

    auto metadata = [&](std::string_view name) { return *store.get(vault.vault_key(name)); };
    const auto db_versions = tv::Vault::get_version_blobs(metadata(kDb));
    const auto api_versions = tv::Vault::get_version_blobs(metadata(kApi));
    roles = {vault.vault_key(kDb),
             db_versions.back(),
             db_versions.front(),
             vault.secret_node_key(kDb),
             vault.vault_key(kApi),
             api_versions.back(),
             vault.secret_node_key(kApi),
             std::string(tv::kTtlGrantsKey),
             "_vusage:app"};
    if (auto audit = store.scan("_va:"); !audit.empty()) roles.push_back(audit.front());
    const std::string db_node = vault.secret_node_key(kDb);
    for (std::string_view entity : {std::string_view(db_node), kAlice, kOps}) {
      if (auto node = vault.find_entity_node(entity)) {
        const std::string key = "node:" + std::to_string(*node);
        roles.insert(roles.end(), {key, key + ":out", key + ":in"});
      }
    }
    for (std::string_view entity : {kAlice, kCarol, kOps}) {
      for (const auto& [target, edge, type] : vault.get_entity_outgoing_edges(entity))
        roles.push_back("edge:" + std::to_string(edge));
    }
  }

  tv::Vault& first() { return vault; }
  std::unique_ptr<tv::Vault> second() {
    return std::make_unique<tv::Vault>(store, GraphEngine::with_store(store), config(), nullptr);
  }

  static void read(tv::Vault& vault) {
    for (std::string_view who : {kHelm, kAlice, kBob, kCarol, kOps, kEve}) {
      for (std::string_view name : {kDb, kApi}) {
        (void)vault.get(who, name);
        (void)vault.has_access(who, name);
        (void)vault.check_access_with_permission(who, name, tv::Permission::Write);
      }
      for (std::string_view pattern : {"", "*", "app/*", "app/db"}) (void)vault.list(who, pattern);
    }
    (void)vault.cleanup_expired_grants();
  }

  static void write(tv::Vault& vault) {
    (void)vault.set(kAlice, kDb, "refused");
    (void)vault.set(kCarol, kApi, "through the group");
    (void)vault.set(kHelm, kDb, "third value");
    (void)vault.set_inner(kHelm, kApi, "short lived", std::chrono::seconds(1));
    (void)vault.rotate(kBob, kDb, "rotated");
    (void)vault.grant_with_permission(kBob, kEve, kDb, tv::Permission::Read);
    (void)vault.grant(kHelm, kEve, kApi);
    (void)vault.revoke(kHelm, kAlice, kDb);
    (void)vault.revoke(kBob, kEve, kDb);
    (void)vault.get(kEve, kApi);
    (void)vault.remove(kHelm, kApi);
    (void)vault.set(kHelm, "app/new", "fresh");
    (void)vault.remove(kBob, kDb);
    (void)vault.list(kHelm, "*");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return quorvel::fuzzing::run_service_target<Fixture>({data, size}, kFieldNames);
}

#pragma once

// The families of the store's keys: the prefix under which each component keeps its records,
// the component that owns it, and where the slab router keeps the family's records. This is
// the one list of which component owns which keys; every key that begins with a family's
// prefix belongs to that component, and a key that begins with none (an entity's own key, for
// instance) belongs to no family.
//
//   prefix               owner              kept in
//   "emb:"               vector_engine      entity index + embedding slab + metadata slab
//   "coll:"              vector_engine      metadata slab
//   "_cache:"            tensor_cache       cache ring
//   "node:"              graph_engine       metadata slab   (nodes and their adjacency lists)
//   "edge:"              graph_engine       metadata slab
//   "_graph_idx:"        graph_engine       metadata slab   (property index markers)
//   "_graph_constraint:" graph_engine       metadata slab
//   "table:"             relational_engine  metadata slab
//   "_meta:table:"       relational_engine  metadata slab   (table schemas)
//   "_idx:", "_btree:"   relational_engine  metadata slab   (index records)
//   "_blob:"             tensor_blob        metadata slab   (artifacts, checkpoints among them)
//   "chain:"             tensor_chain       metadata slab
//   "vault_secret:", "_vk:", "_vs:", "_va:", "_vusage:", "_vault_ttl_grants"
//                        tensor_vault       metadata slab
//
// No prefix of the list begins with another, so a key belongs to one family at most. The slab
// router routes each key by its family's placement and counts the changes it applies per family
// (`SlabRouter::change_count`), so a component that keeps something derived from its records can
// tell when they were changed by someone else.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace quorvel::tensor_store {

// Where the slab router keeps the records of a family.
enum class Placement : std::uint8_t {
  // The metadata slab alone.
  Metadata,
  // The entity index gives the key an id under which the embedding slab keeps the record's
  // "_embedding" vector; the whole record also goes to the metadata slab.
  Embedding,
  // The cache ring alone.
  CacheRing,
};

enum class KeyFamily : std::uint8_t {
  Embedding,
  Collection,
  Cache,
  Node,
  Edge,
  GraphIndex,
  GraphConstraint,
  Table,
  TableSchema,
  HashIndex,
  BtreeIndex,
  Blob,
  Chain,
  VaultSecret,
  VaultMetadata,
  VaultValue,
  VaultAudit,
  VaultUsage,
  VaultGrants,
  // A key of no family.
  Other,
};
inline constexpr std::size_t kKeyFamilyCount = static_cast<std::size_t>(KeyFamily::Other) + 1;

struct KeyFamilyInfo {
  KeyFamily family;
  std::string_view prefix;
  std::string_view owner;  // the component that writes the family's records
  Placement placement;
};

// Every family but `Other`, in the order of the enumeration.
inline constexpr KeyFamilyInfo kKeyFamilies[] = {
    {KeyFamily::Embedding, "emb:", "vector_engine", Placement::Embedding},
    {KeyFamily::Collection, "coll:", "vector_engine", Placement::Metadata},
    {KeyFamily::Cache, "_cache:", "tensor_cache", Placement::CacheRing},
    {KeyFamily::Node, "node:", "graph_engine", Placement::Metadata},
    {KeyFamily::Edge, "edge:", "graph_engine", Placement::Metadata},
    {KeyFamily::GraphIndex, "_graph_idx:", "graph_engine", Placement::Metadata},
    {KeyFamily::GraphConstraint, "_graph_constraint:", "graph_engine", Placement::Metadata},
    {KeyFamily::Table, "table:", "relational_engine", Placement::Metadata},
    {KeyFamily::TableSchema, "_meta:table:", "relational_engine", Placement::Metadata},
    {KeyFamily::HashIndex, "_idx:", "relational_engine", Placement::Metadata},
    {KeyFamily::BtreeIndex, "_btree:", "relational_engine", Placement::Metadata},
    {KeyFamily::Blob, "_blob:", "tensor_blob", Placement::Metadata},
    {KeyFamily::Chain, "chain:", "tensor_chain", Placement::Metadata},
    {KeyFamily::VaultSecret, "vault_secret:", "tensor_vault", Placement::Metadata},
    {KeyFamily::VaultMetadata, "_vk:", "tensor_vault", Placement::Metadata},
    {KeyFamily::VaultValue, "_vs:", "tensor_vault", Placement::Metadata},
    {KeyFamily::VaultAudit, "_va:", "tensor_vault", Placement::Metadata},
    {KeyFamily::VaultUsage, "_vusage:", "tensor_vault", Placement::Metadata},
    {KeyFamily::VaultGrants, "_vault_ttl_grants", "tensor_vault", Placement::Metadata},
};
inline constexpr KeyFamilyInfo kNoFamily{KeyFamily::Other, "", "", Placement::Metadata};

namespace internal {

// Each entry sits at its family's position, and no prefix begins with another.
constexpr bool families_well_formed() {
  constexpr std::size_t n = std::size(kKeyFamilies);
  if (n + 1 != kKeyFamilyCount) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (static_cast<std::size_t>(kKeyFamilies[i].family) != i) return false;
    if (kKeyFamilies[i].prefix.empty()) return false;
    for (std::size_t j = 0; j < n; ++j) {
      if (i != j && kKeyFamilies[i].prefix.starts_with(kKeyFamilies[j].prefix)) return false;
    }
  }
  return true;
}
static_assert(families_well_formed());

}  // namespace internal

// The entry of `family`; `Other` has an empty prefix and owner and lives in the metadata slab.
constexpr const KeyFamilyInfo& family_info(KeyFamily family) {
  return family == KeyFamily::Other ? kNoFamily : kKeyFamilies[static_cast<std::size_t>(family)];
}

constexpr std::string_view family_prefix(KeyFamily family) { return family_info(family).prefix; }

// The family `key` belongs to, by its raw bytes: the one whose prefix it begins with, or
// `Other`. Keys shorter than a prefix do not begin with it.
constexpr KeyFamily key_family(std::string_view key) {
  if (key.empty()) return KeyFamily::Other;
  // Only the families whose prefix begins with the key's first byte are compared.
  const char first = key.front();
  for (const KeyFamilyInfo& info : kKeyFamilies) {
    if (info.prefix.front() == first && key.starts_with(info.prefix)) return info.family;
  }
  return KeyFamily::Other;
}

constexpr Placement placement_of(std::string_view key) {
  return family_info(key_family(key)).placement;
}

}  // namespace quorvel::tensor_store

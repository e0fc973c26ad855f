#pragma once

// The state every copy of one RelationalEngine shares, and the names the engine's sources
// share. Internal to the component.

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "relational_engine/lib.hpp"
#include "tensor_store/relational_slab.hpp"
#include "tensor_store/tensor_store.hpp"

namespace quorvel::relational_engine {

inline constexpr std::string_view kLogTarget = "relational_engine";

// Key prefixes of the engine's records.
inline constexpr std::string_view kSchemaPrefix = "_meta:table:";
inline constexpr std::string_view kHashIndexPrefix = "_idx:";
inline constexpr std::string_view kBtreeIndexPrefix = "_btree:";

// The checkpoints at which queries compare the clock with their deadline; a QueryTimeout names
// the checkpoint it failed at.
namespace checkpoint {
inline constexpr std::string_view kSelect = "select";
inline constexpr std::string_view kSelectIndexLookup = "select (index lookup)";
inline constexpr std::string_view kSelectBeforeScan = "select (before scan)";
inline constexpr std::string_view kSelectAfterScan = "select (after scan)";
inline constexpr std::string_view kUpdate = "update";
inline constexpr std::string_view kDelete = "delete";
inline constexpr std::string_view kJoin = "join";
inline constexpr std::string_view kJoinAfterTableA = "join (after table_a)";
inline constexpr std::string_view kJoinAfterTableB = "join (after table_b)";
inline constexpr std::string_view kJoinAfterHashBuild = "join (after hash build)";
}  // namespace checkpoint

// The messages of the slow-operation reports (RelationalEngine::report_slow).
namespace slow_report {
inline constexpr std::string_view kQuery = "slow query detected";
inline constexpr std::string_view kIndexedSelect = "slow query detected (indexed)";
inline constexpr std::string_view kScanSelect = "slow query detected (full scan)";
inline constexpr std::string_view kUpdate = "slow update detected";
inline constexpr std::string_view kDelete = "slow delete detected";
inline constexpr std::string_view kJoin = "slow join detected";
}  // namespace slow_report

struct RelationalEngine::State {
  State(tensor_store::TensorStore s, RelationalConfig c)
      : config(std::move(c)), store(std::move(s)) {}

  tensor_store::RelationalSlab& slab() { return store.router().relational(); }

  const RelationalConfig config;
  tensor_store::TensorStore store;
  // Held exclusively by table and index creation and removal.
  std::shared_mutex schema_change;
  std::atomic<std::uint64_t> table_count{0};
  std::atomic<bool> durable{false};
};

}  // namespace quorvel::relational_engine

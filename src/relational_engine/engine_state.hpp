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

struct RelationalEngine::State {
  State(tensor_store::TensorStore s, RelationalConfig c) : config(std::move(c)), store(std::move(s)) {}

  tensor_store::RelationalSlab& slab() { return store.router().relational(); }

  const RelationalConfig config;
  tensor_store::TensorStore store;
  // Held exclusively by table and index creation and removal.
  std::shared_mutex schema_change;
  std::atomic<std::uint64_t> table_count{0};
  std::atomic<bool> durable{false};
};

}  // namespace quorvel::relational_engine

#pragma once

// The records every answer of the unified entity layer is made of:
//
// - `UnifiedItem`: one answer item, whatever produced it (a relational row, a graph node,
//   edge or path, an entity, a similarity hit), with its values already turned into text.
// - `UnifiedResult`: a list of items with a one-line description of what was found.
// - `BatchResult`: what batch entity creation reports.
//
// and the text forms that fill items: `value_to_string` for relational cell values and
// `as_unified` for whole relational rows.
//
// All of them are plain values that own their texts and vectors, hold no handle into the
// store or the engines, and may be copied and moved between threads freely.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "relational_engine/value.hpp"

namespace quorvel::tensor_unified {

struct UnifiedItem {
  // What produced the item: "relational", "graph", "graph:path", "unified", "graph+vector" or
  // "vector+graph".
  std::string source;
  // The item's identity within its source: a row, node or edge id in decimal, an entity key,
  // or a path identity such as "path:0".
  std::string id;
  // Named values, already text. A hashed map: the order of its entries is not defined and
  // nothing may rely on it.
  std::unordered_map<std::string, std::string> data;
  // Set directly by the operations that attach them; absent otherwise.
  std::optional<std::vector<float>> embedding;
  std::optional<float> score;

  // An item with empty data, no embedding and no score.
  static UnifiedItem create(std::string source, std::string id);

  // Stores `value` under `key`, replacing the value of an existing entry.
  void set(std::string key, std::string value);

  friend bool operator==(const UnifiedItem&, const UnifiedItem&) = default;
};

struct UnifiedResult {
  std::string description;
  std::vector<UnifiedItem> items;  // in the order the producing operation found them

  friend bool operator==(const UnifiedResult&, const UnifiedResult&) = default;
};

// One entity that batch creation could not create. Batch creation stops at its first failure
// instead, so no list of these is ever filled; the record keeps the result's shape complete.
struct BatchFailure {
  std::uint64_t index = 0;
  std::string key;
  std::string error;

  friend bool operator==(const BatchFailure&, const BatchFailure&) = default;
};

struct BatchResult {
  std::vector<std::string> created;  // keys, in input order
  std::vector<BatchFailure> failed;
  std::uint64_t count = 0;  // the length of `created`

  friend bool operator==(const BatchResult&, const BatchResult&) = default;
};

// The text of a relational cell: "null"; an Int in decimal; a Float in the plain float form
// (platform::text::float_plain: "3", "2.5", "-0", "NaN"); a String as it is; "true"/"false";
// "<{n} bytes>" for Bytes; the compact JSON text of a Json value.
std::string value_to_string(const relational_engine::Value& value);

// The row as an item: source "relational", the row id in decimal as id, one data entry per
// (column, value) pair in the row's order, so that a column named twice keeps its later value.
UnifiedItem as_unified(const relational_engine::Row& row);

}  // namespace quorvel::tensor_unified

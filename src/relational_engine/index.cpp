// Hash and ordered indexes as store records, their in-memory ordered maps, and the lookup of
// candidate rows for a condition.

#include <algorithm>
#include <cmath>
#include <mutex>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "platform/siphash.hpp"
#include "relational_engine/column_value.hpp"
#include "relational_engine/engine_state.hpp"

namespace quorvel::relational_engine {

namespace log = platform::log;
using tensor_store::ScalarValue;
using tensor_store::TensorData;
using tensor_store::TensorValue;

namespace {

// Fields of index records.
constexpr std::string_view kIdsField = "ids";
constexpr std::string_view kIndexType = "index";
constexpr std::string_view kTableField = "_table";
constexpr std::string_view kColumnField = "_column";

constexpr std::string_view kBtreeAddOperation = "btree_index_add";

std::string meta_key(std::string_view family, std::string_view table, std::string_view column) {
  return fmt::format("{}{}:{}", family, table, column);
}

std::string entry_key(std::string_view family, std::string_view table, std::string_view column,
                      std::string_view key) {
  return fmt::format("{}{}:{}:{}", family, table, column, key);
}

TensorData id_record(std::span<const std::uint64_t> ids) {
  std::vector<std::uint8_t> bytes(ids.size() * 8);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    for (int b = 0; b < 8; ++b) bytes[i * 8 + b] = static_cast<std::uint8_t>(ids[i] >> (8 * b));
  }
  TensorData record;
  record.set(kIdsField, TensorValue::of_scalar(ScalarValue::of_bytes(std::move(bytes))));
  return record;
}

// The columns of `table` that have a meta record "{family}{table}:{column}", found by walking
// the family's keys in order and seeking past each column's entries (all of which begin with
// "{column}:"), so that the cost follows the number of indexes, not of their entries.
std::vector<std::string> indexed_columns(const tensor_store::MetadataSlab& keys,
                                         std::string_view family, std::string_view table) {
  const std::string prefix = fmt::format("{}{}:", family, table);
  std::vector<std::string> columns;
  std::string from = prefix;
  while (auto key = keys.first_key_from(prefix, from)) {
    const std::string_view rest = std::string_view(*key).substr(prefix.size());
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) {
      columns.emplace_back(rest);
      from = *key;
      from.push_back('\0');  // the least key after this one
    } else {
      // ';' follows ':' directly: this skips exactly the keys "{prefix}{column}:...".
      from = fmt::format("{}{};", prefix, rest.substr(0, colon));
    }
  }
  return columns;
}

// The ids of the value's hash-index entry, or of both zeros' entries: 0.0 and -0.0 are equal
// values filed under different hash keys.
std::vector<std::string> probe_keys(std::string_view table, std::string_view column,
                                    const Value& value) {
  std::vector<std::string> keys = {entry_key(kHashIndexPrefix, table, column, value.hash_key())};
  if (const auto x = value.as_float(); x && *x == 0.0) {
    keys.push_back(entry_key(kHashIndexPrefix, table, column, Value::of_float(-*x).hash_key()));
  }
  return keys;
}

bool selected(const OrderedKey& key, const OrderedKey& bound, RangeOp op) {
  const auto order = key <=> bound;
  switch (op) {
    case RangeOp::Lt:
      return order < 0;
    case RangeOp::Le:
      return order <= 0;
    case RangeOp::Gt:
      return order > 0;
    case RangeOp::Ge:
      return order >= 0;
  }
  return false;
}

}  // namespace

// ---- id lists ----------------------------------------------------------------------------

Result<std::vector<std::uint64_t>> RelationalEngine::tensor_to_id_list(const TensorData& record) {
  const TensorValue* ids = record.get(kIdsField);
  if (ids == nullptr) return std::vector<std::uint64_t>{};
  const ScalarValue* scalar = ids->as_scalar();
  if (const auto* bytes = scalar ? scalar->as_bytes() : nullptr) {
    if (bytes->size() % 8 != 0) {
      return platform::fail(RelationalError::index_corrupted(
          fmt::format("ID list has {} bytes, expected multiple of 8", bytes->size())));
    }
    std::vector<std::uint64_t> out(bytes->size() / 8);
    for (std::size_t i = 0; i < out.size(); ++i) {
      for (int b = 0; b < 8; ++b) out[i] |= std::uint64_t{(*bytes)[i * 8 + b]} << (8 * b);
    }
    return out;
  }
  if (const auto* floats = ids->as_vector()) {
    std::vector<std::uint64_t> out;
    out.reserve(floats->size());
    for (float f : *floats) {
      if (std::isnan(f) || f <= 0.0f) {
        out.push_back(0);
      } else if (f >= 18446744073709551616.0f) {
        out.push_back(UINT64_MAX);
      } else {
        out.push_back(static_cast<std::uint64_t>(f));
      }
    }
    return out;
  }
  return platform::fail(RelationalError::index_corrupted(
      fmt::format("expected Bytes or Vector for 'ids', got {}", ids->debug_text())));
}

std::shared_mutex& RelationalEngine::acquire_index_lock(std::string_view key) const {
  return state_->index_stripes[platform::siphash13_str(key) & 63];
}

namespace {

// One read-modify-write of an entry record's id list under its stripe: `change` edits the
// list and says whether anything needs writing; an emptied list deletes the record.
template <typename Change>
Result<void> rewrite_entry(const RelationalEngine& engine, const std::string& key,
                           bool absent_is_done, Change change) {
  std::unique_lock stripe(engine.acquire_index_lock(key));
  std::vector<std::uint64_t> ids;
  if (auto record = engine.store().get(key)) {
    QUORVEL_ASSIGN_OR_RETURN(ids, RelationalEngine::tensor_to_id_list(*record));
  } else if (absent_is_done) {
    return {};
  }
  if (!change(ids)) return {};
  if (ids.empty()) return engine.delete_maybe_durable(key);
  return engine.put_maybe_durable(key, id_record(ids));
}

bool append_once(std::vector<std::uint64_t>& ids, std::uint64_t id) {
  if (std::find(ids.begin(), ids.end(), id) != ids.end()) return false;
  ids.push_back(id);
  return true;
}

bool remove_all(std::vector<std::uint64_t>& ids, std::uint64_t id) {
  std::erase(ids, id);
  return true;  // written back even when the id was not there
}

// A hash entry keeps its ids in chunks so that filing a row costs the same however many rows
// share the value: the record under the entry's key holds the open chunk, which takes the new
// ids, and "chunks", the number of full chunks sealed so far, each under "{key}#{n}" (hash keys
// never hold '#'). A record without "chunks" has none sealed, which is how every entry was
// written before chunks, and how entries of few ids still are byte for byte.
constexpr std::size_t kOpenChunkIds = 64;
constexpr std::string_view kChunksField = "chunks";

std::string chunk_key(std::string_view key, std::int64_t chunk) {
  return fmt::format("{}#{}", key, chunk);
}

std::int64_t sealed_chunks(const TensorData& record) {
  const TensorValue* chunks = record.get(kChunksField);
  const ScalarValue* scalar = chunks ? chunks->as_scalar() : nullptr;
  const auto count = scalar ? scalar->as_int() : std::nullopt;
  return count ? std::max<std::int64_t>(*count, 0) : 0;
}

TensorData entry_record(std::span<const std::uint64_t> ids, std::int64_t chunks) {
  TensorData record = id_record(ids);
  if (chunks > 0) record.set(kChunksField, TensorValue::of_scalar(ScalarValue::of_int(chunks)));
  return record;
}

// The ids of the hash entry `key` in the order they were filed, each once: the sealed chunks,
// then the open one. The open record is read first and chunks are sealed before the record
// that counts them is written, so a reader never misses a sealed chunk.
Result<std::vector<std::uint64_t>> entry_ids(const tensor_store::TensorStore& store,
                                             const std::string& key) {
  auto head = store.get(key);
  if (!head) return std::vector<std::uint64_t>{};
  QUORVEL_ASSIGN_OR_RETURN(auto open, RelationalEngine::tensor_to_id_list(*head));
  const std::int64_t chunks = sealed_chunks(*head);
  if (chunks == 0) return open;
  std::vector<std::uint64_t> ids;
  for (std::int64_t n = 0; n < chunks; ++n) {
    auto record = store.get(chunk_key(key, n));
    if (!record) continue;  // emptied by removals
    QUORVEL_ASSIGN_OR_RETURN(auto sealed, RelationalEngine::tensor_to_id_list(*record));
    ids.insert(ids.end(), sealed.begin(), sealed.end());
  }
  ids.insert(ids.end(), open.begin(), open.end());
  return ids;
}

Result<void> entry_add(const RelationalEngine& engine, const std::string& key, std::uint64_t id) {
  std::unique_lock stripe(engine.acquire_index_lock(key));
  std::vector<std::uint64_t> open;
  std::int64_t chunks = 0;
  if (auto record = engine.store().get(key)) {
    QUORVEL_ASSIGN_OR_RETURN(open, RelationalEngine::tensor_to_id_list(*record));
    chunks = sealed_chunks(*record);
  }
  // Only the open chunk is searched; an id filed twice (a back-fill meeting a concurrent
  // insert) is answered once by lookups and taken out whole by removals.
  if (std::find(open.begin(), open.end(), id) != open.end()) return {};
  if (open.size() >= kOpenChunkIds) {
    QUORVEL_RETURN_IF_ERROR(engine.put_maybe_durable(chunk_key(key, chunks), id_record(open)));
    ++chunks;
    open.clear();
  }
  open.push_back(id);
  return engine.put_maybe_durable(key, entry_record(open, chunks));
}

Result<void> entry_remove(const RelationalEngine& engine, const std::string& key,
                          std::uint64_t id) {
  std::unique_lock stripe(engine.acquire_index_lock(key));
  auto head = engine.store().get(key);
  if (!head) return {};
  QUORVEL_ASSIGN_OR_RETURN(auto open, RelationalEngine::tensor_to_id_list(*head));
  const std::int64_t chunks = sealed_chunks(*head);
  bool sealed_left = false;
  for (std::int64_t n = 0; n < chunks; ++n) {
    const std::string sealed_key = chunk_key(key, n);
    auto record = engine.store().get(sealed_key);
    if (!record) continue;
    QUORVEL_ASSIGN_OR_RETURN(auto sealed, RelationalEngine::tensor_to_id_list(*record));
    if (std::erase(sealed, id) == 0) {
      sealed_left = true;
    } else if (sealed.empty()) {
      QUORVEL_RETURN_IF_ERROR(engine.delete_maybe_durable(sealed_key));
    } else {
      sealed_left = true;
      QUORVEL_RETURN_IF_ERROR(engine.put_maybe_durable(sealed_key, id_record(sealed)));
    }
  }
  std::erase(open, id);  // written back even when the id was not there
  if (open.empty() && !sealed_left) return engine.delete_maybe_durable(key);
  return engine.put_maybe_durable(key, entry_record(open, chunks));
}

}  // namespace

// ---- hash indexes ------------------------------------------------------------------------

bool RelationalEngine::has_index(std::string_view table, std::string_view column) const {
  log::Span span("has_index", kLogTarget, {{"table", table}, {"column", column}});
  return state_->store.exists(meta_key(kHashIndexPrefix, table, column));
}

std::vector<std::string> RelationalEngine::get_indexed_columns(std::string_view table) const {
  log::Span span("get_indexed_columns", kLogTarget, {{"table", table}});
  return indexed_columns(state_->store.router().metadata(), kHashIndexPrefix, table);
}

Result<void> RelationalEngine::index_add(std::string_view table, std::string_view column,
                                         const Value& value, std::uint64_t row_id) const {
  return entry_add(*this, entry_key(kHashIndexPrefix, table, column, value.hash_key()), row_id);
}

Result<void> RelationalEngine::index_remove(std::string_view table, std::string_view column,
                                            const Value& value, std::uint64_t row_id) const {
  return entry_remove(*this, entry_key(kHashIndexPrefix, table, column, value.hash_key()), row_id);
}

Result<void> RelationalEngine::check_index_limit(std::string_view table) const {
  const auto& max = state_->config.max_indexes_per_table;
  if (!max) return {};
  const std::uint64_t count =
      get_indexed_columns(table).size() + get_btree_indexed_columns(table).size();
  if (count >= *max)
    return platform::fail(RelationalError::too_many_indexes(std::string(table), count, *max));
  return {};
}

Result<void> RelationalEngine::create_index(std::string_view table, std::string_view column) const {
  log::Span span("create_index", kLogTarget, {{"table", table}, {"column", column}});
  const bool row_id = column == kRowIdColumn;
  if (!row_id) QUORVEL_RETURN_IF_ERROR(validate_name(column, "Column"));
  QUORVEL_ASSIGN_OR_RETURN(const Schema schema, get_schema(table));
  const Column* target = row_id ? nullptr : schema.find_column(column);
  if (!row_id && target == nullptr)
    return platform::fail(RelationalError::column_not_found(std::string(column)));
  QUORVEL_RETURN_IF_ERROR(check_index_limit(table));

  std::unique_lock lock(state_->schema_change);
  QUORVEL_RETURN_IF_ERROR(check_index_limit(table));
  const std::string meta = meta_key(kHashIndexPrefix, table, column);
  if (state_->store.exists(meta)) {
    return platform::fail(
        RelationalError::index_already_exists(std::string(table), std::string(column)));
  }
  TensorData record;
  record.set(kTypeField, text_value(kIndexType));
  record.set(kTableField, text_value(table));
  record.set(kColumnField, text_value(column));
  QUORVEL_RETURN_IF_ERROR(put_maybe_durable(meta, std::move(record)));

  // Row writes running meanwhile already see the index record and keep their own entries.
  auto backfill = [&]() -> Result<void> {
    auto rows = state_->slab().scan_all(table);
    if (!rows) return platform::fail(RelationalError::storage_error(rows.error().message()));
    const std::size_t position =
        row_id ? 0 : static_cast<std::size_t>(target - schema.columns.data());
    for (auto& row : *rows) {
      const std::uint64_t id = row.row_id + 1;
      Value value = row_id ? Value::of_int(static_cast<std::int64_t>(id))
                    : position < row.values.size()
                        ? from_column_value(std::move(row.values[position]))
                        : Value::null();
      QUORVEL_RETURN_IF_ERROR(index_add(table, column, value, id));
    }
    return {};
  };
  if (auto filled = backfill(); !filled) {
    // A half-built index would answer lookups without the rows it missed: take it away whole.
    for (const std::string& key : state_->store.scan(meta + ":")) (void)delete_maybe_durable(key);
    (void)delete_maybe_durable(meta);
    return filled;
  }
  return {};
}

Result<void> RelationalEngine::drop_index(std::string_view table, std::string_view column) const {
  log::Span span("drop_index", kLogTarget, {{"table", table}, {"column", column}});
  QUORVEL_RETURN_IF_ERROR(get_schema(table));
  std::unique_lock lock(state_->schema_change);
  const std::string meta = meta_key(kHashIndexPrefix, table, column);
  if (!state_->store.exists(meta)) {
    return platform::fail(
        RelationalError::index_not_found(std::string(table), std::string(column)));
  }
  for (const std::string& key : state_->store.scan(meta + ":"))
    QUORVEL_RETURN_IF_ERROR(delete_maybe_durable(key));
  return delete_maybe_durable(meta);
}

// ---- ordered indexes ---------------------------------------------------------------------

bool RelationalEngine::has_btree_index(std::string_view table, std::string_view column) const {
  log::Span span("has_btree_index", kLogTarget, {{"table", table}, {"column", column}});
  return state_->store.exists(meta_key(kBtreeIndexPrefix, table, column));
}

std::vector<std::string> RelationalEngine::get_btree_indexed_columns(std::string_view table) const {
  log::Span span("get_btree_indexed_columns", kLogTarget, {{"table", table}});
  return indexed_columns(state_->store.router().metadata(), kBtreeIndexPrefix, table);
}

std::uint64_t RelationalEngine::btree_entry_count() const { return state_->btree_count.load(); }

void RelationalEngine::forget_cached_indexes() const {
  std::unique_lock lock(state_->btree_lock);
  state_->btrees.clear();
  state_->btree_loaded.clear();
  state_->btree_count.store(0);
}

namespace {

using BtreeMap = RelationalEngine::State::BtreeMap;
using BtreeName = std::pair<std::string, std::string>;

// Builds the column's map from its entry records the first time the column is touched. The
// records are read without the map lock; the map is installed only if no other thread has
// installed one meanwhile, and every change to a map waits for its installation, so no change
// is lost.
void ensure_loaded(RelationalEngine::State& state, const BtreeName& name) {
  {
    std::shared_lock lock(state.btree_lock);
    if (state.btree_loaded.contains(name)) return;
  }
  const std::string prefix = entry_key(kBtreeIndexPrefix, name.first, name.second, "");
  BtreeMap map;
  for (const std::string& key : state.store.scan(prefix)) {
    auto ordered = OrderedKey::from_sortable_key(std::string_view(key).substr(prefix.size()));
    auto record = state.store.get(key);
    auto ids = record ? RelationalEngine::tensor_to_id_list(*record)
                      : Result<std::vector<std::uint64_t>>{};
    if (!ordered || !record || !ids) {
      log::warn(kLogTarget, "skipping unreadable btree index entry", {{"key", key}});
      continue;
    }
    auto& held = map[*ordered];
    for (std::uint64_t id : *ids) append_once(held, id);
  }
  std::unique_lock lock(state.btree_lock);
  if (!state.btree_loaded.insert(name).second) return;
  state.btree_count.fetch_add(map.size());
  state.btrees[name] = std::move(map);
}

}  // namespace

void forget_btree_maps(RelationalEngine::State& state, std::string_view table) {
  std::unique_lock lock(state.btree_lock);
  for (auto it = state.btrees.begin(); it != state.btrees.end();) {
    if (it->first.first != table) {
      ++it;
      continue;
    }
    state.btree_count.fetch_sub(
        std::min<std::uint64_t>(it->second.size(), state.btree_count.load()));
    state.btree_loaded.erase(it->first);
    state.btrees.erase(it++);
  }
}

Result<void> RelationalEngine::btree_index_add(std::string_view table, std::string_view column,
                                               const Value& value, std::uint64_t row_id) const {
  const OrderedKey key = OrderedKey::from_value(value);
  const BtreeName name{std::string(table), std::string(column)};
  ensure_loaded(*state_, name);
  {
    std::unique_lock lock(state_->btree_lock);
    BtreeMap& map = state_->btrees[name];
    auto it = map.find(key);
    if (it == map.end()) {
      const std::uint64_t count = state_->btree_count.load();
      const std::uint64_t max = state_->config.max_btree_entries;
      if (count >= max) {
        return platform::fail(
            RelationalError::result_too_large(std::string(kBtreeAddOperation), count + 1, max));
      }
      it = map.emplace(key, std::vector<std::uint64_t>{}).first;
      state_->btree_count.fetch_add(1);
    }
    append_once(it->second, row_id);
  }
  return rewrite_entry(*this, entry_key(kBtreeIndexPrefix, table, column, value.sortable_key()),
                       false, [&](auto& ids) { return append_once(ids, row_id); });
}

Result<void> RelationalEngine::btree_index_remove(std::string_view table, std::string_view column,
                                                  const Value& value, std::uint64_t row_id) const {
  const OrderedKey key = OrderedKey::from_value(value);
  const BtreeName name{std::string(table), std::string(column)};
  ensure_loaded(*state_, name);
  {
    std::unique_lock lock(state_->btree_lock);
    if (auto map = state_->btrees.find(name); map != state_->btrees.end()) {
      if (auto it = map->second.find(key); it != map->second.end()) {
        std::erase(it->second, row_id);
        if (it->second.empty()) {
          map->second.erase(it);
          std::uint64_t count = state_->btree_count.load();
          while (count > 0 && !state_->btree_count.compare_exchange_weak(count, count - 1)) {
          }
        }
      }
    }
  }
  return rewrite_entry(*this, entry_key(kBtreeIndexPrefix, table, column, value.sortable_key()),
                       true, [&](auto& ids) { return remove_all(ids, row_id); });
}

std::optional<std::vector<std::uint64_t>> RelationalEngine::btree_range_lookup(
    std::string_view table, std::string_view column, const Value& value, RangeOp op) const {
  if (!has_btree_index(table, column)) return std::nullopt;
  const OrderedKey bound = OrderedKey::from_value(value);
  const BtreeName name{std::string(table), std::string(column)};
  ensure_loaded(*state_, name);
  std::shared_lock lock(state_->btree_lock);
  auto map = state_->btrees.find(name);
  if (map == state_->btrees.end()) return std::nullopt;
  const BtreeMap& keys = map->second;
  // The selected keys form one run: from the start for Lt/Le, to the end for Gt/Ge.
  auto first = op == RangeOp::Lt || op == RangeOp::Le ? keys.begin()
               : op == RangeOp::Gt                    ? keys.upper_bound(bound)
                                                      : keys.lower_bound(bound);
  std::vector<std::uint64_t> ids;
  for (auto it = first; it != keys.end() && selected(it->first, bound, op); ++it) {
    ids.insert(ids.end(), it->second.begin(), it->second.end());
  }
  return ids;
}

Result<std::optional<std::vector<std::uint64_t>>> RelationalEngine::try_index_lookup(
    std::string_view table, const Condition& condition) const {
  const std::uint64_t max_depth = state_->config.max_condition_depth;
  // And: the left side when it gives a list, else the right side, which the loop walks on.
  auto lookup = [&](auto& self, const Condition* node,
                    std::uint64_t depth) -> Result<std::optional<std::vector<std::uint64_t>>> {
    for (; node != nullptr && depth <= max_depth; ++depth) {
      switch (node->kind()) {
        case Condition::Kind::And: {
          QUORVEL_ASSIGN_OR_RETURN(auto left, self(self, node->left(), depth + 1));
          if (left) return left;
          node = node->right();
          continue;
        }
        case Condition::Kind::Eq: {
          if (!has_index(table, node->column())) return std::nullopt;
          std::vector<std::uint64_t> ids;
          absl::flat_hash_set<std::uint64_t> seen;
          for (const std::string& key : probe_keys(table, node->column(), node->value())) {
            QUORVEL_ASSIGN_OR_RETURN(auto held, entry_ids(state_->store, key));
            for (std::uint64_t id : held) {
              if (seen.insert(id).second) ids.push_back(id);
            }
          }
          return ids;
        }
        case Condition::Kind::Lt:
          return btree_range_lookup(table, node->column(), node->value(), RangeOp::Lt);
        case Condition::Kind::Le:
          return btree_range_lookup(table, node->column(), node->value(), RangeOp::Le);
        case Condition::Kind::Gt:
          return btree_range_lookup(table, node->column(), node->value(), RangeOp::Gt);
        case Condition::Kind::Ge:
          return btree_range_lookup(table, node->column(), node->value(), RangeOp::Ge);
        case Condition::Kind::Ne:
        case Condition::Kind::Or:
        case Condition::Kind::True:
          return std::nullopt;
      }
    }
    // Beyond the depth limit no index is asked; evaluating the condition reports the depth.
    return std::nullopt;
  };
  return lookup(lookup, &condition, 0);
}

}  // namespace quorvel::relational_engine

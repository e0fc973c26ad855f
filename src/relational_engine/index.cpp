// Hash and ordered indexes as store records, their in-memory ordered maps, and the lookup of
// candidate rows for a condition.

#include <algorithm>
#include <cmath>
#include <mutex>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "platform/crypto/siphash.hpp"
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

// The keys below are built by appending, not formatting: every row write builds several.

// "{family}{table}:", and `column` after it when given.
std::string table_key(std::string_view family, std::string_view table,
                      std::string_view column = {}) {
  std::string key;
  key.reserve(family.size() + table.size() + column.size() + 1);
  key.append(family).append(table).push_back(':');
  key.append(column);
  return key;
}

std::string meta_key(std::string_view family, std::string_view table, std::string_view column) {
  return table_key(family, table, column);
}

std::string entry_key(std::string_view family, std::string_view table, std::string_view column,
                      std::string_view key) {
  std::string entry;
  entry.reserve(family.size() + table.size() + column.size() + key.size() + 2);
  entry.append(family).append(table).push_back(':');
  entry.append(column).push_back(':');
  entry.append(key);
  return entry;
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
  const std::string prefix = table_key(family, table);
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
      from.assign(prefix).append(rest.substr(0, colon)).push_back(';');
    }
  }
  return columns;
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

// An entry keeps its ids in chunks so that filing or removing a row costs the same however
// many rows share the value. The record under the entry's key, its head, holds the open chunk:
// the newest ids ("ids") and the ids removed while it was open ("removed"). Once the two hold
// 64 ids together the chunk is sealed under "{chunk prefix}{n}" and a new one opens; "first"
// and "chunks" name the run of sealed chunks. A chunk's removals take an id out of the chunks
// before it; its own ids are already net of them. So the ids of an entry are found by replaying
// its chunks in order, and a removal never reads the chunk that holds the id.
//
// A head without "chunks" is a plain list, exact as it stands: every entry of up to 64 ids is
// stored so, byte for byte as before chunks, and so is every entry written before them, of any
// length. A plain list past 64 ids becomes sealed chunk 0 when its value next gets or loses a
// row.
//
// Removals leave their ids in the chunks that hold them; "dropped" counts the ids in removal
// lists and "filed" the ids in chunk lists. Once the removals reach half the ids filed, the
// entry is compacted: its live ids are written out again as fresh chunks after the old ones,
// the head is switched to them, and the old chunks are deleted. Each compaction reads no more
// than a few ids per removal since the last, and a failure before the head is written leaves
// the entry as it was. A head of chunks without "filed" (written before removal lists) is
// compacted at its first removal, which counts it.
constexpr std::size_t kChunkIds = 64;
constexpr std::string_view kChunksField = "chunks";
constexpr std::string_view kFirstChunkField = "first";
constexpr std::string_view kRemovedField = "removed";
constexpr std::string_view kFiledField = "filed";
constexpr std::string_view kDroppedField = "dropped";

// Where an entry's records live: its head, and its sealed chunks under `chunk_prefix` followed
// by the chunk's number.
struct EntryKeys {
  std::string head;
  std::string chunk_prefix;

  std::string chunk(std::int64_t n) const { return fmt::format("{}{}", chunk_prefix, n); }
};

// Hash keys never hold '#', so a hash entry's chunks sit beside it.
EntryKeys hash_entry(std::string_view table, std::string_view column, const Value& value) {
  std::string head = entry_key(kHashIndexPrefix, table, column, value.hash_key());
  std::string chunks = head + "#";
  return {std::move(head), std::move(chunks)};
}

// Sortable keys may hold any text, and the column's entries are listed by the prefix
// "_btree:{table}:{column}:" when its map is built, so an ordered entry's chunks go under
// "_btree:{table}:{column},:" instead: no column name holds a comma, the listing of indexed
// columns seeks past them as past any column's entries, and dropping the table takes them too.
EntryKeys ordered_entry(std::string_view table, std::string_view column,
                        std::string_view sortable) {
  return {entry_key(kBtreeIndexPrefix, table, column, sortable),
          fmt::format("{}{}:{},:{}#", kBtreeIndexPrefix, table, column, sortable)};
}

// The value's hash-index entry, or both zeros' entries: 0.0 and -0.0 are equal values filed
// under different hash keys.
std::vector<EntryKeys> probe_entries(std::string_view table, std::string_view column,
                                     const Value& value) {
  std::vector<EntryKeys> entries = {hash_entry(table, column, value)};
  if (const auto x = value.as_float(); x && *x == 0.0) {
    entries.push_back(hash_entry(table, column, Value::of_float(-*x)));
  }
  return entries;
}

struct EntryHead {
  std::vector<std::uint64_t> ids;
  std::vector<std::uint64_t> removed;
  std::int64_t first = 0;
  std::int64_t chunks = 0;
  std::optional<std::int64_t> filed;  // unknown in heads written before removal lists
  std::int64_t dropped = 0;
};

std::optional<std::int64_t> int_field(const TensorData& record, std::string_view name) {
  const TensorValue* value = record.get(name);
  const ScalarValue* scalar = value ? value->as_scalar() : nullptr;
  return scalar ? scalar->as_int() : std::nullopt;
}

Result<std::vector<std::uint64_t>> removed_ids(const TensorData& record) {
  if (record.get(kRemovedField) == nullptr) return std::vector<std::uint64_t>{};
  TensorData list;
  list.set(kIdsField, *record.get(kRemovedField));
  return RelationalEngine::tensor_to_id_list(list);
}

Result<EntryHead> read_head(const TensorData& record) {
  EntryHead head;
  QUORVEL_ASSIGN_OR_RETURN(head.ids, RelationalEngine::tensor_to_id_list(record));
  head.chunks = std::max<std::int64_t>(int_field(record, kChunksField).value_or(0), 0);
  if (head.chunks == 0) return head;
  QUORVEL_ASSIGN_OR_RETURN(head.removed, removed_ids(record));
  head.first = std::max<std::int64_t>(int_field(record, kFirstChunkField).value_or(0), 0);
  head.filed = int_field(record, kFiledField);
  head.dropped = std::max<std::int64_t>(int_field(record, kDroppedField).value_or(0), 0);
  return head;
}

TensorData chunk_record(std::span<const std::uint64_t> ids,
                        std::span<const std::uint64_t> removed) {
  TensorData record = id_record(ids);
  if (!removed.empty()) record.set(kRemovedField, *id_record(removed).get(kIdsField));
  return record;
}

TensorData head_record(const EntryHead& head) {
  TensorData record = chunk_record(head.ids, head.removed);
  if (head.chunks == 0) return record;
  const auto set_int = [&](std::string_view name, std::int64_t n) {
    record.set(name, TensorValue::of_scalar(ScalarValue::of_int(n)));
  };
  set_int(kChunksField, head.chunks);
  if (head.first > 0) set_int(kFirstChunkField, head.first);
  if (head.filed) set_int(kFiledField, *head.filed);
  if (head.dropped > 0) set_int(kDroppedField, head.dropped);
  return record;
}

// The live ids of the entry whose head is `head`, in filing order, each once: its sealed
// chunks replayed in order, then its open chunk. A sealed chunk that is missing was emptied
// before removal lists existed and holds nothing.
Result<std::vector<std::uint64_t>> replay(const tensor_store::TensorStore& store,
                                          const EntryKeys& keys, const EntryHead& head) {
  if (head.chunks == 0) return head.ids;
  FiledIds live;
  const auto apply = [&](std::span<const std::uint64_t> removed,
                         std::span<const std::uint64_t> added) {
    for (std::uint64_t id : removed) live.remove(id);
    for (std::uint64_t id : added) live.add(id);
  };
  for (std::int64_t n = head.first; n < head.first + head.chunks; ++n) {
    auto record = store.get(keys.chunk(n));
    if (!record) continue;
    QUORVEL_ASSIGN_OR_RETURN(auto added, RelationalEngine::tensor_to_id_list(*record));
    QUORVEL_ASSIGN_OR_RETURN(auto removed, removed_ids(*record));
    apply(removed, added);
  }
  apply(head.removed, head.ids);
  std::vector<std::uint64_t> ids;
  live.append_to(ids);
  return ids;
}

// The ids of the entry, read without a lock when its head is a plain list (one record is
// replaced whole, so a reader sees the old list or the new) and under its stripe, shared,
// when there are chunks, which a writer may be sealing or compacting.
Result<std::vector<std::uint64_t>> entry_ids(const RelationalEngine& engine,
                                             const EntryKeys& keys) {
  auto record = engine.store().get(keys.head);
  if (!record) return std::vector<std::uint64_t>{};
  QUORVEL_ASSIGN_OR_RETURN(EntryHead head, read_head(*record));
  if (head.chunks == 0) return std::move(head.ids);
  std::shared_lock stripe(engine.acquire_index_lock(keys.head));
  record = engine.store().get(keys.head);
  if (!record) return std::vector<std::uint64_t>{};
  QUORVEL_ASSIGN_OR_RETURN(head, read_head(*record));
  return replay(engine.store(), keys, head);
}

Result<void> seal_open_chunk(const RelationalEngine& engine, const EntryKeys& keys,
                             EntryHead& head) {
  if (head.chunks == 0) {
    head.first = 0;
    head.filed = static_cast<std::int64_t>(head.ids.size());
    head.dropped = 0;
  }
  QUORVEL_RETURN_IF_ERROR(engine.put_maybe_durable(keys.chunk(head.first + head.chunks),
                                                   chunk_record(head.ids, head.removed)));
  ++head.chunks;
  head.ids.clear();
  head.removed.clear();
  return {};
}

Result<void> delete_chunks(const RelationalEngine& engine, const EntryKeys& keys,
                           std::int64_t first, std::int64_t chunks) {
  for (std::int64_t n = first; n < first + chunks; ++n) {
    const std::string key = keys.chunk(n);
    if (engine.store().exists(key)) QUORVEL_RETURN_IF_ERROR(engine.delete_maybe_durable(key));
  }
  return {};
}

// Writes the live ids of the entry whose head would be `head` as a plain list, or as fresh
// chunks numbered after the old ones, switches the head to them and deletes the old chunks.
Result<void> compact(const RelationalEngine& engine, const EntryKeys& keys, const EntryHead& head) {
  QUORVEL_ASSIGN_OR_RETURN(auto live, replay(engine.store(), keys, head));
  if (live.empty()) {
    QUORVEL_RETURN_IF_ERROR(engine.delete_maybe_durable(keys.head));
    return delete_chunks(engine, keys, head.first, head.chunks);
  }
  EntryHead fresh;
  if (live.size() > kChunkIds) {
    fresh.first = head.first + head.chunks;
    fresh.filed = static_cast<std::int64_t>(live.size());
    std::size_t at = 0;
    for (; live.size() - at > kChunkIds; at += kChunkIds) {
      const auto ids = std::span(live).subspan(at, kChunkIds);
      QUORVEL_RETURN_IF_ERROR(
          engine.put_maybe_durable(keys.chunk(fresh.first + fresh.chunks), id_record(ids)));
      ++fresh.chunks;
    }
    live.erase(live.begin(), live.begin() + static_cast<std::ptrdiff_t>(at));
  }
  fresh.ids = std::move(live);
  QUORVEL_RETURN_IF_ERROR(engine.put_maybe_durable(keys.head, head_record(fresh)));
  return delete_chunks(engine, keys, head.first, head.chunks);
}

Result<void> entry_add(const RelationalEngine& engine, const EntryKeys& keys, std::uint64_t id) {
  std::unique_lock stripe(engine.acquire_index_lock(keys.head));
  // Read in place: most rows file under a value no row had, and a miss should cost no copy
  // and no error text.
  Result<EntryHead> read = EntryHead{};
  engine.store().read(keys.head, [&](const TensorData& record) { read = read_head(record); });
  QUORVEL_ASSIGN_OR_RETURN(EntryHead head, std::move(read));
  // Only the open chunk is searched; an id filed again while an older chunk holds it is
  // answered once, at its first place, and taken out whole by a removal. (It counts twice
  // among the ids filed, which only delays compaction.)
  if (std::find(head.ids.begin(), head.ids.end(), id) != head.ids.end()) return {};
  if (head.ids.size() + head.removed.size() >= kChunkIds) {
    QUORVEL_RETURN_IF_ERROR(seal_open_chunk(engine, keys, head));
  }
  head.ids.push_back(id);
  if (head.filed) ++*head.filed;
  return engine.put_maybe_durable(keys.head, head_record(head));
}

Result<void> entry_remove(const RelationalEngine& engine, const EntryKeys& keys, std::uint64_t id) {
  std::unique_lock stripe(engine.acquire_index_lock(keys.head));
  auto record = engine.store().get(keys.head);
  if (!record) return {};
  QUORVEL_ASSIGN_OR_RETURN(EntryHead head, read_head(*record));
  const std::size_t held = std::erase(head.ids, id);
  if (head.chunks == 0) {
    if (head.ids.empty()) return engine.delete_maybe_durable(keys.head);
    // Written back even when the id was not there; a long plain list is sealed first, so
    // that the next removals from it need not rewrite it whole.
    if (head.ids.size() > kChunkIds) QUORVEL_RETURN_IF_ERROR(seal_open_chunk(engine, keys, head));
    return engine.put_maybe_durable(keys.head, head_record(head));
  }
  // An older chunk may hold the id as well: the removal is listed even when the open chunk
  // held it.
  if (head.filed) *head.filed -= static_cast<std::int64_t>(held);
  if (std::find(head.removed.begin(), head.removed.end(), id) == head.removed.end()) {
    head.removed.push_back(id);
    ++head.dropped;
  }
  if (!head.filed || 2 * head.dropped >= *head.filed) return compact(engine, keys, head);
  if (head.ids.size() + head.removed.size() >= kChunkIds) {
    QUORVEL_RETURN_IF_ERROR(seal_open_chunk(engine, keys, head));
  }
  return engine.put_maybe_durable(keys.head, head_record(head));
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
  return entry_add(*this, hash_entry(table, column, value), row_id);
}

Result<void> RelationalEngine::index_remove(std::string_view table, std::string_view column,
                                            const Value& value, std::uint64_t row_id) const {
  return entry_remove(*this, hash_entry(table, column, value), row_id);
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

// Up to this many ids a list is scanned rather than indexed.
constexpr std::size_t kScannedIds = 32;

bool FiledIds::add(std::uint64_t id) {
  if (!places_) {
    if (std::find(ids_.begin(), ids_.end(), id) != ids_.end()) return false;
    ids_.push_back(id);
    if (ids_.size() > kScannedIds) index_places();
    return true;
  }
  if (!places_->at.try_emplace(id, ids_.size()).second) return false;
  ids_.push_back(id);
  places_->hole.push_back(false);
  return true;
}

void FiledIds::remove(std::uint64_t id) {
  if (!places_) {
    std::erase(ids_, id);
    return;
  }
  auto it = places_->at.find(id);
  if (it == places_->at.end()) return;
  places_->hole[it->second] = true;
  ++places_->holes;
  places_->at.erase(it);
  if (2 * places_->holes > ids_.size()) sweep();
}

void FiledIds::append_to(std::vector<std::uint64_t>& out) const {
  if (holes() == 0) {
    out.insert(out.end(), ids_.begin(), ids_.end());
    return;
  }
  for (std::size_t i = 0; i < ids_.size(); ++i) {
    if (!places_->hole[i]) out.push_back(ids_[i]);
  }
}

void FiledIds::index_places() {
  places_ = std::make_unique<Places>();
  places_->at.reserve(ids_.size());
  for (std::size_t i = 0; i < ids_.size(); ++i) places_->at.emplace(ids_[i], i);
  places_->hole.assign(ids_.size(), false);
}

void FiledIds::sweep() {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < ids_.size(); ++i) {
    if (!places_->hole[i]) ids_[kept++] = ids_[i];
  }
  ids_.resize(kept);
  ids_.shrink_to_fit();
  if (kept > kScannedIds) {
    index_places();
  } else {
    places_.reset();
  }
}

namespace {

using BtreeMap = RelationalEngine::State::BtreeMap;
using BtreeName = std::pair<std::string, std::string>;

// Builds the column's map from its entry records the first time the column is touched. The
// records are read without the map lock; the map is installed only if no other thread has
// installed one meanwhile, and every change to a map waits for its installation, so no change
// is lost.
void ensure_loaded(const RelationalEngine& engine, RelationalEngine::State& state,
                   const BtreeName& name) {
  {
    std::shared_lock lock(state.btree_lock);
    if (state.btree_loaded.contains(name)) return;
  }
  const std::string prefix = entry_key(kBtreeIndexPrefix, name.first, name.second, "");
  BtreeMap map;
  for (const std::string& key : state.store.scan(prefix)) {
    const std::string_view sortable = std::string_view(key).substr(prefix.size());
    auto ordered = OrderedKey::from_sortable_key(sortable);
    auto ids = ordered ? entry_ids(engine, ordered_entry(name.first, name.second, sortable))
                       : Result<std::vector<std::uint64_t>>{};
    if (!ordered || !ids) {
      log::warn(kLogTarget, "skipping unreadable btree index entry", {{"key", key}});
      continue;
    }
    if (ids->empty()) continue;  // removed since the listing
    FiledIds& held = map[*ordered];
    for (std::uint64_t id : *ids) held.add(id);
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
  ensure_loaded(*this, *state_, name);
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
      it = map.try_emplace(key).first;
      state_->btree_count.fetch_add(1);
    }
    it->second.add(row_id);
  }
  return entry_add(*this, ordered_entry(table, column, value.sortable_key()), row_id);
}

Result<void> RelationalEngine::btree_index_remove(std::string_view table, std::string_view column,
                                                  const Value& value, std::uint64_t row_id) const {
  const OrderedKey key = OrderedKey::from_value(value);
  const BtreeName name{std::string(table), std::string(column)};
  ensure_loaded(*this, *state_, name);
  {
    std::unique_lock lock(state_->btree_lock);
    if (auto map = state_->btrees.find(name); map != state_->btrees.end()) {
      if (auto it = map->second.find(key); it != map->second.end()) {
        it->second.remove(row_id);
        if (it->second.empty()) {
          map->second.erase(it);
          std::uint64_t count = state_->btree_count.load();
          while (count > 0 && !state_->btree_count.compare_exchange_weak(count, count - 1)) {
          }
        }
      }
    }
  }
  return entry_remove(*this, ordered_entry(table, column, value.sortable_key()), row_id);
}

std::optional<std::vector<std::uint64_t>> RelationalEngine::btree_range_lookup(
    std::string_view table, std::string_view column, const Value& value, RangeOp op) const {
  if (!has_btree_index(table, column)) return std::nullopt;
  const OrderedKey bound = OrderedKey::from_value(value);
  const BtreeName name{std::string(table), std::string(column)};
  ensure_loaded(*this, *state_, name);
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
    it->second.append_to(ids);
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
          for (const EntryKeys& entry : probe_entries(table, node->column(), node->value())) {
            QUORVEL_ASSIGN_OR_RETURN(auto held, entry_ids(*this, entry));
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

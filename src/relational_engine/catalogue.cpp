// The table catalogue: schema records, table creation and removal, and the keeping of
// declared table constraints.

#include <algorithm>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/text/text.hpp"
#include "relational_engine/column_value.hpp"
#include "relational_engine/engine_state.hpp"

namespace quorvel::relational_engine {

namespace log = platform::log;
using tensor_store::ScalarValue;
using tensor_store::TensorData;
using tensor_store::TensorValue;

namespace {

// Fields of a schema record.
constexpr std::string_view kTableType = "table";
constexpr std::string_view kNameField = "_name";
// Column names joined with commas in schema order, such as "id,doc,n". A record without this text
// is taken for no table at all.
constexpr std::string_view kColumnsField = "_columns";
// Followed by the column's name: the field "_col:id" holds a text such as "int:notnull".
constexpr std::string_view kColumnFieldPrefix = "_col:";
constexpr std::string_view kConstraintsField = "_constraints";
// The reader compares with this exact spelling. Other text after the colon, even "NULL", makes the
// column not nullable.
constexpr std::string_view kNullable = "null";
constexpr std::string_view kNotNullable = "notnull";

// Create, read and drop must build the key the same way, for example "_meta:table:users", and
// list_tables strips the same prefix off again.
std::string schema_key(std::string_view table) {
  std::string key;
  key.reserve(kSchemaPrefix.size() + table.size());
  key.append(kSchemaPrefix).append(table);
  return key;
}

// Null when the field is absent, is not a scalar, or holds a scalar other than a string, so
// callers treat these cases alike. The pointer refers into `record` and must not outlive it.
const std::string* text_field(const TensorData& record, std::string_view name) {
  const TensorValue* value = record.get(name);
  const ScalarValue* scalar = value ? value->as_scalar() : nullptr;
  return scalar ? scalar->as_string() : nullptr;
}

// The schema a table's record holds.
Result<Schema> schema_of(std::string_view table, const TensorData& record) {
  // Without readable column text the record counts as no table, not as a corrupted one.
  const std::string* columns = text_field(record, kColumnsField);
  if (columns == nullptr)
    return platform::fail(RelationalError::table_not_found(std::string(table)));

  auto corrupted = [&](std::string text) {
    return platform::fail(RelationalError::schema_corrupted(std::string(table), std::move(text)));
  };
  Schema schema;
  // One buffer serves for the field names: it is cut back to the prefix before a name is added.
  std::string field(kColumnFieldPrefix);
  std::string_view rest = *columns;
  // Walks the comma-separated names. "a,,b" gives a, an empty piece that is skipped, then b. An
  // empty text gives one empty piece, and so a schema without columns.
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view name = rest.substr(0, comma);
    if (!name.empty()) {
      field.resize(kColumnFieldPrefix.size());
      field += name;
      const std::string* stored = text_field(record, field);
      if (stored == nullptr)
        return corrupted(fmt::format("missing metadata for column '{}'", name));
      // "{type}:{nullability}", exactly one colon.
      const std::string_view text = *stored;
      const std::size_t colon = text.find(':');
      // "int:null" passes; "int" has no colon and "int:null:x" has a second one, so both are
      // refused.
      if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
        return corrupted(fmt::format("malformed type string for column '{}': '{}'", name, text));
      const std::string_view type_name = text.substr(0, colon);
      const auto type = column_type_from_stored_name(type_name);
      if (!type)
        return corrupted(fmt::format("unknown column type '{}' for column '{}'", type_name, name));
      schema.columns.push_back(
          Column{std::string(name), *type, text.substr(colon + 1) == kNullable});
    }
    // The last piece has no comma after it. Without this exit, npos + 1 would wrap to 0, nothing
    // would be removed, and the same piece would be read for ever.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // A missing field, or one that is not text, means no constraints. Text that does not parse makes
  // the whole schema unreadable.
  if (const std::string* constraints = text_field(record, kConstraintsField)) {
    auto parsed = constraints_from_json(*constraints);
    if (!parsed)
      return corrupted(fmt::format("invalid constraints JSON: {}", parsed.error().message()));
    schema.constraints = std::move(*parsed);
  }
  return schema;
}

// The inverse of schema_of: the text forms written here are the ones parsed there, so a change to
// them has to be made in both.
TensorData schema_record(std::string_view table, const Schema& schema) {
  TensorData record;
  record.set(kTypeField, text_value(kTableType));
  record.set(kNameField, text_value(table));
  std::string columns;
  for (std::size_t i = 0; i < schema.columns.size(); ++i) {
    if (i > 0) columns += ',';
    columns += schema.columns[i].name;
  }
  record.set(kColumnsField, text_value(std::move(columns)));
  for (const Column& column : schema.columns) {
    record.set(fmt::format("{}{}", kColumnFieldPrefix, column.name),
               text_value(fmt::format("{}:{}", column_type_stored_name(column.column_type),
                                      column.nullable ? kNullable : kNotNullable)));
  }
  // Left out when there are no constraints; schema_of reads the absence as an empty list.
  if (!schema.constraints.empty())
    record.set(kConstraintsField, text_value(constraints_to_json(schema.constraints)));
  return record;
}

// The view points into the constraint, so it holds only while that constraint stays in place. A
// kind of constraint without a `name` would not compile here.
std::string_view constraint_name(const Constraint& constraint) {
  return std::visit([](const auto& c) -> std::string_view { return c.name; }, constraint);
}

// The columns a constraint names in its own table.
std::vector<std::string> constrained_columns(const Constraint& constraint) {
  // A not-null constraint has a single `column`, so the test for `columns` below would miss it and
  // return an empty list.
  if (const auto* nn = std::get_if<NotNullConstraint>(&constraint)) return {nn->column};
  return std::visit(
      [](const auto& c) -> std::vector<std::string> {
        // Decided at compile time for each kind. For a foreign key this gives its own columns, not
        // the ones it refers to in the other table.
        if constexpr (requires { c.columns; })
          return c.columns;
        else
          return {};
      },
      constraint);
}

// The position of the first schema column of each name; npos for a name the schema lacks.
std::vector<std::size_t> positions_of(const Schema& schema, std::span<const std::string> names) {
  std::vector<std::size_t> positions;
  for (const std::string& name : names) {
    // find_column points into schema.columns, so subtracting the start of the array gives the
    // index. The npos of an unknown name lies past the end of a row, which cells_at turns into
    // Null.
    const Column* column = schema.find_column(name);
    positions.push_back(column ? static_cast<std::size_t>(column - schema.columns.data())
                               : std::string::npos);
  }
  return positions;
}

// The cells at `positions`; Null for a column the row lacks.
std::vector<Value> cells_at(std::span<const Value> values, std::span<const std::size_t> positions) {
  std::vector<Value> cells;
  // The one size test covers both npos and a row shorter than the schema.
  for (std::size_t p : positions) cells.push_back(p < values.size() ? values[p] : Value::null());
  return cells;
}

bool any_null(std::span<const Value> values) {
  return std::any_of(values.begin(), values.end(), [](const Value& v) { return v.is_null(); });
}

// How a key value is shown in a violation message: plain payloads, joined with ", ".
std::string key_text(std::span<const Value> values) {
  // A key of Int 1 and String "a" is shown as "1, a"; strings are not quoted.
  std::vector<std::string> parts;
  for (const Value& value : values) {
    switch (value.kind()) {
      case Value::Kind::Null:
        parts.emplace_back("NULL");
        break;
      case Value::Kind::Int:
        parts.push_back(std::to_string(*value.as_int()));
        break;
      case Value::Kind::Float:
        parts.push_back(platform::text::float_plain(*value.as_float()));
        break;
      case Value::Kind::String:
        parts.push_back(*value.as_string());
        break;
      case Value::Kind::Bool:
        parts.emplace_back(*value.as_bool() ? "true" : "false");
        break;
      case Value::Kind::Bytes:
        parts.push_back(value.sortable_key().substr(1));
        break;
      case Value::Kind::Json:
        parts.push_back(value.as_json()->compact_text());
        break;
    }
  }
  return fmt::format("{}", fmt::join(parts, ", "));
}

}  // namespace

// ---- catalogue ---------------------------------------------------------------------------

Result<void> RelationalEngine::create_table(std::string_view name, Schema schema) const {
  // Names, columns and constraints are checked before the lock is taken, and nothing is stored
  // until they pass. The sets below hold views into `schema`, so it must stay unchanged while they
  // are in use.
  log::Span span("create_table", kLogTarget, {{"table", name}});
  QUORVEL_RETURN_IF_ERROR(validate_name(name, "Table"));
  // Two columns of one name could never be told apart: rows would hold both, reads the first.
  std::set<std::string_view> columns;
  for (const Column& column : schema.columns) {
    QUORVEL_RETURN_IF_ERROR(validate_name(column.name, "Column"));
    if (!columns.insert(column.name).second) {
      return platform::fail(RelationalError::column_already_exists(column.name, std::string(name)));
    }
  }
  // A constraint over a column the table lacks could never be kept, and two of one name could
  // not be told apart in an error.
  std::set<std::string_view> names;
  for (const Constraint& constraint : schema.constraints) {
    // One set serves for the different kinds, so a unique and a not-null constraint cannot share a
    // name either.
    if (!names.insert(constraint_name(constraint)).second) {
      return platform::fail(RelationalError::constraint_already_exists(
          std::string(constraint_name(constraint)), std::string(name)));
    }
    // Only columns of this table are checked. The table and columns a foreign key refers to are
    // looked up when rows are checked.
    for (const std::string& column : constrained_columns(constraint)) {
      if (schema.find_column(column) == nullptr)
        return platform::fail(RelationalError::column_not_found(column));
    }
  }

  // With a maximum of 2, counts 0 and 1 pass and count 2 is refused. Without a configured maximum
  // the count does not matter.
  auto check_limit = [&]() -> Result<void> {
    const auto& max = state_->config.max_tables;
    const std::uint64_t count = state_->table_count.load();
    if (max && count >= *max) return platform::fail(RelationalError::too_many_tables(count, *max));
    return {};
  };
  // This first check refuses without waiting for the lock. The count can still change before the
  // lock is held: two creates may both pass here at 1 of 2, and the repeated check under the lock
  // then stops the later one.
  QUORVEL_RETURN_IF_ERROR(check_limit());
  std::unique_lock lock(state_->schema_change);
  QUORVEL_RETURN_IF_ERROR(check_limit());

  // The existence test and the writes after it must stay under one lock, or two creates of one
  // name could both find the key missing.
  const std::string key = schema_key(name);
  if (state_->store.exists(key))
    return platform::fail(RelationalError::table_already_exists(std::string(name)));

  tensor_store::TableSchema slab_schema;
  for (const Column& column : schema.columns) {
    // The cast relies on both enumerations giving a column type the same number, so a type added
    // to one must be added to the other in the same place.
    slab_schema.columns.push_back(tensor_store::ColumnDef::make(
        column.name, static_cast<tensor_store::SlabColumnType>(column.column_type),
        column.nullable));
  }
  // The slab goes first: when it refuses, no schema record has been written, so the table is
  // neither listed nor readable.
  if (auto created = state_->slab().create_table(name, std::move(slab_schema)); !created) {
    return platform::fail(RelationalError::storage_error(created.error().message()));
  }
  QUORVEL_RETURN_IF_ERROR(put_maybe_durable(key, schema_record(name, schema)));
  // Counted after both writes have succeeded, so a refused create does not use up the limit.
  state_->table_count.fetch_add(1);
  return {};
}

Result<Schema> RelationalEngine::get_schema(std::string_view table) const {
  log::Span span("get_schema", kLogTarget, {{"table", table}});
  // Read in place: every insert and select asks for its table's schema, and a copy of the
  // record would cost more than reading it.
  std::optional<Result<Schema>> read;
  // `read` stays empty when there is no record to hand to the callback. Otherwise it holds
  // schema_of's result, good or failed, whose names are copies and so can outlive the record.
  state_->store.read(schema_key(table),
                     [&](const TensorData& record) { read.emplace(schema_of(table, record)); });
  if (!read) return platform::fail(RelationalError::table_not_found(std::string(table)));
  return std::move(*read);
}

std::vector<std::string> RelationalEngine::list_tables() const {
  log::Span span("list_tables", kLogTarget);
  // Goes by the keys alone, so a table whose schema is corrupted is listed too. The order is the
  // one the scan gives.
  std::vector<std::string> tables = state_->store.scan(kSchemaPrefix);
  for (std::string& key : tables) key.erase(0, kSchemaPrefix.size());
  return tables;
}

Result<void> RelationalEngine::drop_table(std::string_view table) const {
  log::Span span("drop_table", kLogTarget, {{"table", table}});
  // Held to the end, so a create of the same name cannot slip in between the removal of the old
  // rows and that of the old record.
  std::unique_lock lock(state_->schema_change);
  const std::string key = schema_key(table);
  if (!state_->store.exists(key))
    return platform::fail(RelationalError::table_not_found(std::string(table)));

  // A slab without the table (one whose rows were already dropped) is no obstacle.
  (void)state_->slab().drop_table(table);
  // The trailing colon keeps the records of tables whose names merely begin with this one.
  for (std::string_view family : {kHashIndexPrefix, kBtreeIndexPrefix}) {
    // The scan hands back a list of keys, so deleting them inside the loop does not disturb it.
    for (const std::string& index_key : state_->store.scan(fmt::format("{}{}:", family, table))) {
      QUORVEL_RETURN_IF_ERROR(delete_maybe_durable(index_key));
    }
  }
  // The schema record goes after the index entries. If deleting one of those fails, the record is
  // still there, and a second drop can get past the existence test and finish the work.
  QUORVEL_RETURN_IF_ERROR(delete_maybe_durable(key));
  forget_btree_maps(*state_, table);
  // Tables created before this engine was built are dropped all the same; the count stays at 0.
  std::uint64_t count = state_->table_count.load();
  // A failed exchange reloads `count`, and the loop tries again unless it has reached 0. A plain
  // subtraction at 0 would wrap to the largest unsigned number, which the limit in create_table
  // would take for too many tables.
  while (count > 0 && !state_->table_count.compare_exchange_weak(count, count - 1)) {
  }
  return {};
}

// ---- constraints -------------------------------------------------------------------------

namespace {

// The ids of the live rows of `table` whose cells in `columns` (at `positions` of its schema)
// equal `key`, the row `skip_id` left out. A hash index on one of the columns narrows the rows
// read to those filed under the key's value, which keeps bulk writes to indexed keys linear;
// without one the whole table is read.
Result<std::vector<std::uint64_t>> rows_holding(const RelationalEngine& engine,
                                                std::string_view table,
                                                std::span<const std::string> columns,
                                                std::span<const std::size_t> positions,
                                                std::span<const Value> key,
                                                std::optional<std::uint64_t> skip_id) {
  // Joins one equality per column with "and". The condition serves to find candidates; the
  // comparison of cells further down decides.
  std::optional<Condition> probe;
  for (std::size_t i = 0; i < columns.size() && i < key.size(); ++i) {
    Condition eq = Condition::eq(columns[i], key[i]);
    probe = probe ? std::move(*probe).and_(std::move(eq)) : std::move(eq);
  }
  QUORVEL_ASSIGN_OR_RETURN(
      CandidateRows candidates,
      candidate_rows(engine, table, probe ? *probe : Condition::true_(), nullptr, true));
  std::vector<std::uint64_t> ids;
  for (auto& row : candidates.rows) {
    // Candidate ids count from 0 and the ids callers use count from 1, so candidate 0 is row 1.
    // `skip_id` and the returned ids are of the second sort.
    const std::uint64_t id = row.row_id + 1;
    if (skip_id && id == *skip_id) continue;
    bool same = true;
    // key[i] is read for each position without a size test, so callers must pass at least as many
    // key values as positions.
    for (std::size_t i = 0; i < positions.size() && same; ++i) {
      const std::size_t p = positions[i];
      if (p >= row.values.size()) {
        // A row too short for the column counts as holding Null there. The callers below turn keys
        // with a Null away first, so such a row does not match.
        same = key[i].is_null();
      } else {
        // Equality is that of Value, under which Int 1 and Float 1.0 differ.
        same = from_column_value(std::move(row.values[p])) == key[i];
      }
    }
    if (same) ids.push_back(id);
  }
  return ids;
}

}  // namespace

Result<void> RelationalEngine::check_row_constraints(std::string_view table, const Schema& schema,
                                                     std::span<const Value> values,
                                                     std::optional<std::uint64_t> own_id) const {
  // Constraints are taken in declared order and the first broken one is reported. `values` must
  // follow the schema's column order.
  for (const Constraint& constraint : schema.constraints) {
    if (const auto* nn = std::get_if<NotNullConstraint>(&constraint)) {
      const auto positions = positions_of(schema, std::span(&nn->column, 1));
      if (cells_at(values, positions).front().is_null())
        return platform::fail(RelationalError::null_not_allowed(nn->column));
      continue;
    }
    if (const auto* fk = std::get_if<ForeignKeyConstraint>(&constraint)) {
      const auto key = cells_at(values, positions_of(schema, fk->columns));
      if (any_null(key)) continue;  // a key with a Null refers to nothing
      auto violation = [&] {
        return platform::fail(RelationalError::foreign_key_violation(fk->name, std::string(table),
                                                                     fk->referenced_table));
      };
      // A referenced table that is missing or unreadable cannot supply the key, so it counts as a
      // violation. The size test also protects rows_holding, which indexes the key by position.
      auto referenced = get_schema(fk->referenced_table);
      if (!referenced || fk->referenced_columns.size() != key.size()) return violation();
      const auto positions = positions_of(*referenced, fk->referenced_columns);
      QUORVEL_ASSIGN_OR_RETURN(
          auto ids, rows_holding(*this, fk->referenced_table, fk->referenced_columns, positions,
                                 key, std::nullopt));
      if (ids.empty()) return violation();
      continue;
    }
    // What reaches this point is taken to be a primary key or a unique constraint, so a new kind
    // of constraint needs its own branch above.
    const auto* pk = std::get_if<PrimaryKeyConstraint>(&constraint);
    const auto* unique = std::get_if<UniqueConstraint>(&constraint);
    const bool primary = pk != nullptr;
    const std::string& name = primary ? pk->name : unique->name;
    const std::vector<std::string>& columns = primary ? pk->columns : unique->columns;
    const auto positions = positions_of(schema, columns);
    const auto key = cells_at(values, positions);
    if (any_null(key)) {
      if (!primary) continue;  // Nulls are distinct from each other under a unique constraint
      // Reports the first Null column of the key. any_null has shown that there is one, so the
      // loop ends in a return.
      for (std::size_t i = 0; i < key.size(); ++i) {
        if (key[i].is_null()) return platform::fail(RelationalError::null_not_allowed(columns[i]));
      }
    }
    // `own_id` keeps a row being rewritten from colliding with its own stored copy.
    QUORVEL_ASSIGN_OR_RETURN(auto ids, rows_holding(*this, table, columns, positions, key, own_id));
    if (!ids.empty()) {
      return platform::fail(
          primary ? RelationalError::primary_key_violation(name, columns, key_text(key))
                  : RelationalError::unique_violation(name, columns, key_text(key)));
    }
  }
  return {};
}

Result<void> RelationalEngine::check_referencing_rows(
    std::string_view table, const Schema& schema, std::uint64_t row_id,
    std::span<const Value> old_values, std::optional<std::span<const Value>> new_values) const {
  // A foreign key is recorded with the table that declares it, so the schemas of the listed tables
  // are read to find those pointing at `table`. The cost of a call grows with the number of
  // tables.
  for (const std::string& other : list_tables()) {
    auto referencing = get_schema(other);
    if (!referencing) continue;  // an unreadable table can hold no row that reads
    for (const Constraint& constraint : referencing->constraints) {
      const auto* fk = std::get_if<ForeignKeyConstraint>(&constraint);
      if (fk == nullptr || fk->referenced_table != table) continue;
      const auto referenced = positions_of(schema, fk->referenced_columns);
      const auto key = cells_at(old_values, referenced);
      // Referring keys with a Null refer to nothing, so an old key with a Null has no row to
      // protect. The size test keeps the key and the referring columns in step for rows_holding.
      if (any_null(key) || fk->columns.size() != key.size()) continue;
      // Without new values the row is being deleted. With them, only a changed key matters. `kept`
      // has as many cells as `key`, as std::equal needs here.
      if (new_values) {
        const auto kept = cells_at(*new_values, referenced);
        if (std::equal(key.begin(), key.end(), kept.begin())) continue;
      }
      // A row that refers to itself does not hold itself back.
      std::optional<std::uint64_t> self;
      // Row ids count within one table, so `row_id` means something only when the referring table
      // is the same one.
      if (other == table) self = row_id;
      QUORVEL_ASSIGN_OR_RETURN(
          auto ids, rows_holding(*this, other, fk->columns, positions_of(*referencing, fk->columns),
                                 key, self));
      if (!ids.empty()) {
        return platform::fail(
            RelationalError::foreign_key_restrict(fk->name, ids.size(), other, std::string(table)));
      }
    }
  }
  return {};
}

}  // namespace quorvel::relational_engine

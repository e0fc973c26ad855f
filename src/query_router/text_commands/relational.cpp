// The relational text commands: SELECT, INSERT, UPDATE, DELETE, CREATE and DROP cut by hand
// at fixed keywords, and the readers of their conditions, assignments and values.

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"
#include "query_router/destructive_guard.hpp"
#include "query_router/query_router.hpp"
#include "query_router/results/text_format.hpp"
#include "query_router/statements/relational_ops.hpp"
#include "query_router/text_commands/command_text.hpp"
#include "query_router/text_commands/text_commands.hpp"
#include "relational_engine/row_block.hpp"

namespace quorvel::query_router::text_commands {
namespace {

using command_text::Cut;
using command_text::cut_at_keyword;
using command_text::trim;
using relational_engine::ColumnType;
using relational_engine::Condition;
using relational_engine::Row;
using relational_engine::Value;
using tensor_checkpoint::DestructiveOp;

constexpr std::string_view kFrom = "FROM";
constexpr std::string_view kWhere = "WHERE";
constexpr std::string_view kLimit = "LIMIT";
constexpr std::string_view kSet = "SET";
constexpr std::string_view kAnd = "AND";
constexpr std::string_view kOr = "OR";
constexpr std::string_view kTable = "TABLE";
constexpr std::string_view kIndex = "INDEX";

constexpr std::string_view kTableName = "table name";
constexpr std::string_view kTableAndValues = "table name and values";
constexpr std::string_view kTableAndColumn = "table and column names";
constexpr std::string_view kMissingSet = "Missing SET clause";
constexpr std::string_view kExpectedCreate = "Expected CREATE TABLE or CREATE INDEX";
constexpr std::string_view kExpectedDrop = "Expected DROP TABLE or DROP INDEX";
constexpr std::string_view kMissingColumns = "Missing column definitions";
constexpr std::string_view kMissingClose = "Missing closing parenthesis";
constexpr std::string_view kInvalidColumn = "Invalid column definition: {}";
constexpr std::string_view kUnknownType = "Unknown type: {}";
constexpr std::string_view kInvalidCondition = "Invalid condition: {}";
constexpr std::string_view kInvalidAssignment = "Invalid assignment: {}";
constexpr std::string_view kIndexSample = "index on {}.{}";
constexpr std::string_view kUnsupportedSelectList =
    "Unsupported select list: {} (SELECT returns whole rows; functions and aggregates are not "
    "computed)";

// Rows shown to the destructive-operation guard.

struct TypeWord {
  std::string_view word;
  ColumnType type;
};
constexpr std::array kTypeWords = {
    TypeWord{"INT", ColumnType::Int},     TypeWord{"INTEGER", ColumnType::Int},
    TypeWord{"FLOAT", ColumnType::Float}, TypeWord{"DOUBLE", ColumnType::Float},
    TypeWord{"TEXT", ColumnType::String}, TypeWord{"STRING", ColumnType::String},
    TypeWord{"BOOL", ColumnType::Bool},   TypeWord{"BOOLEAN", ColumnType::Bool},
};

RouterError parse_error(std::string_view format, std::string_view text) {
  return RouterError::parse_error(fmt::format(fmt::runtime(format), text));
}

// An unquoted value must be one word: a keyword that was not found as a delimiter, or a
// second value, would otherwise become part of a string silently.
bool is_single_value(std::string_view value) {
  return command_text::is_quoted(value) || !command_text::has_white_space(value);
}

// The pieces between the delimiting `keyword`s, in order.
std::vector<std::string_view> split_at_keyword(std::string_view text, std::string_view keyword) {
  std::vector<std::string_view> pieces;
  while (std::optional<Cut> cut = cut_at_keyword(text, keyword)) {
    pieces.push_back(cut->before);
    text = cut->after;
  }
  pieces.push_back(text);
  return pieces;
}

// `a op b op c ...` grouped to the right, as cutting at each first occurrence groups it.
Condition join_right(std::vector<Condition> parts, bool conjunction) {
  Condition joined = std::move(parts.back());
  for (std::size_t i = parts.size() - 1; i-- > 0;) {
    joined = conjunction ? std::move(parts[i]).and_(std::move(joined))
                         : std::move(parts[i]).or_(std::move(joined));
  }
  return joined;
}

Result<Condition> parse_comparison(std::string_view text, const relational_engine::Schema* schema) {
  text = trim(text);
  using Make = Condition (*)(std::string, Value);
  struct Operator {
    std::string_view text;
    Make make;
  };
  static constexpr std::array kOperators = {
      Operator{">=", &Condition::ge}, Operator{"<=", &Condition::le},
      Operator{"!=", &Condition::ne}, Operator{"=", &Condition::eq},
      Operator{">", &Condition::gt},  Operator{"<", &Condition::lt},
  };
  for (const Operator& op : kOperators) {
    std::optional<std::size_t> at = command_text::find_outside_quotes(text, op.text);
    if (!at) continue;
    std::string_view value = trim(text.substr(*at + op.text.size()));
    if (!is_single_value(value)) return platform::fail(parse_error(kInvalidCondition, text));
    std::string column(trim(text.substr(0, *at)));
    Value literal = fit_to_column(schema, column, parse_value(value));
    return op.make(std::move(column), std::move(literal));
  }
  return platform::fail(parse_error(kInvalidCondition, text));
}

// The text after "CREATE TABLE", "DROP INDEX" and the like when the second word is `second`
// (in any case) and white space follows it.
std::optional<std::string_view> after_second_word(std::string_view text, std::string_view second) {
  std::vector<std::string_view> words = command_text::split_words(text);
  if (words.size() < 3 || !command_text::ascii_iequals(words[1], second)) return std::nullopt;
  return text.substr(static_cast<std::size_t>(words[1].data() + words[1].size() - text.data()));
}

}  // namespace

Value parse_value(std::string_view text) {
  text = trim(text);
  using command_text::ascii_iequals;
  if (ascii_iequals(text, "NULL")) return Value::null();
  if (ascii_iequals(text, "TRUE")) return Value::of_bool(true);
  if (ascii_iequals(text, "FALSE")) return Value::of_bool(false);
  if (command_text::is_quoted(text))
    return Value::of_string(std::string(text.substr(1, text.size() - 2)));
  if (auto n = platform::text::parse_i64(text)) return Value::of_int(*n);
  if (auto x = platform::text::parse_f64(text)) return Value::of_float(*x);
  return Value::of_string(std::string(text));
}

Result<Condition> parse_condition(std::string_view text, const relational_engine::Schema* schema) {
  // AND is cut before OR, so the AND pieces are the outer level. Loops instead of recursion
  // keep any number of joins off the stack.
  std::vector<Condition> conjuncts;
  for (std::string_view conjunct : split_at_keyword(trim(text), kAnd)) {
    std::vector<Condition> disjuncts;
    for (std::string_view comparison : split_at_keyword(trim(conjunct), kOr)) {
      QUORVEL_ASSIGN_OR_RETURN(Condition parsed, parse_comparison(comparison, schema));
      disjuncts.push_back(std::move(parsed));
    }
    conjuncts.push_back(join_right(std::move(disjuncts), false));
  }
  return join_right(std::move(conjuncts), true);
}

Result<relational_engine::ValueMap> parse_values(std::string_view text,
                                                 const relational_engine::Schema* schema) {
  relational_engine::ValueMap values;
  for (std::string_view piece : command_text::split_outside_quotes(text, ',')) {
    piece = trim(piece);
    std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return platform::fail(parse_error(kInvalidAssignment, piece));
    std::string_view value = trim(piece.substr(eq + 1));
    if (!is_single_value(value)) return platform::fail(parse_error(kInvalidAssignment, piece));
    std::string column(trim(piece.substr(0, eq)));
    Value parsed = fit_to_column(schema, column, parse_value(value));
    values.insert_or_assign(std::move(column), std::move(parsed));
  }
  return values;
}

namespace {

// What a SELECT asks for: the table, the condition and the limit.
struct SelectCommand {
  std::string_view table;
  Condition condition = Condition::true_();
  std::optional<std::uint64_t> limit;
};

Result<SelectCommand> read_select(const QueryRouter& router, std::string_view text) {
  const relational_engine::RelationalEngine& engine = *router.relational();
  std::string_view table;
  Condition condition = Condition::true_();
  std::optional<std::uint64_t> limit;
  if (std::optional<Cut> from = cut_at_keyword(text, kFrom)) {
    // The list is not read, so a function call or an aggregate in it would be answered with
    // whole rows as if it had been computed.
    std::string_view list = trim(from->before.substr(
        std::min(command_text::split_pieces(text, 2).front().size(), from->before.size())));
    if (command_text::find_outside_quotes(list, "(")) {
      return platform::fail(parse_error(kUnsupportedSelectList, list));
    }
    std::string_view tail = from->after;
    std::optional<Cut> where = cut_at_keyword(tail, kWhere);
    std::optional<Cut> limit_cut = cut_at_keyword(tail, kLimit);
    table = trim(where ? where->before : limit_cut ? limit_cut->before : tail);
    if (where) {
      std::string_view condition_text = where->after;
      if (std::optional<Cut> inner = cut_at_keyword(condition_text, kLimit)) {
        condition_text = inner->before;
      }
      const auto schema = engine.get_schema(table);
      QUORVEL_ASSIGN_OR_RETURN(condition,
                               parse_condition(condition_text, schema ? &*schema : nullptr));
    }
    // A limit that is not a number is no limit, not an error.
    if (limit_cut) {
      if (auto n = platform::text::parse_u64(trim(limit_cut->after))) limit = *n;
    }
  } else {
    std::vector<std::string_view> pieces = command_text::split_pieces(text, 2);
    if (pieces.size() < 2) {
      return platform::fail(RouterError::missing_argument(std::string(kTableName)));
    }
    std::string_view rest = trim(pieces[1]);
    table = rest;
    if (std::optional<Cut> where = cut_at_keyword(rest, kWhere)) {
      table = trim(where->before);
      const auto schema = engine.get_schema(table);
      QUORVEL_ASSIGN_OR_RETURN(condition,
                               parse_condition(where->after, schema ? &*schema : nullptr));
    }
  }
  QUORVEL_RETURN_IF_ERROR(check_condition_columns(engine, table, condition));
  return SelectCommand{table, std::move(condition), limit};
}

}  // namespace

Result<QueryResult> select_command(const QueryRouter& router, std::string_view text) {
  QUORVEL_ASSIGN_OR_RETURN(SelectCommand select, read_select(router, text));
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows,
                           router.relational()->select(select.table, select.condition));
  if (select.limit && rows.size() > *select.limit) {
    rows.resize(static_cast<std::size_t>(*select.limit));
  }
  return QueryResult::rows(std::move(rows));
}

Result<relational_engine::RowBlock> select_block_command(const QueryRouter& router,
                                                         std::string_view text) {
  QUORVEL_ASSIGN_OR_RETURN(SelectCommand select, read_select(router, text));
  QUORVEL_ASSIGN_OR_RETURN(relational_engine::RowBlock block,
                           router.relational()->select_block(select.table, select.condition));
  if (select.limit) block.truncate(static_cast<std::size_t>(*select.limit));
  return block;
}

Result<QueryResult> insert_command(const QueryRouter& router, std::string_view text) {
  std::vector<std::string_view> pieces = command_text::split_pieces(text, 3);
  if (pieces.size() < 3) {
    return platform::fail(RouterError::missing_argument(std::string(kTableAndValues)));
  }
  const relational_engine::RelationalEngine& engine = *router.relational();
  const auto schema = engine.get_schema(pieces[1]);
  QUORVEL_ASSIGN_OR_RETURN(relational_engine::ValueMap values,
                           parse_values(pieces[2], schema ? &*schema : nullptr));
  // The engine stores Null for a column it is not given and passes over names it does not
  // know, so a misspelt column would lose its value while the insert reports success.
  if (schema) {
    for (const auto& [column, value] : values) {
      if (schema->find_column(column) == nullptr) {
        return platform::fail(
            RouterError(relational_engine::RelationalError::column_not_found(column)));
      }
    }
  }
  QUORVEL_ASSIGN_OR_RETURN(std::uint64_t id, schema ? engine.insert(pieces[1], *schema, values)
                                                    : engine.insert(pieces[1], values));
  return QueryResult::ids({id});
}

Result<QueryResult> update_command(const QueryRouter& router, std::string_view text) {
  std::optional<Cut> set = cut_at_keyword(text, kSet);
  if (!set) return platform::fail(RouterError::parse_error(std::string(kMissingSet)));
  std::string_view command_word = command_text::split_pieces(text, 2).front();
  std::string_view table =
      trim(set->before.substr(std::min(command_word.size(), set->before.size())));
  std::string_view assignments = set->after;
  Condition condition = Condition::true_();
  const auto schema = router.relational()->get_schema(table);
  const relational_engine::Schema* columns = schema ? &*schema : nullptr;
  // The condition is read before the assignments, so its error wins.
  if (std::optional<Cut> where = cut_at_keyword(assignments, kWhere)) {
    assignments = where->before;
    QUORVEL_ASSIGN_OR_RETURN(condition, parse_condition(where->after, columns));
  }
  QUORVEL_ASSIGN_OR_RETURN(relational_engine::ValueMap values, parse_values(assignments, columns));
  QUORVEL_RETURN_IF_ERROR(check_condition_columns(*router.relational(), table, condition));
  QUORVEL_ASSIGN_OR_RETURN(std::uint64_t changed,
                           router.relational()->update(table, condition, values));
  return QueryResult::count(changed);
}

Result<QueryResult> delete_command(const QueryRouter& router, std::string_view text) {
  std::vector<std::string_view> pieces = command_text::split_pieces(text, 2);
  if (pieces.size() < 2)
    return platform::fail(RouterError::missing_argument(std::string(kTableName)));
  std::string_view table = trim(pieces[1]);
  Condition condition = Condition::true_();
  if (std::optional<Cut> where = cut_at_keyword(table, kWhere)) {
    table = where->before;
    const auto schema = router.relational()->get_schema(table);
    QUORVEL_ASSIGN_OR_RETURN(condition, parse_condition(where->after, schema ? &*schema : nullptr));
  }
  QUORVEL_RETURN_IF_ERROR(check_condition_columns(*router.relational(), table, condition));
  // The guard sees what would go; a preview that fails or finds nothing leaves it out, and
  // the delete itself reports any failure.
  QUORVEL_RETURN_IF_ERROR(guard_destructive_op(router, [&]() -> std::optional<DestructivePreview> {
    auto rows = router.relational()->select(table, condition);
    if (!rows || rows->empty()) return std::nullopt;
    return DestructivePreview{
        std::string(text), DestructiveOp{DestructiveOp::Delete{std::string(table), rows->size()}},
        preview_samples(*rows)};
  }));
  QUORVEL_ASSIGN_OR_RETURN(std::uint64_t deleted,
                           router.relational()->delete_rows(table, condition));
  return QueryResult::count(deleted);
}

Result<QueryResult> create_command(const QueryRouter& router, std::string_view text) {
  if (after_second_word(text, kIndex)) {
    std::vector<std::string_view> words = command_text::split_words(text);
    if (words.size() < 4) {
      return platform::fail(RouterError::missing_argument(std::string(kTableAndColumn)));
    }
    QUORVEL_RETURN_IF_ERROR(router.relational()->create_index(words[2], words[3]));
    return QueryResult::empty();
  }
  std::optional<std::string_view> rest = after_second_word(text, kTable);
  if (!rest) return platform::fail(RouterError::parse_error(std::string(kExpectedCreate)));
  std::size_t open = rest->find('(');
  if (open == std::string_view::npos) {
    return platform::fail(RouterError::parse_error(std::string(kMissingColumns)));
  }
  std::size_t close = rest->rfind(')');
  if (close == std::string_view::npos || close < open) {
    return platform::fail(RouterError::parse_error(std::string(kMissingClose)));
  }
  std::string_view table = trim(rest->substr(0, open));
  std::string_view definitions = rest->substr(open + 1, close - open - 1);

  relational_engine::Schema schema;
  while (true) {
    std::size_t comma = definitions.find(',');
    std::string_view piece = trim(definitions.substr(0, comma));
    std::size_t colon = piece.find(':');
    if (colon == std::string_view::npos) return platform::fail(parse_error(kInvalidColumn, piece));
    std::string_view type_text = piece.substr(colon + 1);
    type_text = type_text.substr(0, type_text.find(':'));
    std::string type = platform::unicode::to_upper(trim(type_text));
    bool nullable = type.ends_with('?');
    while (type.ends_with('?')) type.pop_back();
    auto word = std::find_if(kTypeWords.begin(), kTypeWords.end(),
                             [&](const TypeWord& t) { return t.word == type; });
    if (word == kTypeWords.end()) return platform::fail(parse_error(kUnknownType, type));
    schema.columns.push_back(
        relational_engine::Column{std::string(trim(piece.substr(0, colon))), word->type, nullable});
    if (comma == std::string_view::npos) break;
    definitions.remove_prefix(comma + 1);
  }
  QUORVEL_RETURN_IF_ERROR(router.relational()->create_table(table, std::move(schema)));
  return QueryResult::empty();
}

Result<QueryResult> drop_command(const QueryRouter& router, std::string_view text) {
  if (std::optional<std::string_view> rest = after_second_word(text, kTable)) {
    std::string_view table = trim(*rest);
    QUORVEL_RETURN_IF_ERROR(guard_destructive_op(router, [&] {
      // A table that cannot be read is announced with no rows; the drop reports why.
      std::uint64_t count = 0;
      std::vector<std::string> samples;
      if (auto rows = router.relational()->select(table, Condition::true_())) {
        count = rows->size();
        samples = preview_samples(*rows);
      }
      return DestructivePreview{std::string(text),
                                DestructiveOp{DestructiveOp::DropTable{std::string(table), count}},
                                std::move(samples)};
    }));
    QUORVEL_RETURN_IF_ERROR(router.relational()->drop_table(table));
    return QueryResult::empty();
  }
  if (after_second_word(text, kIndex)) {
    std::vector<std::string_view> words = command_text::split_words(text);
    if (words.size() < 4) {
      return platform::fail(RouterError::missing_argument(std::string(kTableAndColumn)));
    }
    std::string table(words[2]);
    std::string column(words[3]);
    QUORVEL_RETURN_IF_ERROR(guard_destructive_op(router, [&] {
      return DestructivePreview{std::string(text),
                                DestructiveOp{DestructiveOp::DropIndex{table, column}},
                                {fmt::format(kIndexSample, table, column)}};
    }));
    QUORVEL_RETURN_IF_ERROR(router.relational()->drop_index(table, column));
    return QueryResult::empty();
  }
  return platform::fail(RouterError::parse_error(std::string(kExpectedDrop)));
}

}  // namespace quorvel::query_router::text_commands

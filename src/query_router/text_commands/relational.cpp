// The relational text commands: SELECT, INSERT, UPDATE, DELETE, CREATE and DROP cut by hand
// at fixed keywords, and the readers of their conditions, assignments and values.

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"
#include "query_router/command_text.hpp"
#include "query_router/destructive_guard.hpp"
#include "query_router/query_router.hpp"
#include "query_router/results/text_format.hpp"
#include "query_router/statements/relational_ops.hpp"
#include "query_router/text_commands/text_commands.hpp"
#include "quorvel_parser/lexer.hpp"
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
constexpr std::string_view kOffset = "OFFSET";
constexpr std::string_view kJoin = "JOIN";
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
constexpr std::string_view kCreateTable = "CREATE TABLE";
constexpr std::string_view kATable = "a table";
constexpr std::string_view kAColumn = "a column";
constexpr std::string_view kUnknownType = "Unknown type: {}";
constexpr std::string_view kInvalidCondition = "Invalid condition: {}";
constexpr std::string_view kInvalidAssignment = "Invalid assignment: {}";
constexpr std::string_view kMissingValue = "Missing value after {}";
constexpr std::string_view kMixedJoins =
    "Condition {} mixes AND and OR; the short form cannot group them: use FIND ROWS FROM {} "
    "WHERE \u2026, which reads parentheses";
constexpr std::string_view kInvalidLimit = "Invalid LIMIT value: {}";
constexpr std::string_view kInvalidOffset = "Invalid OFFSET value: {}";
constexpr std::string_view kOneTable =
    "The text SELECT reads one table, not a join: {} (joins run only as parsed statements)";
constexpr std::string_view kIndexSample = "index on {}.{}";
constexpr std::string_view kUnsupportedSelectList =
    "Unsupported select list: {} (SELECT returns whole rows; functions and aggregates are not "
    "computed)";
constexpr std::string_view kUnsupportedSelectWord = "SELECT {} is not supported";

// Words that open a select list and would change which rows come back: DISTINCT and its
// synonym UNIQUE keep one row of each kind, TOP n keeps the first n. The list is not read, so
// each would be passed over and every row answered; it is refused when more of the list
// follows it, so that a column of that name alone is still passed over as a name.
constexpr std::array<std::string_view, 3> kListOpeningWords = {"DISTINCT", "UNIQUE", "TOP"};
// A word anywhere in the list that asks for the rows to be written to a table.
constexpr std::string_view kInto = "INTO";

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

// The characters of the comparison operators. A value that starts with one is an operator
// mistyped (`a == 1`, `a =< 1`), not a text.
constexpr std::string_view kOperatorChars = "=<>!";

// What `column` of `schema`'s table takes, for the advice of a number it refuses; Any without
// a schema or such a column, where the engine's own refusal follows.
quorvel_parser::NumberPlace column_place(const relational_engine::Schema* schema,
                                         std::string_view column) {
  using quorvel_parser::NumberPlace;
  if (schema == nullptr) return NumberPlace::Any;
  if (column == relational_engine::kRowIdColumn) return NumberPlace::Integer;
  const relational_engine::Column* found = schema->find_column(column);
  if (found == nullptr) return NumberPlace::Any;
  switch (found->column_type) {
    case ColumnType::Int:
      return NumberPlace::Integer;
    case ColumnType::Float:
      return NumberPlace::Float;
    case ColumnType::String:
      return NumberPlace::Text;
    default:
      return NumberPlace::Other;
  }
}

// parse_value, asking `place_of` what the value's place takes only for the refusal of a number,
// so that a value taken costs no look-up.
template <typename PlaceOf>
Result<Value> read_literal(std::string_view text, PlaceOf place_of) {
  text = trim(text);
  using command_text::ascii_iequals;
  if (ascii_iequals(text, "NULL")) return Value::null();
  if (ascii_iequals(text, "TRUE")) return Value::of_bool(true);
  if (ascii_iequals(text, "FALSE")) return Value::of_bool(false);
  if (command_text::is_quoted(text)) return Value::of_string(command_text::unquote(text));
  // A number is what the statements read as one, so that both roads store the same value for
  // the same word, and no word (nan, inf) becomes a number it does not spell. A number its kind
  // cannot hold, or one written with a bare point (.5), was meant as that number: stored as a
  // text, it would match no number and be refused by a numeric column without a word of why.
  const quorvel_parser::WordReading word = quorvel_parser::read_number_word(text);
  if (!word.reading) return Value::of_string(std::string(text));
  const std::expected<quorvel_parser::NumberValue, quorvel_parser::NumberFault>& number =
      *word.reading;
  if (!number) {
    return platform::fail(RouterError::parse_error(
        quorvel_parser::number_refusal(number.error(), word.written, place_of(), text)));
  }
  if (const auto* integer = std::get_if<std::int64_t>(&*number)) return Value::of_int(*integer);
  return Value::of_float(std::get<double>(*number));
}

// The one value after the operator of `piece`, a comparison or an assignment that `command`
// holds; the operator ends at `value_at`. A value is one token, so that a forgotten comma, a
// keyword the form does not read or a second value is never taken into it: a quoted value as
// command_text delimits it, or else one word that starts with no operator character (refused
// with `invalid` naming the piece) and holds only what a word may (only_word_characters, its
// refusal advised for `column`). Only
// white space may follow it; other words are refused by name. A number refused is advised for
// `column` of `schema`'s table.
Result<Value> read_value(std::string_view command, std::string_view piece, std::size_t value_at,
                         std::string_view invalid, const relational_engine::Schema* schema,
                         std::string_view column) {
  const std::string_view text = trim(piece.substr(value_at));
  // Read as the empty text, a missing value would compare every row with ''.
  if (text.empty()) return platform::fail(parse_error(kMissingValue, piece.substr(0, value_at)));
  const bool quoted = text.front() == '\'' || text.front() == '"';
  std::string_view token;
  if (quoted) {
    const std::optional<std::size_t> end = command_text::quoted_end(text, 0);
    if (!end) {
      return platform::fail(
          RouterError::parse_error(command_text::unclosed_quote_refusal(text, 0)));
    }
    token = text.substr(0, *end);
  } else {
    token = command_text::split_pieces(text, 2).front();
    if (kOperatorChars.find(token.front()) != std::string_view::npos) {
      return platform::fail(parse_error(invalid, piece));
    }
    if (const std::optional<command_text::WordFault> fault =
            command_text::find_word_fault(token, command_text::Quotes::AreCharacters)) {
      return platform::fail(word_fault_refusal(token, *fault, column_place(schema, column)));
    }
  }
  QUORVEL_RETURN_IF_ERROR(no_words_after(command, text.substr(token.size())));
  return read_literal(token, [&] { return column_place(schema, column); });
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

Result<Condition> parse_comparison(std::string_view command, std::string_view text,
                                   const relational_engine::Schema* schema) {
  text = trim(text);
  using Make = Condition (*)(std::string, Value);
  struct Operator {
    std::string_view text;
    Make make;
  };
  // Two characters before one, so that the longest operator at a place is read.
  static constexpr std::array kOperators = {
      Operator{">=", &Condition::ge}, Operator{"<=", &Condition::le},
      Operator{"!=", &Condition::ne}, Operator{"=", &Condition::eq},
      Operator{">", &Condition::gt},  Operator{"<", &Condition::lt},
  };
  // The operator is the first one outside quoted values: whatever follows it is the value.
  std::optional<std::size_t> at;
  for (const char c : kOperatorChars) {
    const std::optional<std::size_t> found =
        command_text::find_outside_quotes(text, std::string_view(&c, 1));
    if (found && (!at || *found < *at)) at = found;
  }
  if (at) {
    for (const Operator& op : kOperators) {
      if (!text.substr(*at).starts_with(op.text)) continue;
      const std::string_view column = trim(text.substr(0, *at));
      QUORVEL_ASSIGN_OR_RETURN(Value value, read_value(command, text, *at + op.text.size(),
                                                       kInvalidCondition, schema, column));
      return op.make(std::string(column), std::move(value));
    }
  }
  return platform::fail(parse_error(kInvalidCondition, text));
}

// A count of LIMIT or OFFSET: a non-negative integer, nothing else.
Result<std::uint64_t> read_count(std::string_view text, std::string_view invalid) {
  text = trim(text);
  auto n = platform::text::parse_u64(text);
  if (!n)
    return platform::fail(RouterError::invalid_argument(fmt::format(fmt::runtime(invalid), text)));
  return *n;
}

// The text after "CREATE TABLE", "DROP INDEX" and the like when the second word is `second`
// (in any case) and white space follows it.
std::optional<std::string_view> after_second_word(std::string_view text, std::string_view second) {
  std::vector<std::string_view> words = command_text::split_words(text);
  if (words.size() < 3 || !command_text::ascii_iequals(words[1], second)) return std::nullopt;
  return text.substr(static_cast<std::size_t>(words[1].data() + words[1].size() - text.data()));
}

}  // namespace

Result<Value> parse_value(std::string_view text, quorvel_parser::NumberPlace place) {
  return read_literal(text, [place] { return place; });
}

Result<Condition> parse_condition(std::string_view command, std::string_view table,
                                  std::string_view text, const relational_engine::Schema* schema) {
  text = trim(text);
  // AND alone or OR alone. The two together would need a grouping that the short form has no
  // way to write, and whichever it chose, the parsed road and SQL would choose the other for
  // some condition, answering other rows for the same words.
  std::vector<std::string_view> comparisons = split_at_keyword(text, kAnd);
  const bool conjunction = comparisons.size() > 1;
  if (conjunction) {
    for (std::string_view conjunct : comparisons) {
      if (cut_at_keyword(conjunct, kOr)) {
        return platform::fail(RouterError::parse_error(fmt::format(kMixedJoins, text, table)));
      }
    }
  } else {
    comparisons = split_at_keyword(text, kOr);
  }
  // Loops instead of recursion keep any number of joins off the stack.
  std::vector<Condition> parts;
  parts.reserve(comparisons.size());
  for (std::string_view comparison : comparisons) {
    QUORVEL_ASSIGN_OR_RETURN(Condition parsed, parse_comparison(command, comparison, schema));
    parts.push_back(std::move(parsed));
  }
  return join_right(std::move(parts), conjunction);
}

Result<relational_engine::ValueMap> parse_values(std::string_view command, std::string_view text,
                                                 NamedTwice twice,
                                                 const relational_engine::Schema* schema) {
  relational_engine::ValueMap values;
  for (std::string_view piece : command_text::split_outside_quotes(text, ',')) {
    piece = trim(piece);
    std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return platform::fail(parse_error(kInvalidAssignment, piece));
    std::string_view column = trim(piece.substr(0, eq));
    if (column.empty() || command_text::has_white_space(column)) {
      return platform::fail(parse_error(kInvalidAssignment, piece));
    }
    QUORVEL_RETURN_IF_ERROR(refuse_named_again(values, column, twice));
    QUORVEL_ASSIGN_OR_RETURN(
        Value value, read_value(command, piece, eq + 1, kInvalidAssignment, schema, column));
    values.emplace(std::string(column), std::move(value));
  }
  return values;
}

namespace {

// What a SELECT asks for: the table, the condition, and the rows to pass over and to keep.
struct SelectCommand {
  std::string_view table;
  Condition condition = Condition::true_();
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> limit;
};

// Cuts [LIMIT n] [OFFSET m], in either order, off the end of `section`, the last part of a
// SELECT. Answers the section before them.
Result<std::string_view> cut_counts(std::string_view section, SelectCommand& select) {
  std::optional<Cut> limit = cut_at_keyword(section, kLimit);
  std::optional<Cut> offset = cut_at_keyword(section, kOffset);
  if (!limit && !offset) return section;
  const bool limit_first = limit && (!offset || limit->before.size() < offset->before.size());
  const Cut& first = limit_first ? *limit : *offset;
  std::string_view first_count = first.after;
  std::optional<std::string_view> second_count;
  if (std::optional<Cut> second = cut_at_keyword(first.after, limit_first ? kOffset : kLimit)) {
    first_count = second->before;
    second_count = second->after;
  }
  std::string_view limit_text = limit_first ? first_count : second_count.value_or("");
  std::string_view offset_text = limit_first ? second_count.value_or("") : first_count;
  if (limit_first || second_count) {
    QUORVEL_ASSIGN_OR_RETURN(select.limit, read_count(limit_text, kInvalidLimit));
  }
  if (!limit_first || second_count) {
    QUORVEL_ASSIGN_OR_RETURN(select.offset, read_count(offset_text, kInvalidOffset));
  }
  return first.before;
}

// The table of a SELECT: one name. A join is named as such, since its words would otherwise
// be reported one by one.
Result<std::string_view> select_table(std::string_view text, std::string_view table) {
  for (std::string_view word : command_text::split_words(table)) {
    if (command_text::ascii_iequals(word, kJoin)) {
      return platform::fail(parse_error(kOneTable, trim(table)));
    }
  }
  return one_name(text, table);
}

// The WHERE condition `text` of the command `command` (SELECT, UPDATE or DELETE), fitted to
// `table` (relational_ops.hpp).
Result<Condition> read_condition(const QueryRouter& router, std::string_view command,
                                 std::string_view table, std::string_view text) {
  const auto schema = router.relational()->get_schema(table);
  QUORVEL_ASSIGN_OR_RETURN(Condition condition,
                           parse_condition(command, table, text, schema ? &*schema : nullptr));
  return fit_condition(schema ? &*schema : nullptr, std::move(condition));
}

// The select list is not read, so a function call or an aggregate in it would be answered
// with whole rows as if it had been computed, a word that picks the rows as if they had been
// picked, and an INTO as if the rows had been written; each is refused.
Result<void> refuse_unread_list(std::string_view list) {
  std::vector<std::string_view> pieces = command_text::split_pieces(list, 2);
  if (pieces.size() == 2 && !trim(pieces[1]).empty()) {
    for (std::string_view word : kListOpeningWords) {
      if (command_text::ascii_iequals(pieces[0], word)) {
        return platform::fail(parse_error(kUnsupportedSelectWord, word));
      }
    }
  }
  if (command_text::find_outside_quotes(list, "(")) {
    return platform::fail(parse_error(kUnsupportedSelectList, list));
  }
  if (cut_at_keyword(list, kInto)) {
    return platform::fail(parse_error(kUnsupportedSelectWord, kInto));
  }
  return {};
}

Result<SelectCommand> read_select(const QueryRouter& router, std::string_view text) {
  SelectCommand select;
  std::string_view tail;
  if (std::optional<Cut> from = cut_at_keyword(text, kFrom)) {
    std::string_view list = trim(from->before.substr(
        std::min(command_text::split_pieces(text, 2).front().size(), from->before.size())));
    QUORVEL_RETURN_IF_ERROR(refuse_unread_list(list));
    tail = from->after;
  } else {
    std::vector<std::string_view> pieces = command_text::split_pieces(text, 2);
    if (pieces.size() < 2) {
      return platform::fail(RouterError::missing_argument(std::string(kTableName)));
    }
    tail = trim(pieces[1]);
  }
  // table [WHERE condition] [LIMIT n] [OFFSET m]: the counts end the last part.
  std::optional<Cut> where = cut_at_keyword(tail, kWhere);
  std::string_view table_text = where ? where->before : tail;
  std::string_view condition_text;
  if (where) {
    QUORVEL_ASSIGN_OR_RETURN(condition_text, cut_counts(where->after, select));
  } else {
    QUORVEL_ASSIGN_OR_RETURN(table_text, cut_counts(table_text, select));
  }
  QUORVEL_ASSIGN_OR_RETURN(select.table, select_table(text, table_text));
  if (where) {
    QUORVEL_ASSIGN_OR_RETURN(select.condition,
                             read_condition(router, text, select.table, condition_text));
  }
  return select;
}

}  // namespace

Result<QueryResult> select_command(const QueryRouter& router, std::string_view text) {
  QUORVEL_ASSIGN_OR_RETURN(SelectCommand select, read_select(router, text));
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows,
                           router.relational()->select(select.table, select.condition));
  const std::size_t skipped =
      static_cast<std::size_t>(std::min<std::uint64_t>(select.offset, rows.size()));
  rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(skipped));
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
  if (select.offset > 0) {
    // The cells of the rows passed over stay in the block's text buffer, unreferenced.
    tensor_store::PackedRows& cells = block.cells;
    const std::size_t skipped =
        static_cast<std::size_t>(std::min<std::uint64_t>(select.offset, cells.row_count()));
    cells.slots.erase(cells.slots.begin(),
                      cells.slots.begin() + static_cast<std::ptrdiff_t>(skipped));
    cells.cells.erase(cells.cells.begin(),
                      cells.cells.begin() + static_cast<std::ptrdiff_t>(skipped * cells.width));
  }
  if (select.limit) block.truncate(static_cast<std::size_t>(*select.limit));
  return block;
}

Result<QueryResult> insert_command(const QueryRouter& router, std::string_view text) {
  const std::optional<std::string_view> after_command = cut_name(text).rest;
  const NameCut table = cut_name(after_command.value_or(std::string_view()));
  if (!after_command || !table.rest) {
    return platform::fail(RouterError::missing_argument(std::string(kTableAndValues)));
  }
  const relational_engine::RelationalEngine& engine = *router.relational();
  const auto schema = engine.get_schema(table.name);
  QUORVEL_ASSIGN_OR_RETURN(
      relational_engine::ValueMap values,
      parse_values(text, *table.rest, &quorvel_parser::ParseError::duplicate_column,
                   schema ? &*schema : nullptr));
  QUORVEL_ASSIGN_OR_RETURN(values, fit_values(schema ? &*schema : nullptr, std::move(values)));
  QUORVEL_ASSIGN_OR_RETURN(std::uint64_t id, schema ? engine.insert(table.name, *schema, values)
                                                    : engine.insert(table.name, values));
  return QueryResult::ids({id});
}

Result<QueryResult> update_command(const QueryRouter& router, std::string_view text) {
  std::optional<Cut> set = cut_at_keyword(text, kSet);
  if (!set) return platform::fail(RouterError::parse_error(std::string(kMissingSet)));
  std::string_view command_word = command_text::split_pieces(text, 2).front();
  QUORVEL_ASSIGN_OR_RETURN(
      std::string_view table,
      one_name(text, set->before.substr(std::min(command_word.size(), set->before.size()))));
  std::string_view assignments = set->after;
  Condition condition = Condition::true_();
  // The condition is read before the assignments, so its error wins.
  if (std::optional<Cut> where = cut_at_keyword(assignments, kWhere)) {
    assignments = where->before;
    QUORVEL_ASSIGN_OR_RETURN(condition, read_condition(router, text, table, where->after));
  }
  const auto schema = router.relational()->get_schema(table);
  QUORVEL_ASSIGN_OR_RETURN(
      relational_engine::ValueMap values,
      parse_values(text, assignments, &quorvel_parser::ParseError::duplicate_column,
                   schema ? &*schema : nullptr));
  QUORVEL_ASSIGN_OR_RETURN(values, fit_values(schema ? &*schema : nullptr, std::move(values)));
  QUORVEL_ASSIGN_OR_RETURN(std::uint64_t changed,
                           router.relational()->update(table, condition, values));
  return QueryResult::count(changed);
}

Result<QueryResult> delete_command(const QueryRouter& router, std::string_view text) {
  std::vector<std::string_view> pieces = command_text::split_pieces(text, 2);
  if (pieces.size() < 2)
    return platform::fail(RouterError::missing_argument(std::string(kTableName)));
  std::string_view rest = trim(pieces[1]);
  std::optional<Cut> where = cut_at_keyword(rest, kWhere);
  QUORVEL_ASSIGN_OR_RETURN(std::string_view table, one_name(text, where ? where->before : rest));
  Condition condition = Condition::true_();
  if (where) {
    QUORVEL_ASSIGN_OR_RETURN(condition, read_condition(router, text, table, where->after));
  }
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

namespace {

// The table and column of CREATE INDEX and DROP INDEX: the third and fourth words, no more.
Result<std::pair<std::string, std::string>> index_names(std::string_view text) {
  std::vector<std::string_view> words = command_text::split_words(text);
  if (words.size() < 4) {
    return platform::fail(RouterError::missing_argument(std::string(kTableAndColumn)));
  }
  if (words.size() > 4) {
    QUORVEL_RETURN_IF_ERROR(
        no_words_after(text, text.substr(static_cast<std::size_t>(words[4].data() - text.data()))));
  }
  return std::pair{std::string(words[2]), std::string(words[3])};
}

}  // namespace

Result<QueryResult> create_command(const QueryRouter& router, std::string_view text) {
  if (after_second_word(text, kIndex)) {
    QUORVEL_ASSIGN_OR_RETURN(auto names, index_names(text));
    QUORVEL_RETURN_IF_ERROR(router.relational()->create_index(names.first, names.second));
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
  QUORVEL_RETURN_IF_ERROR(no_words_after(text, rest->substr(close + 1)));
  QUORVEL_ASSIGN_OR_RETURN(std::string_view table, one_name(text, rest->substr(0, open)));
  QUORVEL_RETURN_IF_ERROR(refuse_unless_name(kCreateTable, kATable, kFieldNameRule, table));
  std::string_view definitions = rest->substr(open + 1, close - open - 1);

  relational_engine::Schema schema;
  for (std::string_view definition : command_text::split_outside_quotes(definitions, ',')) {
    std::string_view piece = trim(definition);
    // name:type[?], with nothing more: a third part or a second word would not be read.
    std::size_t colon = piece.find(':');
    std::string_view name = trim(piece.substr(0, colon));
    if (colon == std::string_view::npos || piece.find(':', colon + 1) != std::string_view::npos ||
        command_text::has_white_space(name)) {
      return platform::fail(parse_error(kInvalidColumn, piece));
    }
    QUORVEL_RETURN_IF_ERROR(refuse_unless_name(kCreateTable, kAColumn, kFieldNameRule, name));
    std::string type = platform::unicode::to_upper(trim(piece.substr(colon + 1)));
    bool nullable = type.ends_with('?');
    while (type.ends_with('?')) type.pop_back();
    auto word = std::find_if(kTypeWords.begin(), kTypeWords.end(),
                             [&](const TypeWord& t) { return t.word == type; });
    if (word == kTypeWords.end()) return platform::fail(parse_error(kUnknownType, type));
    schema.columns.push_back(relational_engine::Column{std::string(name), word->type, nullable});
  }
  QUORVEL_RETURN_IF_ERROR(router.relational()->create_table(table, std::move(schema)));
  return QueryResult::empty();
}

Result<QueryResult> drop_command(const QueryRouter& router, std::string_view text) {
  if (std::optional<std::string_view> rest = after_second_word(text, kTable)) {
    QUORVEL_ASSIGN_OR_RETURN(std::string_view table, one_name(text, *rest));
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
    QUORVEL_ASSIGN_OR_RETURN(auto names, index_names(text));
    const auto& [table, column] = names;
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

/*
 * Routes a parsed statement to its runner through a constant table with one row per statement
 * kind. The statement's tag picks the row, and the row's function pointer unpacks the matching
 * payload and passes it to the runner with the router. The free functions answer questions about a
 * kind from the same rows, so execution and classification cannot disagree. Compile-time checks
 * tie row order to the tag values.
 */
#include "query_router/dispatch.hpp"

#include <fmt/format.h>

#include <iterator>
#include <variant>

#include "platform/logging.hpp"
#include "query_router/query_router.hpp"
#include "query_router/statements/statements.hpp"

namespace quorvel::query_router {
namespace {

using quorvel_parser::StatementKind;
using Tag = StatementKind::Tag;

constexpr std::string_view kTarget = "query_router";
constexpr std::string_view kExecuteStatementSpan = "execute_statement";
constexpr std::string_view kUnsupportedStatement = "{} statements are not supported yet";

using Runner = Result<QueryResult> (*)(const QueryRouter&, const StatementKind&);
using WritesTest = bool (*)(const StatementKind&);

// One row per statement kind, indexed by its tag, generated from the list of statement kinds.
struct KindRow {
  std::string_view name;
  StatementFamily family;
  WritesTest writes;
  bool cached;
  Runner run;
};

// The tag must be that of the alternative held now: get_if yields null for another one, and the
// result is dereferenced unchecked. Rows meet this by being picked with kind.tag().
template <Tag tag>
const quorvel_parser::StatementPayload<tag>& payload(const StatementKind& kind) {
  return *std::get_if<static_cast<std::size_t>(tag)>(&kind.value);
}

#define QUORVEL_WRITES_TEST_Always(tag) [](const StatementKind&) { return true; }
#define QUORVEL_WRITES_TEST_Never(tag) [](const StatementKind&) { return false; }
// Here the tag alone does not settle whether the statement writes, so the payload's operation is
// examined at run time.
#define QUORVEL_WRITES_TEST_ByOperation(tag) \
  [](const StatementKind& kind) { return operation_writes(payload<Tag::tag>(kind)); }
#define QUORVEL_KIND_ROW(tag, payload_type, family, writes, cached, runner)         \
  KindRow{#tag, StatementFamily::family, QUORVEL_WRITES_TEST_##writes(tag), cached, \
          [](const QueryRouter& router, const StatementKind& kind) {                \
            return runner(router, payload<Tag::tag>(kind));                         \
          }},

constexpr KindRow kKinds[] = {QUORVEL_STATEMENT_KINDS(QUORVEL_KIND_ROW)};

#undef QUORVEL_KIND_ROW
#undef QUORVEL_WRITES_TEST_ByOperation
#undef QUORVEL_WRITES_TEST_Never
#undef QUORVEL_WRITES_TEST_Always

static_assert(std::size(kKinds) == std::variant_size_v<StatementKind::Value>);
// Equal counts would still let two swapped entries through, sending a statement to the wrong
// runner, so each row's name is compared with its tag's.
#define QUORVEL_KIND_ROW_CHECK(tag, payload_type, family, writes, cached, runner) \
  static_assert(kKinds[static_cast<std::size_t>(Tag::tag)].name == #tag);
QUORVEL_STATEMENT_KINDS(QUORVEL_KIND_ROW_CHECK)
#undef QUORVEL_KIND_ROW_CHECK

const KindRow& row(Tag tag) { return kKinds[static_cast<std::size_t>(tag)]; }

}  // namespace

StatementFamily statement_family(Tag tag) { return row(tag).family; }

std::string_view statement_kind_name(Tag tag) { return row(tag).name; }

bool statement_is_cached(Tag tag) { return row(tag).cached; }

// Takes the whole statement, not just a tag, because some rows read the payload.
bool statement_writes(const StatementKind& kind) { return row(kind.tag()).writes(kind); }

RouterError unsupported_statement(Tag tag) {
  return RouterError::invalid_argument(
      fmt::format(kUnsupportedStatement, statement_kind_name(tag)));
}

Result<QueryResult> QueryRouter::execute_statement(
    const quorvel_parser::Statement& statement) const {
  // Held until return, so the runner works within the turn; the span, declared later, is destroyed
  // first.
  const auto turn = hold_turn();
  platform::log::Span span(kExecuteStatementSpan, kTarget);
  return row(statement.kind.tag()).run(*this, statement.kind);
}

Result<QueryResult> run_empty(const QueryRouter&, const StatementKind::Empty&) {
  return QueryResult::empty();
}

}  // namespace quorvel::query_router

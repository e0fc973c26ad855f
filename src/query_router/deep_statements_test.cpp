// Statements of every admitted length and depth, and refused ones past the limits, answered on a
// thread with a 256 KiB stack through both roads, and trees a host builds of any depth through
// `execute_statement`. Conditions are read, converted and evaluated with work lists, so a chain
// of comparisons takes the same stack whatever its length; only nesting, which the parser
// bounds, takes stack level by level, and where a host's tree would be walked so, it is held to
// the parser's bound.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "query_router/query_router.hpp"
#include "query_router/statements/testing.hpp"
#include "quorvel_parser/ast_children.hpp"
#include "quorvel_parser/parser.hpp"
#include "quorvel_parser/testing.hpp"

namespace quorvel::query_router {
namespace {

using testing::answer;
using testing::Road;

constexpr std::size_t kStackBytes = 256 * 1024;
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kNestingStackBytes = 4 * kStackBytes;
#else
constexpr std::size_t kNestingStackBytes = kStackBytes;
#endif

std::string repeat(std::string_view text, std::size_t n) {
  std::string out;
  out.reserve(text.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += text;
  return out;
}

// a = first OR a = first + 1 OR ...: `n` comparisons joined by `join` alone.
std::string chain(std::size_t n, std::string_view join, int first = 0) {
  std::string text = fmt::format("a = {}", first);
  for (std::size_t i = 1; i < n; ++i) {
    text += fmt::format(" {} a = {}", join, first + static_cast<int>(i));
  }
  return text;
}

// a = 100 OR (a = 101 OR (...)): each group in the parentheses of the one before.
std::string right_nested(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i + 1 < n; ++i) text += fmt::format("a = {} OR (", 100 + i);
  return text + fmt::format("a = {}", 99 + n) + repeat(")", n - 1);
}

// The same, each group in two pairs of parentheses.
std::string right_nested_doubled(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i + 1 < n; ++i) text += fmt::format("a = {} OR ((", 100 + i);
  return text + fmt::format("a = {}", 99 + n) + repeat("))", n - 1);
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

constexpr Road kText = &QueryRouter::execute;
constexpr Road kParsed = &QueryRouter::execute_parsed;
const std::vector<Road> kBoth = {kText, kParsed};
const std::string kTooDeep = "Parse error: error: expression nesting too deep";
const std::string kHostTooDeep = "Parse error: expression nesting too deep";
const std::string kTooMany = "Relational error: Condition holds more than 65 comparisons";
const std::string kNotAValue = "Parse error: Cannot convert expression to value: ";

struct Case {
  std::vector<Road> roads;
  std::string statement;
  std::string answer;  // the first line of the answer, or its start when `prefix`
  bool prefix = false;
};

// A router holding a row in t and in u, two nodes joined by an edge, and an embedding.
void fill(const QueryRouter& router) {
  for (const char* setup : {"CREATE TABLE t (a:int)", "CREATE TABLE u (a:int)", "INSERT t a=1",
                            "INSERT u a=1", "NODE CREATE person a=1", "NODE CREATE person a=2",
                            "EDGE CREATE 1 -> 2 knows", "EMBED k [1.0, 0.0]"}) {
    ASSERT_TRUE(router.execute(setup)) << setup;
  }
}

// Runs every case through each of its roads on a thread with a stack of `stack_bytes`, on a
// router that `fill` filled.
void expect_answers(const std::vector<Case>& cases, std::size_t stack_bytes) {
  QueryRouter router;
  fill(router);
  quorvel_parser::test::run_on_small_stack(
      [&] {
        for (const Case& c : cases) {
          for (const Road road : c.roads) {
            const std::string got = first_line(answer((router.*road)(c.statement)));
            const std::string shown =
                c.statement.substr(0, 80) + (road == kText ? " (text)" : " (parsed)");
            if (c.prefix) {
              EXPECT_EQ(got.substr(0, c.answer.size()), c.answer) << shown;
            } else {
              EXPECT_EQ(got, c.answer) << shown;
            }
          }
        }
      },
      stack_bytes);
}

// Length takes no stack: the longest statements of every shape, read or refused, take what a
// short one takes, in every build.
TEST(DeepStatements, LongStatementsOnASmallStack) {
  const std::size_t ten_mb = 10 * 1000 * 1000;
  // About 10 MB of comparisons joined by OR.
  const std::size_t ten_mb_chain = ten_mb / std::string_view(" OR a = 100000").size();
  const std::vector<Road> both = kBoth;
  const std::string& too_deep = kTooDeep;
  const std::string& too_many = kTooMany;
  const std::string& not_a_value = kNotAValue;
  expect_answers(
      {
          // Flat chains: the tallest the parser reads, one more, and far past it.
          {both, "FIND NODE WHERE " + chain(999, "OR"), "unified Found 2 nodes [1, 2]"},
          {both, "FIND NODE WHERE " + chain(1000, "OR"), too_deep},
          {both, "FIND NODE WHERE " + chain(100000, "OR"), too_deep},
          {both, "FIND NODE WHERE " + chain(ten_mb_chain, "OR"), too_deep},
          {both, "FIND NODE person WHERE " + chain(999, "AND"), "unified Found 0 nodes []"},
          {both, "FIND EDGE WHERE " + chain(999, "AND"), "unified Found 0 edges []"},
          {both, "FIND EDGE WHERE " + chain(999, "OR"), "unified Found 0 edges []"},
          {both, "FIND EDGE WHERE " + chain(100000, "AND"), too_deep},
          {both, "FIND ROWS FROM t WHERE " + chain(65, "OR"), "unified Found 1 row [1]"},
          {both, "FIND ROWS FROM t WHERE " + chain(999, "OR"), too_many},
          {both, "FIND ROWS FROM t WHERE " + chain(100000, "AND"), too_deep},
          // The text commands count comparisons only; the parsed forms are also held to the height.
          {both, "SELECT * FROM t WHERE " + chain(65, "OR"), "Rows"},
          {both, "SELECT * FROM t WHERE " + chain(999, "OR"), too_many},
          {{kText}, "SELECT t WHERE " + chain(100000, "OR"), too_many},
          {{kParsed}, "SELECT * FROM t WHERE " + chain(100000, "OR"), too_deep},
          {{kText}, "UPDATE t SET a=1 WHERE " + chain(65, "OR", 100), "count 0"},
          {{kText}, "UPDATE t SET a=1 WHERE " + chain(999, "AND", 100), too_many},
          {{kText}, "DELETE t WHERE " + chain(100000, "OR", 100), too_many},
          {{kParsed}, "UPDATE t SET a = 1 WHERE " + chain(65, "OR", 100), "count 0"},
          {{kParsed}, "UPDATE t SET a = 1 WHERE " + chain(999, "OR", 100), too_many},
          {{kParsed}, "UPDATE t SET a = 1 WHERE " + chain(100000, "OR", 100), too_deep},
          {{kParsed}, "DELETE FROM t WHERE " + chain(999, "AND", 100), too_many},
          {{kParsed}, "DELETE FROM t WHERE " + chain(ten_mb_chain, "OR", 100), too_deep},
          // A join's condition is evaluated by the router itself, row by row.
          {{kParsed}, "SELECT * FROM t JOIN u ON t.a = u.a WHERE " + chain(999, "OR"), "Rows"},
          {{kParsed}, "SELECT * FROM t JOIN u ON t.a = u.a WHERE " + chain(1000, "OR"), too_deep},
          {{kParsed},
           "SELECT * FROM t JOIN u ON t.a = u.a WHERE " + chain(100000, "AND"),
           too_deep},
          // An embedding filter.
          {{kParsed}, "SIMILAR [1.0, 0.0] LIMIT 1 WHERE " + chain(999, "OR"), "similar []"},
          {{kParsed}, "SIMILAR [1.0, 0.0] LIMIT 1 WHERE " + chain(999, "AND"), "similar []"},
          {{kParsed}, "SIMILAR [1.0, 0.0] LIMIT 1 WHERE " + chain(100000, "OR"), too_deep},
          // Trees as tall as the parser builds them through other chains.
          {both, "FIND NODE WHERE a = 1" + repeat(" + 1", 997), not_a_value + "1 + 1 + 1", true},
          {both, "FIND NODE WHERE x" + repeat(".a", 998) + " = 1", "unified Found 1 node [1]"},
          // A long statement of one comparison.
          {both, "FIND NODE WHERE a = '" + std::string(ten_mb, 'x') + "'",
           "unified Found 0 nodes []"},
      },
      kStackBytes);
}

// Nesting takes stack level by level, and the parser bounds the levels: the deepest statements
// it reads, and those one level deeper, which it refuses. The unoptimised sanitizer build's
// frames are a few times larger, so there the same bound gets a larger stack.
TEST(DeepStatements, DeepestStatementsOnASmallStack) {
  const std::vector<Road> both = kBoth;
  const std::string& too_deep = kTooDeep;
  const std::string& not_a_value = kNotAValue;
  expect_answers(
      {
          // Nesting: the deepest the parser reads, and one more.
          {both, "FIND NODE WHERE " + right_nested(80), "unified Found 0 nodes []"},
          {both, "FIND NODE WHERE " + right_nested(81), too_deep},
          {both, "FIND ROWS FROM t WHERE " + right_nested(65), "unified Found 0 rows []"},
          {both, "FIND ROWS FROM t WHERE " + right_nested_doubled(53), "unified Found 0 rows []"},
          {both, "FIND ROWS FROM t WHERE " + right_nested_doubled(54), too_deep},
          {{kParsed}, "SELECT * FROM t WHERE " + right_nested(65), "Rows"},
          {{kParsed}, "SELECT * FROM t JOIN u ON t.a = u.a WHERE " + right_nested(78), "Rows"},
          {{kParsed}, "SIMILAR [1.0, 0.0] LIMIT 1 WHERE " + right_nested(80), "similar []"},
          {both, "FIND NODE WHERE " + repeat("(", 158) + "a = 1" + repeat(")", 158),
           "unified Found 1 node [1]"},
          {both, "FIND NODE WHERE " + repeat("(", 159) + "a = 1" + repeat(")", 159), too_deep},
          // 10 MB of "(": refused where the limit is passed, as deep as the deepest statement read.
          {both, "FIND NODE WHERE " + repeat("(", 10 * 1000 * 1000), too_deep},
          {both, "FIND NODE WHERE a = " + repeat("f(", 79) + "1" + repeat(")", 79),
           not_a_value + "f(f(f(", true},
          {both, "FIND NODE WHERE a = " + repeat("f(", 80) + "1" + repeat(")", 80), too_deep},
          {both, "FIND NODE WHERE a = " + repeat("[", 158) + repeat("]", 158), not_a_value + "[[[",
           true},
          {both, "FIND NODE WHERE " + repeat("NOT ", 157) + "(a = 1)",
           "Parse error: Expected binary expression in condition"},
          {both, "FIND NODE WHERE a = " + repeat("- ", 158) + "1", not_a_value + "- - - ", true},
          // Queries inside queries, the costliest nesting: a SELECT takes four levels, its
          // condition one more.
          {{kParsed},
           "SELECT * FROM t WHERE " + repeat("EXISTS (SELECT * FROM t WHERE ", 30) + "a = 1" +
               repeat(")", 30),
           "Parse error: Expected binary expression in condition"},
          {{kParsed},
           "SELECT * FROM t WHERE " + repeat("EXISTS (SELECT * FROM t WHERE ", 31) + "a = 1" +
               repeat(")", 31),
           too_deep},
          {{kParsed},
           "SELECT * FROM " + repeat("(SELECT * FROM ", 38) + "t" + repeat(")", 38),
           "Parse error: Subqueries not yet supported"},
          {{kParsed},
           "SELECT * FROM " + repeat("(SELECT * FROM ", 39) + "t" + repeat(")", 39),
           too_deep},
      },
      kNestingStackBytes);
}

// ---- Trees a host builds ----

namespace ast = quorvel_parser;
using Kind = ast::StatementKind;

// Far deeper than a native stack follows level by level: 256 KiB hold a few thousand levels.
constexpr std::size_t kHostDepth = 100 * 1000;
// Patterns as long, each hop of which reads records, need not be as long to show the same.
constexpr std::size_t kHostPatternLength = 20 * 1000;

ast::Expr integer(std::int64_t value) {
  return ast::Expr(ast::ExprKind{ast::Literal{ast::Literal::Integer{value}}}, {});
}

ast::Expr ident(std::string name) {
  return ast::Expr(ast::ExprKind{ast::Ident{std::move(name), {}}}, {});
}

// v.p
ast::Expr property(std::string variable, std::string name) {
  return ast::Expr(
      ast::ExprKind{ast::ExprKind::Qualified{ast::Box<ast::Expr>(ident(std::move(variable))),
                                             ast::Ident{std::move(name), {}}}},
      {});
}

ast::Expr binary(ast::Expr left, ast::BinaryOp op, ast::Expr right) {
  return ast::Expr(ast::ExprKind{ast::ExprKind::Binary{ast::Box<ast::Expr>(std::move(left)), op,
                                                       ast::Box<ast::Expr>(std::move(right))}},
                   {});
}

ast::Expr unary(ast::UnaryOp op, ast::Expr operand) {
  return ast::Expr(ast::ExprKind{ast::ExprKind::Unary{op, ast::Box<ast::Expr>(std::move(operand))}},
                   {});
}

// The shapes a host may nest without end. A condition shape stands where a condition is read;
// a value shape where a value is, or on the right of `column = ` in a condition.
enum class Shape { Not, AndOr, Minus, Sum, Call };

// `depth` levels of `shape` built bottom up: NOT ... NOT (c = 1); c = 1 AND (c = 2 OR (c = 3
// AND ...)); - ... - 1; 1 + 1 + ... + 1; f(f(... f(1))). `column` is what a comparison reads.
ast::Expr nested(Shape shape, std::size_t depth, const std::function<ast::Expr()>& column) {
  const auto comparison = [&](std::int64_t value) {
    return binary(column(), ast::BinaryOp::Eq, integer(value));
  };
  ast::Expr tree = shape == Shape::Not     ? comparison(1)
                   : shape == Shape::AndOr ? comparison(static_cast<std::int64_t>(depth))
                                           : integer(1);
  for (std::size_t level = depth; level > 1; --level) {
    switch (shape) {
      case Shape::Not:
        tree = unary(ast::UnaryOp::Not, std::move(tree));
        break;
      case Shape::AndOr:
        tree = binary(comparison(static_cast<std::int64_t>(level) - 1),
                      level % 2 == 0 ? ast::BinaryOp::And : ast::BinaryOp::Or, std::move(tree));
        break;
      case Shape::Minus:
        tree = unary(ast::UnaryOp::Neg, std::move(tree));
        break;
      case Shape::Sum:
        tree = binary(std::move(tree), ast::BinaryOp::Add, integer(1));
        break;
      case Shape::Call: {
        std::vector<ast::Expr> args;
        args.push_back(std::move(tree));
        tree =
            ast::Expr(ast::ExprKind{ast::FunctionCall{ast::Ident{"f", {}}, std::move(args)}}, {});
        break;
      }
    }
  }
  return tree;
}

ast::Expr on_a() { return property("a", "a"); }
ast::Expr column_a() { return ident("a"); }

// MATCH (a:person) RETURN a, with `change` applied.
ast::Statement match(const std::function<void(Kind::CypherMatch&)>& change) {
  Kind::CypherMatch statement;
  ast::CypherElement::Node person;
  person.variable = ast::Ident{"a", {}};
  person.labels.push_back(ast::Ident{"person", {}});
  statement.patterns.push_back({{ast::CypherElement{std::move(person)}}, std::nullopt});
  statement.return_clause.items.push_back({ident("a"), std::nullopt});
  change(statement);
  return ast::Statement{Kind{std::move(statement)}, {}};
}

// (n:label {key: value}), or (n:label) without a key.
ast::CypherPattern node_with(const char* label, const char* key = nullptr, ast::Expr value = {}) {
  ast::CypherElement::Node node;
  node.variable = ast::Ident{"n", {}};
  node.labels.push_back(ast::Ident{label, {}});
  if (key != nullptr) {
    node.properties.push_back(ast::Property{ast::Ident{key, {}}, std::move(value)});
  }
  return {{ast::CypherElement{std::move(node)}}, std::nullopt};
}

template <typename Payload>
Payload& payload(Kind& kind) {
  return *kind.get_if<Payload>();
}

// Where a host puts an expression: the statement built around it.
using Place = std::function<ast::Statement(ast::Expr)>;

// A statement parsed from `text`, whose expression `set` puts in place is a host's.
template <typename Payload, typename Set>
Place in_parsed(const char* text, Set set) {
  return [text, set](ast::Expr expr) {
    auto statement = ast::parse(text);
    EXPECT_TRUE(statement.has_value()) << text;
    if (!statement) return ast::Statement{Kind{Kind::Empty{}}, {}};
    set(payload<Payload>(statement->kind), std::move(expr));
    return std::move(*statement);
  };
}

Place in_match(void (*set)(Kind::CypherMatch&, ast::Expr)) {
  return [set](ast::Expr expr) {
    return match([&](Kind::CypherMatch& m) { set(m, std::move(expr)); });
  };
}

// Every place of a statement where a host puts an expression takes one of any depth: the tree
// is walked with work lists, or refused past the parser's height of kMaxExprDepth where what
// is made of it would be walked level by level. Each is answered or refused on a thread with a
// 256 KiB stack, in time that grows with the tree's size alone.
TEST(DeepStatements, HostTreesOfAnyDepthOnASmallStack) {
  using Select = ast::SelectStmt;
  const Place match_where = in_match([](auto& m, ast::Expr e) { m.where_clause = std::move(e); });
  const Place match_compared = in_match([](auto& m, ast::Expr e) {
    m.where_clause = binary(on_a(), ast::BinaryOp::Eq, std::move(e));
  });
  const Place match_return =
      in_match([](auto& m, ast::Expr e) { m.return_clause.items.push_back({std::move(e), {}}); });
  const Place match_order = in_match([](auto& m, ast::Expr e) {
    m.order_by.push_back({std::move(e), ast::SortDirection::Asc, {}});
  });
  const Place match_skip = in_match([](auto& m, ast::Expr e) { m.skip = std::move(e); });
  const Place match_limit = in_match([](auto& m, ast::Expr e) { m.limit = std::move(e); });
  const Place match_pattern = in_match([](auto& m, ast::Expr e) {
    m.patterns.clear();
    m.patterns.push_back(node_with("person", "a", std::move(e)));
  });
  const Place merge_pattern = [](ast::Expr e) {
    return ast::Statement{Kind{Kind::CypherMerge{node_with("person", "a", std::move(e)), {}, {}}},
                          {}};
  };
  const Place merge_on_create = [](ast::Expr e) {
    return ast::Statement{
        Kind{Kind::CypherMerge{node_with("fresh"), {{property("n", "b"), std::move(e)}}, {}}}, {}};
  };
  const Place merge_on_match = [](ast::Expr e) {
    return ast::Statement{
        Kind{Kind::CypherMerge{node_with("person"), {}, {{property("n", "b"), std::move(e)}}}}, {}};
  };
  const Place create_value = [](ast::Expr e) {
    return ast::Statement{Kind{Kind::CypherCreate{{node_with("fresh", "v", std::move(e))}}}, {}};
  };
  const Place delete_item = [](ast::Expr e) {
    std::vector<ast::Expr> items;
    items.push_back(std::move(e));
    return ast::Statement{Kind{Kind::CypherDelete{std::move(items), true}}, {}};
  };
  const auto where = [](auto& statement, ast::Expr e) { statement.where_clause = std::move(e); };
  const auto compared = [](auto& statement, ast::Expr e) {
    statement.where_clause = binary(column_a(), ast::BinaryOp::Eq, std::move(e));
  };
  const auto limit = [](auto& statement, ast::Expr e) { statement.limit = std::move(e); };
  const auto filter = [](auto& similar, ast::Expr e) { similar.filter = std::move(e); };
  const Place find_nodes = in_parsed<Kind::Find>("FIND NODE person WHERE a = 1", where);
  const Place find_rows = in_parsed<Kind::Find>("FIND ROWS FROM t WHERE a = 1", where);
  const Place find_limit = in_parsed<Kind::Find>("FIND NODE person LIMIT 1", limit);
  const Place select_where = in_parsed<Select>("SELECT * FROM t WHERE a = 1", where);
  const Place select_compared = in_parsed<Select>("SELECT * FROM t WHERE a = 1", compared);
  const Place select_column = in_parsed<Select>(
      "SELECT a FROM t", [](Select& s, ast::Expr e) { s.columns.front().expr = std::move(e); });
  const Place select_order =
      in_parsed<Select>("SELECT * FROM t ORDER BY a",
                        [](Select& s, ast::Expr e) { s.order_by.front().expr = std::move(e); });
  const Place select_limit = in_parsed<Select>("SELECT * FROM t LIMIT 1", limit);
  const Place join_where =
      in_parsed<Select>("SELECT * FROM t JOIN u ON t.a = u.a WHERE a = 1", where);
  const Place similar_where =
      in_parsed<ast::SimilarQuery>("SIMILAR [1.0, 0.0] LIMIT 1 WHERE a = 1", filter);
  const Place similar_limit = in_parsed<ast::SimilarQuery>("SIMILAR [1.0, 0.0] LIMIT 1", limit);

  const std::string in_where = "Invalid argument: Unsupported expression in WHERE clause: ";
  const std::string in_return = "Invalid argument: Unsupported expression in RETURN clause: ";
  const std::string set_value =
      "Invalid argument: MERGE sets a property to a literal value only: n.b";
  const auto not_literal = [](const char* key, const char* form, const char* use) {
    return fmt::format(
        "Invalid argument: Unsupported value of pattern property {}: {}; a pattern {} literals "
        "only",
        key, form, use);
  };
  const auto count = [](const char* clause, const char* form) {
    return fmt::format("Invalid argument: MATCH takes {} as an integer literal only, not {}",
                       clause, form);
  };
  const struct {
    const char* place_name;
    const Place& place;
    Shape shape;
    ast::Expr (*column)();  // what the comparisons of a condition shape read
    std::string answer;     // the first line of the answer
    std::size_t depth = kHostDepth;
  } cases[] = {
      {"MATCH WHERE", match_where, Shape::Not, on_a, "nodes [2:person{a=2}]"},
      {"MATCH WHERE", match_where, Shape::AndOr, on_a, "nodes []"},
      {"MATCH WHERE a.a =", match_compared, Shape::Minus, on_a, in_where + "unary minus"},
      {"MATCH WHERE a.a =", match_compared, Shape::Sum, on_a, in_where + "operator Add"},
      {"MATCH WHERE a.a =", match_compared, Shape::Call, on_a, in_where + "F(?)"},
      {"MATCH RETURN", match_return, Shape::Not, on_a, in_return + "NOT"},
      {"MATCH RETURN", match_return, Shape::Minus, on_a, in_return + "unary minus"},
      {"MATCH RETURN", match_return, Shape::Call, on_a, in_return + "F(?)"},
      {"MATCH ORDER BY", match_order, Shape::Sum, on_a,
       "Invalid argument: MATCH does not sort its answer: ORDER BY is not supported"},
      {"MATCH SKIP", match_skip, Shape::Minus, on_a, count("SKIP", "unary minus")},
      {"MATCH LIMIT", match_limit, Shape::Call, on_a, count("LIMIT", "F(?)")},
      {"MATCH (a:person {a: ...})", match_pattern, Shape::Sum, on_a,
       not_literal("a", "operator Add", "compares")},
      {"MERGE (n:person {a: ...})", merge_pattern, Shape::Call, on_a,
       not_literal("a", "F(?)", "compares")},
      {"MERGE ON CREATE SET n.b =", merge_on_create, Shape::Minus, on_a, set_value},
      {"MERGE ON MATCH SET n.b =", merge_on_match, Shape::Not, on_a, set_value},
      {"CREATE (n:fresh {v: ...})", create_value, Shape::Sum, on_a,
       not_literal("v", "operator Add", "writes")},
      {"DETACH DELETE", delete_item, Shape::Minus, on_a, "count 0"},
      {"FIND NODE WHERE", find_nodes, Shape::Not, column_a,
       "Parse error: Expected binary expression in condition"},
      {"FIND NODE WHERE", find_nodes, Shape::AndOr, column_a, "unified Found 0 nodes []"},
      {"FIND ROWS WHERE", find_rows, Shape::AndOr, column_a, kTooMany},
      {"FIND NODE LIMIT", find_limit, Shape::Sum, column_a,
       "Invalid argument: Expected positive integer"},
      {"SELECT WHERE a =", select_compared, Shape::Minus, column_a, kNotAValue + "unary minus"},
      {"SELECT WHERE", select_where, Shape::AndOr, column_a, kTooMany},
      {"SELECT", select_column, Shape::Call, column_a, "Rows"},
      {"SELECT ORDER BY", select_order, Shape::Sum, column_a, "Rows"},
      {"SELECT LIMIT", select_limit, Shape::Minus, column_a, "Rows"},
      {"SELECT joined WHERE", join_where, Shape::AndOr, column_a, "Rows"},
      {"SELECT joined WHERE", join_where, Shape::Not, column_a,
       "Parse error: Unsupported expression in condition: NOT"},
      {"SIMILAR WHERE", similar_where, Shape::AndOr, column_a, kHostTooDeep},
      {"SIMILAR WHERE", similar_where, Shape::Not, column_a, kHostTooDeep},
      {"SIMILAR WHERE as tall as the parser allows", similar_where, Shape::AndOr, column_a,
       "similar []", ast::kMaxExprDepth - 1},
      {"SIMILAR WHERE one taller", similar_where, Shape::AndOr, column_a, kHostTooDeep,
       ast::kMaxExprDepth},
      {"SIMILAR LIMIT", similar_limit, Shape::Call, column_a,
       "Invalid argument: Expected positive integer"},
  };
  QueryRouter router;
  fill(router);
  // Nodes 1 and 2 now lie on a cycle, along which a pattern of any length finds its way.
  ASSERT_TRUE(router.execute("EDGE CREATE 2 -> 1 knows"));
  const auto expect = [&router](const ast::Statement& statement, const std::string& answer,
                                const std::string& what) {
    quorvel_parser::test::run_on_small_stack([&] {
      EXPECT_EQ(first_line(testing::answer(router.execute_statement(statement))), answer) << what;
    });
  };
  for (const auto& c : cases) {
    ast::Expr tree = nested(c.shape, c.depth, c.column);
    if (c.depth < kHostDepth) {
      EXPECT_EQ(ast::tree_height(tree), c.depth + 1) << c.place_name;
    }
    expect(c.place(std::move(tree)), c.answer,
           fmt::format("{} with {} levels of shape {}", c.place_name, c.depth,
                       static_cast<int>(c.shape)));
  }

  // Patterns as long: (a:person)-[:knows]->()-[:knows]->() ... as a MATCH, and as the graph's
  // own pattern statement.
  expect(match([](Kind::CypherMatch& m) {
           auto& elements = m.patterns.front().elements;
           for (std::size_t hop = 0; hop < kHostPatternLength; ++hop) {
             ast::CypherElement::Relationship knows;
             knows.types.push_back(ast::Ident{"knows", {}});
             elements.push_back(ast::CypherElement{std::move(knows)});
             elements.push_back(ast::CypherElement{ast::CypherElement::Node{}});
           }
         }),
         "nodes [1:person{a=1} 2:person{a=2}]", "MATCH along a long pattern");
  ast::PatternSpec path;
  path.nodes.resize(kHostPatternLength + 1);
  path.nodes.front().label = ast::Ident{"person", {}};
  for (std::size_t edge = 0; edge < kHostPatternLength; ++edge) {
    path.edges.push_back(
        {std::nullopt, ast::Ident{"knows", {}}, {}, edge, edge + 1, ast::EdgeDirection::Outgoing});
  }
  expect(
      ast::Statement{Kind{ast::GraphPatternOp{ast::GraphPatternOp::Exists{std::move(path)}}}, {}},
      "value true", "GRAPH PATTERN along a long path");
}

}  // namespace
}  // namespace quorvel::query_router

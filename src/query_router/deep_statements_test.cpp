// Statements of every admitted length and depth, and refused ones past the limits, answered on a
// thread with a 256 KiB stack through both roads. Conditions are read, converted and evaluated
// with work lists, so a chain of comparisons takes the same stack whatever its length; only
// nesting, which the parser bounds, takes stack level by level.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "query_router/query_router.hpp"
#include "query_router/statements/testing.hpp"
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
const std::string kTooMany = "Relational error: Condition holds more than 65 comparisons";
const std::string kNotAValue = "Parse error: Cannot convert expression to value: ";

struct Case {
  std::vector<Road> roads;
  std::string statement;
  std::string answer;  // the first line of the answer, or its start when `prefix`
  bool prefix = false;
};

// Runs every case through each of its roads on a thread with a stack of `stack_bytes`, on one
// router holding a row in t and in u, two nodes joined by an edge, and an embedding.
void expect_answers(const std::vector<Case>& cases, std::size_t stack_bytes) {
  QueryRouter router;
  for (const char* setup : {"CREATE TABLE t (a:int)", "CREATE TABLE u (a:int)", "INSERT t a=1",
                            "INSERT u a=1", "NODE CREATE person a=1", "NODE CREATE person a=2",
                            "EDGE CREATE 1 -> 2 knows", "EMBED k [1.0, 0.0]"}) {
    ASSERT_TRUE(router.execute(setup)) << setup;
  }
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

}  // namespace
}  // namespace quorvel::query_router

/*
 * Tests the syntax tree on values built by hand, with no parser involved. Small builders create
 * expressions with chosen byte offsets, and matching helpers assemble the debug text expected for
 * them, so a builder and its helper must be given the same offsets. Static assertions compare tag
 * order with variant order at compile time. The tests then cover the debug text, the order in
 * which for_each_child visits children, copies that stay intact after their source is destroyed,
 * and trees thousands of levels deep that are copied, printed and freed on a small stack.
 */
#include "quorvel_parser/ast.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "quorvel_parser/ast_children.hpp"
#include "quorvel_parser/testing.hpp"

namespace quorvel::quorvel_parser {
namespace {

using test::run_on_small_stack;

// ---------------------------------------------------------------------------------------
// Builders and expected-text helpers

Span sp(std::uint32_t a, std::uint32_t b) { return Span::of(a, b); }

// The span is taken as given and not computed from the children, so a test may use offsets that
// suit its expected text. kind is moved in, which keeps deep trees cheap to wrap.
Expr node(ExprKind kind, std::uint32_t a, std::uint32_t b) {
  return Expr(std::move(kind), sp(a, b));
}
Box<Expr> box(Expr e) { return Box<Expr>(std::move(e)); }
Ident id(std::string name, std::uint32_t a, std::uint32_t b) {
  return Ident{std::move(name), sp(a, b)};
}
// The identifier and the expression around it get the same span, which is what EI expects when it
// writes the offsets twice.
Expr name(std::string text, std::uint32_t a, std::uint32_t b) {
  return node({id(std::move(text), a, b)}, a, b);
}
Expr integer(std::int64_t v, std::uint32_t a, std::uint32_t b) {
  return node({Literal{Literal::Integer{v}}}, a, b);
}
// The merged span has to be read before l and r are moved into their boxes. For 1 at 0..1 and 2 at
// 4..5 the result spans 0..5, operator and blanks included.
Expr binary(Expr l, BinaryOp op, Expr r) {
  Span s = l.span.merge(r.span);
  return Expr({ExprKind::Binary{box(std::move(l)), op, box(std::move(r))}}, s);
}
// SelectStmt has user-provided copy operations and so is no aggregate, which is why the statement
// is filled field by field. All clauses but the one select item stay at their defaults, and
// select_text writes exactly that state.
SelectStmt select_of(Expr item) {
  SelectStmt s;
  s.columns.push_back(SelectItem{std::move(item), std::nullopt});
  return s;
}
template <typename... E>
std::vector<Expr> list_of(E... e) {
  // Elements are pushed one at a time with a move; a braced initializer list would copy each Expr,
  // since its elements are const. With no arguments the fold does nothing and the vector is empty.
  std::vector<Expr> v;
  (v.push_back(std::move(e)), ...);
  return v;
}

std::string S(std::uint32_t a, std::uint32_t b) {
  return "Span { start: BytePos(" + std::to_string(a) + "), end: BytePos(" + std::to_string(b) +
         ") }";
}
// Wraps the text of a kind the way Expr::debug does, so expected texts nest by nesting these
// calls: EN(1, 5, 6) is E around Literal(Integer(1)) with the span 5..6.
std::string E(const std::string& kind, std::uint32_t a, std::uint32_t b) {
  return "Expr { kind: " + kind + ", span: " + S(a, b) + " }";
}
// Inserts the name as it stands, without escaping. A name holding quotes or backslashes needs its
// expected text written out, as in IdentQuotesItsName.
std::string I(const std::string& n, std::uint32_t a, std::uint32_t b) {
  return "Ident { name: \"" + n + "\", span: " + S(a, b) + " }";
}
std::string EI(const std::string& n, std::uint32_t a, std::uint32_t b) {
  return E("Ident(" + I(n, a, b) + ")", a, b);
}
std::string EN(std::int64_t v, std::uint32_t a, std::uint32_t b) {
  return E("Literal(Integer(" + std::to_string(v) + "))", a, b);
}
// Counterpart of select_of: one item without an alias, the other clauses absent or empty. A new
// field in SelectStmt's debug text must be added here too, or the tests that nest queries fail.
std::string select_text(const std::string& item) {
  return "SelectStmt { distinct: false, columns: [SelectItem { expr: " + item +
         ", alias: None }], from: None, where_clause: None, group_by: [], having: None, "
         "order_by: [], limit: None, offset: None }";
}

// ---------------------------------------------------------------------------------------
// The order of the kind tags is the order of the variant alternatives.

template <typename Sum, auto kTag, typename Alt>
constexpr bool tag_is =
    std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(kTag), decltype(Sum::value)>,
                   Alt>;

using EK = ExprKind;
// The tag pairs below look only at the tags they list, so an alternative appended at the end would
// pass them all. The fixed count stops the build in that case, and the list has to be extended
// along with it.
static_assert(std::variant_size_v<decltype(EK::value)> == 18);
// Each pair turns the tag into an index and compares the type at that position in the variant.
// Swapping two alternatives without swapping their tags makes some pair false, so the mistake
// shows at compile time and not as a wrong tag at run time.
static_assert(tag_is<EK, EK::Tag::Literal, Literal> && tag_is<EK, EK::Tag::Ident, Ident> &&
              tag_is<EK, EK::Tag::Qualified, EK::Qualified> &&
              tag_is<EK, EK::Tag::Binary, EK::Binary> && tag_is<EK, EK::Tag::Unary, EK::Unary> &&
              tag_is<EK, EK::Tag::Call, FunctionCall> && tag_is<EK, EK::Tag::Case, CaseExpr> &&
              tag_is<EK, EK::Tag::Subquery, EK::Subquery> &&
              tag_is<EK, EK::Tag::Exists, EK::Exists> && tag_is<EK, EK::Tag::In, EK::In> &&
              tag_is<EK, EK::Tag::Between, EK::Between> && tag_is<EK, EK::Tag::Like, EK::Like> &&
              tag_is<EK, EK::Tag::IsNull, EK::IsNull> && tag_is<EK, EK::Tag::Array, EK::Array> &&
              tag_is<EK, EK::Tag::Tuple, EK::Tuple> && tag_is<EK, EK::Tag::Cast, EK::Cast> &&
              tag_is<EK, EK::Tag::Wildcard, EK::Wildcard> &&
              tag_is<EK, EK::Tag::QualifiedWildcard, EK::QualifiedWildcard>);

using SK = StatementKind;
// Same guard for statements: 41 alternatives, matched by 41 pairs below. Both have to grow
// together when a statement is added.
static_assert(std::variant_size_v<decltype(SK::value)> == 41);
// Code that turns value.index() into a tag, as TableRefKind::tag() does, would report the wrong
// statement if the two orders drifted apart. Payloads declared at namespace level are named
// directly, the ones nested in StatementKind through SK.
static_assert(tag_is<SK, SK::Tag::Select, SelectStmt> && tag_is<SK, SK::Tag::Insert, InsertStmt> &&
              tag_is<SK, SK::Tag::Update, UpdateStmt> && tag_is<SK, SK::Tag::Delete, DeleteStmt> &&
              tag_is<SK, SK::Tag::CreateTable, CreateTableStmt> &&
              tag_is<SK, SK::Tag::DropTable, DropTableStmt> &&
              tag_is<SK, SK::Tag::CreateIndex, CreateIndexStmt> &&
              tag_is<SK, SK::Tag::DropIndex, DropIndexStmt> &&
              tag_is<SK, SK::Tag::ShowTables, SK::ShowTables> &&
              tag_is<SK, SK::Tag::ShowEmbeddings, SK::ShowEmbeddings> &&
              tag_is<SK, SK::Tag::ShowVectorIndex, SK::ShowVectorIndex> &&
              tag_is<SK, SK::Tag::CountEmbeddings, SK::CountEmbeddings> &&
              tag_is<SK, SK::Tag::Describe, SK::Describe> && tag_is<SK, SK::Tag::Node, NodeOp> &&
              tag_is<SK, SK::Tag::Edge, EdgeOp> && tag_is<SK, SK::Tag::Neighbors, SK::Neighbors> &&
              tag_is<SK, SK::Tag::Path, SK::Path> && tag_is<SK, SK::Tag::Embed, SK::Embed> &&
              tag_is<SK, SK::Tag::Similar, SimilarQuery> && tag_is<SK, SK::Tag::Find, SK::Find> &&
              tag_is<SK, SK::Tag::Entity, EntityOp> && tag_is<SK, SK::Tag::Vault, VaultOp> &&
              tag_is<SK, SK::Tag::Cache, CacheOp> && tag_is<SK, SK::Tag::Blob, BlobOp> &&
              tag_is<SK, SK::Tag::Blobs, BlobsQuery> &&
              tag_is<SK, SK::Tag::Checkpoint, SK::Checkpoint> &&
              tag_is<SK, SK::Tag::Rollback, SK::Rollback> &&
              tag_is<SK, SK::Tag::Checkpoints, SK::Checkpoints> &&
              tag_is<SK, SK::Tag::Chain, ChainOp> && tag_is<SK, SK::Tag::Cluster, ClusterOp> &&
              tag_is<SK, SK::Tag::GraphAlgorithm, GraphAlgorithm> &&
              tag_is<SK, SK::Tag::Constraint, ConstraintOp> &&
              tag_is<SK, SK::Tag::GraphIndex, GraphIndexOp> &&
              tag_is<SK, SK::Tag::GraphAggregate, GraphAggregateOp> &&
              tag_is<SK, SK::Tag::GraphPattern, GraphPatternOp> &&
              tag_is<SK, SK::Tag::Batch, BatchOp> &&
              tag_is<SK, SK::Tag::CypherMatch, SK::CypherMatch> &&
              tag_is<SK, SK::Tag::CypherCreate, SK::CypherCreate> &&
              tag_is<SK, SK::Tag::CypherDelete, SK::CypherDelete> &&
              tag_is<SK, SK::Tag::CypherMerge, SK::CypherMerge> &&
              tag_is<SK, SK::Tag::Empty, SK::Empty>);

// Spot checks rather than a full list. Inserting an alternative before one of these types without
// a matching tag moves its index and breaks the build.
static_assert(tag_is<DataType, DataType::Tag::Custom, DataType::Custom> &&
              tag_is<DataType, DataType::Tag::Blob, DataType::Blob> &&
              tag_is<DataType, DataType::Tag::Decimal, DataType::Decimal>);
static_assert(tag_is<Literal, Literal::Tag::String, Literal::String>);

// ---------------------------------------------------------------------------------------
// Debug text

TEST(AstDebug, BinaryOfTwoIntegers) {
  // 1 + 2
  Expr e = binary(integer(1, 0, 1), BinaryOp::Add, integer(2, 4, 5));
  // Written out in full instead of through S, E and EN, so the format the helpers produce is
  // itself pinned by a literal text.
  EXPECT_EQ(e.kind.debug(),
            "Binary(Expr { kind: Literal(Integer(1)), span: Span { start: BytePos(0), end: "
            "BytePos(1) } }, Add, Expr { kind: Literal(Integer(2)), span: Span { start: "
            "BytePos(4), end: BytePos(5) } })");
  // The span 0..5 is the merge done in binary(), not an offset passed in by this test.
  EXPECT_EQ(e.debug(), "Expr { kind: " + e.kind.debug() + ", span: " + S(0, 5) + " }");
}

// Floats must stay recognisable as floats: 1.0 keeps its fraction, 1e20 and 0.00001 come out in
// exponent form, and negative zero keeps its sign. The smallest 64-bit integer comes from
// numeric_limits because its digits do not fit the type before the minus sign is applied. The last
// string is built with an explicit length of 7, since it ends in a zero byte at which a plain
// character pointer would stop.
TEST(AstDebug, Literals) {
  struct Case {
    Literal literal;
    const char* text;
  } cases[] = {
      {{Literal::Null{}}, "Null"},
      {{Literal::Boolean{true}}, "Boolean(true)"},
      {{Literal::Boolean{false}}, "Boolean(false)"},
      {{Literal::Integer{-5}}, "Integer(-5)"},
      {{Literal::Integer{std::numeric_limits<std::int64_t>::min()}},
       "Integer(-9223372036854775808)"},
      {{Literal::Float{1.0}}, "Float(1.0)"},
      {{Literal::Float{1e20}}, "Float(1e20)"},
      {{Literal::Float{0.00001}}, "Float(1e-5)"},
      {{Literal::Float{-0.0}}, "Float(-0.0)"},
      {{Literal::Float{std::numeric_limits<double>::infinity()}}, "Float(inf)"},
      {{Literal::String{"it's"}}, "String(\"it's\")"},
      {{Literal::String{std::string("a\"b\\c\n\0", 7)}}, "String(\"a\\\"b\\\\c\\n\\0\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.literal.debug(), c.text) << c.text;
}

TEST(AstDebug, IdentQuotesItsName) {
  // A quote and a backslash in the name must each come out behind a backslash. The plain name
  // after it needs no escaping and so can go through I.
  EXPECT_EQ(id("a\"b\\c", 3, 9).debug(), "Ident { name: \"a\\\"b\\\\c\", span: " + S(3, 9) + " }");
  EXPECT_EQ(id("Users", 0, 5).debug(), I("Users", 0, 5));
}

// Expected texts are put together from the same offsets as the trees, so a mistake in nesting or
// field order shows up as a mismatch. Ident occurs here only as a child and Binary not at all; the
// test of 1 + 2 above covers Binary.
TEST(AstDebug, EveryExpressionKind) {
  struct Case {
    Expr expr;
    std::string kind_text;
  };
  std::vector<Case> cases;
  const std::string one = EN(1, 5, 6);
  // t.c
  cases.push_back({node({EK::Qualified{box(name("t", 0, 1)), id("c", 2, 3)}}, 0, 3),
                   "Qualified(" + EI("t", 0, 1) + ", " + I("c", 2, 3) + ")"});
  // -5
  cases.push_back({node({EK::Unary{UnaryOp::Neg, box(integer(5, 1, 2))}}, 0, 2),
                   "Unary(Neg, " + EN(5, 1, 2) + ")"});
  cases.push_back({node({EK::Unary{UnaryOp::BitNot, box(name("x", 1, 2))}}, 0, 2),
                   "Unary(BitNot, " + EI("x", 1, 2) + ")"});
  // COUNT(*)
  cases.push_back(
      {node({FunctionCall{id("COUNT", 0, 5), list_of(node({EK::Wildcard{}}, 6, 7)), false}}, 0, 8),
       "Call(FunctionCall { name: " + I("COUNT", 0, 5) + ", args: [" + E("Wildcard", 6, 7) +
           "], distinct: false })"});
  // COUNT(DISTINCT)
  cases.push_back(
      {node({FunctionCall{id("COUNT", 0, 5), {}, true}}, 0, 15),
       "Call(FunctionCall { name: " + I("COUNT", 0, 5) + ", args: [], distinct: true })"});
  // CASE x WHEN 1 THEN 2 END
  {
    CaseExpr c;
    // operand is set only for the form of CASE that compares a value; when it stays empty, as in
    // the next block, the text must say None.
    c.operand = box(name("x", 5, 6));
    c.when_clauses.push_back(WhenClause{integer(1, 12, 13), integer(2, 19, 20)});
    cases.push_back({node({std::move(c)}, 0, 24),
                     "Case(CaseExpr { operand: Some(" + EI("x", 5, 6) +
                         "), when_clauses: [WhenClause { condition: " + EN(1, 12, 13) +
                         ", result: " + EN(2, 19, 20) + " }], else_clause: None })"});
  }
  // CASE WHEN a THEN 1 ELSE 3 END
  {
    CaseExpr c;
    c.when_clauses.push_back(WhenClause{name("a", 10, 11), integer(1, 17, 18)});
    c.else_clause = box(integer(3, 24, 25));
    cases.push_back({node({std::move(c)}, 0, 29),
                     "Case(CaseExpr { operand: None, when_clauses: [WhenClause { condition: " +
                         EI("a", 10, 11) + ", result: " + EN(1, 17, 18) +
                         " }], else_clause: Some(" + EN(3, 24, 25) + ") })"});
  }
  cases.push_back({node({EK::Subquery{Box<SelectStmt>(select_of(integer(1, 5, 6)))}}, 0, 7),
                   "Subquery(" + select_text(one) + ")"});
  cases.push_back({node({EK::Exists{Box<SelectStmt>(select_of(integer(1, 5, 6)))}}, 0, 7),
                   "Exists(" + select_text(one) + ")"});
  // x IN (1, 2)
  cases.push_back(
      {node({EK::In{box(name("x", 0, 1)),
                    InList{InList::Values{list_of(integer(1, 6, 7), integer(2, 9, 10))}}, false}},
            0, 11),
       "In { expr: " + EI("x", 0, 1) + ", list: Values([" + EN(1, 6, 7) + ", " + EN(2, 9, 10) +
           "]), negated: false }"});
  // x NOT IN ()
  cases.push_back({node({EK::In{box(name("x", 0, 1)), InList{InList::Values{}}, true}}, 0, 11),
                   "In { expr: " + EI("x", 0, 1) + ", list: Values([]), negated: true }"});
  // x IN (SELECT 1)
  cases.push_back(
      {node({EK::In{box(name("x", 0, 1)),
                    InList{InList::Subquery{Box<SelectStmt>(select_of(integer(1, 5, 6)))}}, false}},
            0, 15),
       "In { expr: " + EI("x", 0, 1) + ", list: Subquery(" + select_text(one) +
           "), negated: false }"});
  // x NOT BETWEEN 1 AND 2
  cases.push_back({node({EK::Between{box(name("x", 0, 1)), box(integer(1, 14, 15)),
                                     box(integer(2, 20, 21)), true}},
                        0, 21),
                   "Between { expr: " + EI("x", 0, 1) + ", low: " + EN(1, 14, 15) +
                       ", high: " + EN(2, 20, 21) + ", negated: true }"});
  // x LIKE y
  cases.push_back(
      {node({EK::Like{box(name("x", 0, 1)), box(name("y", 7, 8)), false}}, 0, 8),
       "Like { expr: " + EI("x", 0, 1) + ", pattern: " + EI("y", 7, 8) + ", negated: false }"});
  // x IS NOT NULL
  cases.push_back({node({EK::IsNull{box(name("x", 0, 1)), true}}, 0, 13),
                   "IsNull { expr: " + EI("x", 0, 1) + ", negated: true }"});
  // An empty list still prints its brackets, which sets it apart from Wildcard, a kind with no
  // payload that prints its bare name.
  cases.push_back({node({EK::Array{}}, 0, 2), "Array([])"});
  cases.push_back(
      {node({EK::Array{list_of(integer(1, 1, 2), node({Literal{Literal::Float{2.5}}}, 4, 7))}}, 0,
            8),
       "Array([" + EN(1, 1, 2) + ", " + E("Literal(Float(2.5))", 4, 7) + "])"});
  cases.push_back({node({EK::Tuple{}}, 0, 2), "Tuple([])"});
  cases.push_back({node({EK::Tuple{list_of(name("a", 1, 2), name("b", 4, 5))}}, 0, 6),
                   "Tuple([" + EI("a", 1, 2) + ", " + EI("b", 4, 5) + "])"});
  // CAST(a AS VARCHAR(255))
  cases.push_back({node({EK::Cast{box(name("a", 5, 6)), DataType{DataType::Varchar{255}}}}, 0, 23),
                   "Cast(" + EI("a", 5, 6) + ", Varchar(Some(255)))"});
  cases.push_back({node({EK::Wildcard{}}, 0, 1), "Wildcard"});
  cases.push_back({node({EK::QualifiedWildcard{id("t", 0, 1)}}, 0, 3),
                   "QualifiedWildcard(" + I("t", 0, 1) + ")"});
  cases.push_back({node({Literal{Literal::String{"hi"}}}, 0, 4), "Literal(String(\"hi\"))"});

  for (const auto& c : cases) {
    // The kind is compared first and then again inside the full expression, so a failure of the
    // second check alone points to the wrapper or the span.
    EXPECT_EQ(c.expr.kind.debug(), c.kind_text);
    EXPECT_EQ(c.expr.debug(),
              "Expr { kind: " + c.kind_text + ", span: " + c.expr.span.debug() + " }");
    // A copy finds every child through for_each_child; one it missed would print differently.
    EXPECT_EQ(Expr(c.expr).debug(), c.expr.debug());
  }
}

TEST(AstDebug, EveryBinaryOperatorName) {
  // The array stands in enumerator order and the loop casts 0 to 18 back to BinaryOp, so index 7
  // must give Lt. A new operator needs a name at its place here and a higher bound in the loop.
  const char* names[] = {"Add",    "Sub",   "Mul",    "Div", "Mod", "Eq", "Ne",
                         "Lt",     "Le",    "Gt",     "Ge",  "And", "Or", "Concat",
                         "BitAnd", "BitOr", "BitXor", "Shl", "Shr"};
  for (int i = 0; i < 19; ++i) EXPECT_EQ(debug(static_cast<BinaryOp>(i)), names[i]);
  EXPECT_EQ(debug(UnaryOp::Not), "Not");
}

TEST(AstDebug, DataTypes) {
  // Int and Integer are separate alternatives and keep their own names. An absent precision, scale
  // or length prints None instead of being dropped, and 4294967295, the largest unsigned 32-bit
  // value, must not turn negative.
  struct Case {
    DataType type;
    const char* text;
  } cases[] = {
      {{DataType::Int{}}, "Int"},
      {{DataType::Integer{}}, "Integer"},
      {{DataType::Bigint{}}, "Bigint"},
      {{DataType::Smallint{}}, "Smallint"},
      {{DataType::Float{}}, "Float"},
      {{DataType::Double{}}, "Double"},
      {{DataType::Real{}}, "Real"},
      {{DataType::Decimal{10, 2}}, "Decimal(Some(10), Some(2))"},
      {{DataType::Decimal{}}, "Decimal(None, None)"},
      {{DataType::Numeric{{}, {}}}, "Numeric(None, None)"},
      {{DataType::Numeric{4294967295u, std::nullopt}}, "Numeric(Some(4294967295), None)"},
      {{DataType::Varchar{255}}, "Varchar(Some(255))"},
      {{DataType::Char{}}, "Char(None)"},
      {{DataType::Text{}}, "Text"},
      {{DataType::Boolean{}}, "Boolean"},
      {{DataType::Date{}}, "Date"},
      {{DataType::Time{}}, "Time"},
      {{DataType::Timestamp{}}, "Timestamp"},
      {{DataType::Blob{}}, "Blob"},
      {{DataType::Custom{"geo"}}, "Custom(\"geo\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.type.debug(), c.text) << c.text;
}

TEST(AstDebug, SelectWithEveryClause) {
  // SELECT DISTINCT a AS b FROM t x LEFT JOIN (SELECT 1) AS s USING (id) CROSS JOIN u ON a = 1
  //   WHERE a GROUP BY a HAVING a ORDER BY a DESC NULLS FIRST, b LIMIT 5 OFFSET 6
  SelectStmt s;
  s.distinct = true;
  s.columns.push_back(SelectItem{name("a", 16, 17), id("b", 21, 22)});
  FromClause from;
  from.table = TableRef{{TableRefKind::Table{id("t", 28, 29)}}, id("x", 30, 31), sp(28, 31)};
  from.joins.push_back(
      Join{JoinKind::Left,
           TableRef{{TableRefKind::Subquery{Box<SelectStmt>(select_of(integer(1, 50, 51)))}},
                    id("s", 56, 57),
                    sp(42, 57)},
           JoinCondition{JoinCondition::Using{{id("id", 65, 67)}}}, sp(32, 73)});
  from.joins.push_back(Join{
      JoinKind::Cross, TableRef{{TableRefKind::Table{id("u", 80, 81)}}, std::nullopt, sp(80, 81)},
      JoinCondition{JoinCondition::On{binary(name("a", 85, 86), BinaryOp::Eq, integer(1, 89, 90))}},
      sp(69, 96)});
  s.from = std::move(from);
  s.where_clause = name("a", 97, 98);
  s.group_by.push_back(name("a", 108, 109));
  s.having = name("a", 117, 118);
  // One item names its NULLS order and the other leaves it out, so the text has to show
  // Some(First) for the first and None for the second.
  s.order_by.push_back(OrderByItem{name("a", 128, 129), SortDirection::Desc, NullsOrder::First});
  s.order_by.push_back(OrderByItem{name("b", 148, 149), SortDirection::Asc, std::nullopt});
  s.limit = integer(5, 156, 157);
  s.offset = integer(6, 165, 166);

  // Assembled in the field order of SelectStmt, with an absent alias or NULLS order as None. The
  // copy is checked against the same text below, so a printed field that was not copied would
  // show.
  const std::string expected =
      "SelectStmt { distinct: true, columns: [SelectItem { expr: " + EI("a", 16, 17) +
      ", alias: Some(" + I("b", 21, 22) +
      ") }], from: Some(FromClause { table: TableRef { kind: Table(" + I("t", 28, 29) +
      "), alias: Some(" + I("x", 30, 31) + "), span: " + S(28, 31) +
      " }, joins: [Join { kind: Left, table: " + "TableRef { kind: Subquery(" +
      select_text(EN(1, 50, 51)) + "), alias: Some(" + I("s", 56, 57) + "), span: " + S(42, 57) +
      " }, condition: Some(Using([" + I("id", 65, 67) + "])), span: " + S(32, 73) +
      " }, Join { kind: Cross, table: TableRef { kind: Table(" + I("u", 80, 81) +
      "), alias: None, span: " + S(80, 81) + " }, condition: Some(On(" +
      E("Binary(" + EI("a", 85, 86) + ", Eq, " + EN(1, 89, 90) + ")", 85, 90) +
      ")), span: " + S(69, 96) + " }] }), where_clause: Some(" + EI("a", 97, 98) +
      "), group_by: [" + EI("a", 108, 109) + "], having: Some(" + EI("a", 117, 118) +
      "), order_by: [OrderByItem { expr: " + EI("a", 128, 129) +
      ", direction: Desc, nulls: Some(First) }, OrderByItem { expr: " + EI("b", 148, 149) +
      ", direction: Asc, nulls: None }], limit: Some(" + EN(5, 156, 157) + "), offset: Some(" +
      EN(6, 165, 166) + ") }";
  EXPECT_EQ(s.debug(), expected);
  EXPECT_EQ(SelectStmt(s).debug(), expected);

  // The companions print the same pieces on their own.
  EXPECT_EQ(s.from->joins[1].condition->debug(),
            "On(" + E("Binary(" + EI("a", 85, 86) + ", Eq, " + EN(1, 89, 90) + ")", 85, 90) + ")");
  EXPECT_EQ(s.order_by[1].debug(),
            "OrderByItem { expr: " + EI("b", 148, 149) + ", direction: Asc, nulls: None }");
  EXPECT_EQ(debug(JoinKind::Natural), "Natural");
  EXPECT_EQ(debug(NullsOrder::Last), "Last");
}

TEST(AstDebug, EmptySelectListsAndAbsentClauses) {
  // Pins select_text itself to the output of a query with one item, since other tests use it as a
  // building block.
  EXPECT_EQ(select_of(integer(1, 7, 8)).debug(), select_text(EN(1, 7, 8)));
}

// ---------------------------------------------------------------------------------------
// Child enumeration

// The children of a node, each written as its span's start, or "select" for a query.
template <typename Node>
std::string children_of(Node& node) {
  std::string out;
  // for_each_child hands over an Expr or a nested query, so the generic lambda tells them apart at
  // compile time. The separator goes in front of all but the first child, and a leaf leaves the
  // string empty.
  for_each_child(node, [&](auto& child) {
    if (!out.empty()) out += " ";
    // The decay removes const, which child has when children_of is given a const node; without it,
    // const expressions would take the select branch.
    if constexpr (std::is_same_v<std::decay_t<decltype(child)>, Expr>) {
      out += std::to_string(child.span.start.offset);
    } else {
      out += "select";
    }
  });
  return out;
}

TEST(AstChildren, InTheOrderOfTheText) {
  struct Case {
    const char* what;
    Expr expr;
    const char* children;
  };
  // Two WHEN branches show that each condition is followed by its own result: operand 5, then 12
  // and 19, then 26 and 33, and the ELSE at 40.
  CaseExpr with_operand;
  with_operand.operand = box(name("x", 5, 6));
  with_operand.when_clauses.push_back(WhenClause{integer(1, 12, 13), integer(2, 19, 20)});
  with_operand.when_clauses.push_back(WhenClause{integer(3, 26, 27), integer(4, 33, 34)});
  with_operand.else_clause = box(integer(5, 40, 41));
  CaseExpr without_operand;
  without_operand.when_clauses.push_back(WhenClause{name("a", 10, 11), integer(1, 17, 18)});
  Case cases[] = {
      {"leaf", integer(1, 0, 1), ""},
      {"binary", binary(integer(1, 0, 1), BinaryOp::Add, integer(2, 4, 5)), "0 4"},
      {"between",
       node({EK::Between{box(name("x", 0, 1)), box(integer(1, 10, 11)), box(integer(2, 16, 17)),
                         false}},
            0, 17),
       "0 10 16"},
      {"in a list",
       node({EK::In{box(name("x", 0, 1)),
                    InList{InList::Values{list_of(integer(1, 6, 7), integer(2, 9, 10))}}, false}},
            0, 11),
       "0 6 9"},
      {"in a query",
       node({EK::In{box(name("x", 0, 1)),
                    InList{InList::Subquery{Box<SelectStmt>(select_of(integer(1, 5, 6)))}}, false}},
            0, 15),
       "0 select"},
      {"case with operand", node({std::move(with_operand)}, 0, 45), "5 12 19 26 33 40"},
      {"case without operand", node({std::move(without_operand)}, 0, 22), "10 17"},
      {"call",
       node({FunctionCall{id("f", 0, 1), list_of(integer(1, 2, 3), integer(2, 5, 6)), false}}, 0,
            7),
       "2 5"},
      {"cast", node({EK::Cast{box(name("a", 5, 6)), DataType{DataType::Int{}}}}, 0, 14), "5"},
      {"qualified wildcard", node({EK::QualifiedWildcard{id("t", 0, 1)}}, 0, 3), ""},
  };
  for (auto& c : cases) {
    // Run once on the mutable node and once on a const view, which must yield the same children in
    // the same order.
    EXPECT_EQ(children_of(c.expr), c.children) << c.what;
    EXPECT_EQ(children_of(std::as_const(c.expr)), c.children) << c.what;
  }

  // SELECT a FROM (SELECT 1) s JOIN u ON b WHERE c GROUP BY d HAVING e ORDER BY f LIMIT 1 OFFSET 2
  SelectStmt s = select_of(name("a", 7, 8));
  FromClause from;
  from.table = TableRef{{TableRefKind::Subquery{Box<SelectStmt>(select_of(integer(1, 22, 23)))}},
                        id("s", 25, 26),
                        sp(14, 26)};
  from.joins.push_back(Join{
      JoinKind::Inner, TableRef{{TableRefKind::Table{id("u", 32, 33)}}, std::nullopt, sp(32, 33)},
      JoinCondition{JoinCondition::On{name("b", 37, 38)}}, sp(27, 38)});
  s.from = std::move(from);
  s.where_clause = name("c", 45, 46);
  s.group_by.push_back(name("d", 56, 57));
  s.having = name("e", 65, 66);
  s.order_by.push_back(OrderByItem{name("f", 76, 77), SortDirection::Asc, std::nullopt});
  s.limit = integer(1, 84, 85);
  s.offset = integer(2, 93, 94);
  // The list is one level deep: the derived table appears as select, and the 1 at offset 22 inside
  // it is not listed. The plain table u adds nothing, but its ON condition does, at 37. The other
  // clauses follow in textual order, from WHERE at 45 to OFFSET at 93.
  EXPECT_EQ(children_of(s), "7 select 37 45 56 65 76 84 93");
}

// ---------------------------------------------------------------------------------------
// Deep copy

// CASE WHEN EXISTS (SELECT * FROM (SELECT a FROM t) s JOIN u ON s.a = u.a
//                   WHERE a IN (SELECT b FROM v) ORDER BY a)
//      THEN [1, f(DISTINCT x)] ELSE CAST(x AS DECIMAL(10, 2)) END
Expr nested_tree() {
  // Built from the inside out, because each Box takes over a finished query. The tree crosses
  // subqueries in FROM, IN and EXISTS as well as ON, ORDER BY, a call, an array and a cast, so a
  // copy that loses one of these edges prints different text.
  SelectStmt inner_from = select_of(name("a", 32, 33));
  inner_from.from =
      FromClause{TableRef{{TableRefKind::Table{id("t", 39, 40)}}, std::nullopt, sp(39, 40)}, {}};
  SelectStmt in_query = select_of(name("b", 90, 91));
  in_query.from =
      FromClause{TableRef{{TableRefKind::Table{id("v", 97, 98)}}, std::nullopt, sp(97, 98)}, {}};

  SelectStmt exists_query = select_of(node({EK::Wildcard{}}, 25, 26));
  FromClause from;
  from.table = TableRef{{TableRefKind::Subquery{Box<SelectStmt>(std::move(inner_from))}},
                        id("s", 42, 43),
                        sp(32, 43)};
  from.joins.push_back(Join{
      JoinKind::Inner, TableRef{{TableRefKind::Table{id("u", 49, 50)}}, std::nullopt, sp(49, 50)},
      JoinCondition{JoinCondition::On{binary(
          node({EK::Qualified{box(name("s", 54, 55)), id("a", 56, 57)}}, 54, 57), BinaryOp::Eq,
          node({EK::Qualified{box(name("u", 60, 61)), id("a", 62, 63)}}, 60, 63))}},
      sp(44, 70)});
  exists_query.from = std::move(from);
  exists_query.where_clause =
      node({EK::In{box(name("a", 70, 71)),
                   InList{InList::Subquery{Box<SelectStmt>(std::move(in_query))}}, false}},
           70, 99);
  exists_query.order_by.push_back(
      OrderByItem{name("a", 109, 110), SortDirection::Asc, std::nullopt});

  CaseExpr c;
  c.when_clauses.push_back(WhenClause{
      node({EK::Exists{Box<SelectStmt>(std::move(exists_query))}}, 10, 111),
      node({EK::Array{
               list_of(integer(1, 118, 119),
                       node({FunctionCall{id("f", 121, 122), list_of(name("x", 132, 133)), true}},
                            121, 134))}},
           117, 135)});
  c.else_clause =
      box(node({EK::Cast{box(name("x", 146, 147)), DataType{DataType::Decimal{10, 2}}}}, 141, 166));
  return node({std::move(c)}, 0, 170);
}

TEST(AstCopy, CopyOutlivesItsSource) {
  // Held by pointer so that the source can be destroyed in the middle of the test, before the
  // copies are read.
  auto source = std::make_unique<Expr>(nested_tree());
  const std::string text = source->debug();
  // Guards the setup: if the text had no nested queries, the comparisons below would say nothing
  // about copying them.
  ASSERT_NE(text.find("Exists(SelectStmt"), std::string::npos);
  ASSERT_NE(text.find("Subquery(SelectStmt"), std::string::npos);

  Expr copy(*source);
  Expr assigned = integer(0, 0, 1);
  assigned = *source;
  // From here on a node still shared with the source would be freed memory, so the two comparisons
  // need fully separate trees.
  source.reset();
  EXPECT_EQ(copy.debug(), text);
  EXPECT_EQ(assigned.debug(), text);

  // The copy shares nothing: changing it leaves the other copy alone.
  auto* c = copy.kind.get_if<CaseExpr>();
  ASSERT_NE(c, nullptr);
  auto* exists = c->when_clauses[0].condition.kind.get_if<EK::Exists>();
  ASSERT_NE(exists, nullptr);
  // Drops the IN query from the copy's EXISTS query, then empties the select list of the derived
  // table one query further down. Changes at both depths must be invisible in assigned, while copy
  // itself has to print differently.
  exists->query->where_clause.reset();
  std::get<TableRefKind::Subquery>(exists->query->from->table.kind.value).query->columns.clear();
  EXPECT_EQ(assigned.debug(), text);
  EXPECT_NE(copy.debug(), text);
}

TEST(AstCopy, SelfAssignmentKeepsTheTree) {
  Expr e = nested_tree();
  const std::string text = e.debug();
  Expr& alias = e;
  // An assignment that releases the target before copying the source would destroy the tree here,
  // because both are the same object.
  e = alias;
  EXPECT_EQ(e.debug(), text);
  SelectStmt s = select_of(nested_tree());
  const std::string select = s.debug();
  SelectStmt& select_alias = s;
  s = select_alias;
  EXPECT_EQ(s.debug(), select);
}

TEST(AstCopy, StatementPayloadsCopyTheirExpressions) {
  StatementKind::Find find;
  find.pattern.value = FindPattern::Rows{id("users", 15, 20)};
  find.where_clause = nested_tree();
  find.return_items.push_back(SelectItem{name("a", 40, 41), std::nullopt});
  Statement original{StatementKind{std::move(find)}, sp(0, 50)};

  Statement copy = original;
  // Taken from the original before the next line replaces its payload, and after the copy was
  // made.
  const std::string where_text = original.kind.get_if<StatementKind::Find>()->where_clause->debug();
  // Replacing the payload with Empty destroys the original's trees; the copy must not notice.
  original = Statement{StatementKind{StatementKind::Empty{}}, sp(0, 0)};

  ASSERT_EQ(copy.kind.tag(), StatementKind::Tag::Find);
  const auto& f = *copy.kind.get_if<StatementKind::Find>();
  EXPECT_EQ(f.where_clause->debug(), where_text);
  EXPECT_EQ(std::get<FindPattern::Rows>(f.pattern.value).table.name, "users");
  EXPECT_EQ(f.return_items.at(0).expr.debug(), EI("a", 40, 41));
  EXPECT_EQ(original.kind.tag(), StatementKind::Tag::Empty);
}

// ---------------------------------------------------------------------------------------
// Cypher and graph-pattern trees: no statement text builds them, so they are built here as a
// host would, then copied, the source dropped, and the copy written out.

std::string names_of(const std::vector<Ident>& names, const char* separator) {
  std::string out;
  // The separator is left out while out is empty, so KNOWS and LIKES with a bar between give
  // KNOWS|LIKES, and an empty list gives an empty string.
  for (const Ident& n : names) out += (out.empty() ? "" : separator) + n.name;
  return out;
}

// Returns the half of the arrow on one side of the brackets. Outgoing gives - and ->, Incoming
// gives <- and -, and Both a plain - on either side.
std::string arrow(EdgeDirection direction, bool right_side) {
  switch (direction) {
    case EdgeDirection::Outgoing:
      return right_side ? "->" : "-";
    case EdgeDirection::Incoming:
      return right_side ? "-" : "<-";
    case EdgeDirection::Both:
      return "-";
  }
  return "?";
}

// A pattern in the arrow notation: (a:Person {name='Ann'})-[r:KNOWS|LIKES *2..]-(b).
std::string compact(const CypherPattern& pattern) {
  std::string out = pattern.variable ? pattern.variable->name + " = " : "";
  for (const CypherElement& element : pattern.elements) {
    if (const auto* n = std::get_if<CypherElement::Node>(&element.value)) {
      out += "(" + (n->variable ? n->variable->name : "") +
             (n->labels.empty() ? "" : ":" + names_of(n->labels, ":")) +
             (n->properties.empty() ? "" : " " + test::compact(n->properties)) + ")";
      continue;
    }
    // An element that is not a node is taken to be a relationship; std::get throws if it holds
    // something else.
    const auto& r = std::get<CypherElement::Relationship>(element.value);
    std::string length;
    if (r.length) {
      // A missing bound is left blank around the two dots: a minimum of 2 without a maximum gives
      // *2.., and a range with neither gives *.. alone. A relationship with no range at all writes
      // nothing.
      length = " *" + (r.length->min ? std::to_string(*r.length->min) : "") + ".." +
               (r.length->max ? std::to_string(*r.length->max) : "");
    }
    out += arrow(r.direction, false) + "[" + (r.variable ? r.variable->name : "") +
           (r.types.empty() ? "" : ":" + names_of(r.types, "|")) + length +
           (r.properties.empty() ? "" : " " + test::compact(r.properties)) + "]" +
           arrow(r.direction, true);
  }
  return out;
}

std::string compact(const std::vector<CypherSetItem>& items) {
  std::string out;
  for (const CypherSetItem& item : items) {
    out += (out.empty() ? "" : ", ") + test::compact(item.property) + " = " +
           test::compact(item.value);
  }
  // The brackets stay for an empty list, so ON CREATE and ON MATCH without items remain visible in
  // the text.
  return "[" + out + "]";
}

// Writes a Cypher statement in a fixed notation in which spans do not appear. Optional clauses
// come in a set order and only when present, and expressions go through test::compact, which puts
// the operator first, as in (Gt (. a age) 30).
std::string compact_cypher(const StatementKind& kind) {
  const auto patterns = [](const std::vector<CypherPattern>& list) {
    std::string out;
    for (const CypherPattern& p : list) out += (out.empty() ? "" : ", ") + compact(p);
    return out;
  };
  if (const auto* m = kind.get_if<SK::CypherMatch>()) {
    std::string out = "MATCH " + patterns(m->patterns);
    if (m->where_clause) out += " WHERE " + test::compact(*m->where_clause);
    out += m->return_clause.distinct ? " RETURN DISTINCT " : " RETURN ";
    for (std::size_t i = 0; i < m->return_clause.items.size(); ++i) {
      const CypherReturnItem& item = m->return_clause.items[i];
      out += (i ? ", " : "") + test::compact(item.expr) +
             (item.alias ? " AS " + item.alias->name : "");
    }
    for (std::size_t i = 0; i < m->order_by.size(); ++i) {
      // The direction is written even for ascending items, as the enumerator's name. debug returns
      // a string_view, hence the std::string around it for the concatenation.
      out += (i ? ", " : " ORDER BY ") + test::compact(m->order_by[i].expr) + " " +
             std::string(debug(m->order_by[i].direction));
    }
    if (m->skip) out += " SKIP " + test::compact(*m->skip);
    if (m->limit) out += " LIMIT " + test::compact(*m->limit);
    return out;
  }
  if (const auto* c = kind.get_if<SK::CypherCreate>()) return "CREATE " + patterns(c->patterns);
  if (const auto* d = kind.get_if<SK::CypherDelete>()) {
    return std::string(d->detach ? "DETACH DELETE " : "DELETE ") +
           test::compact_list(d->items, ", ");
  }
  if (const auto* m = kind.get_if<SK::CypherMerge>()) {
    return "MERGE " + compact(m->pattern) + " ON CREATE " + compact(m->on_create) + " ON MATCH " +
           compact(m->on_match);
  }
  return "not a Cypher statement";
}

Property property(std::string key, Expr value) {
  return Property{id(std::move(key), 0, 1), std::move(value)};
}
Expr qualified(std::string qualifier, std::string field) {
  return node({EK::Qualified{box(name(std::move(qualifier), 0, 1)), id(std::move(field), 0, 1)}}, 0,
              1);
}

// (a:Person {name='Ann'})-[r:KNOWS|LIKES *2..]-(b), named p.
CypherPattern two_people() {
  CypherElement::Node a{id("a", 0, 1), {id("Person", 0, 1)}, {}};
  a.properties.push_back(property("name", node({Literal{Literal::String{"Ann"}}}, 0, 1)));
  CypherElement::Relationship r{id("r", 0, 1),
                                {id("KNOWS", 0, 1), id("LIKES", 0, 1)},
                                {},
                                CypherLengthRange{2, std::nullopt},
                                EdgeDirection::Both};
  CypherPattern pattern;
  // Nodes and relationships share one sequence and alternate in it, which is how the writer gets
  // from a through r to b without any indices.
  pattern.elements.push_back(CypherElement{std::move(a)});
  pattern.elements.push_back(CypherElement{std::move(r)});
  pattern.elements.push_back(CypherElement{CypherElement::Node{id("b", 0, 1), {}, {}}});
  pattern.variable = id("p", 0, 1);
  return pattern;
}

TEST(AstCypher, BuiltCopiedAndWrittenOut) {
  SK::CypherMatch match;
  match.patterns.push_back(two_people());
  CypherPattern hop;
  hop.elements.push_back(CypherElement{CypherElement::Node{id("b", 0, 1), {}, {}}});
  // A range without bounds is present yet empty and writes *.., whereas the nullopt in the CREATE
  // pattern below writes plain [].
  hop.elements.push_back(CypherElement{CypherElement::Relationship{
      std::nullopt, {}, {}, CypherLengthRange{}, EdgeDirection::Incoming}});  // 1 to 10 hops
  hop.elements.push_back(CypherElement{CypherElement::Node{std::nullopt, {id("City", 0, 1)}, {}}});
  match.patterns.push_back(std::move(hop));
  match.where_clause = binary(qualified("a", "age"), BinaryOp::Gt, integer(30, 0, 1));
  match.return_clause.distinct = true;
  match.return_clause.items.push_back(CypherReturnItem{qualified("a", "name"), id("n", 0, 1)});
  match.return_clause.items.push_back(CypherReturnItem{name("b", 0, 1), std::nullopt});
  match.order_by.push_back(OrderByItem{qualified("a", "name"), SortDirection::Desc, std::nullopt});
  match.skip = name("s", 0, 1);
  match.limit = integer(10, 0, 1);

  SK::CypherCreate create;
  create.patterns.push_back(CypherPattern{{CypherElement{CypherElement::Node{}}}, std::nullopt});
  create.patterns.push_back(
      CypherPattern{{CypherElement{CypherElement::Node{id("x", 0, 1), {}, {}}},
                     CypherElement{CypherElement::Relationship{
                         std::nullopt, {}, {}, std::nullopt, EdgeDirection::Outgoing}},
                     CypherElement{CypherElement::Node{id("y", 0, 1), {}, {}}}},
                    std::nullopt});

  // ON CREATE gets one item and ON MATCH two, so swapped lists or a lost separator would change
  // the text.
  SK::CypherMerge merge;
  merge.pattern = two_people();
  merge.on_create.push_back(CypherSetItem{qualified("a", "seen"), integer(1, 0, 1)});
  merge.on_match.push_back(CypherSetItem{qualified("a", "seen"), integer(2, 0, 1)});
  merge.on_match.push_back(CypherSetItem{qualified("b", "seen"), integer(3, 0, 1)});

  SK::CypherDelete del{list_of(name("42", 0, 2), name("n", 3, 4)), true};

  struct Case {
    StatementKind kind;
    const char* text;
  };
  std::vector<Case> cases;
  cases.push_back(
      {StatementKind{std::move(match)},
       "MATCH p = (a:Person {name='Ann'})-[r:KNOWS|LIKES *2..]-(b), (b)<-[ *..]-(:City) WHERE (Gt "
       "(. a "
       "age) 30) RETURN DISTINCT (. a name) AS n, b ORDER BY (. a name) Desc SKIP s LIMIT 10"});
  cases.push_back({StatementKind{std::move(create)}, "CREATE (), (x)-[]->(y)"});
  cases.push_back({StatementKind{std::move(merge)},
                   "MERGE p = (a:Person {name='Ann'})-[r:KNOWS|LIKES *2..]-(b) ON CREATE [(. a "
                   "seen) = 1] ON MATCH "
                   "[(. a seen) = 2, (. b seen) = 3]"});
  cases.push_back({StatementKind{std::move(del)}, "DETACH DELETE 42, n"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto original = std::make_unique<Statement>(Statement{std::move(c.kind), sp(0, 7)});
    // Checked before copying, so that a mistake in building or writing the tree is not taken for
    // one in the copy.
    EXPECT_EQ(compact_cypher(original->kind), c.text);
    Statement copy = *original;
    original.reset();
    EXPECT_EQ(compact_cypher(copy.kind), c.text);
    EXPECT_EQ(copy.span, sp(0, 7));
  }
}

// A pattern as its node list and its edges between node positions.
std::string compact(const PatternSpec& pattern) {
  // Nodes are printed in list order and edges name them by position, so 0<-[e:KNOWS]-1 links the
  // first two nodes. The positions are printed as stored and not checked against the list.
  std::string out = "nodes [";
  for (std::size_t i = 0; i < pattern.nodes.size(); ++i) {
    const NodePatternSpec& n = pattern.nodes[i];
    out += std::string(i ? ", " : "") + "(" + (n.variable ? n.variable->name : "") +
           (n.label ? ":" + n.label->name : "") +
           (n.properties.empty() ? "" : " " + test::compact(n.properties)) + ")";
  }
  out += "] edges [";
  for (std::size_t i = 0; i < pattern.edges.size(); ++i) {
    const EdgePatternSpec& e = pattern.edges[i];
    out += std::string(i ? ", " : "") + std::to_string(e.from) + arrow(e.direction, false) + "[" +
           (e.variable ? e.variable->name : "") + (e.edge_type ? ":" + e.edge_type->name : "") +
           (e.properties.empty() ? "" : " " + test::compact(e.properties)) + "]" +
           arrow(e.direction, true) + std::to_string(e.to);
  }
  return out + "]";
}

TEST(AstGraphPattern, BuiltCopiedAndWrittenOut) {
  PatternSpec pattern;
  pattern.nodes.push_back(NodePatternSpec{id("a", 0, 1), id("Person", 0, 1), {}});
  pattern.nodes.back().properties.push_back(property("age", integer(30, 0, 1)));
  pattern.nodes.push_back(NodePatternSpec{id("b", 0, 1), std::nullopt, {}});
  // Has neither variable nor label, so it can be reached by its position alone, as the second edge
  // does with 2.
  pattern.nodes.push_back(NodePatternSpec{});
  pattern.edges.push_back(
      EdgePatternSpec{id("e", 0, 1), id("KNOWS", 0, 1), {}, 0, 1, EdgeDirection::Incoming});
  pattern.edges.push_back(
      EdgePatternSpec{std::nullopt, std::nullopt, {}, 1, 2, EdgeDirection::Both});
  // With no variable and no type the properties follow the bracket after a blank, which gives [
  // {since=2020}].
  pattern.edges.back().properties.push_back(property("since", integer(2020, 0, 1)));
  const std::string text =
      "nodes [(a:Person {age=30}), (b), ()] edges [0<-[e:KNOWS]-1, 1-[ {since=2020}]-2]";

  const auto written = [](const StatementKind& kind) {
    const auto* op = kind.get_if<GraphPatternOp>();
    // Returned as std::string because all returns of a lambda with a deduced type must agree.
    if (!op) return std::string("not a graph pattern");
    if (const auto* m = std::get_if<GraphPatternOp::Match>(&op->value)) {
      return "Match " + compact(m->pattern) +
             (m->limit ? " LIMIT " + test::compact(*m->limit) : "");
    }
    if (const auto* c = std::get_if<GraphPatternOp::Count>(&op->value))
      return "Count " + compact(c->pattern);
    return "Exists " + compact(std::get<GraphPatternOp::Exists>(op->value).pattern);
  };
  std::vector<std::pair<StatementKind, std::string>> cases;
  cases.emplace_back(
      StatementKind{GraphPatternOp{GraphPatternOp::Match{pattern, integer(5, 0, 1)}}},
      "Match " + text + " LIMIT 5");
  cases.emplace_back(StatementKind{GraphPatternOp{GraphPatternOp::Count{pattern}}},
                     "Count " + text);
  cases.emplace_back(StatementKind{GraphPatternOp{GraphPatternOp::Exists{pattern}}},
                     "Exists " + text);
  for (auto& [kind, expected] : cases) {
    SCOPED_TRACE(expected);
    auto original = std::make_unique<Statement>(Statement{std::move(kind), sp(0, 1)});
    Statement copy = *original;
    original.reset();
    EXPECT_EQ(written(copy.kind), expected);
  }

  // FIND's path form has no text either.
  StatementKind::Find find;
  // via is left out and must still be absent in the copy, not turned into an empty name.
  find.pattern.value = FindPattern::Path{id("a", 0, 1), std::nullopt, id("b", 2, 3)};
  auto original = std::make_unique<StatementKind>(std::move(find));
  const StatementKind copy = *original;
  original.reset();
  const auto& path = std::get<FindPattern::Path>(copy.get_if<StatementKind::Find>()->pattern.value);
  EXPECT_EQ(path.from->name, "a");
  EXPECT_FALSE(path.via.has_value());
  EXPECT_EQ(path.to->span, sp(2, 3));
}

// ---------------------------------------------------------------------------------------
// Very deep trees: copying, printing and freeing must not use stack in proportion to depth.

constexpr int kDeep = 10000;

// Each shape nests through a different kind of edge.
std::vector<std::pair<std::string, std::function<Expr()>>> deep_shapes() {
  // Returns builders, not trees, so each deep tree is made only when its turn comes. All wrapping
  // is done by moves; copying the growing tree at each step would take quadratic work.
  return {
      {"left-deep binary chain",
       [] {
         Expr e = integer(1, 0, 1);
         for (int i = 0; i < kDeep; ++i) e = binary(std::move(e), BinaryOp::Add, integer(1, 0, 1));
         return e;
       }},
      {"prefix chain",
       [] {
         Expr e = integer(1, 0, 1);
         for (int i = 0; i < kDeep; ++i)
           e = node({EK::Unary{UnaryOp::Not, box(std::move(e))}}, 0, 1);
         return e;
       }},
      {"nested arrays and calls",
       [] {
         Expr e = integer(1, 0, 1);
         for (int i = 0; i < kDeep; ++i) {
           // Even steps wrap in a call and odd ones in an array, so the nesting alternates between
           // argument lists and array elements.
           if (i % 2) {
             e = node({EK::Array{list_of(std::move(e))}}, 0, 1);
           } else {
             e = node({FunctionCall{id("f", 0, 1), list_of(std::move(e)), false}}, 0, 1);
           }
         }
         return e;
       }},
      {"nested CASE",
       [] {
         Expr e = integer(1, 0, 1);
         for (int i = 0; i < kDeep; ++i) {
           CaseExpr c;
           c.when_clauses.push_back(WhenClause{integer(1, 0, 1), std::move(e)});
           e = node({std::move(c)}, 0, 1);
         }
         return e;
       }},
      {"subqueries nested through WHERE and FROM",
       [] {
         Expr e = integer(1, 0, 1);
         // Odd rounds add one query, through WHERE; even rounds add two, an outer one whose FROM
         // holds an inner one with the previous tree as its select item. The 5000 rounds split
         // evenly, which makes 7500 nested queries.
         for (int i = 0; i < kDeep / 2; ++i) {
           SelectStmt s = select_of(integer(1, 0, 1));
           if (i % 2) {
             s.where_clause = std::move(e);
           } else {
             SelectStmt inner = select_of(std::move(e));
             s.from =
                 FromClause{TableRef{{TableRefKind::Subquery{Box<SelectStmt>(std::move(inner))}},
                                     std::nullopt,
                                     sp(0, 1)},
                            {}};
           }
           e = node({EK::Exists{Box<SelectStmt>(std::move(s))}}, 0, 1);
         }
         return e;
       }},
  };
}

TEST(AstDeep, CopyPrintAndFreeOnASmallStack) {
  for (auto& [shape, build] : deep_shapes()) {
    SCOPED_TRACE(shape);
    // An optional lets the tree be destroyed at a chosen point inside the lambda instead of at the
    // end of the scope on the normal stack.
    std::optional<Expr> tree = build();
    // Recursion in proportion to depth can overflow this stack and end the process, not just fail
    // an expectation. The trees themselves are built outside, on the ordinary stack.
    run_on_small_stack([&] {
      std::optional<Expr> copy(*tree);
      const std::string text = copy->debug();
      EXPECT_EQ(text.rfind("Expr { kind: ", 0), 0u);
      // More than 200000 characters are required, which rules out text cut short at a small depth.
      EXPECT_GT(text.size(), static_cast<std::size_t>(kDeep) * 20);
      EXPECT_EQ(text, tree->debug());
      // Both trees are freed here, on the small stack, since destruction is as exposed to deep
      // recursion as copying.
      copy.reset();
      tree.reset();
    });
    EXPECT_FALSE(tree.has_value());
  }
}

TEST(AstDeep, FreeingADeepSelectStatementOnASmallStack) {
  std::optional<SelectStmt> s = select_of(integer(1, 0, 1));
  for (int i = 0; i < kDeep; ++i) {
    SelectStmt outer = select_of(integer(1, 0, 1));
    // Nests through HAVING, an edge that deep_shapes does not use. The old query has to be moved
    // out of s before s takes the new one.
    outer.having = node({EK::Subquery{Box<SelectStmt>(std::move(*s))}}, 0, 1);
    s = std::move(outer);
  }
  auto statement = std::make_unique<Statement>(Statement{StatementKind{std::move(*s)}, sp(0, 1)});
  // Only a moved-from shell is left in s; dropping it now leaves statement as the sole owner of
  // the chain.
  s.reset();
  run_on_small_stack([&] {
    // Copying and freeing start from a Statement here, where the query is the payload itself and
    // no Expr stands at the root.
    auto copy = std::make_unique<Statement>(*statement);
    EXPECT_EQ(copy->kind.tag(), StatementKind::Tag::Select);
    copy.reset();
    statement.reset();
  });
}

}  // namespace
}  // namespace quorvel::quorvel_parser

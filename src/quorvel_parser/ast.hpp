#pragma once

// The syntax tree of one parsed statement: expressions (`Expr`), queries (`SelectStmt`),
// column data types (`DataType`), and `Statement` with the payload of each of its 41 kinds.
//
// Ownership: a tree owns everything in it (child nodes, texts, lists, nested queries) and
// shares nothing, so it outlives the statement text it was parsed from and freeing the top
// node frees the whole tree. Every type is a value: copying one copies the whole subtree
// with the same spans.
//
// Depth: `Expr` and `SelectStmt` copy, destroy and render their subtrees with explicit work
// lists instead of recursion, so a tree of any depth is safe to copy, free and print on a
// small stack. Code that walks a tree recursively can rely on the parser for the trees it
// builds: none is taller than kMaxExprDepth (parser.hpp).
//
// Sum types are structs holding a `std::variant` named `value`, with one alternative per
// kind in declaration order; a kind without payload is an empty struct. `debug()` gives the
// diagnostic text that reaches users inside the query router's messages: a kind without
// payload as its bare name, unnamed payloads as "Name(a, b)", named fields as
// "Name { f: v, g: w }", optionals as "None" or "Some(v)", lists as "[a, b]".
//
// Trees are plain values: reading one from several threads at once is safe; changing one
// needs outside synchronisation.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quorvel_parser/span.hpp"

namespace quorvel::quorvel_parser {

// An owning pointer with value semantics: copying a Box copies the pointee. Empty only where
// the field holding it is optional (and after a move).
template <typename T>
class Box {
 public:
  Box() = default;
  explicit Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  explicit operator bool() const { return ptr_ != nullptr; }
  T& operator*() const { return *ptr_; }
  T* operator->() const { return ptr_.get(); }
  T* get() const { return ptr_.get(); }

 private:
  std::unique_ptr<T> ptr_;
};

struct Expr;
struct SelectStmt;
struct WhenClause;

// A name with the span of the token it was read from: an identifier as written, a keyword
// accepted as a name in lower case, an aggregate function name in upper case.
struct Ident {
  std::string name;
  Span span;

  // Ident { name: "a", span: Span { ... } }
  std::string debug() const;
};

struct Literal {
  struct Null {};
  struct Boolean {
    bool value = false;
  };
  struct Integer {
    std::int64_t value = 0;
  };
  struct Float {
    double value = 0.0;
  };
  struct String {
    std::string value;  // quotes removed, escapes resolved; may hold NUL
  };
  enum class Tag { Null, Boolean, Integer, Float, String };

  std::variant<Null, Boolean, Integer, Float, String> value;

  Tag tag() const { return static_cast<Tag>(value.index()); }
  std::string debug() const;
};

enum class BinaryOp {
  Add, Sub, Mul, Div, Mod, Eq, Ne, Lt, Le, Gt, Ge, And, Or, Concat, BitAnd, BitOr, BitXor,
  Shl, Shr,
};
enum class UnaryOp { Not, Neg, BitNot };

std::string_view debug(BinaryOp op);
std::string_view debug(UnaryOp op);

// A column type, as in CAST(x AS type) and column definitions.
struct DataType {
  struct Int {};
  struct Integer {};
  struct Bigint {};
  struct Smallint {};
  struct Float {};
  struct Double {};
  struct Real {};
  struct Decimal {
    std::optional<std::uint32_t> precision;
    std::optional<std::uint32_t> scale;
  };
  struct Numeric {
    std::optional<std::uint32_t> precision;
    std::optional<std::uint32_t> scale;
  };
  struct Varchar {
    std::optional<std::uint32_t> length;
  };
  struct Char {
    std::optional<std::uint32_t> length;
  };
  struct Text {};
  struct Boolean {};
  struct Date {};
  struct Time {};
  struct Timestamp {};
  struct Blob {};
  struct Custom {
    std::string name;  // the identifier written where a type was expected
  };
  enum class Tag {
    Int, Integer, Bigint, Smallint, Float, Double, Real, Decimal, Numeric, Varchar, Char, Text,
    Boolean, Date, Time, Timestamp, Blob, Custom,
  };

  std::variant<Int, Integer, Bigint, Smallint, Float, Double, Real, Decimal, Numeric, Varchar,
               Char, Text, Boolean, Date, Time, Timestamp, Blob, Custom>
      value;

  Tag tag() const { return static_cast<Tag>(value.index()); }
  // Varchar(Some(255)), Decimal(Some(10), Some(2)), Numeric(None, None), Custom("geo"), Date
  std::string debug() const;
};

// A call of a named function; aggregates (COUNT, SUM, ...) are ordinary calls, and
// COUNT(*) has one `Wildcard` argument.
struct FunctionCall {
  Ident name;
  std::vector<Expr> args;
  bool distinct = false;

  std::string debug() const;
};

struct CaseExpr {
  Box<Expr> operand;  // optional: present in CASE x WHEN v THEN r ... END
  std::vector<WhenClause> when_clauses;
  Box<Expr> else_clause;  // optional

  std::string debug() const;
};

// The right-hand side of IN.
struct InList {
  struct Values {
    std::vector<Expr> values;
  };
  struct Subquery {
    Box<SelectStmt> query;
  };
  enum class Tag { Values, Subquery };

  std::variant<Values, Subquery> value;

  Tag tag() const { return static_cast<Tag>(value.index()); }
  std::string debug() const;
};

struct ExprKind {
  // Literal, Ident, Call (FunctionCall) and Case (CaseExpr) hold those types directly.
  struct Qualified {
    Box<Expr> qualifier;  // left of the dot
    Ident name;
  };
  struct Binary {
    Box<Expr> left;
    BinaryOp op = BinaryOp::Add;
    Box<Expr> right;
  };
  struct Unary {
    UnaryOp op = UnaryOp::Not;
    Box<Expr> operand;
  };
  struct Subquery {
    Box<SelectStmt> query;
  };
  struct Exists {
    Box<SelectStmt> query;
  };
  struct In {
    Box<Expr> expr;
    InList list;
    bool negated = false;
  };
  struct Between {
    Box<Expr> expr;
    Box<Expr> low;
    Box<Expr> high;
    bool negated = false;
  };
  struct Like {
    Box<Expr> expr;
    Box<Expr> pattern;
    bool negated = false;
  };
  struct IsNull {
    Box<Expr> expr;
    bool negated = false;
  };
  struct Array {
    std::vector<Expr> elements;
  };
  struct Tuple {
    std::vector<Expr> elements;
  };
  struct Cast {
    Box<Expr> expr;
    DataType type;
  };
  struct Wildcard {};
  struct QualifiedWildcard {
    Ident qualifier;
  };
  enum class Tag {
    Literal, Ident, Qualified, Binary, Unary, Call, Case, Subquery, Exists, In, Between, Like,
    IsNull, Array, Tuple, Cast, Wildcard, QualifiedWildcard,
  };

  std::variant<Literal, Ident, Qualified, Binary, Unary, FunctionCall, CaseExpr, Subquery,
               Exists, In, Between, Like, IsNull, Array, Tuple, Cast, Wildcard,
               QualifiedWildcard>
      value;

  Tag tag() const { return static_cast<Tag>(value.index()); }
  template <typename T>
  const T* get_if() const { return std::get_if<T>(&value); }
  template <typename T>
  T* get_if() { return std::get_if<T>(&value); }

  // Binary(Expr { ... }, Add, Expr { ... })
  std::string debug() const;
};

// One expression node and the byte range of the statement text it covers.
struct Expr {
  ExprKind kind;
  Span span;

  // Defined out of line: a CASE payload needs `WhenClause`, which can only be complete after
  // `Expr` is.
  Expr();
  Expr(ExprKind kind, Span span);
  Expr(const Expr& other);
  Expr(Expr&&) noexcept;
  Expr& operator=(const Expr& other);
  Expr& operator=(Expr&&) noexcept;
  ~Expr();

  // Expr { kind: ..., span: Span { start: BytePos(0), end: BytePos(1) } }
  std::string debug() const;
};

struct WhenClause {
  Expr condition;  // the condition, or the value compared with the CASE operand
  Expr result;

  std::string debug() const;
};

// ---------------------------------------------------------------------------------------
// Queries

struct SelectItem {
  Expr expr;  // any expression, * and t.* included
  std::optional<Ident> alias;

  std::string debug() const;
};

struct TableRefKind {
  struct Table {
    Ident name;
  };
  struct Subquery {
    Box<SelectStmt> query;
  };
  enum class Tag { Table, Subquery };

  std::variant<Table, Subquery> value;

  Tag tag() const { return static_cast<Tag>(value.index()); }
  std::string debug() const;
};

struct TableRef {
  TableRefKind kind;
  std::optional<Ident> alias;
  Span span;  // the first token's span merged with the alias's

  std::string debug() const;
};

enum class JoinKind { Inner, Left, Right, Full, Cross, Natural };
std::string_view debug(JoinKind kind);

struct JoinCondition {
  struct On {
    Expr expr;
  };
  struct Using {
    std::vector<Ident> columns;  // at least one
  };
  enum class Tag { On, Using };

  std::variant<On, Using> value;

  Tag tag() const { return static_cast<Tag>(value.index()); }
  std::string debug() const;
};

struct Join {
  JoinKind kind = JoinKind::Inner;
  TableRef table;
  std::optional<JoinCondition> condition;
  Span span;

  std::string debug() const;
};

struct FromClause {
  TableRef table;
  std::vector<Join> joins;

  std::string debug() const;
};

enum class SortDirection { Asc, Desc };
enum class NullsOrder { First, Last };
std::string_view debug(SortDirection direction);
std::string_view debug(NullsOrder nulls);

struct OrderByItem {
  Expr expr;
  SortDirection direction = SortDirection::Asc;
  std::optional<NullsOrder> nulls;

  std::string debug() const;
};

// One SELECT query. The fields are in the order of the debug text.
struct SelectStmt {
  bool distinct = false;
  std::vector<SelectItem> columns;
  std::optional<FromClause> from;
  std::optional<Expr> where_clause;
  std::vector<Expr> group_by;
  std::optional<Expr> having;
  std::vector<OrderByItem> order_by;
  std::optional<Expr> limit;
  std::optional<Expr> offset;

  SelectStmt() = default;
  SelectStmt(const SelectStmt& other);
  SelectStmt(SelectStmt&&) noexcept = default;
  SelectStmt& operator=(const SelectStmt& other);
  SelectStmt& operator=(SelectStmt&&) noexcept = default;
  ~SelectStmt();

  std::string debug() const;
};

// ---------------------------------------------------------------------------------------
// Statement payloads. These have no debug text; they copy and free through the expression
// and query types above.

// INSERT, UPDATE, DELETE

struct InsertSource {
  struct Values {
    std::vector<std::vector<Expr>> rows;
  };
  struct Select {
    Box<SelectStmt> query;
  };

  std::variant<Values, Select> value;
};

struct InsertStmt {
  Ident table;
  std::optional<std::vector<Ident>> columns;
  InsertSource source;
};

struct Assignment {
  Ident column;
  Expr value;
};

struct UpdateStmt {
  Ident table;
  std::vector<Assignment> assignments;
  std::optional<Expr> where_clause;
};

struct DeleteStmt {
  Ident table;
  std::optional<Expr> where_clause;
};

// CREATE, DROP

struct ColumnConstraint {
  struct NotNull {};
  struct Null {};
  struct Unique {};
  struct PrimaryKey {};
  struct Default {
    Expr expr;
  };
  struct Check {
    Expr expr;
  };
  struct References {
    Ident table;
    std::optional<Ident> column;
  };

  std::variant<NotNull, Null, Unique, PrimaryKey, Default, Check, References> value;
};

struct ColumnDef {
  Ident name;
  DataType data_type;
  std::vector<ColumnConstraint> constraints;
};

struct TableConstraint {
  struct PrimaryKey {
    std::vector<Ident> columns;
  };
  struct Unique {
    std::vector<Ident> columns;
  };
  struct ForeignKey {
    std::vector<Ident> columns;
    Ident ref_table;
    std::optional<Ident> ref_column;
  };
  struct Check {
    Expr expr;
  };

  std::variant<PrimaryKey, Unique, ForeignKey, Check> value;
};

struct CreateTableStmt {
  Ident name;
  std::vector<ColumnDef> columns;
  std::vector<TableConstraint> constraints;
  bool if_not_exists = false;
};

struct CreateIndexStmt {
  Ident name;
  Ident table;
  std::vector<Ident> columns;
  bool unique = false;
  bool if_not_exists = false;
};

struct DropTableStmt {
  Ident name;
  bool if_exists = false;
  bool cascade = false;
};

// Either the name alone, or the table and the column.
struct DropIndexStmt {
  std::optional<Ident> name;
  std::optional<Ident> table;
  std::optional<Ident> column;
  bool if_exists = false;
};

// Vector and catalogue statements

enum class DescribeTarget { Table, Node, Edge };

struct EmbedOp {
  struct Store {
    Expr key;
    std::vector<Expr> vector;
  };
  struct Get {
    Expr key;
  };
  struct Delete {
    Expr key;
  };
  struct BuildIndex {};
  struct Batch {
    std::vector<std::pair<Expr, std::vector<Expr>>> items;  // key and vector
  };

  std::variant<Store, Get, Delete, BuildIndex, Batch> value;
};

struct SimilarTarget {
  struct Key {
    Expr key;
  };
  struct Vector {
    std::vector<Expr> elements;
  };

  std::variant<Key, Vector> value;
};

enum class SimilarMetric { Cosine, Euclidean, DotProduct };

struct SimilarQuery {
  SimilarTarget target;
  std::optional<Expr> connected_to;
  std::optional<Expr> limit;
  std::optional<SimilarMetric> metric;
  std::optional<std::string> collection;
  std::optional<Expr> filter;
};

// Node, edge, path and neighbour statements

struct Property {
  Ident key;
  Expr value;
};

enum class EdgeDirection { Outgoing, Incoming, Both };

struct NodeOp {
  struct Create {
    Ident label;
    std::vector<Property> properties;
  };
  struct Get {
    Expr id;
  };
  struct Delete {
    Expr id;
  };
  struct List {
    std::optional<Ident> label;
    std::optional<Expr> limit;
    std::optional<Expr> offset;
  };

  std::variant<Create, Get, Delete, List> value;
};

struct EdgeOp {
  struct Create {
    Expr from;
    Expr to;
    Ident edge_type;
    std::vector<Property> properties;
  };
  struct Get {
    Expr id;
  };
  struct Delete {
    Expr id;
  };
  struct List {
    std::optional<Ident> edge_type;
    std::optional<Expr> limit;
    std::optional<Expr> offset;
  };

  std::variant<Create, Get, Delete, List> value;
};

// Graph algorithms and graph indexes. Absent options are filled in by the executor.

struct GraphAlgorithm {
  struct PageRank {
    std::optional<Expr> damping;
    std::optional<Expr> tolerance;
    std::optional<Expr> iterations;
    std::optional<Ident> edge_type;
    std::optional<EdgeDirection> direction;
  };
  struct Betweenness {
    std::optional<Expr> sampling;
    std::optional<Ident> edge_type;
    std::optional<EdgeDirection> direction;
  };
  struct Closeness {
    std::optional<Ident> edge_type;
    std::optional<EdgeDirection> direction;
  };
  struct Eigenvector {
    std::optional<Expr> iterations;
    std::optional<Expr> tolerance;
    std::optional<Ident> edge_type;
    std::optional<EdgeDirection> direction;
  };
  struct Louvain {
    std::optional<Expr> resolution;
    std::optional<Expr> passes;
    std::optional<Ident> edge_type;
    std::optional<EdgeDirection> direction;
  };
  struct LabelPropagation {
    std::optional<Expr> iterations;
    std::optional<Ident> edge_type;
    std::optional<EdgeDirection> direction;
  };

  std::variant<PageRank, Betweenness, Closeness, Eigenvector, Louvain, LabelPropagation> value;
};

struct GraphIndexOp {
  struct CreateNodeIndex {
    Ident property;
  };
  struct CreateEdgeIndex {
    Ident property;
  };
  struct CreateLabelIndex {};
  struct CreateEdgeTypeIndex {};
  struct DropNodeIndex {
    Ident property;
  };
  struct DropEdgeIndex {
    Ident property;
  };
  struct ShowNodeIndexes {};
  struct ShowEdgeIndexes {};

  std::variant<CreateNodeIndex, CreateEdgeIndex, CreateLabelIndex, CreateEdgeTypeIndex,
               DropNodeIndex, DropEdgeIndex, ShowNodeIndexes, ShowEdgeIndexes>
      value;
};

// Constraints, batches and aggregates

enum class ConstraintOn { Node, Edge };

struct ConstraintKind {
  struct Unique {};
  struct Exists {};
  struct Type {
    Ident name;  // the type name as written
  };

  std::variant<Unique, Exists, Type> value;
};

struct ConstraintOp {
  struct Create {
    Ident name;
    ConstraintOn on = ConstraintOn::Node;
    std::optional<Ident> label;  // node label or edge type; absent: every node or edge
    Ident property;
    ConstraintKind kind;
  };
  struct Drop {
    Ident name;
  };
  struct List {};
  struct Get {
    Ident name;
  };

  std::variant<Create, Drop, List, Get> value;
};

struct BatchNodeDef {
  std::vector<Ident> labels;
  std::vector<Property> properties;
};

struct BatchEdgeDef {
  Expr from;
  Expr to;
  Ident edge_type;
  std::vector<Property> properties;
};

struct BatchNodeUpdate {
  Expr id;
  std::vector<Property> properties;
};

struct BatchOp {
  struct CreateNodes {
    std::vector<BatchNodeDef> nodes;
  };
  struct CreateEdges {
    std::vector<BatchEdgeDef> edges;
  };
  struct DeleteNodes {
    std::vector<Expr> ids;
  };
  struct DeleteEdges {
    std::vector<Expr> ids;
  };
  struct UpdateNodes {
    std::vector<BatchNodeUpdate> updates;
  };

  std::variant<CreateNodes, CreateEdges, DeleteNodes, DeleteEdges, UpdateNodes> value;
};

enum class GraphAggregateFunction { Sum, Avg, Min, Max, Count };

struct GraphAggregateOp {
  struct CountNodes {
    std::optional<Ident> label;
  };
  struct CountEdges {
    std::optional<Ident> edge_type;
  };
  struct NodeProperty {
    Ident property;
    GraphAggregateFunction function = GraphAggregateFunction::Sum;
    std::optional<Ident> label;
    std::optional<Expr> filter;
  };
  struct EdgeProperty {
    Ident property;
    GraphAggregateFunction function = GraphAggregateFunction::Sum;
    std::optional<Ident> edge_type;
    std::optional<Expr> filter;
  };

  std::variant<CountNodes, CountEdges, NodeProperty, EdgeProperty> value;
};

// FIND and graph patterns

struct FindPattern {
  struct Nodes {
    std::optional<Ident> label;
  };
  struct Edges {
    std::optional<Ident> edge_type;
  };
  struct Rows {
    Ident table;
  };
  struct Path {
    std::optional<Ident> from;
    std::optional<Ident> via;
    std::optional<Ident> to;
  };

  std::variant<Nodes, Edges, Rows, Path> value;
};

struct NodePatternSpec {
  std::optional<Ident> variable;
  std::optional<Ident> label;
  std::vector<Property> properties;
};

struct EdgePatternSpec {
  std::optional<Ident> variable;
  std::optional<Ident> edge_type;
  std::vector<Property> properties;
  std::size_t from = 0;  // positions in PatternSpec::nodes
  std::size_t to = 0;
  EdgeDirection direction = EdgeDirection::Outgoing;
};

// Builders must give at least one node and only valid node positions.
struct PatternSpec {
  std::vector<NodePatternSpec> nodes;
  std::vector<EdgePatternSpec> edges;
};

struct GraphPatternOp {
  struct Match {
    PatternSpec pattern;
    std::optional<Expr> limit;
  };
  struct Count {
    PatternSpec pattern;
  };
  struct Exists {
    PatternSpec pattern;
  };

  std::variant<Match, Count, Exists> value;
};

// ENTITY

struct BatchEntityDef {
  Expr key;
  std::vector<Property> properties;
  std::optional<std::vector<Expr>> embedding;
};

struct EntityOp {
  struct Create {
    Expr key;
    std::vector<Property> properties;
    std::optional<std::vector<Expr>> embedding;
  };
  struct Get {
    Expr key;
  };
  struct Update {
    Expr key;
    std::vector<Property> properties;
    std::optional<std::vector<Expr>> embedding;
  };
  struct Delete {
    Expr key;
  };
  struct Connect {
    Expr from;
    Expr to;
    Ident edge_type;
  };
  struct Batch {
    std::vector<BatchEntityDef> entities;
  };

  std::variant<Create, Get, Update, Delete, Connect, Batch> value;
};

// Cypher-style trees. No statement text produces them; whoever hands statements to the
// router builds them directly.

struct CypherLengthRange {
  std::optional<std::uint32_t> min;  // absent: 1
  std::optional<std::uint32_t> max;  // absent: 10
};

struct CypherElement {
  struct Node {
    std::optional<Ident> variable;
    std::vector<Ident> labels;
    std::vector<Property> properties;
  };
  struct Relationship {
    std::optional<Ident> variable;
    std::vector<Ident> types;
    std::vector<Property> properties;
    std::optional<CypherLengthRange> length;  // absent: exactly one hop
    EdgeDirection direction = EdgeDirection::Outgoing;
  };

  std::variant<Node, Relationship> value;
};

// Node, relationship, node, relationship, node ... from left to right.
struct CypherPattern {
  std::vector<CypherElement> elements;
  std::optional<Ident> variable;
};

struct CypherReturnItem {
  Expr expr;
  std::optional<Ident> alias;
};

struct CypherReturn {
  std::vector<CypherReturnItem> items;
  bool distinct = false;
};

struct CypherSetItem {
  Expr property;  // variable.property
  Expr value;
};

// VAULT and CACHE

struct VaultOp {
  struct Set {
    Expr key;
    Expr value;
  };
  struct Get {
    Expr key;
  };
  struct Delete {
    Expr key;
  };
  struct List {
    std::optional<Expr> pattern;
  };
  struct Rotate {
    Expr key;
    Expr new_value;
  };
  struct Grant {
    Expr entity;
    Expr key;
  };
  struct Revoke {
    Expr entity;
    Expr key;
  };

  std::variant<Set, Get, Delete, List, Rotate, Grant, Revoke> value;
};

struct CacheOp {
  struct Init {};
  struct Stats {};
  struct Clear {};
  struct Evict {
    std::optional<Expr> count;
  };
  struct Get {
    Expr key;
  };
  struct Put {
    Expr key;
    Expr value;
  };
  struct SemanticGet {
    Expr query;
    std::optional<Expr> threshold;
  };
  struct SemanticPut {
    Expr query;
    Expr response;
    std::vector<Expr> embedding;
  };

  std::variant<Init, Stats, Clear, Evict, Get, Put, SemanticGet, SemanticPut> value;
};

// BLOB and BLOBS

struct BlobOptions {
  std::vector<Expr> linked_to;  // one per LINK clause
  std::vector<Expr> tags;       // one per TAG clause
  std::optional<Expr> content_type;
  std::optional<Expr> created_by;
};

struct BlobOp {
  struct Init {};
  struct Put {
    BlobOptions options;
    Expr name;
    std::optional<Expr> data;
    std::optional<Expr> from_path;
  };
  struct Get {
    Expr id;
    std::optional<Expr> destination;
  };
  struct Delete {
    Expr id;
  };
  struct Info {
    Expr id;
  };
  struct Link {
    Expr id;
    Expr target;
  };
  struct Unlink {
    Expr id;
    Expr target;
  };
  struct Links {
    Expr id;
  };
  struct Tag {
    Expr id;
    Expr tag;
  };
  struct Untag {
    Expr id;
    Expr tag;
  };
  struct Verify {
    Expr id;
  };
  struct Gc {
    bool full = false;
  };
  struct Repair {};
  struct Stats {};
  struct MetaSet {
    Expr id;
    Expr key;
    Expr value;
  };
  struct MetaGet {
    Expr id;
    Expr key;
  };

  std::variant<Init, Put, Get, Delete, Info, Link, Unlink, Links, Tag, Untag, Verify, Gc,
               Repair, Stats, MetaSet, MetaGet>
      value;
};

struct BlobsQuery {
  struct List {
    std::optional<Expr> prefix;
  };
  struct For {
    Expr entity;
  };
  struct ByTag {
    Expr tag;
  };
  struct ByContentType {
    Expr content_type;
  };
  struct Similar {
    Expr id;
    std::optional<Expr> limit;
  };

  std::variant<List, For, ByTag, ByContentType, Similar> value;
};

// Chain and cluster

struct ChainOp {
  struct BeginTransaction {};
  struct Commit {};
  struct RollbackTo {
    Expr height;
  };
  struct History {
    Expr key;
  };
  struct Similar {
    std::vector<Expr> embedding;
    std::optional<Expr> limit;
  };
  struct Drift {
    Expr from;
    Expr to;
  };
  struct ShowCodebookGlobal {};
  struct ShowCodebookLocal {
    Expr key;
  };
  struct AnalyzeTransitions {};
  struct Height {};
  struct Tip {};
  struct Block {
    Expr height;
  };
  struct Verify {};

  std::variant<BeginTransaction, Commit, RollbackTo, History, Similar, Drift,
               ShowCodebookGlobal, ShowCodebookLocal, AnalyzeTransitions, Height, Tip, Block,
               Verify>
      value;
};

struct ClusterOp {
  struct Connect {
    Expr address;
  };
  struct Disconnect {};
  struct Status {};
  struct Nodes {};
  struct Leader {};

  std::variant<Connect, Disconnect, Status, Nodes, Leader> value;
};

// ---------------------------------------------------------------------------------------
// Statements

// What one statement is. Kinds that carry a record hold it directly (`SelectStmt`,
// `NodeOp`, ...); kinds with inline fields or no payload hold the nested struct of their
// name.
struct StatementKind {
  struct ShowTables {};
  struct ShowEmbeddings {
    std::optional<Expr> limit;
  };
  struct ShowVectorIndex {};
  struct CountEmbeddings {};
  struct Describe {
    DescribeTarget target = DescribeTarget::Table;
    Ident name;
  };
  struct Neighbors {
    Expr node;
    EdgeDirection direction = EdgeDirection::Outgoing;
    std::optional<Ident> edge_type;
    std::optional<std::vector<Expr>> similar_to;  // present and empty for BY SIMILAR []
    std::optional<Expr> limit;
  };
  struct Path {
    Expr from;
    Expr to;
    std::optional<Expr> limit;
  };
  struct Embed {
    EmbedOp op;
    std::optional<std::string> collection;  // the name after INTO, without its span
  };
  struct Find {
    FindPattern pattern;
    std::optional<Expr> where_clause;
    std::vector<SelectItem> return_items;
    std::optional<Expr> limit;
  };
  struct Checkpoint {
    std::optional<Expr> name;
  };
  struct Rollback {
    Expr target;
  };
  struct Checkpoints {
    std::optional<Expr> limit;
  };
  struct CypherMatch {
    std::vector<CypherPattern> patterns;
    std::optional<Expr> where_clause;
    CypherReturn return_clause;
    std::vector<OrderByItem> order_by;
    std::optional<Expr> skip;
    std::optional<Expr> limit;
  };
  struct CypherCreate {
    std::vector<CypherPattern> patterns;
  };
  struct CypherDelete {
    std::vector<Expr> items;
    bool detach = false;
  };
  struct CypherMerge {
    CypherPattern pattern;
    std::vector<CypherSetItem> on_create;
    std::vector<CypherSetItem> on_match;
  };
  struct Empty {};

  enum class Tag {
    Select, Insert, Update, Delete, CreateTable, DropTable, CreateIndex, DropIndex, ShowTables,
    ShowEmbeddings, ShowVectorIndex, CountEmbeddings, Describe, Node, Edge, Neighbors, Path,
    Embed, Similar, Find, Entity, Vault, Cache, Blob, Blobs, Checkpoint, Rollback, Checkpoints,
    Chain, Cluster, GraphAlgorithm, Constraint, GraphIndex, GraphAggregate, GraphPattern, Batch,
    CypherMatch, CypherCreate, CypherDelete, CypherMerge, Empty,
  };

  std::variant<SelectStmt, InsertStmt, UpdateStmt, DeleteStmt, CreateTableStmt, DropTableStmt,
               CreateIndexStmt, DropIndexStmt, ShowTables, ShowEmbeddings, ShowVectorIndex,
               CountEmbeddings, Describe, NodeOp, EdgeOp, Neighbors, Path, Embed, SimilarQuery,
               Find, EntityOp, VaultOp, CacheOp, BlobOp, BlobsQuery, Checkpoint, Rollback,
               Checkpoints, ChainOp, ClusterOp, GraphAlgorithm, ConstraintOp, GraphIndexOp,
               GraphAggregateOp, GraphPatternOp, BatchOp, CypherMatch, CypherCreate,
               CypherDelete, CypherMerge, Empty>
      value;

  Tag tag() const { return static_cast<Tag>(value.index()); }
  template <typename T>
  const T* get_if() const { return std::get_if<T>(&value); }
  template <typename T>
  T* get_if() { return std::get_if<T>(&value); }
};

// One parsed statement. Its span runs from the statement's first token to the end of the
// token after the statement and its optional ";".
struct Statement {
  StatementKind kind;
  Span span;
};

}  // namespace quorvel::quorvel_parser

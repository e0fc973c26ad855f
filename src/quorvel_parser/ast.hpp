#pragma once

// The syntax tree of one parsed statement: expressions (`Expr`), queries (`SelectStmt`),
// column data types (`DataType`), and `Statement` with the payload of each of its 41 kinds.
// The types live in one header per family (ast_expr.hpp, ast_select.hpp, ast_relational.hpp,
// ast_vector.hpp, ast_graph.hpp, ast_unified.hpp, ast_service.hpp, ast_cypher.hpp); this one
// gathers them and defines the statement itself.
//
// Ownership: a tree owns everything in it (child nodes, texts, lists, nested queries) and
// shares nothing, so it outlives the statement text it was parsed from and freeing the top
// node frees the whole tree. Every type is a value: copying one copies the whole subtree
// with the same spans.
//
// Depth: `Expr` and `SelectStmt` copy, destroy and render their subtrees with explicit work
// lists instead of recursion, so a tree of any depth is safe to copy, free and print on a
// small stack. Where each node keeps its child nodes is known to one function,
// `for_each_child` (ast_children.hpp), which copying and freeing go through. Code that walks
// a tree recursively can rely on the parser for the trees it builds: none is taller than
// kMaxExprDepth (parser.hpp).
//
// Sum types are structs holding a `std::variant` named `value`, with one alternative per
// kind in declaration order; a kind without payload is an empty struct. `debug()` gives the
// diagnostic text that reaches users inside the query router's messages: a kind without
// payload as its bare name, unnamed payloads as "Name(a, b)", named fields as
// "Name { f: v, g: w }", optionals as "None" or "Some(v)", lists as "[a, b]". Statement
// payloads have no debug text; they copy and free through `Expr` and `SelectStmt`.
//
// Trees are plain values: reading one from several threads at once is safe; changing one
// needs outside synchronisation.

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quorvel_parser/ast_cypher.hpp"
#include "quorvel_parser/ast_expr.hpp"
#include "quorvel_parser/ast_graph.hpp"
#include "quorvel_parser/ast_relational.hpp"
#include "quorvel_parser/ast_select.hpp"
#include "quorvel_parser/ast_service.hpp"
#include "quorvel_parser/ast_unified.hpp"
#include "quorvel_parser/ast_vector.hpp"
#include "quorvel_parser/span.hpp"

namespace quorvel::quorvel_parser {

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
    Select,
    Insert,
    Update,
    Delete,
    CreateTable,
    DropTable,
    CreateIndex,
    DropIndex,
    ShowTables,
    ShowEmbeddings,
    ShowVectorIndex,
    CountEmbeddings,
    Describe,
    Node,
    Edge,
    Neighbors,
    Path,
    Embed,
    Similar,
    Find,
    Entity,
    Vault,
    Cache,
    Blob,
    Blobs,
    Checkpoint,
    Rollback,
    Checkpoints,
    Chain,
    Cluster,
    GraphAlgorithm,
    Constraint,
    GraphIndex,
    GraphAggregate,
    GraphPattern,
    Batch,
    CypherMatch,
    CypherCreate,
    CypherDelete,
    CypherMerge,
    Empty,
  };

  std::variant<SelectStmt, InsertStmt, UpdateStmt, DeleteStmt, CreateTableStmt, DropTableStmt,
               CreateIndexStmt, DropIndexStmt, ShowTables, ShowEmbeddings, ShowVectorIndex,
               CountEmbeddings, Describe, NodeOp, EdgeOp, Neighbors, Path, Embed, SimilarQuery,
               Find, EntityOp, VaultOp, CacheOp, BlobOp, BlobsQuery, Checkpoint, Rollback,
               Checkpoints, ChainOp, ClusterOp, GraphAlgorithm, ConstraintOp, GraphIndexOp,
               GraphAggregateOp, GraphPatternOp, BatchOp, CypherMatch, CypherCreate, CypherDelete,
               CypherMerge, Empty>
      value;

  Tag tag() const { return static_cast<Tag>(value.index()); }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  template <typename T>
  T* get_if() {
    return std::get_if<T>(&value);
  }
};

static_assert(std::variant_size_v<decltype(StatementKind::value)> ==
              static_cast<std::size_t>(StatementKind::Tag::Empty) + 1);
static_assert(
    kTagNamesAlternative<StatementKind, StatementKind::Tag::Select, SelectStmt> &&
    kTagNamesAlternative<StatementKind, StatementKind::Tag::Insert, InsertStmt> &&
    kTagNamesAlternative<StatementKind, StatementKind::Tag::Update, UpdateStmt> &&
    kTagNamesAlternative<StatementKind, StatementKind::Tag::Delete, DeleteStmt> &&
    kTagNamesAlternative<StatementKind, StatementKind::Tag::CreateTable, CreateTableStmt> &&
    kTagNamesAlternative<StatementKind, StatementKind::Tag::DropTable, DropTableStmt> &&
    kTagNamesAlternative<StatementKind, StatementKind::Tag::CreateIndex, CreateIndexStmt> &&
    kTagNamesAlternative<StatementKind, StatementKind::Tag::DropIndex, DropIndexStmt> &&
    kTagNamesAlternative<StatementKind, StatementKind::Tag::ShowTables,
                         StatementKind::ShowTables> &&
    kTagNamesAlternative<StatementKind, StatementKind::Tag::ShowEmbeddings,
                         StatementKind::ShowEmbeddings> &&
    kTagNamesAlternative<StatementKind, StatementKind::Tag::ShowVectorIndex,
                         StatementKind::ShowVectorIndex> &&
    kTagNamesAlternative<StatementKind, StatementKind::Tag::CountEmbeddings,
                         StatementKind::CountEmbeddings> &&
    kTagNamesAlternative<StatementKind, StatementKind::Tag::Describe, StatementKind::Describe> &&
    kTagNamesAlternative<StatementKind, StatementKind::Tag::Node, NodeOp> &&
    kTagNamesAlternative<StatementKind, StatementKind::Tag::Edge, EdgeOp> &&
    kTagNamesAlternative<StatementKind, StatementKind::Tag::Neighbors, StatementKind::Neighbors> &&
    kTagNamesAlternative<StatementKind, StatementKind::Tag::Path, StatementKind::Path> &&
    kTagNamesAlternative<StatementKind, StatementKind::Tag::Embed, StatementKind::Embed> &&
    kTagNamesAlternative<StatementKind, StatementKind::Tag::Similar, SimilarQuery> &&
    kTagNamesAlternative<StatementKind, StatementKind::Tag::Find, StatementKind::Find> &&
    kTagNamesAlternative<StatementKind, StatementKind::Tag::Entity, EntityOp> &&
    kTagNamesAlternative<StatementKind, StatementKind::Tag::Vault, VaultOp> &&
    kTagNamesAlternative<StatementKind, StatementKind::Tag::Cache, CacheOp> &&
    kTagNamesAlternative<StatementKind, StatementKind::Tag::Blob, BlobOp> &&
    kTagNamesAlternative<StatementKind, StatementKind::Tag::Blobs, BlobsQuery> &&
    kTagNamesAlternative<StatementKind, StatementKind::Tag::Checkpoint,
                         StatementKind::Checkpoint> &&
    kTagNamesAlternative<StatementKind, StatementKind::Tag::Rollback, StatementKind::Rollback> &&
    kTagNamesAlternative<StatementKind, StatementKind::Tag::Checkpoints,
                         StatementKind::Checkpoints> &&
    kTagNamesAlternative<StatementKind, StatementKind::Tag::Chain, ChainOp> &&
    kTagNamesAlternative<StatementKind, StatementKind::Tag::Cluster, ClusterOp> &&
    kTagNamesAlternative<StatementKind, StatementKind::Tag::GraphAlgorithm, GraphAlgorithm> &&
    kTagNamesAlternative<StatementKind, StatementKind::Tag::Constraint, ConstraintOp> &&
    kTagNamesAlternative<StatementKind, StatementKind::Tag::GraphIndex, GraphIndexOp> &&
    kTagNamesAlternative<StatementKind, StatementKind::Tag::GraphAggregate, GraphAggregateOp> &&
    kTagNamesAlternative<StatementKind, StatementKind::Tag::GraphPattern, GraphPatternOp> &&
    kTagNamesAlternative<StatementKind, StatementKind::Tag::Batch, BatchOp> &&
    kTagNamesAlternative<StatementKind, StatementKind::Tag::CypherMatch,
                         StatementKind::CypherMatch> &&
    kTagNamesAlternative<StatementKind, StatementKind::Tag::CypherCreate,
                         StatementKind::CypherCreate> &&
    kTagNamesAlternative<StatementKind, StatementKind::Tag::CypherDelete,
                         StatementKind::CypherDelete> &&
    kTagNamesAlternative<StatementKind, StatementKind::Tag::CypherMerge,
                         StatementKind::CypherMerge> &&
    kTagNamesAlternative<StatementKind, StatementKind::Tag::Empty, StatementKind::Empty>);

// One parsed statement. Its span runs from the statement's first token to the end of the
// token after the statement and its optional ";".
struct Statement {
  StatementKind kind;
  Span span;
};

}  // namespace quorvel::quorvel_parser

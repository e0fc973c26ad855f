#pragma once

// The syntax tree of one parsed statement: expressions (`Expr`), queries (`SelectStmt`),
// column data types (`DataType`), and `Statement` with the payload of each of its kinds (listed
// once in statement_list.hpp). The types live in one header per family (ast_expr.hpp,
// ast_select.hpp, ast_relational.hpp, ast_vector.hpp, ast_graph.hpp, ast_unified.hpp,
// ast_service.hpp, ast_cypher.hpp); this one gathers them and defines the statement itself.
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
// kMaxExprDepth (parser.hpp). A tree built otherwise, by a host, may be of any height;
// `tree_height` (ast_children.hpp) measures one without recursing.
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
#include "quorvel_parser/statement_list.hpp"

namespace quorvel::quorvel_parser {

namespace ast_internal {
// std::variant<Ts...> for the list void, Ts...: lets a list whose every row ends in a comma
// start with a placeholder instead.
template <typename... Ts>
struct VariantAfterVoidOf;
template <typename... Ts>
struct VariantAfterVoidOf<void, Ts...> {
  using type = std::variant<Ts...>;
};
template <typename... Ts>
using VariantAfterVoid = typename VariantAfterVoidOf<Ts...>::type;
}  // namespace ast_internal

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

  // The tags and the variant come from the one list of statement kinds (statement_list.hpp):
  // a tag's value is its payload's position in the variant.
#define QUORVEL_STATEMENT_TAG(tag, payload, family, writes, cached, runner) tag,
  enum class Tag { QUORVEL_STATEMENT_KINDS(QUORVEL_STATEMENT_TAG) };
#undef QUORVEL_STATEMENT_TAG

#define QUORVEL_STATEMENT_PAYLOAD(tag, payload, family, writes, cached, runner) , payload
  using Value =
      ast_internal::VariantAfterVoid<void QUORVEL_STATEMENT_KINDS(QUORVEL_STATEMENT_PAYLOAD)>;
#undef QUORVEL_STATEMENT_PAYLOAD

  Value value;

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

static_assert(std::variant_size_v<StatementKind::Value> ==
              static_cast<std::size_t>(StatementKind::Tag::Empty) + 1);
#define QUORVEL_STATEMENT_ROW_CHECK(tag, payload, family, writes, cached, runner) \
  static_assert(kTagNamesAlternative<StatementKind, StatementKind::Tag::tag, payload>);
QUORVEL_STATEMENT_KINDS(QUORVEL_STATEMENT_ROW_CHECK)
#undef QUORVEL_STATEMENT_ROW_CHECK

// The payload type of the statement kind `tag`.
template <StatementKind::Tag tag>
using StatementPayload =
    std::variant_alternative_t<static_cast<std::size_t>(tag), StatementKind::Value>;

// One parsed statement. Its span runs from the statement's first token to the end of the
// token after the statement and its optional ";".
struct Statement {
  StatementKind kind;
  Span span;
};

}  // namespace quorvel::quorvel_parser

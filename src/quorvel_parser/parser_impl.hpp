#pragma once

// The recursive-descent parser behind `parse` (parser.hpp). Not part of the component's
// interface: only the parser's own sources, its tests and its fuzz target include this.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "quorvel_parser/ast.hpp"
#include "quorvel_parser/error.hpp"
#include "quorvel_parser/lexer.hpp"
#include "quorvel_parser/parser.hpp"
#include "quorvel_parser/span.hpp"
#include "quorvel_parser/token.hpp"

namespace quorvel::quorvel_parser {

// A nested SELECT counts this many nesting levels. Measured on a small stack (g++ 12, -O2),
// the frames of one more query level, whether it sits in FROM, IN or EXISTS, take about
// three and a half times those of one more parenthesised expression; rounded up.
inline constexpr std::uint32_t kSelectNestingCost = 4;

// Keywords that may stand where a name is wanted, read as their text in lower case: INT,
// FLOAT, TEXT, BOOLEAN and the service and algorithm words (BEGIN, STATUS, TYPE, GRAPH, ...).
bool is_soft_keyword(TokenKind kind);

// The names of one list in which each is given once (the keys of a braced list, the columns
// of INSERT and of UPDATE's assignments), compared as they are stored: a keyword key read in
// lower case is the same key however it was written.
class NamedOnce {
 public:
  using Refusal = ParseError (*)(std::string, Span);
  explicit NamedOnce(Refusal refusal) : refusal_(refusal) {}

  // Refuses `name`, at its span, when it was given before.
  ParseResult<void> take(const Ident& name) {
    if (!seen_.insert(name.name).second) return platform::fail(refusal_(name.name, name.span));
    return {};
  }

 private:
  Refusal refusal_;
  std::set<std::string, std::less<>> seen_;
};

// The state of one parse: the current token, a one-token look-ahead slot and the lexer. A
// parser lives for one call of `parse` on one thread. Every routine returns its result or
// the error that ended the parse; after an error the position is wherever the failing step
// stopped and the parser is not used further.
//
// Statement routines are entered with their statement keyword as the current token, consume
// it themselves, and stop at the first token that does not belong to their form.
class Parser {
 public:
  // A parser at the first token of `source`, or the lexer's refusal of a text too long.
  static ParseResult<Parser> create(std::string_view source);

  // One statement: leading ";" skipped, the empty statement for nothing else, dispatch on
  // the statement keyword, then one optional ";". The span runs from the first token of the
  // statement to the end of the token after it and its ";".
  ParseResult<Statement> parse_statement();

  // Token operations.

  const Token& current() const { return current_; }
  std::string_view source() const { return source_; }
  // Moves to the next token (the look-ahead slot's, when filled) and gives back the one
  // that was current.
  Token advance();
  // The token after the current one, read into the look-ahead slot if the slot is empty.
  const Token& peek();
  // Advances when the current token has `kind` (the kind only, never the payload).
  bool eat(TokenKind kind);
  // The current token when it has `kind`, consumed; otherwise UnexpectedEof at the end of
  // input or UnexpectedToken, both naming `as_str(kind)`, and nothing consumed.
  ParseResult<Token> expect(TokenKind kind);

  // Name readers. An identifier gives its text as written. `expect_ident` accepts nothing
  // else. `expect_ident_or_keyword` also accepts the soft keywords and
  // `expect_ident_or_any_keyword` every keyword, both as the keyword text in lower case.
  // The latter two report the end of input as UnexpectedToken with the found token EOF.
  ParseResult<Ident> expect_ident();
  ParseResult<Ident> expect_ident_or_keyword();
  ParseResult<Ident> expect_ident_or_any_keyword();

  // For tests and the fuzz target only: single routines entered from outside.
  ParseResult<Expr> TEST_parse_expr() { return parse_expr(); }
  ParseResult<std::vector<Expr>> TEST_parse_expr_list() { return parse_expr_list(); }
  ParseResult<std::vector<Property>> TEST_parse_properties() { return parse_properties(); }
  ParseResult<EdgeDirection> TEST_parse_direction() { return parse_direction(); }
  // parse_statement with `routine(*this)` in place of the dispatch on the statement keyword.
  template <typename Routine>
  ParseResult<Statement> TEST_parse_statement_with(Routine&& routine) {
    return parse_statement_with(routine);
  }

 private:
  Parser(std::string_view source, Lexer lexer, Token first)
      : source_(source), lexer_(std::move(lexer)), current_(std::move(first)) {}

  // parse_statement around any statement routine.
  template <typename Routine>
  ParseResult<Statement> parse_statement_with(Routine& routine) {
    skip_semicolons();
    const Span first = current_.span();
    if (current_.kind() == TokenKind::Eof) {
      return Statement{StatementKind{StatementKind::Empty{}}, first};
    }
    QUORVEL_ASSIGN_OR_RETURN(StatementKind kind, routine(*this));
    return finish_statement(std::move(kind), first);
  }
  void skip_semicolons();
  // The optional ";" after a statement that began at `first`, and the check behind it.
  ParseResult<Statement> finish_statement(StatementKind&& kind, Span first);
  // The statement routine for the current token, or UnknownCommand.
  ParseResult<StatementKind> dispatch();

  // Expressions. Statement routines read every expression through these.

  // One whole expression; the token after it stays current.
  ParseResult<Expr> parse_expr();
  // An expression whose binary operators bind at least as tightly as `min_power`.
  ParseResult<Expr> parse_expr_bp(std::uint8_t min_power);
  // One operand or prefix form, without postfix forms.
  ParseResult<Expr> parse_prefix_expr();
  // `operand` extended by every postfix form that follows.
  ParseResult<Expr> parse_postfix_expr(Expr operand);
  ParseResult<Expr> parse_in_expr(Expr operand, bool negated);
  ParseResult<Expr> parse_like_expr(Expr operand, bool negated);
  ParseResult<Expr> parse_between_expr(Expr operand, bool negated);
  // The call of `name`, starting at the "(" after it.
  ParseResult<Expr> parse_function_call_expr(Ident name, Span name_span);
  // "[" expressions separated by "," "]".
  ParseResult<std::vector<Expr>> parse_expr_list();
  // A vector's components, as parse_expr_list reads them; a number refused in it is advised
  // as a 32-bit float.
  ParseResult<std::vector<Expr>> parse_vector_list();
  // A column type: the current token is consumed whatever it is.
  ParseResult<DataType> parse_data_type();
  ParseResult<std::optional<std::uint32_t>> parse_type_length();
  ParseResult<std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>>>
  parse_precision_scale();

  // Queries and the pieces other statements share.

  // Everything of a SELECT after its SELECT keyword, which the caller has consumed; stops
  // before a closing ")". Every nested SELECT is read here. The query is a statement's own:
  // it stands above the expressions it holds, which are each at most kMaxExprDepth tall.
  ParseResult<SelectStmt> parse_select_body();
  ParseResult<SelectItem> parse_select_item();
  // A braced property list, "{" key ":" expression, ... "}" with keys read by
  // `expect_ident_or_keyword`, in written order, each key once; empty, consuming nothing,
  // when the current token is not "{".
  ParseResult<std::vector<Property>> parse_properties();
  // OUTGOING, INCOMING or BOTH, consumed; anything else is refused, nothing consumed.
  ParseResult<EdgeDirection> parse_direction();
  // One expression, or nothing (consuming nothing) when the statement ends here: at ";" or
  // the end of input.
  ParseResult<std::optional<Expr>> parse_expr_unless_statement_end();

  // UnexpectedToken naming the current token and `expected`, at the end of input as well
  // (found EOF): how a routine refuses the word at one of its choice points. A refused number
  // is refused as unexpected_error refuses it.
  [[gnu::noinline, gnu::cold]] ParseError refusal(std::string_view expected) const;

  // "[" items separated by "," "]", or "[]": each item read by `read_item()`, which gives a
  // ParseResult. A "," must be followed by an item.
  template <typename ReadItem>
  auto parse_bracketed(ReadItem&& read_item)
      -> ParseResult<std::vector<typename std::invoke_result_t<ReadItem&>::value_type>> {
    std::vector<typename std::invoke_result_t<ReadItem&>::value_type> items;
    QUORVEL_RETURN_IF_ERROR(expect(TokenKind::LBracket));
    if (current_.kind() != TokenKind::RBracket) {
      do {
        QUORVEL_ASSIGN_OR_RETURN(auto item, read_item());
        items.push_back(std::move(item));
      } while (eat(TokenKind::Comma));
    }
    QUORVEL_RETURN_IF_ERROR(expect(TokenKind::RBracket));
    return items;
  }

  // "{" entries separated by "," "}", or "{}". Each entry is a key read by `read_key`, a ":"
  // and a value that `read_value(key)` reads and keeps, giving a ParseResult<void>. A ","
  // must be followed by an entry. A key given twice is refused at the second
  // (ParseError::duplicate_key), whichever value each would keep.
  template <typename ReadValue>
  ParseResult<void> parse_braced_entries(ParseResult<Ident> (Parser::*read_key)(),
                                         ReadValue&& read_value) {
    QUORVEL_RETURN_IF_ERROR(expect(TokenKind::LBrace));
    if (current_.kind() != TokenKind::RBrace) {
      NamedOnce keys(&ParseError::duplicate_key);
      do {
        QUORVEL_ASSIGN_OR_RETURN(Ident key, (this->*read_key)());
        QUORVEL_RETURN_IF_ERROR(keys.take(key));
        QUORVEL_RETURN_IF_ERROR(expect(TokenKind::Colon));
        QUORVEL_RETURN_IF_ERROR(read_value(std::move(key)));
      } while (eat(TokenKind::Comma));
    }
    QUORVEL_RETURN_IF_ERROR(expect(TokenKind::RBrace));
    return {};
  }

  // Pieces of the relational statements.

  // A table name or a parenthesised SELECT, with its optional alias, into `ref`.
  ParseResult<void> parse_table_ref(TableRef& ref);
  // A bare identifier, or AS and an identifier; nothing otherwise.
  ParseResult<std::optional<Ident>> parse_alias();
  // "(" identifiers separated by "," ")"; at least one.
  ParseResult<std::vector<Ident>> parse_column_list();
  // Expressions separated by ",", at least one, appended to `exprs`.
  ParseResult<void> parse_comma_separated_exprs(std::vector<Expr>& exprs);
  // One expression into `slot`.
  ParseResult<void> parse_expr_into(std::optional<Expr>& slot);
  ParseResult<void> parse_select_list(std::vector<SelectItem>& items);
  // The table reference after FROM and every join after it.
  ParseResult<void> parse_from(FromClause& from);
  // The keywords of a join, consumed, or nothing when no join starts at the current token.
  ParseResult<std::optional<JoinKind>> parse_join_keywords();
  ParseResult<void> parse_order_by(std::vector<OrderByItem>& items);
  // The rest of CREATE TABLE after TABLE, and of CREATE [UNIQUE] INDEX after INDEX.
  ParseResult<StatementKind> parse_create_table();
  ParseResult<StatementKind> parse_create_index(bool unique);
  ParseResult<ColumnDef> parse_column_def();
  ParseResult<TableConstraint> parse_table_constraint();
  ParseResult<Expr> parse_check_body();
  ParseResult<std::optional<Ident>> parse_referenced_column();
  // Whether IF NOT EXISTS, or IF EXISTS, was written; consumed.
  ParseResult<bool> parse_if_not_exists();
  ParseResult<bool> parse_if_exists();

  // Pieces of the unified and service statements.

  // The label or edge type after FIND NODE, VERTEX or EDGE: absent before WHERE, LIMIT,
  // RETURN or the end of input, a plain identifier otherwise.
  ParseResult<std::optional<Ident>> parse_find_name();
  // The key, optional property list and optional EMBEDDING list of ENTITY CREATE and UPDATE.
  ParseResult<void> parse_entity_fields(Expr& key, std::vector<Property>& properties,
                                        std::optional<std::vector<Expr>>& embedding);
  // One braced object of ENTITY BATCH CREATE. A missing key is reported after the closing
  // brace, at the token behind it.
  ParseResult<BatchEntityDef> parse_batch_entity_def();
  // What follows CACHE SEMANTIC, BLOB PUT and BLOB META.
  ParseResult<StatementKind> parse_cache_semantic();
  ParseResult<StatementKind> parse_blob_put();
  ParseResult<StatementKind> parse_blob_meta();

  // Statement routines, one per statement keyword.

  ParseResult<StatementKind> parse_select();
  ParseResult<StatementKind> parse_insert();
  ParseResult<StatementKind> parse_update();
  ParseResult<StatementKind> parse_delete();
  ParseResult<StatementKind> parse_create();
  ParseResult<StatementKind> parse_drop();
  ParseResult<StatementKind> parse_constraint();
  ParseResult<StatementKind> parse_show();
  ParseResult<StatementKind> parse_describe();
  ParseResult<StatementKind> parse_blob();
  ParseResult<StatementKind> parse_count();
  ParseResult<StatementKind> parse_node();
  ParseResult<StatementKind> parse_edge();
  ParseResult<StatementKind> parse_neighbors();
  ParseResult<StatementKind> parse_path();
  ParseResult<StatementKind> parse_embed();
  ParseResult<StatementKind> parse_similar();
  ParseResult<StatementKind> parse_batch();
  ParseResult<StatementKind> parse_find();
  ParseResult<StatementKind> parse_entity();
  ParseResult<StatementKind> parse_vault();
  ParseResult<StatementKind> parse_cache();
  ParseResult<StatementKind> parse_checkpoint();
  ParseResult<StatementKind> parse_checkpoints();
  ParseResult<StatementKind> parse_rollback_or_chain_rollback();
  ParseResult<StatementKind> parse_chain();
  ParseResult<StatementKind> parse_begin_chain();
  ParseResult<StatementKind> parse_commit_chain();
  ParseResult<StatementKind> parse_analyze();
  ParseResult<StatementKind> parse_cluster();
  ParseResult<StatementKind> parse_blobs();
  ParseResult<StatementKind> parse_aggregate_stmt();
  ParseResult<StatementKind> parse_graph();

  // Pieces of the vector, catalogue and graph statements.

  // STORE, GET, DELETE, BUILD INDEX or BATCH and what follows each.
  ParseResult<EmbedOp> parse_embed_op();
  // "(" key "," vector ")".
  ParseResult<std::pair<Expr, std::vector<Expr>>> parse_embed_batch_item();
  // The plain identifier after INTO, when INTO is current; nothing otherwise.
  ParseResult<std::optional<std::string>> parse_into_collection();
  // NODE and EDGE, whose operations differ only in what CREATE reads (`create`, entered
  // after CREATE): Op is NodeOp or EdgeOp; `operations` refuses any other word.
  template <typename Op>
  ParseResult<StatementKind> parse_record_op(ParseResult<typename Op::Create> (Parser::*create)(),
                                             std::string_view operations);
  ParseResult<NodeOp::Create> parse_node_create();
  ParseResult<EdgeOp::Create> parse_edge_create();

  // The algorithm named by the current head word, its other head words and its options;
  // any other word is refused with the heads of every GRAPH statement.
  ParseResult<GraphAlgorithm> parse_graph_algorithm();
  // The options of `Algorithm` after its head words: each keyword of `accepted` with the
  // member its expression fills, a direction word and EDGE TYPE name, in any order and any
  // number of times (the last one wins), up to the first token that is none of them.
  template <typename Algorithm>
  ParseResult<GraphAlgorithm> parse_algorithm_options(
      std::initializer_list<std::pair<TokenKind, std::optional<Expr> Algorithm::*>> accepted);
  ParseResult<GraphIndexOp> parse_graph_index();
  // PROPERTY name.
  ParseResult<Ident> parse_index_property();

  // After CONSTRAINT CREATE: name ON NODE|EDGE [label] PROPERTY p UNIQUE|EXISTS|TYPE t.
  ParseResult<ConstraintOp::Create> parse_constraint_create();
  // SUM, AVG, MIN, MAX or COUNT, consumed; anything else is refused, nothing consumed.
  ParseResult<GraphAggregateFunction> parse_aggregate_function();
  // One braced object of BATCH CREATE NODES, BATCH CREATE EDGES or BATCH UPDATE NODES. A
  // missing required key is reported after the closing brace, at the token behind it.
  ParseResult<BatchNodeDef> parse_batch_node_def();
  ParseResult<BatchEdgeDef> parse_batch_edge_def();
  ParseResult<BatchNodeUpdate> parse_batch_node_update();

  // The expression routines recurse once per nesting level of the input, so what each
  // keeps on the stack is paid for at every level. A ParseError is large; on that path it
  // travels boxed. The box converts from and to a ParseError implicitly, so one idiom,
  // QUORVEL_RETURN_IF_ERROR and QUORVEL_ASSIGN_OR_RETURN, passes an error between routines
  // of either kind.
  class ErrorBox {
   public:
    ErrorBox(ParseError error)  // NOLINT(google-explicit-constructor)
        : error_(std::make_unique<ParseError>(std::move(error))) {}
    operator ParseError() && { return std::move(*error_); }  // NOLINT

   private:
    std::unique_ptr<ParseError> error_;
  };
  template <typename T>
  using Step = std::expected<T, ErrorBox>;
  using Raise = std::unexpected<ErrorBox>;

  // An expression with its height: 1 for a leaf, one more than its tallest child otherwise.
  struct Node {
    Expr expr;
    std::uint32_t height = 0;
  };
  // A list of expressions and the height of the tallest.
  struct Nodes {
    std::vector<Expr> exprs;
    std::uint32_t height = 0;
  };

  // An identifier, or a keyword that `accepts_keyword` lets stand as a name (in lower case).
  ParseResult<Ident> expect_name(bool (*accepts_keyword)(TokenKind));

  // Errors, built out of line so that the frames of their callers stay small.
  // What `expect(kind)` reports for the current token.
  [[gnu::noinline, gnu::cold]] ParseError expected_error(TokenKind kind) const;
  // UnexpectedEof at the end of input, else UnexpectedToken with the current token; a number
  // the lexer refused (out of range, or written with a bare point) is refused by its refusal
  // alone (number_refusal, advised for number_place_), since the number is what was expected,
  // only not readable as written.
  [[gnu::noinline, gnu::cold]] ParseError unexpected_error(std::string_view expected) const;
  // Whether `token` is the lexer's refusal of a number (its text starts with a digit, or a
  // point and a digit, and mixes no numbering systems).
  bool is_refused_number(const Token& token) const;
  [[gnu::noinline, gnu::cold]] static Raise raise(ParseError error);
  [[gnu::noinline, gnu::cold]] Raise raise_expected(TokenKind kind) const;
  [[gnu::noinline, gnu::cold]] Raise raise_unexpected(std::string_view expected) const;
  [[gnu::noinline, gnu::cold]] static Raise raise_syntax(std::string_view message, Span span);
  [[gnu::noinline, gnu::cold]] Raise raise_too_deep() const;

  // `advance` without handing back the old token; gives its span.
  Span bump();
  // `expect` that gives only the span of the consumed token.
  Step<Span> expect_span(TokenKind kind);

  // One more nesting level for as long as the returned guard lives, or TooDeep.
  class NestingLevel {
   public:
    NestingLevel(Parser& parser, std::uint32_t cost) : parser_(&parser), cost_(cost) {
      parser_->nesting_ += cost_;
    }
    NestingLevel(NestingLevel&& other) noexcept
        : parser_(std::exchange(other.parser_, nullptr)), cost_(other.cost_) {}
    NestingLevel(const NestingLevel&) = delete;
    NestingLevel& operator=(const NestingLevel&) = delete;
    NestingLevel& operator=(NestingLevel&&) = delete;
    ~NestingLevel() {
      if (parser_) parser_->nesting_ -= cost_;
    }

   private:
    Parser* parser_;
    std::uint32_t cost_;
  };
  Step<NestingLevel> enter_nesting(std::uint32_t cost = 1);

  // A finished expression node, or TooDeep when `height` is over the limit.
  [[gnu::noinline]] Step<Node> finish(ExprKind&& kind, Span span, std::uint32_t height);

  // The routines on the path of nested expressions. Those marked noinline hold their own
  // temporaries, which would otherwise widen the frame of every level that passes by.
  Step<Node> expr_bp(std::uint8_t min_power);
  // prefix_expr then postfix_expr.
  Step<Node> operand_expr();
  Step<Node> prefix_expr();
  Step<Node> postfix_expr(Node&& operand);
  [[gnu::noinline]] Step<Node> binary_node(Node&& left, BinaryOp op, Node&& right);
  [[gnu::noinline]] Step<Node> leaf_expr();
  [[gnu::noinline]] Step<Node> name_expr();
  [[gnu::noinline]] Step<Node> is_null_expr(Node&& operand);
  [[gnu::noinline]] Step<Node> member_expr(Node&& operand);
  [[gnu::noinline]] Step<Node> in_expr(Node&& operand, bool negated);
  [[gnu::noinline]] Step<Node> in_subquery_expr(Node&& operand, bool negated);
  [[gnu::noinline]] Step<Node> like_expr(Node&& operand, bool negated);
  [[gnu::noinline]] Step<Node> between_expr(Node&& operand, bool negated);
  [[gnu::noinline]] Step<Node> call_expr(Ident&& name, Span name_span);
  [[gnu::noinline]] Step<Node> unary_expr(UnaryOp op);
  // Whether a number stands right after the current token (a sign), with nothing between.
  bool number_follows_sign();
  // The current sign and the number right after it, read together as read_number reads a
  // word, or their refusal (number_refusal) naming both.
  [[gnu::noinline]] Step<Node> signed_number_expr();
  [[gnu::noinline]] Step<Node> case_expr();
  [[gnu::noinline]] Step<Node> cast_expr();
  [[gnu::noinline]] Step<Node> exists_expr();
  [[gnu::noinline]] Step<Node> parenthesized_expr();
  [[gnu::noinline]] Step<Node> tuple_rest(Span start, Node&& first);
  [[gnu::noinline]] Step<Node> array_expr();
  // Expressions separated by "," up to (not including) `close`; none when `close` is
  // current.
  [[gnu::noinline]] Step<Nodes> expr_sequence(TokenKind close);
  // A SELECT body and its height (one more than the tallest node inside it).
  struct Query {
    Box<SelectStmt> select;
    std::uint32_t height = 0;
  };
  // A query held by another node (an expression, a FROM clause) counts in that node's height
  // and is refused when taller than kMaxExprDepth; a statement's own query (SELECT's, INSERT's)
  // is the root and `held` is false.
  [[gnu::noinline]] Step<Query> select_body(bool held = true);
  [[gnu::noinline]] Step<DataType> data_type();

  // The SELECT clauses after the keyword, into `select`; `select_body` adds the depth
  // accounting. The query is filled in place, so the frames of nested queries stay small.
  ParseResult<void> parse_select_clauses(SelectStmt& select);

  std::string_view source_;
  Lexer lexer_;
  Token current_;
  std::optional<Token> peeked_;

  std::uint32_t nesting_ = 0;
  // What the place of the numbers being read takes, for the advice of a refusal.
  NumberPlace number_place_ = NumberPlace::Statement;
  // Tallest node finished since the innermost SELECT being read began.
  std::uint32_t max_height_ = 0;
};

}  // namespace quorvel::quorvel_parser

#include "quorvel_parser/parser.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "platform/error.hpp"
#include "platform/text/unicode.hpp"
#include "quorvel_parser/parser_impl.hpp"

namespace quorvel::quorvel_parser {
namespace {

using platform::fail;

constexpr std::string_view kIdentifier = "identifier";

// Keyword texts are ASCII.
std::string lower_keyword(TokenKind kind) {
  std::string text(as_str(kind));
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

// INT, FLOAT, TEXT, BOOLEAN, then BEGIN to REPAIR and META to GRAPH by their numbering; TO
// and FOR, which lie between the two ranges, are not names.
bool is_soft_keyword(TokenKind kind) {
  switch (kind) {
    case TokenKind::Int:
    case TokenKind::Float:
    case TokenKind::Text:
    case TokenKind::Boolean:
      return true;
    default:
      return (kind >= TokenKind::Begin && kind <= TokenKind::Repair) ||
             (kind >= TokenKind::Meta && kind <= TokenKind::Graph);
  }
}

ParseResult<Statement> parse(std::string_view source) {
  QUORVEL_ASSIGN_OR_RETURN(Parser parser, Parser::create(source));
  return parser.parse_statement();
}

ParseResult<ParsedStatement> parse_with_next(std::string_view source) {
  QUORVEL_ASSIGN_OR_RETURN(Parser parser, Parser::create(source));
  QUORVEL_ASSIGN_OR_RETURN(Statement statement, parser.parse_statement());
  return ParsedStatement{std::move(statement), parser.current()};
}

ParseResult<Parser> Parser::create(std::string_view source) {
  QUORVEL_ASSIGN_OR_RETURN(Lexer lexer, Lexer::create(source));
  Token first = lexer.next_token();
  return Parser(source, std::move(lexer), std::move(first));
}

ParseResult<Statement> Parser::parse_statement() {
  auto routine = [](Parser& parser) { return parser.dispatch(); };
  return parse_statement_with(routine);
}

void Parser::skip_semicolons() {
  while (current_.kind() == TokenKind::Semicolon) advance();
}

ParseResult<Statement> Parser::finish_statement(StatementKind&& kind, Span first) {
  eat(TokenKind::Semicolon);
  // Text after a statement is left unread, but a block comment opened right behind it and
  // never closed may hide part of the statement its writer meant: "DELETE FROM t /* WHERE
  // id = 1" must not run as a DELETE of every row.
  if (current_.kind() == TokenKind::Error && current_.text() == kUnterminatedBlockComment) {
    return fail(ParseError::after_statement(current_));
  }
  // The span reaches to the end of the token after the statement (and its ";").
  return Statement{std::move(kind), first.merge(current_.span())};
}

ParseResult<StatementKind> Parser::dispatch() {
  switch (current_.kind()) {
    case TokenKind::Select:
      return parse_select();
    case TokenKind::Insert:
      return parse_insert();
    case TokenKind::Update:
      return parse_update();
    case TokenKind::Delete:
      return parse_delete();
    case TokenKind::Create:
      return parse_create();
    case TokenKind::Drop:
      return parse_drop();
    case TokenKind::Constraint:
      return parse_constraint();
    case TokenKind::Show:
      return parse_show();
    case TokenKind::Describe:
      return parse_describe();
    case TokenKind::Blob:
      return parse_blob();
    case TokenKind::Count:
      return parse_count();
    case TokenKind::Node:
      return parse_node();
    case TokenKind::Edge:
      return parse_edge();
    case TokenKind::Neighbors:
      return parse_neighbors();
    case TokenKind::Path:
      return parse_path();
    case TokenKind::Embed:
      return parse_embed();
    case TokenKind::Similar:
      return parse_similar();
    case TokenKind::Batch:
      return parse_batch();
    case TokenKind::Find:
      return parse_find();
    case TokenKind::Entity:
      return parse_entity();
    case TokenKind::Vault:
      return parse_vault();
    case TokenKind::Cache:
      return parse_cache();
    case TokenKind::Checkpoint:
      return parse_checkpoint();
    case TokenKind::Checkpoints:
      return parse_checkpoints();
    case TokenKind::Rollback:
      return parse_rollback_or_chain_rollback();
    case TokenKind::Chain:
      return parse_chain();
    case TokenKind::Begin:
      return parse_begin_chain();
    case TokenKind::Commit:
      return parse_commit_chain();
    case TokenKind::Analyze:
      return parse_analyze();
    case TokenKind::Cluster:
      return parse_cluster();
    case TokenKind::Blobs:
      return parse_blobs();
    case TokenKind::Aggregate:
      return parse_aggregate_stmt();
    case TokenKind::Graph:
      return parse_graph();
    default:
      // A lexical error is named by its own message: its display would say "error:" inside
      // the error.
      return fail(ParseError::unknown_command(
          current_.kind() == TokenKind::Error ? current_.text() : current_.display(),
          current_.span()));
  }
}

Token Parser::advance() {
  Token next = peeked_ ? std::move(*peeked_) : lexer_.next_token();
  peeked_.reset();
  return std::exchange(current_, std::move(next));
}

Span Parser::bump() {
  const Span span = current_.span();
  if (peeked_) {
    current_ = std::move(*peeked_);
    peeked_.reset();
  } else {
    current_ = lexer_.next_token();
  }
  return span;
}

const Token& Parser::peek() {
  if (!peeked_) peeked_ = lexer_.next_token();
  return *peeked_;
}

bool Parser::eat(TokenKind kind) {
  if (current_.kind() != kind) return false;
  advance();
  return true;
}

ParseResult<Token> Parser::expect(TokenKind kind) {
  if (current_.kind() == kind) return advance();
  return fail(expected_error(kind));
}

ParseResult<Ident> Parser::expect_ident() {
  QUORVEL_ASSIGN_OR_RETURN(Token token, expect(TokenKind::Ident));
  return Ident{token.text(), token.span()};
}

ParseResult<Ident> Parser::expect_ident_or_keyword() { return expect_name(is_soft_keyword); }

ParseResult<Ident> Parser::expect_ident_or_any_keyword() { return expect_name(is_keyword); }

ParseResult<Ident> Parser::expect_name(bool (*accepts_keyword)(TokenKind)) {
  const TokenKind kind = current_.kind();
  if (kind == TokenKind::Ident) {
    Token token = advance();
    return Ident{token.text(), token.span()};
  }
  if (accepts_keyword(kind)) return Ident{lower_keyword(kind), advance().span()};
  return fail(refusal(kIdentifier));
}

ParseError Parser::expected_error(TokenKind kind) const { return unexpected_error(as_str(kind)); }

bool Parser::is_refused_number(const Token& token) const {
  if (token.kind() != TokenKind::Error) return false;
  const std::string_view text = source_.substr(token.span().start.offset, token.span().length());
  const std::size_t digit = !text.empty() && text.front() == '.' ? 1 : 0;
  // A word whose digits mix numbering systems (1৪) begins like a number but is refused as a
  // word, which no sign before it changes.
  return text.size() > digit && text[digit] >= '0' && text[digit] <= '9' &&
         !platform::unicode::mixed_digits(text);
}

ParseError Parser::unexpected_error(std::string_view expected) const {
  if (is_refused_number(current_)) {
    const std::string_view written =
        source_.substr(current_.span().start.offset, current_.span().length());
    const ScannedNumber number = scan_number(written);
    if (!number.value) {
      return ParseError::invalid_syntax(
          number_refusal(number.value.error(), written, number_place_,
                         number_word(source_.substr(current_.span().start.offset), written.size())),
          current_.span());
    }
    return ParseError::invalid_syntax(current_.text(), current_.span());
  }
  if (current_.kind() == TokenKind::Eof) {
    return ParseError::unexpected_eof(std::string(expected), current_.span());
  }
  // A refused word is advised for the place where it stands when the parser knows it better than
  // the lexer did: no quoting in a vector, which takes no text.
  if (current_.kind() == TokenKind::Error && number_place_ != NumberPlace::Statement) {
    if (std::optional<std::string> refusal =
            word_refusal(source_, current_.span(), number_place_)) {
      return ParseError::unexpected(Token::error(std::move(*refusal), current_.span()),
                                    current_.span(), std::string(expected));
    }
  }
  return ParseError::unexpected(current_, current_.span(), std::string(expected));
}

Parser::Raise Parser::raise(ParseError error) { return Raise(std::move(error)); }

Parser::Raise Parser::raise_expected(TokenKind kind) const { return raise(expected_error(kind)); }

Parser::Raise Parser::raise_unexpected(std::string_view expected) const {
  return raise(unexpected_error(expected));
}

Parser::Raise Parser::raise_syntax(std::string_view message, Span span) {
  return raise(ParseError::invalid_syntax(std::string(message), span));
}

Parser::Raise Parser::raise_too_deep() const {
  return raise(ParseError::too_deep(current_.span()));
}

Parser::Step<Span> Parser::expect_span(TokenKind kind) {
  if (current_.kind() != kind) return raise_expected(kind);
  return bump();
}

Parser::Step<Parser::NestingLevel> Parser::enter_nesting(std::uint32_t cost) {
  if (nesting_ + cost > kMaxNestingDepth) return raise_too_deep();
  return NestingLevel(*this, cost);
}

Parser::Step<Parser::Node> Parser::finish(ExprKind&& kind, Span span, std::uint32_t height) {
  if (height > kMaxExprDepth) return raise_too_deep();
  max_height_ = std::max(max_height_, height);
  return Node{Expr(std::move(kind), span), height};
}

Parser::Step<Parser::Query> Parser::select_body(bool held) {
  QUORVEL_ASSIGN_OR_RETURN(NestingLevel level, enter_nesting(kSelectNestingCost));
  // The query is one level above the tallest expression or query inside it; the scope of
  // that maximum is this query, and the query itself counts in the enclosing one.
  const std::uint32_t outer_max = std::exchange(max_height_, 0);
  Query query{Box<SelectStmt>(SelectStmt{}), 0};
  ParseResult<void> done = parse_select_clauses(*query.select);
  query.height = max_height_ + 1;
  max_height_ = std::max(outer_max, query.height);
  QUORVEL_RETURN_IF_ERROR(done);
  if (held && query.height > kMaxExprDepth) return raise_too_deep();
  return query;
}

ParseResult<SelectStmt> Parser::parse_select_body() {
  QUORVEL_ASSIGN_OR_RETURN(Query query, select_body(false));
  return std::move(*query.select);
}

}  // namespace quorvel::quorvel_parser

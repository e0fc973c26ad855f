// The expression parser: an operand with its prefix and postfix forms, then binary
// operators by binding power, each right operand parsed with a higher minimum power.
//
// Every node is finished through `finish`, which knows its height and refuses a tree taller
// than kMaxExprDepth; every routine that can recurse goes through `expr_bp` or
// `select_body`, which take a nesting level and refuse more than kMaxNestingDepth.
//
// Results are taken as `Node&&` (and the like) bound to the value inside the step's result,
// so a frame holds one copy of each operand rather than two.

#include <algorithm>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "platform/error.hpp"
#include "quorvel_parser/parser_impl.hpp"

namespace quorvel::quorvel_parser {
namespace {

using platform::fail;

// What a refusal says was expected when a token starts no operand.
constexpr std::string_view kExpression = "expression";

// The operand of a prefix operator, a LIKE pattern and the bounds of BETWEEN: no binary
// operator binds this tightly, so it is one operand with its postfix forms.
constexpr std::uint8_t kPrefixPower = 19;

// Powers are odd, which leaves an even number between neighbouring levels. expr_bp asks for power
// + 1 on the right, which shuts out operators of the same level and still admits the next one.
struct BinaryPower {
  std::uint8_t power;
  BinaryOp op;
};

// A higher power binds tighter. NOT, IN, LIKE, BETWEEN, IS and the dot are missing on purpose:
// they are read by prefix_expr and postfix_expr.
std::optional<BinaryPower> binary_power(TokenKind kind) {
  switch (kind) {
    case TokenKind::Or:
      return BinaryPower{1, BinaryOp::Or};
    case TokenKind::And:
      return BinaryPower{3, BinaryOp::And};
    // The six comparisons share one level and group from the left: a = b = c is (a = b) = c.
    case TokenKind::Eq:
      return BinaryPower{5, BinaryOp::Eq};
    case TokenKind::Ne:
      return BinaryPower{5, BinaryOp::Ne};
    case TokenKind::Lt:
      return BinaryPower{5, BinaryOp::Lt};
    case TokenKind::Le:
      return BinaryPower{5, BinaryOp::Le};
    case TokenKind::Gt:
      return BinaryPower{5, BinaryOp::Gt};
    case TokenKind::Ge:
      return BinaryPower{5, BinaryOp::Ge};
    // The bit operators stand above the comparisons, so a & 1 = 0 is (a & 1) = 0.
    case TokenKind::Pipe:
      return BinaryPower{7, BinaryOp::BitOr};
    case TokenKind::Caret:
      return BinaryPower{9, BinaryOp::BitXor};
    case TokenKind::Amp:
      return BinaryPower{11, BinaryOp::BitAnd};
    case TokenKind::Shl:
      return BinaryPower{13, BinaryOp::Shl};
    case TokenKind::Shr:
      return BinaryPower{13, BinaryOp::Shr};
    case TokenKind::Plus:
      return BinaryPower{15, BinaryOp::Add};
    case TokenKind::Minus:
      return BinaryPower{15, BinaryOp::Sub};
    // Concatenation shares a level with plus and minus, so a mix of them is grouped from left to
    // right.
    case TokenKind::Concat:
      return BinaryPower{15, BinaryOp::Concat};
    case TokenKind::Star:
      return BinaryPower{17, BinaryOp::Mul};
    case TokenKind::Slash:
      return BinaryPower{17, BinaryOp::Div};
    case TokenKind::Percent:
      return BinaryPower{17, BinaryOp::Mod};
    default:
      // Ends the loop in expr_bp and leaves the token to the caller, which is how commas, closing
      // brackets and words like THEN or AS end an expression.
      return std::nullopt;
  }
}

// Must cover each aggregate word that prefix_expr sends to name_expr, which dereferences the
// result without a test.
std::optional<std::string_view> aggregate_name(TokenKind kind) {
  switch (kind) {
    case TokenKind::Count:
      return "COUNT";
    case TokenKind::Sum:
      return "SUM";
    case TokenKind::Avg:
      return "AVG";
    case TokenKind::Min:
      return "MIN";
    case TokenKind::Max:
      return "MAX";
    default:
      return std::nullopt;
  }
}

Box<Expr> box(Expr e) { return Box<Expr>(std::move(e)); }

}  // namespace

// ---------------------------------------------------------------------------------------
// Public entries

ParseResult<Expr> Parser::parse_expr() { return parse_expr_bp(0); }

namespace {

// The expression of a finished step.
template <typename Step>
ParseResult<Expr> expr_of(Step&& step) {
  // The node is a reference into the step's result. Its expression is moved out and its height
  // dropped, since callers outside the expression parser do not measure trees; an error is passed
  // on.
  QUORVEL_ASSIGN_OR_RETURN(auto&& node, std::move(step));
  return std::move(node.expr);
}

}  // namespace

// The lowest operator power is 1, so a minimum of 0 admits every binary operator.
ParseResult<Expr> Parser::parse_expr_bp(std::uint8_t min_power) {
  return expr_of(expr_bp(min_power));
}

// Stops before postfix and binary forms: for a.b it returns a and leaves the dot unread.
ParseResult<Expr> Parser::parse_prefix_expr() { return expr_of(prefix_expr()); }

// Operands handed in from outside count as leaves; only the parser's own trees are measured.
ParseResult<Expr> Parser::parse_postfix_expr(Expr operand) {
  return expr_of(postfix_expr(Node{std::move(operand), 1}));
}

// The current token must be IN itself. A NOT before it has already been consumed, and negated
// carries that fact; the LIKE and BETWEEN entries work the same way.
ParseResult<Expr> Parser::parse_in_expr(Expr operand, bool negated) {
  return expr_of(in_expr(Node{std::move(operand), 1}, negated));
}

ParseResult<Expr> Parser::parse_like_expr(Expr operand, bool negated) {
  return expr_of(like_expr(Node{std::move(operand), 1}, negated));
}

ParseResult<Expr> Parser::parse_between_expr(Expr operand, bool negated) {
  return expr_of(between_expr(Node{std::move(operand), 1}, negated));
}

// The name has been consumed and the current token must be the opening parenthesis. The span is
// passed separately and becomes the start of the call's span.
ParseResult<Expr> Parser::parse_function_call_expr(Ident name, Span name_span) {
  return expr_of(call_expr(std::move(name), name_span));
}

ParseResult<std::vector<Expr>> Parser::parse_expr_list() {
  if (current_.kind() != TokenKind::LBracket) return fail(expected_error(TokenKind::LBracket));
  bump();
  // The closing bracket is only looked at by expr_sequence, so it is consumed below. An empty pair
  // of brackets gives an empty vector.
  QUORVEL_ASSIGN_OR_RETURN(Nodes && elements, expr_sequence(TokenKind::RBracket));
  QUORVEL_RETURN_IF_ERROR(expect_span(TokenKind::RBracket));
  return std::move(elements.exprs);
}

ParseResult<std::vector<Expr>> Parser::parse_vector_list() {
  // Tells signed_number_expr, for the wording of a refusal, that numbers now stand inside a
  // vector.
  const NumberPlace outer = std::exchange(number_place_, NumberPlace::Component);
  ParseResult<std::vector<Expr>> list = parse_expr_list();
  // Restored on success and on failure alike, which is why the list is held in a variable and not
  // unwrapped by a macro that would return early.
  number_place_ = outer;
  return list;
}

ParseResult<DataType> Parser::parse_data_type() {
  QUORVEL_ASSIGN_OR_RETURN(DataType && type, data_type());
  return std::move(type);
}

// ---------------------------------------------------------------------------------------
// Binding powers and operands

Parser::Step<Parser::Node> Parser::expr_bp(std::uint8_t min_power) {
  // Nothing reads level; it is held so that the nesting level lasts for the whole call, including
  // the recursive calls for right operands.
  QUORVEL_ASSIGN_OR_RETURN([[maybe_unused]] NestingLevel && level, enter_nesting());

  // In 1 + 2 * 3 - 4 the left side starts as 1. The right side of plus is read at 16, takes 2 * 3
  // because 17 reaches 16, and stops at minus, whose 15 does not. The loop then subtracts 4 from
  // the finished sum.
  Step<Node> left = operand_expr();
  while (left) {
    const auto op = binary_power(current_.kind());
    // An operator equal to the minimum is still taken.
    if (!op || op->power < min_power) break;
    bump();
    // One more than the operator's own power makes equal operators group from the left: in a - b -
    // c the right side is read at 16 and ends before the second minus.
    QUORVEL_ASSIGN_OR_RETURN(Node && right, expr_bp(static_cast<std::uint8_t>(op->power + 1)));
    // A long chain such as a + b + c grows the tree here without deepening the recursion, so only
    // the height limit in finish can stop it. A refusal lands in left and ends the loop.
    left = binary_node(std::move(*left), op->op, std::move(right));
  }
  return left;
}

Parser::Step<Parser::Node> Parser::binary_node(Node&& left, BinaryOp op, Node&& right) {
  // Height counts nodes on the longest path, with a leaf as 1: a + b is 2 and a + b * c is 3. It
  // and the span are taken before the operands are moved into their boxes.
  const std::uint32_t height = std::max(left.height, right.height) + 1;
  const Span span = left.expr.span.merge(right.expr.span);
  return finish({ExprKind::Binary{box(std::move(left.expr)), op, box(std::move(right.expr))}}, span,
                height);
}

// Postfix forms are attached before any binary operator is considered, so a + b.c adds the member
// c of b.
Parser::Step<Parser::Node> Parser::operand_expr() {
  QUORVEL_ASSIGN_OR_RETURN(Node && operand, prefix_expr());
  return postfix_expr(std::move(operand));
}

// Chooses by the current token without consuming it; the routine it calls takes its own first
// token.
Parser::Step<Parser::Node> Parser::prefix_expr() {
  switch (current_.kind()) {
    case TokenKind::Ident:
    case TokenKind::Count:
    case TokenKind::Sum:
    case TokenKind::Avg:
    case TokenKind::Min:
    case TokenKind::Max:
      return name_expr();
    case TokenKind::Not:
    case TokenKind::Bang:
      return unary_expr(UnaryOp::Not);
    case TokenKind::Minus:
      // Only a sign where an operand starts comes here. In a -1 the minus follows an operand, so
      // expr_bp takes it as subtraction.
      if (number_follows_sign()) return signed_number_expr();
      return unary_expr(UnaryOp::Neg);
    case TokenKind::Plus:
      if (number_follows_sign()) return signed_number_expr();
      // There is no unary plus: +5 is a number, while + 5 and +a reach leaf_expr, which refuses
      // the sign.
      return leaf_expr();
    case TokenKind::Tilde:
      return unary_expr(UnaryOp::BitNot);
    case TokenKind::Case:
      return case_expr();
    case TokenKind::Cast:
      return cast_expr();
    case TokenKind::Exists:
      return exists_expr();
    case TokenKind::LParen:
      return parenthesized_expr();
    case TokenKind::LBracket:
      return array_expr();
    default:
      return leaf_expr();
  }
}

// An identifier, or a call when "(" follows it; COUNT, SUM, AVG, MIN and MAX are always
// calls, named in upper case whatever case the statement used.
Parser::Step<Parser::Node> Parser::name_expr() {
  // Kind and span are saved first, because advancing replaces the current token.
  const TokenKind kind = current_.kind();
  const Span start = current_.span();
  std::string name =
      kind == TokenKind::Ident ? advance().text() : std::string(*aggregate_name(kind));
  if (kind != TokenKind::Ident) {
    bump();
    return call_expr(Ident{std::move(name), start}, start);
  }
  if (current_.kind() == TokenKind::LParen) return call_expr(Ident{std::move(name), start}, start);
  return finish({Ident{std::move(name), start}}, start, 1);
}

// Operands of one token, or the error for a token that starts none.
Parser::Step<Parser::Node> Parser::leaf_expr() {
  const TokenKind kind = current_.kind();
  const Span start = current_.span();
  switch (kind) {
    case TokenKind::IntegerLiteral:
      return finish({Literal{Literal::Integer{advance().int_value()}}}, start, 1);
    case TokenKind::FloatLiteral:
      return finish({Literal{Literal::Float{advance().float_value()}}}, start, 1);
    case TokenKind::StringLiteral:
      return finish({Literal{Literal::String{advance().text()}}}, start, 1);
    case TokenKind::True:
    case TokenKind::False:
      bump();
      return finish({Literal{Literal::Boolean{kind == TokenKind::True}}}, start, 1);
    case TokenKind::Null:
      bump();
      return finish({Literal{Literal::Null{}}}, start, 1);
    // A star in operand position is a wildcard node, which lets COUNT(*) go through the ordinary
    // argument list. Between operands expr_bp reads it as multiplication.
    case TokenKind::Star:
      bump();
      return finish({ExprKind::Wildcard{}}, start, 1);
    default:
      // A soft keyword is a name, never a call: type(x) leaves "(" for the caller.
      if (is_soft_keyword(kind)) {
        QUORVEL_ASSIGN_OR_RETURN(Ident && name, expect_ident_or_keyword());
        return finish({std::move(name)}, start, 1);
      }
      return raise_unexpected(kExpression);
  }
}

Parser::Step<Parser::Node> Parser::unary_expr(UnaryOp op) {
  const Span start = bump();
  // The operand is read above all binary powers but with its postfix forms: -a * b is (-a) * b,
  // and -a.b negates a.b. Going through expr_bp also makes a row of signs count as nesting.
  QUORVEL_ASSIGN_OR_RETURN(Node && operand, expr_bp(kPrefixPower));
  const Span span = start.merge(operand.expr.span);
  return finish({ExprKind::Unary{op, box(std::move(operand.expr))}}, span, operand.height + 1);
}

bool Parser::number_follows_sign() {
  const Token& next = peek();
  // The sign must touch the number: -5 passes, while in - 5 the offsets differ and the minus
  // becomes a plain negation.
  if (next.span().start.offset != current_.span().end.offset) return false;
  return next.kind() == TokenKind::IntegerLiteral || next.kind() == TokenKind::FloatLiteral ||
         is_refused_number(next);
}

Parser::Step<Parser::Node> Parser::signed_number_expr() {
  const bool minus = current_.kind() == TokenKind::Minus;
  // Covers sign and number, and must be taken before either is consumed.
  const Span span = current_.span().merge(peek().span());
  // A number the lexer read is taken as it is: a negated number keeps the form of a negation,
  // which every reader of numbers takes. Only one it refused is read again with its sign, so
  // that the smallest integer, whose magnitude no integer holds, is read, and a refusal names
  // the number as written.
  if (!is_refused_number(peek())) {
    // So -5 is a negation over the literal 5, with height 2, whereas +5 becomes the literal 5
    // alone, its span still covering the sign.
    if (minus) return unary_expr(UnaryOp::Neg);
    bump();
    const Token number = advance();
    if (number.kind() == TokenKind::IntegerLiteral)
      return finish({Literal{Literal::Integer{number.int_value()}}}, span, 1);
    return finish({Literal{Literal::Float{number.float_value()}}}, span, 1);
  }
  // For -9223372036854775808 the digits alone exceed the largest 64-bit integer,
  // 9223372036854775807, but the text with its minus fits.
  const std::string_view written = source_.substr(span.start.offset, span.length());
  const std::expected<NumberValue, NumberFault> value = read_number(written);
  if (!value) {
    return raise_syntax(
        number_refusal(value.error(), written, number_place_,
                       number_word(source_.substr(span.start.offset), span.length())),
        span);
  }
  const auto* integer = std::get_if<std::int64_t>(&*value);
  // Two tokens are consumed, the sign and the number, and only after the text was read with
  // success. The integer pointer stays good because it points into the local value and not into a
  // token.
  bump();
  bump();
  if (integer != nullptr) return finish({Literal{Literal::Integer{*integer}}}, span, 1);
  return finish({Literal{Literal::Float{std::get<double>(*value)}}}, span, 1);
}

Parser::Step<Parser::Node> Parser::case_expr() {
  const Span start = bump();
  CaseExpr c;
  std::uint32_t height = 0;
  // CASE followed directly by WHEN has no operand, and c.operand is left unset. Otherwise an
  // expression comes first, and WHEN must follow it.
  if (current_.kind() != TokenKind::When) {
    QUORVEL_ASSIGN_OR_RETURN(Node && operand, expr_bp(0));
    height = operand.height;
    c.operand = box(std::move(operand.expr));
    if (current_.kind() != TokenKind::When) {
      return raise_syntax("CASE requires at least one WHEN clause", current_.span());
    }
  }
  // Both ways into the loop guarantee that the current token is WHEN, so at least one clause is
  // read. Each clause raises the height to its tallest part.
  while (eat(TokenKind::When)) {
    QUORVEL_ASSIGN_OR_RETURN(Node && condition, expr_bp(0));
    QUORVEL_RETURN_IF_ERROR(expect_span(TokenKind::Then));
    QUORVEL_ASSIGN_OR_RETURN(Node && result, expr_bp(0));
    height = std::max({height, condition.height, result.height});
    c.when_clauses.push_back(WhenClause{std::move(condition.expr), std::move(result.expr)});
  }
  // Without ELSE the clause is left unset. END is required either way and closes the span.
  if (eat(TokenKind::Else)) {
    QUORVEL_ASSIGN_OR_RETURN(Node && else_result, expr_bp(0));
    height = std::max(height, else_result.height);
    c.else_clause = box(std::move(else_result.expr));
  }
  QUORVEL_ASSIGN_OR_RETURN(const Span end, expect_span(TokenKind::End));
  return finish({std::move(c)}, start.merge(end), height + 1);
}

Parser::Step<Parser::Node> Parser::cast_expr() {
  const Span start = bump();
  QUORVEL_RETURN_IF_ERROR(expect_span(TokenKind::LParen));
  // AS has no binding power, so the operand ends there by itself.
  QUORVEL_ASSIGN_OR_RETURN(Node && operand, expr_bp(0));
  QUORVEL_RETURN_IF_ERROR(expect_span(TokenKind::As));
  QUORVEL_ASSIGN_OR_RETURN(DataType && type, data_type());
  QUORVEL_ASSIGN_OR_RETURN(const Span close, expect_span(TokenKind::RParen));
  // The type is not an expression and adds nothing to the height.
  return finish({ExprKind::Cast{box(std::move(operand.expr)), std::move(type)}}, start.merge(close),
                operand.height + 1);
}

Parser::Step<Parser::Node> Parser::exists_expr() {
  const Span start = bump();
  QUORVEL_RETURN_IF_ERROR(expect_span(TokenKind::LParen));
  QUORVEL_RETURN_IF_ERROR(expect_span(TokenKind::Select));
  // SELECT has been consumed, as select_body requires. The query's height counts here, so nesting
  // a subquery cannot hide a tall tree from the limit.
  QUORVEL_ASSIGN_OR_RETURN(Query && query, select_body());
  QUORVEL_ASSIGN_OR_RETURN(const Span close, expect_span(TokenKind::RParen));
  return finish({ExprKind::Exists{std::move(query.select)}}, start.merge(close), query.height + 1);
}

Parser::Step<Parser::Node> Parser::parenthesized_expr() {
  const Span start = bump();
  // An empty pair of parentheses is an empty tuple, a leaf of height 1.
  if (current_.kind() == TokenKind::RParen) {
    const Span span = start.merge(bump());
    return finish({ExprKind::Tuple{}}, span, 1);
  }
  QUORVEL_ASSIGN_OR_RETURN(Node && first, expr_bp(0));
  // The comma is what makes a tuple: (a) is a itself and (a, b) is a tuple. The comma stays unread
  // for tuple_rest.
  if (current_.kind() == TokenKind::Comma) return tuple_rest(start, std::move(first));
  // Parentheses make no node of their own: the inner node widens to cover them.
  QUORVEL_ASSIGN_OR_RETURN(const Span close, expect_span(TokenKind::RParen));
  // Extra parentheses leave the height alone, so ((a)) is still 1 high; they are bounded by the
  // nesting level each expr_bp call takes.
  first.expr.span = first.expr.span.merge(start).merge(close);
  return std::move(first);
}

// Entered at the first comma, so the result has at least two elements. A comma before the closing
// parenthesis is refused, because an expression must follow it.
Parser::Step<Parser::Node> Parser::tuple_rest(Span start, Node&& first) {
  std::vector<Expr> elements;
  std::uint32_t height = first.height;
  elements.push_back(std::move(first.expr));
  while (eat(TokenKind::Comma)) {
    QUORVEL_ASSIGN_OR_RETURN(Node && element, expr_bp(0));
    height = std::max(height, element.height);
    elements.push_back(std::move(element.expr));
  }
  QUORVEL_ASSIGN_OR_RETURN(const Span close, expect_span(TokenKind::RParen));
  return finish({ExprKind::Tuple{std::move(elements)}}, start.merge(close), height + 1);
}

Parser::Step<Parser::Node> Parser::array_expr() {
  const Span start = bump();
  // Unlike parse_vector_list, this leaves number_place_ as it is.
  QUORVEL_ASSIGN_OR_RETURN(Nodes && elements, expr_sequence(TokenKind::RBracket));
  QUORVEL_ASSIGN_OR_RETURN(const Span close, expect_span(TokenKind::RBracket));
  return finish({ExprKind::Array{std::move(elements.exprs)}}, start.merge(close),
                elements.height + 1);
}

Parser::Step<Parser::Node> Parser::call_expr(Ident&& name, Span name_span) {
  // The frames of one more call take about half as much again as those of one more
  // parenthesised expression: a call counts a level of its own besides its arguments'.
  QUORVEL_ASSIGN_OR_RETURN([[maybe_unused]] NestingLevel && level, enter_nesting());
  QUORVEL_RETURN_IF_ERROR(expect_span(TokenKind::LParen));
  // DISTINCT is accepted for any function name and kept as a flag; its meaning is not checked
  // here.
  const bool distinct = eat(TokenKind::Distinct);
  QUORVEL_ASSIGN_OR_RETURN(Nodes && args, expr_sequence(TokenKind::RParen));
  QUORVEL_ASSIGN_OR_RETURN(const Span close, expect_span(TokenKind::RParen));
  return finish({FunctionCall{std::move(name), std::move(args.exprs), distinct}},
                name_span.merge(close), args.height + 1);
}

// Reads expressions up to the closing token and leaves that token to the caller, which needs its
// span. The token is tested only before the first element, so an empty list is fine but a trailing
// comma is not.
Parser::Step<Parser::Nodes> Parser::expr_sequence(TokenKind close) {
  Nodes nodes;
  if (current_.kind() == close) return nodes;
  do {
    QUORVEL_ASSIGN_OR_RETURN(Node && element, expr_bp(0));
    nodes.height = std::max(nodes.height, element.height);
    nodes.exprs.push_back(std::move(element.expr));
  } while (eat(TokenKind::Comma));
  return nodes;
}

// ---------------------------------------------------------------------------------------
// Postfix forms

Parser::Step<Parser::Node> Parser::postfix_expr(Node&& operand) {
  Step<Node> node(std::move(operand));
  // Each form wraps the node built so far, so a.b.c becomes the member c of a.b. An error replaces
  // the node and ends the loop.
  while (node) {
    TokenKind kind = current_.kind();
    bool negated = false;
    if (kind == TokenKind::Not) {
      // NOT belongs to the operand only before IN, LIKE or BETWEEN; otherwise it stays.
      const TokenKind next = peek().kind();
      // The word after NOT is only peeked at, so when the loop breaks NOT is still the current
      // token.
      if (next != TokenKind::In && next != TokenKind::Like && next != TokenKind::Between) break;
      // Consumes NOT, leaving IN, LIKE or BETWEEN as the current token, which the routines below
      // expect to read themselves.
      bump();
      kind = next;
      negated = true;
    }
    switch (kind) {
      case TokenKind::In:
        node = in_expr(std::move(*node), negated);
        break;
      case TokenKind::Like:
        node = like_expr(std::move(*node), negated);
        break;
      case TokenKind::Between:
        node = between_expr(std::move(*node), negated);
        break;
      case TokenKind::Is:
        node = is_null_expr(std::move(*node));
        break;
      case TokenKind::Dot:
        node = member_expr(std::move(*node));
        break;
      default:
        return node;
    }
  }
  return node;
}

Parser::Step<Parser::Node> Parser::is_null_expr(Node&& operand) {
  bump();
  // This NOT stands after IS, so it is read here and not by the lookahead in postfix_expr.
  const bool negated = eat(TokenKind::Not);
  QUORVEL_ASSIGN_OR_RETURN(const Span null, expect_span(TokenKind::Null));
  const Span span = operand.expr.span.merge(null);
  return finish({ExprKind::IsNull{box(std::move(operand.expr)), negated}}, span,
                operand.height + 1);
}

// .name or .*
Parser::Step<Parser::Node> Parser::member_expr(Node&& operand) {
  bump();
  if (current_.kind() == TokenKind::Star) {
    const Span star = bump();
    // Only a bare identifier may stand before the star: t.* passes, while in a.b.* the operand is
    // already a qualified node and is refused.
    auto* qualifier = operand.expr.kind.get_if<Ident>();
    if (!qualifier)
      return raise_syntax("qualified wildcard requires identifier", operand.expr.span);
    // The qualifier keeps the span of its own token; the node spans the operand and "*".
    const Span span = operand.expr.span.merge(star);
    // The qualifier is a name inside the node and not a child expression, so the height is 1.
    return finish({ExprKind::QualifiedWildcard{std::move(*qualifier)}}, span, 1);
  }
  // Keywords, soft ones included, are not names here.
  if (current_.kind() != TokenKind::Ident) return raise_expected(TokenKind::Ident);
  Token field = advance();
  // Taken before the operand is moved into its box on the next line.
  const Span span = operand.expr.span.merge(field.span());
  ExprKind::Qualified qualified{box(std::move(operand.expr)), Ident{field.text(), field.span()}};
  return finish({std::move(qualified)}, span, operand.height + 1);
}

Parser::Step<Parser::Node> Parser::in_expr(Node&& operand, bool negated) {
  QUORVEL_RETURN_IF_ERROR(expect_span(TokenKind::In));
  QUORVEL_RETURN_IF_ERROR(expect_span(TokenKind::LParen));
  // One token after the parenthesis separates a subquery from a list of values.
  if (eat(TokenKind::Select)) return in_subquery_expr(std::move(operand), negated);
  // An empty list, as in a IN (), is accepted and gives no values.
  QUORVEL_ASSIGN_OR_RETURN(Nodes && values, expr_sequence(TokenKind::RParen));
  QUORVEL_ASSIGN_OR_RETURN(const Span close, expect_span(TokenKind::RParen));
  const Span span = operand.expr.span.merge(close);
  const std::uint32_t height = std::max(operand.height, values.height) + 1;
  InList list{InList::Values{std::move(values.exprs)}};
  return finish({ExprKind::In{box(std::move(operand.expr)), std::move(list), negated}}, span,
                height);
}

// IN ( SELECT ... ), entered after the SELECT keyword.
Parser::Step<Parser::Node> Parser::in_subquery_expr(Node&& operand, bool negated) {
  QUORVEL_ASSIGN_OR_RETURN(Query && query, select_body());
  QUORVEL_ASSIGN_OR_RETURN(const Span close, expect_span(TokenKind::RParen));
  const Span span = operand.expr.span.merge(close);
  // The left operand and the subquery are siblings, so the taller one decides the height.
  const std::uint32_t height = std::max(operand.height, query.height) + 1;
  InList list{InList::Subquery{std::move(query.select)}};
  return finish({ExprKind::In{box(std::move(operand.expr)), std::move(list), negated}}, span,
                height);
}

Parser::Step<Parser::Node> Parser::like_expr(Node&& operand, bool negated) {
  QUORVEL_RETURN_IF_ERROR(expect_span(TokenKind::Like));
  // In a LIKE 'x%' AND b the pattern is 'x%' alone: AND has power 3, below the minimum of 19, and
  // is left to the caller.
  QUORVEL_ASSIGN_OR_RETURN(Node && pattern, expr_bp(kPrefixPower));
  const Span span = operand.expr.span.merge(pattern.expr.span);
  const std::uint32_t height = std::max(operand.height, pattern.height) + 1;
  return finish(
      {ExprKind::Like{box(std::move(operand.expr)), box(std::move(pattern.expr)), negated}}, span,
      height);
}

// The AND between the bounds is the form's own: each bound is one operand, so a logical AND
// can only follow the upper bound, and then it joins the whole BETWEEN.
Parser::Step<Parser::Node> Parser::between_expr(Node&& operand, bool negated) {
  QUORVEL_RETURN_IF_ERROR(expect_span(TokenKind::Between));
  // In x BETWEEN 1 AND 5 AND y the lower bound stops at the first AND, which is consumed next. The
  // upper bound stops at the second, which expr_bp then uses to join the finished range with y.
  QUORVEL_ASSIGN_OR_RETURN(Node && low, expr_bp(kPrefixPower));
  QUORVEL_RETURN_IF_ERROR(expect_span(TokenKind::And));
  QUORVEL_ASSIGN_OR_RETURN(Node && high, expr_bp(kPrefixPower));
  const Span span = operand.expr.span.merge(high.expr.span);
  const std::uint32_t height = std::max({operand.height, low.height, high.height}) + 1;
  ExprKind::Between between{box(std::move(operand.expr)), box(std::move(low.expr)),
                            box(std::move(high.expr)), negated};
  return finish({std::move(between)}, span, height);
}

// ---------------------------------------------------------------------------------------
// Data types

namespace {

// An integer literal used as a type length, precision or scale. These are 32-bit numbers;
// a larger one is refused rather than wrapped around to a different size.
ParseResult<std::uint32_t> type_number(Parser& parser) {
  // The token is kept so that a refusal can point at the number. A sign is a token of its own and
  // is refused here.
  QUORVEL_ASSIGN_OR_RETURN(const Token token, parser.expect(TokenKind::IntegerLiteral));
  const std::int64_t value = token.int_value();
  // The check runs on the 64-bit value before narrowing: 4294967295 passes and 4294967296 is
  // refused.
  if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) {
    return fail(ParseError::invalid_number(std::to_string(value), token.span()));
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

Parser::Step<DataType> Parser::data_type() {
  // The type word is consumed whatever it is; even the end of input is a found token here.
  Token word = advance();
  switch (word.kind()) {
    case TokenKind::Int:
      return DataType{DataType::Int{}};
    case TokenKind::Integer:
      return DataType{DataType::Integer{}};
    case TokenKind::Bigint:
      return DataType{DataType::Bigint{}};
    case TokenKind::Smallint:
      return DataType{DataType::Smallint{}};
    case TokenKind::Float:
      return DataType{DataType::Float{}};
    case TokenKind::Double:
      return DataType{DataType::Double{}};
    case TokenKind::Real:
      return DataType{DataType::Real{}};
    case TokenKind::Text:
      return DataType{DataType::Text{}};
    case TokenKind::Boolean:
      return DataType{DataType::Boolean{}};
    case TokenKind::Date:
      return DataType{DataType::Date{}};
    case TokenKind::Time:
      return DataType{DataType::Time{}};
    case TokenKind::Timestamp:
      return DataType{DataType::Timestamp{}};
    case TokenKind::Blob:
      return DataType{DataType::Blob{}};
    case TokenKind::Ident:
      // Any other identifier is taken as a type name, and whether such a type exists is not asked
      // here.
      return DataType{DataType::Custom{word.text()}};
    case TokenKind::Decimal:
    case TokenKind::Numeric: {
      // The two types share one reader, and word, still held, tells afterwards which to build.
      QUORVEL_ASSIGN_OR_RETURN(const auto numbers, parse_precision_scale());
      const auto [precision, scale] = numbers;
      if (word.kind() == TokenKind::Decimal) return DataType{DataType::Decimal{precision, scale}};
      return DataType{DataType::Numeric{precision, scale}};
    }
    case TokenKind::Varchar:
    case TokenKind::Char: {
      QUORVEL_ASSIGN_OR_RETURN(const std::optional<std::uint32_t> length, parse_type_length());
      if (word.kind() == TokenKind::Varchar) return DataType{DataType::Varchar{length}};
      return DataType{DataType::Char{length}};
    }
    default: {
      // The span is copied first because the token is moved into the error in the same call.
      const Span span = word.span();
      return raise(ParseError::unexpected(std::move(word), span, "data type"));
    }
  }
}

ParseResult<std::optional<std::uint32_t>> Parser::parse_type_length() {
  // No parenthesis means no length: VARCHAR gives an empty value and VARCHAR(20) gives 20. With a
  // parenthesis a number is required, so VARCHAR() is refused.
  if (!eat(TokenKind::LParen)) return std::optional<std::uint32_t>{};
  QUORVEL_ASSIGN_OR_RETURN(const std::uint32_t length, type_number(*this));
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::RParen));
  return std::optional<std::uint32_t>{length};
}

ParseResult<std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>>>
Parser::parse_precision_scale() {
  std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>> numbers;
  // DECIMAL gives two empty values, DECIMAL(10) a precision only, and DECIMAL(10, 2) both. A scale
  // therefore never comes without a precision.
  if (!eat(TokenKind::LParen)) return numbers;
  QUORVEL_ASSIGN_OR_RETURN(numbers.first, type_number(*this));
  if (eat(TokenKind::Comma)) {
    QUORVEL_ASSIGN_OR_RETURN(numbers.second, type_number(*this));
  }
  QUORVEL_RETURN_IF_ERROR(expect(TokenKind::RParen));
  return numbers;
}

}  // namespace quorvel::quorvel_parser

#include "quorvel_parser/ast.hpp"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "platform/text/text.hpp"
#include "quorvel_parser/ast_children.hpp"

namespace quorvel::quorvel_parser {
namespace {

template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Expressions and queries nest through each other (an expression holds a query, a query
// holds expressions), and input decides how deep. Copying and freeing therefore treat `Expr`
// and `SelectStmt` as the nodes of a graph walked with explicit work lists, finding each
// node's children through for_each_child; the types in between are handled one node at a
// time, which bounds the native stack.

// ---------------------------------------------------------------------------------------
// Freeing: each node hands its child nodes to a work list before it dies, so every
// destructor that runs finds at most one level below it.

struct Teardown {
  std::vector<Expr> exprs;
  std::vector<SelectStmt> selects;

  void take(Expr& e) { exprs.push_back(std::move(e)); }
  void take(SelectStmt& s) { selects.push_back(std::move(s)); }

  template <typename Node>
  void take_children(Node& node) {
    for_each_child(node, [&](auto& child) { take(child); });
  }

  // Each node popped here has its children taken before it is destroyed, so its own
  // destructor finds nothing left to walk.
  void drain() {
    for (;;) {
      if (!exprs.empty()) {
        Expr e(std::move(exprs.back()));
        exprs.pop_back();
        take_children(e);
      } else if (!selects.empty()) {
        SelectStmt s(std::move(selects.back()));
        selects.pop_back();
        take_children(s);
      } else {
        return;
      }
    }
  }
};

// ---------------------------------------------------------------------------------------
// Copying: each node is first copied as a shell, whose child nodes are empty placeholders
// standing where the source has children; the placeholders are then paired with the
// source's children, in for_each_child order, and filled the same way from a work list.
// Placeholders live in boxes or in lists that are never resized afterwards, so they stay
// where they are until their turn comes.

// While set on a thread, the `Expr` and `SelectStmt` copy constructors make placeholders
// instead of copies: set only while one node is copied as a shell.
thread_local bool copying_shell = false;

class ShellScope {
 public:
  ShellScope() { copying_shell = true; }
  ShellScope(const ShellScope&) = delete;
  ShellScope& operator=(const ShellScope&) = delete;
  ~ShellScope() { copying_shell = false; }
};

void copy_shell(const Expr& from, Expr& to) {
  ShellScope scope;
  to.kind = from.kind;
  to.span = from.span;
}

void copy_shell(const SelectStmt& from, SelectStmt& to) {
  ShellScope scope;
  to.distinct = from.distinct;
  to.columns = from.columns;
  to.from = from.from;
  to.where_clause = from.where_clause;
  to.group_by = from.group_by;
  to.having = from.having;
  to.order_by = from.order_by;
  to.limit = from.limit;
  to.offset = from.offset;
}

class CloneWork {
 public:
  // Copies `from` into `to`, which holds nothing the copy needs to keep.
  template <typename Node>
  void copy(const Node& from, Node& to) {
    copy_node(from, to);
    while (!exprs_.empty() || !selects_.empty()) {
      if (!exprs_.empty()) {
        auto [source, target] = exprs_.back();
        exprs_.pop_back();
        copy_node(*source, *target);
      } else {
        auto [source, target] = selects_.back();
        selects_.pop_back();
        copy_node(*source, *target);
      }
    }
  }

 private:
  template <typename Node>
  void copy_node(const Node& from, Node& to) {
    copy_shell(from, to);
    const std::size_t first_expr = exprs_.size();
    const std::size_t first_select = selects_.size();
    for_each_child(from, [&](const auto& child) { add_source(child); });
    std::size_t next_expr = first_expr;
    std::size_t next_select = first_select;
    for_each_child(to, [&](auto& child) { add_target(child, next_expr, next_select); });
  }

  void add_source(const Expr& e) { exprs_.emplace_back(&e, nullptr); }
  void add_source(const SelectStmt& s) { selects_.emplace_back(&s, nullptr); }
  // The shell has a placeholder for every source child, in the same order.
  void add_target(Expr& e, std::size_t& next_expr, std::size_t&) {
    exprs_[next_expr++].second = &e;
  }
  void add_target(SelectStmt& s, std::size_t&, std::size_t& next_select) {
    selects_[next_select++].second = &s;
  }

  std::vector<std::pair<const Expr*, Expr*>> exprs_;
  std::vector<std::pair<const SelectStmt*, SelectStmt*>> selects_;
};

// ---------------------------------------------------------------------------------------
// Debug text: each type writes its own text as a list of pieces in which child nodes stay
// references; the printer expands the references one at a time from a stack.

struct Piece {
  std::string text;
  const Expr* expr = nullptr;
  const SelectStmt* select = nullptr;
};

class Out {
 public:
  explicit Out(std::vector<Piece>& pieces) : pieces_(pieces) {}

  Out& operator<<(std::string_view text) {
    if (pieces_.empty() || pieces_.back().expr || pieces_.back().select) pieces_.emplace_back();
    pieces_.back().text += text;
    return *this;
  }
  Out& operator<<(const Expr& e) {
    pieces_.push_back(Piece{{}, &e, nullptr});
    return *this;
  }
  Out& operator<<(const SelectStmt& s) {
    pieces_.push_back(Piece{{}, nullptr, &s});
    return *this;
  }

 private:
  std::vector<Piece>& pieces_;
};

void emit(Out& out, const Expr& e) { out << e; }
void emit(Out& out, const SelectStmt& s) { out << s; }
void emit(Out& out, bool b) { out << (b ? "true" : "false"); }
void emit(Out& out, std::uint32_t n) { out << std::to_string(n); }
void emit(Out& out, const Ident& ident) {
  out << "Ident { name: " << platform::text::debug_quote(ident.name)
      << ", span: " << ident.span.debug() << " }";
}
void emit(Out& out, NullsOrder nulls) { out << debug(nulls); }

// A required child that is missing (only after a move) prints as None rather than failing.
template <typename T>
void emit(Out& out, const Box<T>& child) {
  if (child) {
    emit(out, *child);
  } else {
    out << "None";
  }
}

template <typename T>
void emit_optional(Out& out, const T* value) {
  if (!value) {
    out << "None";
    return;
  }
  out << "Some(";
  emit(out, *value);
  out << ")";
}
template <typename T>
void emit(Out& out, const std::optional<T>& value) {
  emit_optional(out, value ? &*value : nullptr);
}

template <typename T>
void emit(Out& out, const std::vector<T>& list) {
  out << "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out << ", ";
    emit(out, list[i]);
  }
  out << "]";
}

void emit(Out& out, const Literal& literal) {
  std::visit(
      Overloaded{
          [&](const Literal::Null&) { out << "Null"; },
          [&](const Literal::Boolean& v) { out << (v.value ? "Boolean(true)" : "Boolean(false)"); },
          [&](const Literal::Integer& v) { out << "Integer(" << std::to_string(v.value) << ")"; },
          [&](const Literal::Float& v) {
            out << "Float(" << platform::text::float_debug(v.value) << ")";
          },
          [&](const Literal::String& v) {
            out << "String(" << platform::text::debug_quote(v.value) << ")";
          },
      },
      literal.value);
}

void emit(Out& out, const DataType& type) {
  const auto precision_scale = [&](std::string_view name, const auto& v) {
    out << name << "(";
    emit(out, v.precision);
    out << ", ";
    emit(out, v.scale);
    out << ")";
  };
  const auto length = [&](std::string_view name, const auto& v) {
    out << name << "(";
    emit(out, v.length);
    out << ")";
  };
  std::visit(Overloaded{
                 [&](const DataType::Int&) { out << "Int"; },
                 [&](const DataType::Integer&) { out << "Integer"; },
                 [&](const DataType::Bigint&) { out << "Bigint"; },
                 [&](const DataType::Smallint&) { out << "Smallint"; },
                 [&](const DataType::Float&) { out << "Float"; },
                 [&](const DataType::Double&) { out << "Double"; },
                 [&](const DataType::Real&) { out << "Real"; },
                 [&](const DataType::Decimal& v) { precision_scale("Decimal", v); },
                 [&](const DataType::Numeric& v) { precision_scale("Numeric", v); },
                 [&](const DataType::Varchar& v) { length("Varchar", v); },
                 [&](const DataType::Char& v) { length("Char", v); },
                 [&](const DataType::Text&) { out << "Text"; },
                 [&](const DataType::Boolean&) { out << "Boolean"; },
                 [&](const DataType::Date&) { out << "Date"; },
                 [&](const DataType::Time&) { out << "Time"; },
                 [&](const DataType::Timestamp&) { out << "Timestamp"; },
                 [&](const DataType::Blob&) { out << "Blob"; },
                 [&](const DataType::Custom& v) {
                   out << "Custom(" << platform::text::debug_quote(v.name) << ")";
                 },
             },
             type.value);
}

void emit(Out& out, const FunctionCall& call) {
  out << "FunctionCall { name: ";
  emit(out, call.name);
  out << ", args: ";
  emit(out, call.args);
  out << ", distinct: ";
  emit(out, call.distinct);
  out << " }";
}

void emit(Out& out, const WhenClause& when) {
  out << "WhenClause { condition: " << when.condition << ", result: " << when.result << " }";
}

void emit(Out& out, const CaseExpr& c) {
  out << "CaseExpr { operand: ";
  emit_optional(out, c.operand.get());
  out << ", when_clauses: ";
  emit(out, c.when_clauses);
  out << ", else_clause: ";
  emit_optional(out, c.else_clause.get());
  out << " }";
}

void emit(Out& out, const InList& list) {
  std::visit(Overloaded{[&](const InList::Values& v) {
                          out << "Values(";
                          emit(out, v.values);
                          out << ")";
                        },
                        [&](const InList::Subquery& v) {
                          out << "Subquery(";
                          emit(out, v.query);
                          out << ")";
                        }},
             list.value);
}

void emit(Out& out, const ExprKind& kind) {
  std::visit(Overloaded{
                 [&](const Literal& v) {
                   out << "Literal(";
                   emit(out, v);
                   out << ")";
                 },
                 [&](const Ident& v) {
                   out << "Ident(";
                   emit(out, v);
                   out << ")";
                 },
                 [&](const ExprKind::Qualified& v) {
                   out << "Qualified(";
                   emit(out, v.qualifier);
                   out << ", ";
                   emit(out, v.name);
                   out << ")";
                 },
                 [&](const ExprKind::Binary& v) {
                   out << "Binary(";
                   emit(out, v.left);
                   out << ", " << debug(v.op) << ", ";
                   emit(out, v.right);
                   out << ")";
                 },
                 [&](const ExprKind::Unary& v) {
                   out << "Unary(" << debug(v.op) << ", ";
                   emit(out, v.operand);
                   out << ")";
                 },
                 [&](const FunctionCall& v) {
                   out << "Call(";
                   emit(out, v);
                   out << ")";
                 },
                 [&](const CaseExpr& v) {
                   out << "Case(";
                   emit(out, v);
                   out << ")";
                 },
                 [&](const ExprKind::Subquery& v) {
                   out << "Subquery(";
                   emit(out, v.query);
                   out << ")";
                 },
                 [&](const ExprKind::Exists& v) {
                   out << "Exists(";
                   emit(out, v.query);
                   out << ")";
                 },
                 [&](const ExprKind::In& v) {
                   out << "In { expr: ";
                   emit(out, v.expr);
                   out << ", list: ";
                   emit(out, v.list);
                   out << ", negated: ";
                   emit(out, v.negated);
                   out << " }";
                 },
                 [&](const ExprKind::Between& v) {
                   out << "Between { expr: ";
                   emit(out, v.expr);
                   out << ", low: ";
                   emit(out, v.low);
                   out << ", high: ";
                   emit(out, v.high);
                   out << ", negated: ";
                   emit(out, v.negated);
                   out << " }";
                 },
                 [&](const ExprKind::Like& v) {
                   out << "Like { expr: ";
                   emit(out, v.expr);
                   out << ", pattern: ";
                   emit(out, v.pattern);
                   out << ", negated: ";
                   emit(out, v.negated);
                   out << " }";
                 },
                 [&](const ExprKind::IsNull& v) {
                   out << "IsNull { expr: ";
                   emit(out, v.expr);
                   out << ", negated: ";
                   emit(out, v.negated);
                   out << " }";
                 },
                 [&](const ExprKind::Array& v) {
                   out << "Array(";
                   emit(out, v.elements);
                   out << ")";
                 },
                 [&](const ExprKind::Tuple& v) {
                   out << "Tuple(";
                   emit(out, v.elements);
                   out << ")";
                 },
                 [&](const ExprKind::Cast& v) {
                   out << "Cast(";
                   emit(out, v.expr);
                   out << ", ";
                   emit(out, v.type);
                   out << ")";
                 },
                 [&](const ExprKind::Wildcard&) { out << "Wildcard"; },
                 [&](const ExprKind::QualifiedWildcard& v) {
                   out << "QualifiedWildcard(";
                   emit(out, v.qualifier);
                   out << ")";
                 },
             },
             kind.value);
}

void emit(Out& out, const SelectItem& item) {
  out << "SelectItem { expr: " << item.expr << ", alias: ";
  emit(out, item.alias);
  out << " }";
}

void emit(Out& out, const TableRefKind& kind) {
  std::visit(Overloaded{[&](const TableRefKind::Table& v) {
                          out << "Table(";
                          emit(out, v.name);
                          out << ")";
                        },
                        [&](const TableRefKind::Subquery& v) {
                          out << "Subquery(";
                          emit(out, v.query);
                          out << ")";
                        }},
             kind.value);
}

void emit(Out& out, const TableRef& ref) {
  out << "TableRef { kind: ";
  emit(out, ref.kind);
  out << ", alias: ";
  emit(out, ref.alias);
  out << ", span: " << ref.span.debug() << " }";
}

void emit(Out& out, const JoinCondition& condition) {
  std::visit(Overloaded{[&](const JoinCondition::On& v) { out << "On(" << v.expr << ")"; },
                        [&](const JoinCondition::Using& v) {
                          out << "Using(";
                          emit(out, v.columns);
                          out << ")";
                        }},
             condition.value);
}

void emit(Out& out, const Join& join) {
  out << "Join { kind: " << debug(join.kind) << ", table: ";
  emit(out, join.table);
  out << ", condition: ";
  emit(out, join.condition);
  out << ", span: " << join.span.debug() << " }";
}

void emit(Out& out, const FromClause& from) {
  out << "FromClause { table: ";
  emit(out, from.table);
  out << ", joins: ";
  emit(out, from.joins);
  out << " }";
}

void emit(Out& out, const OrderByItem& item) {
  out << "OrderByItem { expr: " << item.expr << ", direction: " << debug(item.direction)
      << ", nulls: ";
  emit(out, item.nulls);
  out << " }";
}

// The text of the node itself, with its child nodes left as references.
void expand(Out& out, const Expr& e) {
  out << "Expr { kind: ";
  emit(out, e.kind);
  out << ", span: " << e.span.debug() << " }";
}

void expand(Out& out, const SelectStmt& s) {
  out << "SelectStmt { distinct: ";
  emit(out, s.distinct);
  out << ", columns: ";
  emit(out, s.columns);
  out << ", from: ";
  emit(out, s.from);
  out << ", where_clause: ";
  emit(out, s.where_clause);
  out << ", group_by: ";
  emit(out, s.group_by);
  out << ", having: ";
  emit(out, s.having);
  out << ", order_by: ";
  emit(out, s.order_by);
  out << ", limit: ";
  emit(out, s.limit);
  out << ", offset: ";
  emit(out, s.offset);
  out << " }";
}

template <typename T>
std::string render(const T& value) {
  std::vector<Piece> pending;
  {
    std::vector<Piece> top;
    Out out(top);
    emit(out, value);
    pending.assign(std::make_move_iterator(top.rbegin()), std::make_move_iterator(top.rend()));
  }
  std::string text;
  std::vector<Piece> scratch;
  while (!pending.empty()) {
    Piece piece = std::move(pending.back());
    pending.pop_back();
    if (!piece.expr && !piece.select) {
      text += piece.text;
      continue;
    }
    scratch.clear();
    Out out(scratch);
    if (piece.expr) {
      expand(out, *piece.expr);
    } else {
      expand(out, *piece.select);
    }
    for (auto it = scratch.rbegin(); it != scratch.rend(); ++it) pending.push_back(std::move(*it));
  }
  return text;
}

}  // namespace

std::string_view debug(BinaryOp op) {
  switch (op) {
    case BinaryOp::Add:
      return "Add";
    case BinaryOp::Sub:
      return "Sub";
    case BinaryOp::Mul:
      return "Mul";
    case BinaryOp::Div:
      return "Div";
    case BinaryOp::Mod:
      return "Mod";
    case BinaryOp::Eq:
      return "Eq";
    case BinaryOp::Ne:
      return "Ne";
    case BinaryOp::Lt:
      return "Lt";
    case BinaryOp::Le:
      return "Le";
    case BinaryOp::Gt:
      return "Gt";
    case BinaryOp::Ge:
      return "Ge";
    case BinaryOp::And:
      return "And";
    case BinaryOp::Or:
      return "Or";
    case BinaryOp::Concat:
      return "Concat";
    case BinaryOp::BitAnd:
      return "BitAnd";
    case BinaryOp::BitOr:
      return "BitOr";
    case BinaryOp::BitXor:
      return "BitXor";
    case BinaryOp::Shl:
      return "Shl";
    case BinaryOp::Shr:
      return "Shr";
  }
  return "?";
}

std::string_view debug(UnaryOp op) {
  switch (op) {
    case UnaryOp::Not:
      return "Not";
    case UnaryOp::Neg:
      return "Neg";
    case UnaryOp::BitNot:
      return "BitNot";
  }
  return "?";
}

std::string_view debug(JoinKind kind) {
  switch (kind) {
    case JoinKind::Inner:
      return "Inner";
    case JoinKind::Left:
      return "Left";
    case JoinKind::Right:
      return "Right";
    case JoinKind::Full:
      return "Full";
    case JoinKind::Cross:
      return "Cross";
    case JoinKind::Natural:
      return "Natural";
  }
  return "?";
}

std::string_view debug(SortDirection direction) {
  return direction == SortDirection::Asc ? "Asc" : "Desc";
}

std::string_view debug(NullsOrder nulls) { return nulls == NullsOrder::First ? "First" : "Last"; }

std::string Ident::debug() const { return render(*this); }
std::string Literal::debug() const { return render(*this); }
std::string DataType::debug() const { return render(*this); }
std::string FunctionCall::debug() const { return render(*this); }
std::string CaseExpr::debug() const { return render(*this); }
std::string InList::debug() const { return render(*this); }
std::string ExprKind::debug() const { return render(*this); }
std::string Expr::debug() const { return render(*this); }
std::string WhenClause::debug() const { return render(*this); }
std::string SelectItem::debug() const { return render(*this); }
std::string TableRefKind::debug() const { return render(*this); }
std::string TableRef::debug() const { return render(*this); }
std::string JoinCondition::debug() const { return render(*this); }
std::string Join::debug() const { return render(*this); }
std::string FromClause::debug() const { return render(*this); }
std::string OrderByItem::debug() const { return render(*this); }
std::string SelectStmt::debug() const { return render(*this); }

Expr::Expr() = default;
Expr::Expr(ExprKind kind, Span span) : kind(std::move(kind)), span(span) {}
Expr::Expr(Expr&&) noexcept = default;
Expr& Expr::operator=(Expr&&) noexcept = default;

Expr::Expr(const Expr& other) {
  if (copying_shell) return;
  CloneWork().copy(other, *this);
}

Expr& Expr::operator=(const Expr& other) {
  if (this != &other) *this = Expr(other);
  return *this;
}

Expr::~Expr() {
  Teardown teardown;
  teardown.take_children(*this);
  teardown.drain();
}

SelectStmt::SelectStmt(const SelectStmt& other) {
  if (copying_shell) return;
  CloneWork().copy(other, *this);
}

SelectStmt& SelectStmt::operator=(const SelectStmt& other) {
  if (this != &other) *this = SelectStmt(other);
  return *this;
}

SelectStmt::~SelectStmt() {
  Teardown teardown;
  teardown.take_children(*this);
  teardown.drain();
}

}  // namespace quorvel::quorvel_parser

#pragma once

// Expressions of the syntax tree: `Expr` with its `ExprKind`, the pieces inside it (`Ident`,
// `Literal`, `FunctionCall`, `CaseExpr`, `InList`, `WhenClause`), the column `DataType`, and
// `Box`, the owning pointer every tree node nests through. What a tree promises as a whole
// (ownership, depth, debug text, threads) is said in ast.hpp.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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

// True when `tag` names the alternative of `Sum::value` at its own position: each sum type's
// `Tag` is its variant's index, so a tag reordered apart from its alternative must not build.
template <typename Sum, auto tag, typename Alternative>
inline constexpr bool kTagNamesAlternative =
    std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(tag), decltype(Sum::value)>,
                   Alternative>;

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

static_assert(kTagNamesAlternative<Literal, Literal::Tag::Null, Literal::Null> &&
              kTagNamesAlternative<Literal, Literal::Tag::Boolean, Literal::Boolean> &&
              kTagNamesAlternative<Literal, Literal::Tag::Integer, Literal::Integer> &&
              kTagNamesAlternative<Literal, Literal::Tag::Float, Literal::Float> &&
              kTagNamesAlternative<Literal, Literal::Tag::String, Literal::String> &&
              std::variant_size_v<decltype(Literal::value)> == 5);

enum class BinaryOp {
  Add,
  Sub,
  Mul,
  Div,
  Mod,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
  And,
  Or,
  Concat,
  BitAnd,
  BitOr,
  BitXor,
  Shl,
  Shr,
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
    Int,
    Integer,
    Bigint,
    Smallint,
    Float,
    Double,
    Real,
    Decimal,
    Numeric,
    Varchar,
    Char,
    Text,
    Boolean,
    Date,
    Time,
    Timestamp,
    Blob,
    Custom,
  };

  std::variant<Int, Integer, Bigint, Smallint, Float, Double, Real, Decimal, Numeric, Varchar, Char,
               Text, Boolean, Date, Time, Timestamp, Blob, Custom>
      value;

  Tag tag() const { return static_cast<Tag>(value.index()); }
  // Varchar(Some(255)), Decimal(Some(10), Some(2)), Numeric(None, None), Custom("geo"), Date
  std::string debug() const;
};

static_assert(kTagNamesAlternative<DataType, DataType::Tag::Int, DataType::Int> &&
              kTagNamesAlternative<DataType, DataType::Tag::Integer, DataType::Integer> &&
              kTagNamesAlternative<DataType, DataType::Tag::Bigint, DataType::Bigint> &&
              kTagNamesAlternative<DataType, DataType::Tag::Smallint, DataType::Smallint> &&
              kTagNamesAlternative<DataType, DataType::Tag::Float, DataType::Float> &&
              kTagNamesAlternative<DataType, DataType::Tag::Double, DataType::Double> &&
              kTagNamesAlternative<DataType, DataType::Tag::Real, DataType::Real> &&
              kTagNamesAlternative<DataType, DataType::Tag::Decimal, DataType::Decimal> &&
              kTagNamesAlternative<DataType, DataType::Tag::Numeric, DataType::Numeric> &&
              kTagNamesAlternative<DataType, DataType::Tag::Varchar, DataType::Varchar> &&
              kTagNamesAlternative<DataType, DataType::Tag::Char, DataType::Char> &&
              kTagNamesAlternative<DataType, DataType::Tag::Text, DataType::Text> &&
              kTagNamesAlternative<DataType, DataType::Tag::Boolean, DataType::Boolean> &&
              kTagNamesAlternative<DataType, DataType::Tag::Date, DataType::Date> &&
              kTagNamesAlternative<DataType, DataType::Tag::Time, DataType::Time> &&
              kTagNamesAlternative<DataType, DataType::Tag::Timestamp, DataType::Timestamp> &&
              kTagNamesAlternative<DataType, DataType::Tag::Blob, DataType::Blob> &&
              kTagNamesAlternative<DataType, DataType::Tag::Custom, DataType::Custom> &&
              std::variant_size_v<decltype(DataType::value)> == 18);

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

static_assert(kTagNamesAlternative<InList, InList::Tag::Values, InList::Values> &&
              kTagNamesAlternative<InList, InList::Tag::Subquery, InList::Subquery> &&
              std::variant_size_v<decltype(InList::value)> == 2);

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
    Literal,
    Ident,
    Qualified,
    Binary,
    Unary,
    Call,
    Case,
    Subquery,
    Exists,
    In,
    Between,
    Like,
    IsNull,
    Array,
    Tuple,
    Cast,
    Wildcard,
    QualifiedWildcard,
  };

  std::variant<Literal, Ident, Qualified, Binary, Unary, FunctionCall, CaseExpr, Subquery, Exists,
               In, Between, Like, IsNull, Array, Tuple, Cast, Wildcard, QualifiedWildcard>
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

  // Binary(Expr { ... }, Add, Expr { ... })
  std::string debug() const;
};

static_assert(
    kTagNamesAlternative<ExprKind, ExprKind::Tag::Literal, Literal> &&
    kTagNamesAlternative<ExprKind, ExprKind::Tag::Ident, Ident> &&
    kTagNamesAlternative<ExprKind, ExprKind::Tag::Qualified, ExprKind::Qualified> &&
    kTagNamesAlternative<ExprKind, ExprKind::Tag::Binary, ExprKind::Binary> &&
    kTagNamesAlternative<ExprKind, ExprKind::Tag::Unary, ExprKind::Unary> &&
    kTagNamesAlternative<ExprKind, ExprKind::Tag::Call, FunctionCall> &&
    kTagNamesAlternative<ExprKind, ExprKind::Tag::Case, CaseExpr> &&
    kTagNamesAlternative<ExprKind, ExprKind::Tag::Subquery, ExprKind::Subquery> &&
    kTagNamesAlternative<ExprKind, ExprKind::Tag::Exists, ExprKind::Exists> &&
    kTagNamesAlternative<ExprKind, ExprKind::Tag::In, ExprKind::In> &&
    kTagNamesAlternative<ExprKind, ExprKind::Tag::Between, ExprKind::Between> &&
    kTagNamesAlternative<ExprKind, ExprKind::Tag::Like, ExprKind::Like> &&
    kTagNamesAlternative<ExprKind, ExprKind::Tag::IsNull, ExprKind::IsNull> &&
    kTagNamesAlternative<ExprKind, ExprKind::Tag::Array, ExprKind::Array> &&
    kTagNamesAlternative<ExprKind, ExprKind::Tag::Tuple, ExprKind::Tuple> &&
    kTagNamesAlternative<ExprKind, ExprKind::Tag::Cast, ExprKind::Cast> &&
    kTagNamesAlternative<ExprKind, ExprKind::Tag::Wildcard, ExprKind::Wildcard> &&
    kTagNamesAlternative<ExprKind, ExprKind::Tag::QualifiedWildcard, ExprKind::QualifiedWildcard> &&
    std::variant_size_v<decltype(ExprKind::value)> == 18);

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

}  // namespace quorvel::quorvel_parser

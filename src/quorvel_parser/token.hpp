#pragma once

// The vocabulary of the query language: the closed set of token kinds, the keyword table
// that turns a word into a keyword kind, and the texts that parse errors quote for a kind.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quorvel_parser/span.hpp"

namespace quorvel::quorvel_parser {

// clang-format off
// The 206 keywords as (kind, text). The order is the kinds' numbering (4 to 209): the keyword
// table, the soft-keyword ranges and the statement dispatch are stated in those numbers, so
// an entry is never moved or inserted in the middle.
#define QUORVEL_PARSER_KEYWORDS(X) \
  X(True, "TRUE")                  \
  X(False, "FALSE")                \
  X(Null, "NULL")                  \
  X(Select, "SELECT")              \
  X(From, "FROM")                  \
  X(Where, "WHERE")                \
  X(And, "AND")                    \
  X(Or, "OR")                      \
  X(Not, "NOT")                    \
  X(In, "IN")                      \
  X(Is, "IS")                      \
  X(Like, "LIKE")                  \
  X(Between, "BETWEEN")            \
  X(Case, "CASE")                  \
  X(When, "WHEN")                  \
  X(Then, "THEN")                  \
  X(Else, "ELSE")                  \
  X(End, "END")                    \
  X(As, "AS")                      \
  X(On, "ON")                      \
  X(Join, "JOIN")                  \
  X(Left, "LEFT")                  \
  X(Right, "RIGHT")                \
  X(Inner, "INNER")                \
  X(Outer, "OUTER")                \
  X(Full, "FULL")                  \
  X(Cross, "CROSS")                \
  X(Natural, "NATURAL")            \
  X(Using, "USING")                \
  X(Group, "GROUP")                \
  X(By, "BY")                      \
  X(Having, "HAVING")              \
  X(Order, "ORDER")                \
  X(Asc, "ASC")                    \
  X(Desc, "DESC")                  \
  X(Nulls, "NULLS")                \
  X(First, "FIRST")                \
  X(Last, "LAST")                  \
  X(Limit, "LIMIT")                \
  X(Offset, "OFFSET")              \
  X(Distinct, "DISTINCT")          \
  X(All, "ALL")                    \
  X(Union, "UNION")                \
  X(Intersect, "INTERSECT")        \
  X(Except, "EXCEPT")              \
  X(Exists, "EXISTS")              \
  X(Cast, "CAST")                  \
  X(Any, "ANY")                    \
  X(Insert, "INSERT")              \
  X(Into, "INTO")                  \
  X(Values, "VALUES")              \
  X(Update, "UPDATE")              \
  X(Set, "SET")                    \
  X(Delete, "DELETE")              \
  X(Create, "CREATE")              \
  X(Table, "TABLE")                \
  X(Index, "INDEX")                \
  X(Drop, "DROP")                  \
  X(Alter, "ALTER")                \
  X(Add, "ADD")                    \
  X(Column, "COLUMN")              \
  X(Primary, "PRIMARY")            \
  X(Key, "KEY")                    \
  X(Foreign, "FOREIGN")            \
  X(References, "REFERENCES")      \
  X(Unique, "UNIQUE")              \
  X(Check, "CHECK")                \
  X(Default, "DEFAULT")            \
  X(Constraint, "CONSTRAINT")      \
  X(Cascade, "CASCADE")            \
  X(Restrict, "RESTRICT")          \
  X(If, "IF")                      \
  X(Show, "SHOW")                  \
  X(Tables, "TABLES")              \
  X(Describe, "DESCRIBE")          \
  X(Embeddings, "EMBEDDINGS")      \
  X(Int, "INT")                    \
  X(Integer, "INTEGER")            \
  X(Bigint, "BIGINT")              \
  X(Smallint, "SMALLINT")          \
  X(Float, "FLOAT")                \
  X(Double, "DOUBLE")              \
  X(Real, "REAL")                  \
  X(Decimal, "DECIMAL")            \
  X(Numeric, "NUMERIC")            \
  X(Varchar, "VARCHAR")            \
  X(Char, "CHAR")                  \
  X(Text, "TEXT")                  \
  X(Boolean, "BOOLEAN")            \
  X(Date, "DATE")                  \
  X(Time, "TIME")                  \
  X(Timestamp, "TIMESTAMP")        \
  X(Blob, "BLOB")                  \
  X(Count, "COUNT")                \
  X(Sum, "SUM")                    \
  X(Avg, "AVG")                    \
  X(Min, "MIN")                    \
  X(Max, "MAX")                    \
  X(Node, "NODE")                  \
  X(Edge, "EDGE")                  \
  X(Neighbors, "NEIGHBORS")        \
  X(Path, "PATH")                  \
  X(Get, "GET")                    \
  X(List, "LIST")                  \
  X(Store, "STORE")                \
  X(Outgoing, "OUTGOING")          \
  X(Incoming, "INCOMING")          \
  X(Both, "BOTH")                  \
  X(Shortest, "SHORTEST")          \
  X(Properties, "PROPERTIES")      \
  X(Label, "LABEL")                \
  X(Vertex, "VERTEX")              \
  X(Vertices, "VERTICES")          \
  X(Edges, "EDGES")                \
  X(Embed, "EMBED")                \
  X(Similar, "SIMILAR")            \
  X(Vector, "VECTOR")              \
  X(Embedding, "EMBEDDING")        \
  X(Dimension, "DIMENSION")        \
  X(Distance, "DISTANCE")          \
  X(Cosine, "COSINE")              \
  X(Euclidean, "EUCLIDEAN")        \
  X(DotProduct, "DOT_PRODUCT")     \
  X(Build, "BUILD")                \
  X(Batch, "BATCH")                \
  X(Find, "FIND")                  \
  X(With, "WITH")                  \
  X(Return, "RETURN")              \
  X(Match, "MATCH")                \
  X(Entity, "ENTITY")              \
  X(Connected, "CONNECTED")        \
  X(Rows, "ROWS")                  \
  X(Vault, "VAULT")                \
  X(Grant, "GRANT")                \
  X(Revoke, "REVOKE")              \
  X(Rotate, "ROTATE")              \
  X(Cache, "CACHE")                \
  X(Init, "INIT")                  \
  X(Stats, "STATS")                \
  X(Clear, "CLEAR")                \
  X(Evict, "EVICT")                \
  X(Put, "PUT")                    \
  X(Semantic, "SEMANTIC")          \
  X(Threshold, "THRESHOLD")        \
  X(Checkpoint, "CHECKPOINT")      \
  X(Checkpoints, "CHECKPOINTS")    \
  X(Rollback, "ROLLBACK")          \
  X(Chain, "CHAIN")                \
  X(Begin, "BEGIN")                \
  X(Commit, "COMMIT")              \
  X(Transaction, "TRANSACTION")    \
  X(History, "HISTORY")            \
  X(Drift, "DRIFT")                \
  X(Codebook, "CODEBOOK")          \
  X(Global, "GLOBAL")              \
  X(Local, "LOCAL")                \
  X(Analyze, "ANALYZE")            \
  X(Height, "HEIGHT")              \
  X(Transitions, "TRANSITIONS")    \
  X(Tip, "TIP")                    \
  X(Block, "BLOCK")                \
  X(Cluster, "CLUSTER")            \
  X(Connect, "CONNECT")            \
  X(Disconnect, "DISCONNECT")      \
  X(Status, "STATUS")              \
  X(Nodes, "NODES")                \
  X(Leader, "LEADER")              \
  X(Blobs, "BLOBS")                \
  X(Info, "INFO")                  \
  X(Link, "LINK")                  \
  X(Unlink, "UNLINK")              \
  X(Links, "LINKS")                \
  X(Tag, "TAG")                    \
  X(Untag, "UNTAG")                \
  X(Verify, "VERIFY")              \
  X(Gc, "GC")                      \
  X(Repair, "REPAIR")              \
  X(To, "TO")                      \
  X(For, "FOR")                    \
  X(Meta, "META")                  \
  X(Artifacts, "ARTIFACTS")        \
  X(Pagerank, "PAGERANK")          \
  X(Betweenness, "BETWEENNESS")    \
  X(Closeness, "CLOSENESS")        \
  X(Eigenvector, "EIGENVECTOR")    \
  X(Centrality, "CENTRALITY")      \
  X(Louvain, "LOUVAIN")            \
  X(Communities, "COMMUNITIES")    \
  X(Propagation, "PROPAGATION")    \
  X(Damping, "DAMPING")            \
  X(Tolerance, "TOLERANCE")        \
  X(Iterations, "ITERATIONS")      \
  X(Sampling, "SAMPLING")          \
  X(Resolution, "RESOLUTION")      \
  X(Passes, "PASSES")              \
  X(Weighted, "WEIGHTED")          \
  X(Variable, "VARIABLE")          \
  X(Hops, "HOPS")                  \
  X(Depth, "DEPTH")                \
  X(Skip, "SKIP")                  \
  X(Total, "TOTAL")                \
  X(Pattern, "PATTERN")            \
  X(Aggregate, "AGGREGATE")        \
  X(Property, "PROPERTY")          \
  X(Type, "TYPE")                  \
  X(Graph, "GRAPH")

// The 38 operators and punctuation marks as (kind, text), numbered 210 to 247.
#define QUORVEL_PARSER_OPERATORS(X) \
  X(Plus, "+")                      \
  X(Minus, "-")                     \
  X(Star, "*")                      \
  X(Slash, "/")                     \
  X(Percent, "%")                   \
  X(Eq, "=")                        \
  X(Ne, "!=")                       \
  X(Lt, "<")                        \
  X(Le, "<=")                       \
  X(Gt, ">")                        \
  X(Ge, ">=")                       \
  X(Concat, "||")                   \
  X(AndAnd, "&&")                   \
  X(Bang, "!")                      \
  X(Tilde, "~")                     \
  X(Caret, "^")                     \
  X(Amp, "&")                       \
  X(Pipe, "|")                      \
  X(Shl, "<<")                      \
  X(Shr, ">>")                      \
  X(LParen, "(")                    \
  X(RParen, ")")                    \
  X(LBracket, "[")                  \
  X(RBracket, "]")                  \
  X(LBrace, "{")                    \
  X(RBrace, "}")                    \
  X(Comma, ",")                     \
  X(Dot, ".")                       \
  X(Semicolon, ";")                 \
  X(Colon, ":")                     \
  X(ColonColon, "::")               \
  X(Arrow, "->")                    \
  X(FatArrow, "=>")                 \
  X(Question, "?")                  \
  X(At, "@")                        \
  X(Hash, "#")                      \
  X(Dollar, "$")                    \
  X(Underscore, "_")

// What a token is. The numbers are fixed (0 to 249) and callers may compare ranges of them:
// 0 to 3 are the literal and identifier kinds, 4 to 209 the keywords, 210 to 247 the
// operators and punctuation, then end of input and the lexical error.
enum class TokenKind : std::uint8_t {
  Ident = 0,
  IntegerLiteral = 1,
  FloatLiteral = 2,
  StringLiteral = 3,
#define QUORVEL_PARSER_ENUMERATOR(name, text) name,
  QUORVEL_PARSER_KEYWORDS(QUORVEL_PARSER_ENUMERATOR)
  QUORVEL_PARSER_OPERATORS(QUORVEL_PARSER_ENUMERATOR)
#undef QUORVEL_PARSER_ENUMERATOR
  Eof,
  Error,
};
// clang-format on

inline constexpr int kTokenKindCount = 250;
inline constexpr TokenKind kFirstKeyword = TokenKind::True;
inline constexpr TokenKind kLastKeyword = TokenKind::Graph;

static_assert(static_cast<int>(TokenKind::Error) == kTokenKindCount - 1);
static_assert(static_cast<int>(kFirstKeyword) == 4 && static_cast<int>(kLastKeyword) == 209);
static_assert(static_cast<int>(TokenKind::Plus) == 210 &&
              static_cast<int>(TokenKind::Underscore) == 247);

inline bool is_keyword(TokenKind kind) { return kind >= kFirstKeyword && kind <= kLastKeyword; }

// The keyword kind of a word, matched in any case: the word is upper-cased with the full
// Unicode mapping (so "ß" counts as "SS" and long s as "S") and compared byte for byte with
// the keyword texts. "DOTPRODUCT" is accepted as a synonym of "DOT_PRODUCT". Nothing for
// any other word.
std::optional<TokenKind> keyword_from_str(std::string_view word);

// A fixed text per kind: the keyword or operator text, or "identifier", "integer", "float",
// "string", "EOF" and "error" for the kinds that carry a payload or end the input. This is
// the text an "expected ..." message names.
std::string_view as_str(TokenKind kind);

// One lexed token: its kind, its byte range in the statement text (quotes of a string
// literal included) and, for identifiers, literals and lexical errors, its payload. A token
// owns its text; texts may hold any byte, NUL included.
class Token {
 public:
  // A token without payload: a keyword, an operator or end of input.
  Token(TokenKind kind, Span span);

  static Token ident(std::string name, Span span);
  static Token integer(std::int64_t value, Span span);
  static Token float_literal(double value, Span span);
  static Token string_literal(std::string text, Span span);
  static Token error(std::string message, Span span);

  TokenKind kind() const { return kind_; }
  Span span() const { return span_; }

  // The identifier as written, the unescaped string, or the lexical error's message; empty
  // for kinds without text.
  const std::string& text() const;
  // The value of an integer or float literal; 0 for other kinds.
  std::int64_t int_value() const;
  double float_value() const;

  // The text parse errors show for this token: an identifier as written, an integer in
  // decimal, a float in its shortest plain form ("1" for 1.0, never an exponent, "inf"), a
  // string between single quotes (not escaped), an error as "error: " and its message, and
  // every other kind as its `as_str` text. The span plays no part.
  std::string display() const;

 private:
  Token(TokenKind kind, Span span,
        std::variant<std::monostate, std::string, std::int64_t, double> payload);

  TokenKind kind_;
  Span span_;
  std::variant<std::monostate, std::string, std::int64_t, double> payload_;
};

}  // namespace quorvel::quorvel_parser

/*
 * Holds the parsed form of the SQL statements that change rows or define tables and indexes, as
 * plain data. Statement structs own their parts by value: names as Ident, conditions and values as
 * unevaluated Expr trees, and a query feeding an INSERT behind a Box. Where a part takes one of
 * several forms, a variant named value holds the chosen one, while optionals and default-false
 * flags record which clauses were written.
 */
#pragma once

// Payloads of the relational statements: INSERT, UPDATE, DELETE, CREATE and DROP.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quorvel_parser/ast_expr.hpp"
#include "quorvel_parser/ast_select.hpp"

namespace quorvel::quorvel_parser {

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
  // An absent list and an empty one are different states here, so test has_value() before looking
  // at the size.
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
  // Absent when there is no WHERE, which in SQL means every row of the table.
  std::optional<Expr> where_clause;
};

struct DeleteStmt {
  Ident table;
  std::optional<Expr> where_clause;
};

// CREATE, DROP

struct ColumnConstraint {
  struct NotNull {};
  // An explicit NULL is recorded, so it differs from a column with no nullability constraint at
  // all.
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

}  // namespace quorvel::quorvel_parser

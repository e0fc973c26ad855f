#pragma once

// What the router knows of each kind of parsed statement: its name, the family of its runner,
// whether it writes and whether its answers may be cached. All of it comes from the one list
// of statement kinds (quorvel_parser/statement_list.hpp). Pure functions of the statement kind.

#include <cstdint>
#include <string_view>

#include "query_router/error.hpp"
#include "quorvel_parser/ast.hpp"

namespace quorvel::query_router {

// The families of statements, whose runners live in statements/<family>*.cpp.
enum class StatementFamily : std::uint8_t {
  Relational,  // SELECT, INSERT, UPDATE, DELETE, CREATE/DROP TABLE and INDEX, SHOW TABLES, DESCRIBE
  Graph,       // NODE, EDGE, NEIGHBORS, PATH, graph algorithms, constraints, indexes, AGGREGATE,
               // patterns, BATCH
  Vector,      // EMBED, SIMILAR, SHOW EMBEDDINGS, SHOW VECTOR INDEX, COUNT EMBEDDINGS
  Unified,     // FIND, ENTITY
  Service,     // VAULT, CACHE, BLOB, BLOBS, CHECKPOINT, ROLLBACK, CHECKPOINTS, chain, CLUSTER
  Cypher,      // Cypher-style MATCH, CREATE, DELETE, MERGE
  Empty,       // the empty statement
};

StatementFamily statement_family(quorvel_parser::StatementKind::Tag tag);

// The kind's name as the syntax tree spells it: "Select", "CreateTable", "GraphAlgorithm".
std::string_view statement_kind_name(quorvel_parser::StatementKind::Tag tag);

// Whether executing the statement may change stored data, files or attached services
// (INSERT, DELETE, NODE CREATE, EMBED STORE, VAULT SET, BLOB GET ... TO, ROLLBACK TO, ...),
// rather than only read. Such a statement never runs with text after it.
bool statement_writes(const quorvel_parser::StatementKind& kind);

// The kinds answered from the result cache and kept in it: SELECT, NEIGHBORS, PATH, SIMILAR.
bool statement_is_cached(quorvel_parser::StatementKind::Tag tag);

// The answer of a runner that this build does not execute yet: InvalidArgument naming the kind.
RouterError unsupported_statement(quorvel_parser::StatementKind::Tag tag);

}  // namespace quorvel::query_router

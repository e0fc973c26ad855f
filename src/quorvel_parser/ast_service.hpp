/*
 * Plain data types that each carry one service command from the parser to whoever runs it. A
 * command type wraps a variant named value, and the nested struct it holds says which operation
 * was asked for and with which operands. Operands are unevaluated Expr trees owned by value, so
 * even a height, a limit or a blob id must be evaluated before use. Forms without operands are
 * empty structs, and optionals or empty vectors stand for clauses that were not given.
 */
#pragma once

// Payloads of the service statements: VAULT, CACHE, BLOB, BLOBS, CHAIN and CLUSTER.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quorvel_parser/ast_expr.hpp"

namespace quorvel::quorvel_parser {

// VAULT and CACHE

struct VaultOp {
  struct Set {
    Expr key;
    Expr value;
  };
  struct Get {
    Expr key;
  };
  struct Delete {
    Expr key;
  };
  struct List {
    std::optional<Expr> pattern;
  };
  struct Rotate {
    // Same shape as Set but a separate type, so replacing a value stays distinct from storing one.
    Expr key;
    Expr new_value;
  };
  struct Grant {
    Expr entity;
    Expr key;
  };
  struct Revoke {
    Expr entity;
    Expr key;
  };

  std::variant<Set, Get, Delete, List, Rotate, Grant, Revoke> value;
};

struct CacheOp {
  struct Init {};
  struct Stats {};
  struct Clear {};
  struct Evict {
    std::optional<Expr> count;
  };
  struct Get {
    Expr key;
  };
  struct Put {
    Expr key;
    Expr value;
  };
  struct SemanticGet {
    Expr query;
    std::optional<Expr> threshold;
  };
  struct SemanticPut {
    Expr query;
    Expr response;
    // One expression per component, in order; the length is not fixed by the type.
    std::vector<Expr> embedding;
  };

  // Init is first and has no members, so a default-constructed CacheOp is an Init; assign the
  // wanted form explicitly.
  std::variant<Init, Stats, Clear, Evict, Get, Put, SemanticGet, SemanticPut> value;
};

// BLOB and BLOBS

struct BlobOptions {
  std::vector<Expr> linked_to;  // one per LINK clause
  std::vector<Expr> tags;       // one per TAG clause
  std::optional<Expr> content_type;
  std::optional<Expr> created_by;
};

struct BlobOp {
  struct Init {};
  struct Put {
    BlobOptions options;
    Expr name;
    // data and from_path are independent optionals, so the type also allows both or neither, and a
    // reader has to handle these cases.
    std::optional<Expr> data;
    std::optional<Expr> from_path;
  };
  struct Get {
    Expr id;
    std::optional<Expr> destination;
  };
  struct Delete {
    Expr id;
  };
  struct Info {
    Expr id;
  };
  struct Link {
    Expr id;
    Expr target;
  };
  struct Unlink {
    Expr id;
    Expr target;
  };
  struct Links {
    Expr id;
  };
  // This struct takes the name Tag inside BlobOp, so a nested enum of that name, as in
  // TableRefKind, cannot be added here.
  struct Tag {
    Expr id;
    Expr tag;
  };
  struct Untag {
    Expr id;
    Expr tag;
  };
  struct Verify {
    Expr id;
  };
  struct Gc {
    bool full = false;
  };
  struct Repair {};
  struct Stats {};
  struct MetaSet {
    Expr id;
    Expr key;
    Expr value;
  };
  struct MetaGet {
    Expr id;
    Expr key;
  };

  std::variant<Init, Put, Get, Delete, Info, Link, Unlink, Links, Tag, Untag, Verify, Gc, Repair,
               Stats, MetaSet, MetaGet>
      value;
};

struct BlobsQuery {
  struct List {
    std::optional<Expr> prefix;
  };
  struct For {
    Expr entity;
  };
  struct ByTag {
    Expr tag;
  };
  struct ByContentType {
    Expr content_type;
  };
  struct Similar {
    Expr id;
    std::optional<Expr> limit;
  };

  std::variant<List, For, ByTag, ByContentType, Similar> value;
};

// Chain and cluster

struct ChainOp {
  struct BeginTransaction {};
  struct Commit {};
  struct RollbackTo {
    Expr height;
  };
  struct History {
    Expr key;
  };
  struct Similar {
    std::vector<Expr> embedding;
    std::optional<Expr> limit;
  };
  struct Drift {
    Expr from;
    Expr to;
  };
  struct ShowCodebookGlobal {};
  struct ShowCodebookLocal {
    Expr key;
  };
  struct AnalyzeTransitions {};
  struct Height {};
  struct Tip {};
  struct Block {
    Expr height;
  };
  struct Verify {};

  std::variant<BeginTransaction, Commit, RollbackTo, History, Similar, Drift, ShowCodebookGlobal,
               ShowCodebookLocal, AnalyzeTransitions, Height, Tip, Block, Verify>
      value;
};

struct ClusterOp {
  struct Connect {
    Expr address;
  };
  struct Disconnect {};
  struct Status {};
  struct Nodes {};
  struct Leader {};

  std::variant<Connect, Disconnect, Status, Nodes, Leader> value;
};

}  // namespace quorvel::quorvel_parser

#pragma once

// `DestructiveOp`: one operation that destroys data, as a caller announces it before it runs
// so that it can be previewed, confirmed and undone from an automatic checkpoint. The order of
// the alternatives is part of the stored form of checkpoints and may never change.

#include <cstdint>
#include <string>
#include <variant>

namespace quorvel::tensor_checkpoint {

// The alternatives live outside the class so that they are complete, default member
// initialisers included, where the variant over them is made: otherwise the variant is left
// without a default constructor.
namespace destructive_ops {
struct Delete {
  std::string table;
  std::uint64_t row_count = 0;
  friend bool operator==(const Delete&, const Delete&) = default;
};
struct DropTable {
  std::string table;
  std::uint64_t row_count = 0;
  friend bool operator==(const DropTable&, const DropTable&) = default;
};
struct DropIndex {
  std::string table;
  std::string column;
  friend bool operator==(const DropIndex&, const DropIndex&) = default;
};
struct NodeDelete {
  std::uint64_t node_id = 0;
  std::uint64_t edge_count = 0;
  friend bool operator==(const NodeDelete&, const NodeDelete&) = default;
};
struct EdgeDelete {
  std::uint64_t edge_id = 0;
  friend bool operator==(const EdgeDelete&, const EdgeDelete&) = default;
};
struct EmbedDelete {
  std::string key;
  friend bool operator==(const EmbedDelete&, const EmbedDelete&) = default;
};
struct VaultDelete {
  std::string key;
  friend bool operator==(const VaultDelete&, const VaultDelete&) = default;
};
struct BlobDelete {
  std::string artifact_id;
  std::uint64_t size = 0;  // bytes
  friend bool operator==(const BlobDelete&, const BlobDelete&) = default;
};
struct CacheClear {
  std::uint64_t entry_count = 0;
  friend bool operator==(const CacheClear&, const CacheClear&) = default;
};
}  // namespace destructive_ops

struct DestructiveOp {
  using Delete = destructive_ops::Delete;
  using DropTable = destructive_ops::DropTable;
  using DropIndex = destructive_ops::DropIndex;
  using NodeDelete = destructive_ops::NodeDelete;
  using EdgeDelete = destructive_ops::EdgeDelete;
  using EmbedDelete = destructive_ops::EmbedDelete;
  using VaultDelete = destructive_ops::VaultDelete;
  using BlobDelete = destructive_ops::BlobDelete;
  using CacheClear = destructive_ops::CacheClear;

  using Variant = std::variant<Delete, DropTable, DropIndex, NodeDelete, EdgeDelete, EmbedDelete,
                               VaultDelete, BlobDelete, CacheClear>;
  Variant op;

  friend bool operator==(const DestructiveOp&, const DestructiveOp&) = default;
};

}  // namespace quorvel::tensor_checkpoint

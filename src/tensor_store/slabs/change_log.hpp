#pragma once

// What the slab router needs of a write-ahead log: the changes its durable operations record,
// and a log that takes them one at a time and can take back everything appended since a mark.
// The write-ahead log (durability/wal.hpp) implements it; keeping the seam here lets the log,
// which replays its changes onto a router, sit above the router rather than beside it.
//
// Thread safety: none. The router serialises all use of its log behind one mutex.

#include <cstdint>
#include <string>
#include <variant>

#include "platform/error.hpp"
#include "tensor_store/slabs/tensor_data.hpp"

namespace quorvel::tensor_store {

// A put logs its whole record under its key. A delete of a key that has an entity id logs the
// id's embedding delete and the entity's remove ahead of the delete itself.
struct WalPut {
  std::string key;
  TensorData record;
  friend bool operator==(const WalPut&, const WalPut&) = default;
};
struct WalDelete {
  std::string key;
  friend bool operator==(const WalDelete&, const WalDelete&) = default;
};
struct WalEmbeddingDelete {
  std::uint64_t entity_id = 0;
  friend bool operator==(const WalEmbeddingDelete&, const WalEmbeddingDelete&) = default;
};
struct WalEntityRemove {
  std::string key;
  friend bool operator==(const WalEntityRemove&, const WalEntityRemove&) = default;
};

// One change a durable operation records.
using LoggedChange = std::variant<WalPut, WalDelete, WalEmbeddingDelete, WalEntityRemove>;

class ChangeLog {
 public:
  // Where the log stood, in the log's own terms, to take back what was appended after it.
  struct Mark {
    std::uint64_t generation;
    std::uint64_t offset;
    std::uint64_t entries_in_file;
  };

  virtual ~ChangeLog() = default;

  // Appends `change` and forces it to disk when the log's sync policy asks for it. A failure
  // comes back as the log's own description of it.
  virtual platform::Result<void, std::string> append_change(LoggedChange change) = 0;
  virtual Mark mark() const = 0;
  // Takes back the changes appended since `mark`, so that a change that failed half-way
  // leaves no trace. A take-back that cannot be done closes the log.
  virtual void roll_back(const Mark& mark) = 0;
};

}  // namespace quorvel::tensor_store

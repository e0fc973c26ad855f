#pragma once

// The write-ahead log: an append-only file of store changes that keeps durable puts and
// deletes between snapshots.
//
// A log file is a sequence of records with no header and no padding:
//
//   offset 0  4 bytes  L, the length of the encoded entry, u32 little-endian
//   offset 4  4 bytes  CRC-32 (zlib's) of the L entry bytes, or 0 when checksums are off
//   offset 8  L bytes  the `WalEntry`, encoded by the binary codec
//
// Records are appended to an in-memory buffer and reach the file when it fills, on `sync`,
// at rotation, and when the log is dropped. A full file is rotated (log -> log.1 -> log.2
// ...) or refuses the entry, as configured.
//
// A log keeps every complete record it accepted ahead of any damage: an append that fails
// is taken back out of the file, and a failure that cannot be taken back (or that leaves the
// log unsure what the file holds: a failed sync, a failed rotation) closes the log, which
// then refuses every append until it is opened again. Opening cuts a torn or corrupt tail
// off, so what follows it is never hidden behind it.
//
// Thread safety: none. Its owner (the slab router) serialises all use behind one mutex.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "binary_codec/codec_error.hpp"
#include "binary_codec/shape.hpp"
#include "platform/env/env.hpp"
#include "platform/error.hpp"
#include "tensor_store/slabs/change_log.hpp"
#include "tensor_store/slabs/codec_shapes.hpp"
#include "tensor_store/slabs/tensor_data.hpp"

namespace quorvel::tensor_store {

class SlabRouter;

// The router's changes (WalPut, WalDelete, WalEmbeddingDelete, WalEntityRemove) are declared
// with the log's interface (change_log.hpp); this one only the log knows.
struct WalEmbeddingSet {
  std::uint64_t entity_id = 0;
  std::vector<float> vector;
  friend bool operator==(const WalEmbeddingSet&, const WalEmbeddingSet&) = default;
};

// One logged change; the alternative's index is the kind written to the file. Kinds 4 and 6
// to 9 have no meaning in this system but keep their places and payloads.
using WalEntry = std::variant<WalPut,                                                       // 0
                              WalDelete,                                                    // 1
                              WalEmbeddingSet,                                              // 2
                              WalEmbeddingDelete,                                           // 3
                              std::tuple<std::string, std::uint64_t>,                       // 4
                              WalEntityRemove,                                              // 5
                              std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>;  // 6-9

class WalError {
 public:
  enum class Kind {
    Io,
    Serialization,
    ChecksumMismatch,
    SizeLimitExceeded,
    NoActiveTransaction,
    TransactionAlreadyActive,
    EntryTooLarge,
  };

  static WalError io(std::string message) { return WalError(Kind::Io, std::move(message)); }
  static WalError io(const platform::IoError& error) { return io(error.message()); }
  static WalError serialization(const binary_codec::CodecError& error) {
    return WalError(Kind::Serialization, error.message());
  }
  static WalError checksum_mismatch(std::uint64_t entry, std::uint32_t expected,
                                    std::uint32_t found) {
    return WalError(Kind::ChecksumMismatch, {}, entry, expected, found);
  }
  static WalError size_limit_exceeded(std::uint64_t size, std::uint64_t limit) {
    return WalError(Kind::SizeLimitExceeded, {}, size, limit);
  }
  static WalError no_active_transaction() { return WalError(Kind::NoActiveTransaction, {}); }
  static WalError transaction_already_active(std::uint64_t id) {
    return WalError(Kind::TransactionAlreadyActive, {}, id);
  }
  static WalError entry_too_large(std::uint64_t length) {
    return WalError(Kind::EntryTooLarge, {}, length);
  }

  Kind kind() const { return kind_; }
  std::string message() const;

  friend bool operator==(const WalError&, const WalError&) = default;

 private:
  WalError(Kind kind, std::string text, std::uint64_t a = 0, std::uint64_t b = 0,
           std::uint64_t c = 0)
      : kind_(kind), text_(std::move(text)), a_(a), b_(b), c_(c) {}

  Kind kind_;
  std::string text_;
  std::uint64_t a_, b_, c_;
};

template <typename T>
using WalResult = platform::Result<T, WalError>;

// When the durable operations force appended entries to disk.
struct WalSyncMode {
  enum class Kind { Always, Batched, Never };
  Kind kind = Kind::Always;
  std::uint64_t batch_size = 0;  // Batched only: sync once this many entries are unsynced

  static WalSyncMode always() { return {Kind::Always, 0}; }
  static WalSyncMode batched(std::uint64_t batch_size) { return {Kind::Batched, batch_size}; }
  static WalSyncMode never() { return {Kind::Never, 0}; }
};

struct WalConfig {
  WalSyncMode sync_mode = WalSyncMode::always();
  // Size limit of the current file, record headers included.
  std::uint64_t max_bytes = 64ULL * 1024 * 1024;
  std::uint64_t max_rotated_files = 3;
  bool checksums = true;
  // Rotate a full file (true) or refuse the entry (false).
  bool rotate_when_full = true;
};

class TensorWal final : public ChangeLog {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  // Opens the log at `path`, creating it when absent. An existing log is appended to: its
  // complete, intact records are kept and counted, and whatever follows the first torn or
  // corrupt record is cut off. `env` must outlive the log.
  static WalResult<std::unique_ptr<TensorWal>> open(platform::Env& env, std::filesystem::path path,
                                                    WalConfig config);
  // Flushes the buffer (ignoring failures, unless the log was closed by one) and closes the
  // file.
  ~TensorWal();

  TensorWal(const TensorWal&) = delete;
  TensorWal& operator=(const TensorWal&) = delete;

  // Appends one entry, rotating first when the file is full and rotation is on. Nothing is
  // synced. On failure the log holds exactly what it held before.
  WalResult<void> write_entry_no_sync(const WalEntry& entry);
  // Flushes the buffer, forces the file to disk and restarts the count of unsynced entries.
  WalResult<void> sync();
  // `sync` when the sync mode asks for it after an append.
  WalResult<void> sync_if_due();
  // Closes the current file under the name log.1 (shifting older ones up to
  // `max_rotated_files`, the oldest dropped) and starts an empty one.
  WalResult<void> rotate();

  // The router's change as its entry: `write_entry_no_sync`, then `sync_if_due`.
  platform::Result<void, std::string> append_change(LoggedChange change) override;
  // Where the log stood, to take back everything appended after it with `roll_back`.
  Mark mark() const override {
    return {generation_, file_bytes_ + buffer_.size(), entries_in_file_};
  }
  // Takes back the entries appended since `mark`, so that a change that failed half-way
  // leaves no trace. A take-back that cannot be done closes the log.
  void roll_back(const Mark& mark) override;

  // Rotated file `n`: the log's file name followed by ".{n}", in the same directory.
  static std::filesystem::path rotated_path(const std::filesystem::path& path, std::uint64_t n);

  const std::filesystem::path& path() const { return path_; }
  const WalConfig& config() const { return config_; }
  std::uint64_t entries_in_file() const { return entries_in_file_; }
  // Bytes appended to the current file, record headers and buffered bytes included.
  std::uint64_t bytes_in_file() const { return file_bytes_ + buffer_.size(); }
  std::uint64_t entries_since_sync() const { return entries_since_sync_; }
  // Whether an earlier failure closed the log.
  bool closed() const { return closed_; }

 private:
  TensorWal(platform::Env& env, std::filesystem::path path, WalConfig config);

  WalResult<void> flush();
  WalResult<void> create_file();
  // Closes the log after a failure it cannot undo and hands the failure back.
  WalError close_after(WalError error);

  platform::Env& env_;
  std::filesystem::path path_;
  WalConfig config_;
  std::unique_ptr<platform::WritableFile> file_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t file_bytes_ = 0;  // bytes the current file holds, all of them whole records
  std::uint64_t generation_ = 0;  // counts the files the log has written to
  std::uint64_t entries_in_file_ = 0;
  std::uint64_t entries_since_sync_ = 0;
  bool closed_ = false;
};

// What reading a log back found.
struct WalScan {
  // The entries of the whole, intact records, in order.
  std::vector<WalEntry> entries;
  // Bytes covered by those records; anything after them is damaged.
  std::uint64_t valid_bytes = 0;
  // Why reading stopped before the end of the file: a checksum mismatch, an entry that does
  // not decode, or a record cut short. Nothing when the file ended cleanly.
  std::optional<WalError> damage;
};

// Reads the records of a log file's bytes, stopping at the first damaged one. With
// `checksums`, each record's CRC-32 is verified. Entry numbers in errors count from 0.
WalScan read_wal(std::span<const std::uint8_t> bytes, bool checksums);

// The result of `replay_wal`.
struct WalReplay {
  std::uint64_t applied = 0;  // entries applied to the router
  std::uint64_t skipped = 0;  // entries that change nothing on their own (see replay_wal)
  std::uint64_t valid_bytes = 0;
  std::optional<WalError> damage;
};

// Applies the log at `path` to `router` in order, through its plain (unlogged) operations,
// and stops cleanly at a torn or corrupt tail. A put stores its record; a delete removes its
// key when present. The embedding-delete and entity-remove entries only announce parts of
// the delete entry that follows them, which removes those parts itself; an embedding-set
// entry names no key, so no record can be rebuilt from it (this system never writes one);
// the kinds without meaning change nothing. Those are counted as skipped. A missing file
// replays nothing. Fails only when the file cannot be read.
WalResult<WalReplay> replay_wal(platform::Env& env, const std::filesystem::path& path,
                                SlabRouter& router, bool checksums = true);

}  // namespace quorvel::tensor_store

// The entries' shapes in the binary codec: each payload is the tuple of its fields.
namespace quorvel::binary_codec {

template <>
struct Shape<tensor_store::WalPut>
    : Fields<&tensor_store::WalPut::key, &tensor_store::WalPut::record> {};
template <>
struct Shape<tensor_store::WalDelete> : Fields<&tensor_store::WalDelete::key> {};
template <>
struct Shape<tensor_store::WalEmbeddingSet>
    : Fields<&tensor_store::WalEmbeddingSet::entity_id, &tensor_store::WalEmbeddingSet::vector> {};
template <>
struct Shape<tensor_store::WalEmbeddingDelete>
    : Fields<&tensor_store::WalEmbeddingDelete::entity_id> {};
template <>
struct Shape<tensor_store::WalEntityRemove> : Fields<&tensor_store::WalEntityRemove::key> {};

}  // namespace quorvel::binary_codec

/*
 * Frames store changes as records with a length and a checksum, and reads them back. An append
 * encodes its entry into `buffer_`, `flush` moves the buffer to the file, and `sync` forces the
 * file to disk. `file_bytes_` plus the buffer's size is the log's logical end, on which the size
 * limit, `mark` and `roll_back` rely. Failures that cannot be undone set `closed_`, after which
 * appends, syncs and rotations are refused. `read_wal` does the parsing both for `open`, which
 * cuts damage off, and for `replay_wal`, which feeds puts and deletes to the router.
 */
#include "tensor_store/durability/wal.hpp"

#include <limits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "binary_codec/binary_codec.hpp"
#include "platform/crypto/crc32.hpp"
#include "platform/text/utf8.hpp"
#include "tensor_store/slabs/slab_router.hpp"

namespace quorvel::tensor_store {
namespace {

constexpr std::uint64_t kHeaderBytes = 8;
constexpr const char* kClosedMessage = "the log was closed by an earlier failure; open it again";

void put_u32_le(std::vector<std::uint8_t>& out, std::uint32_t value) {
  // Low byte first whatever the host's byte order: 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Needs at least four bytes and does not check; `read_wal` makes sure a whole header is left
// before it calls this.
std::uint32_t get_u32_le(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// The length of the ill-formed sequence at `pos` that one replacement character stands for:
// the longest start of a well-formed sequence, at least one byte.
std::size_t ill_formed_length(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  // Continuation bytes, C0 and C1 (overlong forms only) and anything above F4 (past U+10FFFF)
  // cannot start a sequence, so each stands alone.
  if (lead < 0xC2 || lead > 0xF4) return 1;
  const std::size_t want = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  // Four leads narrow the range of the second byte: E0 and F0 to shut out overlong forms, ED to
  // shut out surrogates, F4 to stay within U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead == 0xE0) lo = 0xA0;
  if (lead == 0xED) hi = 0x9F;
  if (lead == 0xF0) lo = 0x90;
  if (lead == 0xF4) hi = 0x8F;
  std::size_t n = 1;
  // E2 82 followed by 'A' gives 2, so both bytes become one replacement character. E0 80 gives 1,
  // since 80 is below A0, and the 80 is then judged by itself.
  if (pos + n < text.size() && byte(pos + n) >= lo && byte(pos + n) <= hi) {
    ++n;
    while (n < want && pos + n < text.size() && byte(pos + n) >= 0x80 && byte(pos + n) <= 0xBF) ++n;
  }
  return n;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (auto decoded = platform::utf8::decode(text, pos)) {
      out.append(text.substr(pos, decoded->length));
      pos += decoded->length;
    } else {
      platform::utf8::append(out, U'\uFFFD');
      // At least one byte is skipped, so the loop advances on malformed input too.
      pos += ill_formed_length(text, pos);
    }
  }
  return out;
}

}  // namespace

// What `a_`, `b_` and `c_` mean depends on the kind, as set by the factory functions: entry,
// expected and found for a checksum mismatch, but size and limit for a size error.
std::string WalError::message() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("I/O error: {}", text_);
    case Kind::Serialization:
      return fmt::format("Serialization error: {}", text_);
    case Kind::ChecksumMismatch:
      return fmt::format("Checksum mismatch at entry {}: expected {:#x}, got {:#x}", a_, b_, c_);
    case Kind::SizeLimitExceeded:
      return fmt::format("WAL size limit exceeded: {} >= {}", a_, b_);
    case Kind::NoActiveTransaction:
      return "No active transaction";
    case Kind::TransactionAlreadyActive:
      return fmt::format("Transaction already active: {}", a_);
    case Kind::EntryTooLarge:
      return fmt::format("Entry too large: {} bytes exceeds u32::MAX", a_);
  }
  return text_;
}

std::filesystem::path TensorWal::rotated_path(const std::filesystem::path& path, std::uint64_t n) {
  const std::filesystem::path name = path.filename();
  const std::string text = name == "." || name == ".." ? std::string() : lossy_utf8(name.string());
  return path.parent_path() / fmt::format("{}.{}", text, n);
}

TensorWal::TensorWal(platform::Env& env, std::filesystem::path path, WalConfig config)
    : env_(env), path_(std::move(path)), config_(config) {
  buffer_.reserve(kBufferSize);
}

TensorWal::~TensorWal() {
  // A destructor cannot report a failure, so the result is dropped. This hands the bytes to the
  // file without syncing them. `file_` is still null when `open` gave up before it had a file.
  if (!closed_ && file_) (void)flush();
}

WalResult<std::unique_ptr<TensorWal>> TensorWal::open(platform::Env& env,
                                                      std::filesystem::path path,
                                                      WalConfig config) {
  std::unique_ptr<TensorWal> wal(new TensorWal(env, std::move(path), config));
  auto existing = env.read_file(wal->path_);
  if (!existing) {
    if (existing.error().kind() != platform::IoError::Kind::NotFound)
      return platform::fail(WalError::io(existing.error()));
    QUORVEL_RETURN_IF_ERROR(wal->create_file());
    return wal;
  }
  // `checksums` must match the setting the records were written with. A record written with it off
  // stores 0, so verifying it would normally end the scan there, and the cut below would remove it
  // and all that follows.
  const WalScan scan = read_wal(*existing, config.checksums);
  auto file = env.open_writable(wal->path_, platform::Env::OpenMode::Append);
  if (!file) return platform::fail(WalError::io(file.error()));
  wal->file_ = std::move(*file);
  if (scan.valid_bytes < existing->size()) {
    // New records must follow the last good one, or the damage would hide them from readers.
    if (auto cut = wal->file_->truncate(scan.valid_bytes); !cut)
      return platform::fail(WalError::io(cut.error()));
    if (auto synced = wal->file_->sync(); !synced)
      return platform::fail(WalError::io(synced.error()));
  }
  wal->generation_ = 1;
  wal->file_bytes_ = scan.valid_bytes;
  wal->entries_in_file_ = scan.entries.size();
  return wal;
}

WalResult<void> TensorWal::create_file() {
  auto file = env_.open_writable(path_, platform::Env::OpenMode::Truncate);
  if (!file) return platform::fail(WalError::io(file.error()));
  // The new name must survive a crash, or synced records could vanish with it.
  if (auto synced = env_.sync_dir(path_.parent_path()); !synced) {
    return platform::fail(WalError::io(synced.error()));
  }
  // The members change only once both the file and its directory entry are in place, so a failure
  // above leaves the counters and the old handle as they were.
  file_ = std::move(*file);
  buffer_.clear();
  buffer_.reserve(kBufferSize);
  file_bytes_ = 0;
  entries_in_file_ = 0;
  ++generation_;
  return {};
}

WalError TensorWal::close_after(WalError error) {
  closed_ = true;
  return error;
}

WalResult<void> TensorWal::flush() {
  if (buffer_.empty()) return {};
  // The buffer holds whole records only, so `file_bytes_` stays on a record boundary. When the
  // append fails but the cut works, the buffer is kept and a later flush can try again.
  if (auto written = file_->append(buffer_); !written) {
    // Part of the buffer may have reached the file; cut it back to the last whole record.
    if (auto cut = file_->truncate(file_bytes_); !cut)
      return platform::fail(close_after(WalError::io(written.error())));
    return platform::fail(WalError::io(written.error()));
  }
  file_bytes_ += buffer_.size();
  buffer_.clear();
  return {};
}

WalResult<void> TensorWal::write_entry_no_sync(const WalEntry& entry) {
  if (closed_) return platform::fail(WalError::io(kClosedMessage));
  auto encoded_entry = binary_codec::encode(entry);
  if (!encoded_entry) return platform::fail(WalError::serialization(encoded_entry.error()));
  const auto& encoded = *encoded_entry;
  const std::uint64_t length = encoded.size();
  // Checked before anything is buffered, because the length field has only 32 bits and the cast
  // below would silently shorten a larger value.
  if (length > std::numeric_limits<std::uint32_t>::max())
    return platform::fail(WalError::entry_too_large(length));
  // The header counts too. With 100 bytes in the file and a limit of 128, a 20-byte entry makes
  // exactly 128 and fits, while a 21-byte one makes 129 and does not.
  const std::uint64_t would_be = bytes_in_file() + length + kHeaderBytes;
  if (would_be > config_.max_bytes) {
    if (!config_.rotate_when_full)
      return platform::fail(WalError::size_limit_exceeded(would_be, config_.max_bytes));
    QUORVEL_RETURN_IF_ERROR(rotate());
  }
  // Taken after a possible rotation, so the mark belongs to the file this record goes into.
  const Mark before = mark();
  put_u32_le(buffer_, static_cast<std::uint32_t>(length));
  put_u32_le(buffer_, config_.checksums ? platform::crc32(encoded) : 0);
  buffer_.insert(buffer_.end(), encoded.begin(), encoded.end());
  if (buffer_.size() >= kBufferSize) {
    if (auto flushed = flush(); !flushed) {
      // The failed flush kept the buffer, earlier records included; rolling back trims only the
      // record just added.
      roll_back(before);
      return flushed;
    }
  }
  ++entries_in_file_;
  ++entries_since_sync_;
  return {};
}

WalResult<void> TensorWal::sync() {
  if (closed_) return platform::fail(WalError::io(kClosedMessage));
  // A failed flush does not close the log by itself, since `flush` normally restores the file; a
  // failed file sync below does.
  QUORVEL_RETURN_IF_ERROR(flush());
  // After a failed sync the file's pages may be neither on disk nor still pending, so the log
  // can no longer say what it holds.
  if (auto synced = file_->sync(); !synced)
    return platform::fail(close_after(WalError::io(synced.error())));
  entries_since_sync_ = 0;
  return {};
}

WalResult<void> TensorWal::sync_if_due() {
  switch (config_.sync_mode.kind) {
    case WalSyncMode::Kind::Always:
      return sync();
    case WalSyncMode::Kind::Batched:
      // With a batch size of 3 the third unsynced entry triggers the sync; sizes 0 and 1 both sync
      // after every append.
      if (entries_since_sync_ >= config_.sync_mode.batch_size) return sync();
      return {};
    case WalSyncMode::Kind::Never:
      return {};
  }
  return {};
}

platform::Result<void, std::string> TensorWal::append_change(LoggedChange change) {
  auto appended = write_entry_no_sync(
      std::visit([](auto&& value) { return WalEntry(std::move(value)); }, std::move(change)));
  // If the append succeeds but the sync fails, the entry is not taken back here; that needs
  // `roll_back` with a mark taken before the call.
  if (appended) appended = sync_if_due();
  if (!appended) return platform::fail(appended.error().message());
  return {};
}

WalResult<void> TensorWal::rotate() {
  if (closed_) return platform::fail(WalError::io(kClosedMessage));
  // A rotation that stops half-way leaves the writer on a file that may already bear another
  // name; appending there would hide records from whoever reads the log, so the log closes.
  const auto io_failure = [this](const platform::IoError& error) {
    return platform::fail(close_after(WalError::io(error)));
  };
  if (auto flushed = flush(); !flushed) return platform::fail(close_after(flushed.error()));
  // Must come before the renames and `create_file`, which replaces `file_`: afterwards the log has
  // no handle left through which to sync the old file.
  if (auto synced = file_->sync(); !synced) return io_failure(synced.error());
  const std::uint64_t kept = config_.max_rotated_files;
  if (const auto oldest = rotated_path(path_, kept); env_.exists(oldest)) {
    if (auto removed = env_.remove(oldest); !removed) return io_failure(removed.error());
  }
  // Goes from the highest number down so that no rename lands on a name still in use. With 3 kept,
  // log.3 is removed, log.2 becomes log.3, log.1 becomes log.2, and the current file then becomes
  // log.1.
  for (std::uint64_t n = kept; n >= 2; --n) {
    if (const auto from = rotated_path(path_, n - 1); env_.exists(from)) {
      if (auto renamed = env_.rename(from, rotated_path(path_, n)); !renamed)
        return io_failure(renamed.error());
    }
  }
  if (env_.exists(path_)) {
    if (auto renamed = env_.rename(path_, rotated_path(path_, 1)); !renamed)
      return io_failure(renamed.error());
  }
  if (auto created = create_file(); !created) return platform::fail(close_after(created.error()));
  return {};
}

void TensorWal::roll_back(const Mark& mark) {
  std::uint64_t offset = mark.offset;
  std::uint64_t entries = mark.entries_in_file;
  if (mark.generation != generation_) {
    // A rotation came in between: the fresh file holds nothing older than the mark.
    offset = 0;
    entries = 0;
  }
  // The mark lies in the buffered part, so trimming memory is enough: with 8000 bytes in the file
  // and a mark at 8100, the buffer shrinks to 100 bytes. Had a flush since raised the file to
  // 8300, the file itself would be cut to 8100.
  if (offset >= file_bytes_) {
    buffer_.resize(offset - file_bytes_);
  } else {
    buffer_.clear();
    if (file_ && !file_->truncate(offset)) closed_ = true;
    file_bytes_ = offset;
  }
  entries_in_file_ = entries;
}

WalScan read_wal(std::span<const std::uint8_t> bytes, bool checksums) {
  WalScan scan;
  std::uint64_t pos = 0;
  while (pos < bytes.size()) {
    const std::uint64_t number = scan.entries.size();
    const auto torn = [&] {
      scan.damage = WalError::io(fmt::format("record {} is cut short at byte {}", number, pos));
    };
    if (bytes.size() - pos < kHeaderBytes) {
      torn();
      break;
    }
    const std::uint64_t length = get_u32_le(bytes.subspan(pos));
    const std::uint32_t stored_crc = get_u32_le(bytes.subspan(pos + 4));
    // Compares with what remains instead of adding `length` to `pos`. In a 30-byte file whose
    // first record takes 12 bytes, a second header claiming 20 finds only 10 left, so the scan
    // stops with `valid_bytes` at 12.
    if (bytes.size() - pos - kHeaderBytes < length) {
      torn();
      break;
    }
    const auto entry_bytes = bytes.subspan(pos + kHeaderBytes, length);
    if (checksums) {
      const std::uint32_t crc = platform::crc32(entry_bytes);
      if (crc != stored_crc) {
        scan.damage = WalError::checksum_mismatch(number, stored_crc, crc);
        break;
      }
    }
    auto entry = binary_codec::decode<WalEntry>(entry_bytes);
    if (!entry) {
      scan.damage = WalError::serialization(entry.error());
      break;
    }
    scan.entries.push_back(std::move(*entry));
    pos += kHeaderBytes + length;
    // Moves only after the record has passed every check, so each early exit leaves it at the end
    // of the last good record, where `open` truncates.
    scan.valid_bytes = pos;
  }
  return scan;
}

WalResult<WalReplay> replay_wal(platform::Env& env, const std::filesystem::path& path,
                                SlabRouter& router, bool checksums) {
  WalReplay replay;
  auto bytes = env.read_file(path);
  if (!bytes) {
    if (bytes.error().kind() == platform::IoError::Kind::NotFound) return replay;
    return platform::fail(WalError::io(bytes.error()));
  }
  WalScan scan = read_wal(*bytes, checksums);
  replay.valid_bytes = scan.valid_bytes;
  replay.damage = std::move(scan.damage);
  for (WalEntry& entry : scan.entries) {
    bool applied = false;
    if (auto* put = std::get_if<WalPut>(&entry)) {
      // A put the router refuses does not stop the replay; it is counted as skipped.
      applied = router.put(put->key, std::move(put->record)).has_value();
    } else if (auto* removed = std::get_if<WalDelete>(&entry)) {
      (void)router.remove(removed->key);
      // Counted as applied whatever `remove` returned, since a key that is already gone is the
      // state the entry asks for.
      applied = true;
    }
    ++(applied ? replay.applied : replay.skipped);
  }
  return replay;
}

}  // namespace quorvel::tensor_store

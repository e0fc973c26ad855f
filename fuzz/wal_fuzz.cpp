// Treats arbitrary bytes as a write-ahead log file left behind by a crash: reads it with and
// without checksums, replays it into a fresh store, and opens it for appending. Nothing may
// crash, leak or allocate beyond what the input can justify, and the three must agree on
// where the intact records end:
//   - reading stops only at damage, and the records before it read back the same when
//     written out again;
//   - replay applies or skips exactly the entries the reader found;
//   - opening keeps exactly those records, and an entry appended afterwards reads back
//     after them with no damage in between.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>
#include <vector>

#include "platform/env/mem_env.hpp"
#include "small_store.hpp"
#include "tensor_store/durability/wal.hpp"
#include "tensor_store/slabs/slab_router.hpp"

namespace {

namespace ts = quorvel::tensor_store;
using quorvel::platform::Env;
using quorvel::platform::MemEnv;

constexpr const char* kLog = "db/wal.log";

void check(bool holds) {
  if (!holds) std::abort();
}

void put_file(MemEnv& fs, std::span<const std::uint8_t> bytes) {
  auto file = fs.open_writable(kLog, Env::OpenMode::Truncate);
  check(file && (*file)->append(bytes) && (*file)->sync());
}

// The records of `entries` as the log writes them, checksums on.
std::vector<std::uint8_t> rewritten(const std::vector<ts::WalEntry>& entries) {
  MemEnv fs;
  {
    auto wal = ts::TensorWal::open(fs, kLog, {});
    check(wal.has_value());
    for (const ts::WalEntry& entry : entries) check((*wal)->write_entry_no_sync(entry).has_value());
    check((*wal)->sync().has_value());
  }
  return *fs.contents(kLog);
}

void read_both_ways(std::span<const std::uint8_t> input) {
  for (const bool checksums : {true, false}) {
    const ts::WalScan scan = ts::read_wal(input, checksums);
    check(scan.valid_bytes <= input.size());
    check(scan.damage.has_value() == (scan.valid_bytes < input.size()));
    if (scan.entries.empty()) continue;
    // What decoded must encode again, and that must read back whole and encode to the same
    // bytes (compared as bytes: a record may hold a NaN, which equals nothing).
    const std::vector<std::uint8_t> again = rewritten(scan.entries);
    const ts::WalScan reread = ts::read_wal(again, true);
    check(!reread.damage && reread.entries.size() == scan.entries.size());
    check(rewritten(reread.entries) == again);
  }
}

void replay(std::span<const std::uint8_t> input) {
  MemEnv fs;
  put_file(fs, input);
  const ts::WalScan scan = ts::read_wal(input, true);
  auto router = quorvel::fuzzing::small_router();
  auto replayed = ts::replay_wal(fs, kLog, *router, true);
  check(replayed.has_value());
  check(replayed->valid_bytes == scan.valid_bytes);
  check(replayed->applied + replayed->skipped == scan.entries.size());
}

void reopen_and_append(std::span<const std::uint8_t> input) {
  MemEnv fs;
  put_file(fs, input);
  const ts::WalScan scan = ts::read_wal(input, true);
  {
    auto wal = ts::TensorWal::open(fs, kLog, {});
    check(wal.has_value());
    check((*wal)->entries_in_file() == scan.entries.size());
    check((*wal)->bytes_in_file() == scan.valid_bytes);
    check((*wal)->write_entry_no_sync(ts::WalDelete{"appended"}).has_value());
    check((*wal)->sync().has_value());
  }
  const std::vector<std::uint8_t> after = *fs.contents(kLog);
  const ts::WalScan reread = ts::read_wal(after, true);
  check(!reread.damage);
  check(reread.entries.size() == scan.entries.size() + 1);
  check(reread.entries.back() == ts::WalEntry(ts::WalDelete{"appended"}));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  read_both_ways(input);
  replay(input);
  reopen_and_append(input);
  return 0;
}

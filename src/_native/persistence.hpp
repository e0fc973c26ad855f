#pragma once

// Saving and loading the whole store of a Python-side router, apart from Python so that the
// choices made here can be tested on their own.
//
// None of these functions lock: the caller holds whatever keeps the store from changing
// under a save (the Python class holds its router's lock shared).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "tensor_store/tensor_store.hpp"

namespace quorvel::native {

// Tensor trains are shaped for this many components when the store holds no dense vector.
inline constexpr std::uint64_t kDefaultVectorDimension = 768;

// The length of the first non-empty dense vector in the store, visiting keys in byte order
// and each record's fields in name order, so that one store content always gives one
// dimension; kDefaultVectorDimension when there is none. Sparse vectors are passed over, and
// so are keys that vanish while the scan runs.
std::uint64_t choose_vector_dimension(const tensor_store::TensorStore& store);

// Writes the compressed form when it can carry the whole store and comes out no larger than
// the v3 form, and otherwise the v3 form to the same path, so no table, byte value, edge or
// blob is ever left out of a save and a save is never larger than the v3 file. A store of more
// than a few thousand records has its compressed form judged first from an even sample of
// them: when the sample makes it more than a tenth larger than the v3 file, it is not drafted
// whole and the v3 form is written, so a store the compressed form cannot shrink costs about
// what its v3 form alone does. Either write replaces `path` only once complete; files are
// written through the store's environment.
platform::Result<void, tensor_store::SnapshotError> save_compressed_or_whole(
    const tensor_store::TensorStore& store, const std::filesystem::path& path);

// The store saved at `path`, read in the form the file's first bytes name: the compressed
// form, or the v3 or legacy form. A file whose first bytes fit both is tried compressed first,
// and read so only when it is checksummed or byte for byte what the compressed writer makes of
// what it holds, so that no whole file cut short loads. Nothing when no file is there (the
// path or one of its parents is missing, or a parent is not a directory). A path that is not a
// regular file is refused before it is opened. Any other failure, whether to look at the path
// or to load it, is an error, so that a database that merely failed to open is never mistaken
// for a new one; a file that does not load is refused with the message of the loader of the
// form it names. First, the temporary files that killed saves left beside `path` are removed.
// Files are read through `env`, which the loaded store keeps as its environment.
platform::Result<std::optional<tensor_store::TensorStore>, tensor_store::SnapshotError>
load_if_present(const std::filesystem::path& path, platform::Env& env = platform::Env::posix());

}  // namespace quorvel::native

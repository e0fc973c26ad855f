// The BLOB and BLOBS statements: the attached blob store, driven on the blob runtime.
//
// Guards first, in this order: the caller's identity, then the store, then its runtime (BLOB
// INIT only reports whether a store is attached). Then every operand is converted, in the
// statement's order, before the store is touched, and each store call runs as one task on the
// runtime. Files named by PUT ... FROM and GET ... TO are touched only below the directory the
// host configured for them (blob_files.hpp).

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "query_router/destructive_guard.hpp"
#include "query_router/query_router.hpp"
#include "query_router/runtime_task.hpp"
#include "query_router/statements/blob_files.hpp"
#include "query_router/statements/expr_convert.hpp"
#include "query_router/statements/statements.hpp"
#include "quorvel_parser/ast.hpp"
#include "tensor_blob/blob_store.hpp"
#include "tensor_checkpoint/storage.hpp"

namespace quorvel::query_router {
namespace {

namespace qp = quorvel_parser;
using platform::fail;
using tensor_blob::BlobStore;
using tensor_checkpoint::DestructiveOp;

// Runs BLOB and BLOBS statements by picking a branch on the type of the parsed operation and
// turning its outcome into a QueryResult. Apart from INIT, a statement first obtains an Attached,
// and the helpers take that pair as proof that the guards have passed. Operands become plain
// values on the calling thread; the store call is handed to the runtime as a lambda and the caller
// waits for it, which lets the lambdas refer to locals. Store calls that can fail and those that
// cannot go through separate helpers.
constexpr std::string_view kStoreNotInitialized = "Blob store not initialized";
constexpr std::string_view kRuntimeNotInitialized = "Blob runtime not initialized";
constexpr std::string_view kAlreadyInitialized = "Blob store already initialized";
constexpr std::string_view kOnRuntimeThread =
    "Blob statements cannot run on a thread of the blob runtime";
constexpr std::string_view kPutNeedsSource = "PUT requires either DATA or FROM path";
constexpr std::string_view kReadFailed = "Failed to read file: {}";
constexpr std::string_view kWriteFailed = "Failed to write file: {}";
constexpr std::string_view kWritten = "Written {} bytes to {}";
constexpr std::string_view kGcDone = "Deleted {} chunks, freed {} bytes";
constexpr std::string_view kRepairDone = "Fixed {} refs, deleted {} orphans";
constexpr std::string_view kNotFound = "(not found)";
constexpr std::string_view kValid = "OK";
constexpr std::string_view kInvalid = "INVALID";
constexpr std::string_view kDeleteCommand = "BLOB DELETE '{}'";
constexpr std::string_view kDeleteSample = "artifact: {}, size: {} bytes";
constexpr std::string_view kReservedTag = "tag '{}' is reserved for checkpoints";
constexpr std::uint64_t kDefaultSimilarLimit = 10;

RouterError blob_error(std::string text) { return RouterError::blob_error(std::move(text)); }

// Checkpoints are found by their tag; an artifact a statement writes may not take it.
Result<void> refuse_reserved_tag(std::string_view tag) {
  // Shared by PUT, which checks each tag of its options, and by TAG, which passes this function to
  // pair_op.
  if (tag == tensor_checkpoint::kCheckpointTag) {
    return fail(blob_error(fmt::format(kReservedTag, tag)));
  }
  return {};
}

// The store and the runtime every operation past the guards runs on.
struct Attached {
  // Neither is owned: they are the router's own objects, and an Attached is made anew for each
  // statement.
  BlobStore& store;
  platform::AsyncRuntime& runtime;
};

// The order of the tests decides which error a caller sees: one without an identity gets the
// authentication error whether or not a store is attached. The runtime must be known to exist
// before it can be asked about the current thread, and both are dereferenced only after their null
// tests.
Result<Attached> attached(const QueryRouter& router) {
  if (!identified(router)) return fail(RouterError::authentication_required());
  if (!router.blob()) return fail(blob_error(std::string(kStoreNotInitialized)));
  if (!router.blob_runtime()) return fail(blob_error(std::string(kRuntimeNotInitialized)));
  // Waiting for a task from a thread that must run it would never end.
  if (router.blob_runtime()->on_runtime_thread()) {
    return fail(blob_error(std::string(kOnRuntimeThread)));
  }
  return Attached{*router.blob(), *router.blob_runtime()};
}

// One store call as one task on the runtime; the store's error becomes the statement's.
template <typename Call>
auto on_store(const Attached& blob, Call call) {
  // Capturing call and the callers' locals by reference works because the helper returns only once
  // the task has ended and its result is there. Use this one for store calls that return a Result.
  return run_on_runtime_as(blob.runtime, &RouterError::blob_error,
                           [&]() { return call(blob.store); });
}

// A store call that cannot fail.
template <typename Call>
auto on_store_plain(const Attached& blob, Call call) {
  return run_on_runtime(blob.runtime, [&]() { return call(blob.store); });
}

Result<QueryResult> empty_after(Result<void> outcome) {
  QUORVEL_RETURN_IF_ERROR(outcome);
  return QueryResult::empty();
}

// Starts from the defaults of make and overwrites only what the statement names, so an omitted
// content type or creator keeps its default. The first operand that fails to convert ends the
// whole PUT, with nothing stored.
Result<tensor_blob::PutOptions> put_options(const qp::BlobOptions& options) {
  tensor_blob::PutOptions out = tensor_blob::PutOptions::make();
  if (options.content_type) {
    QUORVEL_ASSIGN_OR_RETURN(out.content_type, eval_string_expr(*options.content_type));
  }
  if (options.created_by) {
    QUORVEL_ASSIGN_OR_RETURN(out.created_by, eval_string_expr(*options.created_by));
  }
  for (const qp::Expr& link : options.linked_to) {
    QUORVEL_ASSIGN_OR_RETURN(std::string target, eval_string_expr(link));
    out.linked_to.push_back(std::move(target));
  }
  for (const qp::Expr& tag : options.tags) {
    QUORVEL_ASSIGN_OR_RETURN(std::string text, eval_string_expr(tag));
    QUORVEL_RETURN_IF_ERROR(refuse_reserved_tag(text));
    out.tags.push_back(std::move(text));
  }
  return out;
}

// Gathers name, options and bytes first and calls the store last, so a failure on the way leaves
// no artifact behind. The answer is the id the store gave, which the statements on a single
// artifact take as their operand.
Result<QueryResult> put(const QueryRouter& router, const Attached& blob,
                        const qp::BlobOp::Put& op) {
  QUORVEL_ASSIGN_OR_RETURN(std::string filename, eval_string_expr(op.name));
  QUORVEL_ASSIGN_OR_RETURN(tensor_blob::PutOptions options, put_options(op.options));
  std::vector<std::uint8_t> data;
  // DATA wins when a statement has both sources: FROM is then not even evaluated.
  if (op.data) {
    QUORVEL_ASSIGN_OR_RETURN(data, expr_to_bytes(*op.data));
  } else if (op.from_path) {
    QUORVEL_ASSIGN_OR_RETURN(std::string path, eval_string_expr(*op.from_path));
    // The file is read on the calling thread, through the file environment of the relational
    // store. Handing over the blob store's max_artifact_size ties the read to the size the store
    // is configured for.
    auto read = blob_files::read_file(router.relational()->store().env(), router.blob_file_dir(),
                                      path, blob.store.config().max_artifact_size);
    if (!read) return fail(blob_error(fmt::format(kReadFailed, read.error())));
    data = std::move(*read);
  } else {
    return fail(RouterError::missing_argument(std::string(kPutNeedsSource)));
  }
  QUORVEL_ASSIGN_OR_RETURN(std::string id, on_store(blob, [&](BlobStore& store) {
                             return store.put(filename, data, std::move(options));
                           }));
  return QueryResult::value(std::move(id));
}

Result<QueryResult> get(const QueryRouter& router, const Attached& blob,
                        const qp::BlobOp::Get& op) {
  QUORVEL_ASSIGN_OR_RETURN(std::string id, eval_string_expr(op.id));
  QUORVEL_ASSIGN_OR_RETURN(std::vector<std::uint8_t> bytes,
                           on_store(blob, [&](BlobStore& store) { return store.get(id); }));
  // Without TO the bytes themselves are the answer. With TO the answer is a text: 3 bytes sent to
  // a.bin give 'Written 3 bytes to a.bin'.
  if (!op.destination) return QueryResult::blob(std::move(bytes));
  QUORVEL_ASSIGN_OR_RETURN(std::string path, eval_string_expr(*op.destination));
  auto written = blob_files::write_file(router.relational()->store().env(), router.blob_file_dir(),
                                        path, bytes);
  if (!written) return fail(blob_error(fmt::format(kWriteFailed, written.error())));
  return QueryResult::value(fmt::format(kWritten, bytes.size(), path));
}

// The size read and the delete are two tasks, so the store is free while the guard may write
// an automatic checkpoint through it.
Result<QueryResult> delete_artifact(const QueryRouter& router, const Attached& blob,
                                    const qp::BlobOp::Delete& op) {
  QUORVEL_ASSIGN_OR_RETURN(std::string id, eval_string_expr(op.id));
  // The guard must agree before anything is removed: its error returns from here and remove is not
  // reached. It gets the preview as a callable, so the metadata read happens only if and when the
  // guard calls it.
  QUORVEL_RETURN_IF_ERROR(guard_destructive_op(router, [&] {
    auto metadata = on_store(blob, [&](BlobStore& store) { return store.metadata(id); });
    // A failed metadata read does not stop the delete by itself; the preview then shows 0 bytes.
    // For id a1 of 2048 bytes it holds BLOB DELETE 'a1' and 'artifact: a1, size: 2048 bytes'.
    const std::uint64_t size = metadata ? metadata->size : 0;
    return DestructivePreview{fmt::format(kDeleteCommand, id),
                              DestructiveOp{DestructiveOp::BlobDelete{id, size}},
                              {fmt::format(kDeleteSample, id, size)}};
  }));
  return empty_after(on_store(blob, [&](BlobStore& store) { return store.remove(id); }));
}

// Takes the metadata by value so its texts and lists can be moved out. Designated initializers
// must follow the member order of ArtifactInfoResult, so a new field goes in at the matching
// place.
ArtifactInfoResult info_of(tensor_blob::ArtifactMetadata meta) {
  return ArtifactInfoResult{
      .id = std::move(meta.id),
      .filename = std::move(meta.filename),
      .content_type = std::move(meta.content_type),
      .size = meta.size,
      .checksum = std::move(meta.checksum),
      .chunk_count = meta.chunk_count,
      .created = meta.created,
      .modified = meta.modified,
      .created_by = std::move(meta.created_by),
      .tags = std::move(meta.tags),
      .linked_to = std::move(meta.linked_to),
      .custom = std::move(meta.custom),
  };
}

// Operations on one artifact and a second text (LINK, UNLINK, TAG, UNTAG); `check`, when
// given, may refuse the second text before the store is touched.
template <typename Call>
Result<QueryResult> pair_op(const Attached& blob, const qp::Expr& id_expr,
                            const qp::Expr& other_expr, Call call,
                            Result<void> (*check)(std::string_view) = nullptr) {
  QUORVEL_ASSIGN_OR_RETURN(std::string id, eval_string_expr(id_expr));
  QUORVEL_ASSIGN_OR_RETURN(std::string other, eval_string_expr(other_expr));
  if (check != nullptr) QUORVEL_RETURN_IF_ERROR(check(other));
  // call gets the store and both texts as parameters, so the lambdas passed in need no captures;
  // id and other stay alive in this frame until the task is done.
  return empty_after(on_store(blob, [&](BlobStore& store) { return call(store, id, other); }));
}

Result<QueryResult> blob_operation(const QueryRouter& router, const Attached& blob,
                                   const qp::BlobOp& op) {
  // if constexpr compiles just the matching branch for each alternative, which is why a branch may
  // name fields that other operations lack. A plain if would need all of them in every operation.
  return std::visit(
      [&](const auto& operation) -> Result<QueryResult> {
        using Op = std::decay_t<decltype(operation)>;
        if constexpr (std::is_same_v<Op, qp::BlobOp::Init>) {
          return QueryResult::value(std::string(kAlreadyInitialized));
        } else if constexpr (std::is_same_v<Op, qp::BlobOp::Put>) {
          return put(router, blob, operation);
        } else if constexpr (std::is_same_v<Op, qp::BlobOp::Get>) {
          return get(router, blob, operation);
        } else if constexpr (std::is_same_v<Op, qp::BlobOp::Delete>) {
          return delete_artifact(router, blob, operation);
        } else if constexpr (std::is_same_v<Op, qp::BlobOp::Info>) {
          QUORVEL_ASSIGN_OR_RETURN(std::string id, eval_string_expr(operation.id));
          QUORVEL_ASSIGN_OR_RETURN(
              tensor_blob::ArtifactMetadata meta,
              on_store(blob, [&](BlobStore& store) { return store.metadata(id); }));
          return QueryResult::artifact_info(info_of(std::move(meta)));
        } else if constexpr (std::is_same_v<Op, qp::BlobOp::Link>) {
          return pair_op(blob, operation.id, operation.target,
                         [](BlobStore& s, const std::string& id, const std::string& target) {
                           return s.link(id, target);
                         });
        } else if constexpr (std::is_same_v<Op, qp::BlobOp::Unlink>) {
          return pair_op(blob, operation.id, operation.target,
                         [](BlobStore& s, const std::string& id, const std::string& target) {
                           return s.unlink(id, target);
                         });
        } else if constexpr (std::is_same_v<Op, qp::BlobOp::Links>) {
          QUORVEL_ASSIGN_OR_RETURN(std::string id, eval_string_expr(operation.id));
          QUORVEL_ASSIGN_OR_RETURN(
              std::vector<std::string> links,
              on_store(blob, [&](BlobStore& store) { return store.links(id); }));
          return QueryResult::artifact_list(std::move(links));
        } else if constexpr (std::is_same_v<Op, qp::BlobOp::Tag>) {
          // Passes refuse_reserved_tag as the check, so a tag that PUT would refuse cannot be
          // added afterwards either.
          return pair_op(
              blob, operation.id, operation.tag,
              [](BlobStore& s, const std::string& id, const std::string& tag) {
                return s.tag(id, tag);
              },
              &refuse_reserved_tag);
        } else if constexpr (std::is_same_v<Op, qp::BlobOp::Untag>) {
          return pair_op(blob, operation.id, operation.tag,
                         [](BlobStore& s, const std::string& id, const std::string& tag) {
                           return s.untag(id, tag);
                         });
        } else if constexpr (std::is_same_v<Op, qp::BlobOp::Verify>) {
          QUORVEL_ASSIGN_OR_RETURN(std::string id, eval_string_expr(operation.id));
          QUORVEL_ASSIGN_OR_RETURN(
              bool valid, on_store(blob, [&](BlobStore& store) { return store.verify(id); }));
          // A failed check is an answer, not an error: the statement succeeds with INVALID. An
          // error means the store could not carry out the verification.
          return QueryResult::value(std::string(valid ? kValid : kInvalid));
        } else if constexpr (std::is_same_v<Op, qp::BlobOp::Gc>) {
          // gc goes through the plain helper and so has no error path, unlike repair below. Two
          // deleted chunks of 512 bytes each read 'Deleted 2 chunks, freed 1024 bytes'.
          tensor_blob::GcStats stats =
              on_store_plain(blob, [&](BlobStore& store) { return store.gc(operation.full); });
          return QueryResult::value(fmt::format(kGcDone, stats.chunks_deleted, stats.bytes_freed));
        } else if constexpr (std::is_same_v<Op, qp::BlobOp::Repair>) {
          QUORVEL_ASSIGN_OR_RETURN(tensor_blob::RepairResult repaired,
                                   on_store(blob, [](BlobStore& store) { return store.repair(); }));
          return QueryResult::value(
              fmt::format(kRepairDone, repaired.refs_fixed, repaired.orphans_deleted));
        } else if constexpr (std::is_same_v<Op, qp::BlobOp::Stats>) {
          tensor_blob::BlobStats stats =
              on_store_plain(blob, [](BlobStore& store) { return store.stats(); });
          return QueryResult::blob_stats(BlobStatsResult{
              .artifact_count = stats.artifact_count,
              .chunk_count = stats.chunk_count,
              .total_bytes = stats.total_bytes,
              .unique_bytes = stats.unique_bytes,
              .dedup_ratio = stats.dedup_ratio,
              .orphaned_chunks = stats.orphaned_chunks,
          });
        } else if constexpr (std::is_same_v<Op, qp::BlobOp::MetaSet>) {
          QUORVEL_ASSIGN_OR_RETURN(std::string id, eval_string_expr(operation.id));
          QUORVEL_ASSIGN_OR_RETURN(std::string key, eval_string_expr(operation.key));
          QUORVEL_ASSIGN_OR_RETURN(std::string value, eval_string_expr(operation.value));
          return empty_after(on_store(
              blob, [&](BlobStore& store) { return store.set_meta(id, key, std::move(value)); }));
        } else {
          // MetaGet arrives here. An operation added to BlobOp needs a branch of its own above, or
          // it is compiled against these fields.
          QUORVEL_ASSIGN_OR_RETURN(std::string id, eval_string_expr(operation.id));
          QUORVEL_ASSIGN_OR_RETURN(std::string key, eval_string_expr(operation.key));
          QUORVEL_ASSIGN_OR_RETURN(
              std::optional<std::string> value,
              on_store(blob, [&](BlobStore& store) { return store.get_meta(id, key); }));
          // A key without a value is reported as text, so the statement succeeds; only a failing
          // store call is an error.
          return QueryResult::value(value.value_or(std::string(kNotFound)));
        }
      },
      op.value);
}

}  // namespace

// INIT is answered ahead of attached, since it has to give its own reply when no store is there, a
// case attached refuses. Its identity test is therefore repeated here.
Result<QueryResult> run_blob(const QueryRouter& router, const qp::BlobOp& op) {
  // INIT attaches nothing: it only tells whether a store is there.
  if (std::holds_alternative<qp::BlobOp::Init>(op.value)) {
    if (!identified(router)) return fail(RouterError::authentication_required());
    if (router.blob()) return QueryResult::value(std::string(kAlreadyInitialized));
    return fail(blob_error(std::string(kUseInitBlob)));
  }
  QUORVEL_ASSIGN_OR_RETURN(Attached blob, attached(router));
  return blob_operation(router, blob, op);
}

bool operation_writes(const qp::BlobOp& blob) {
  const auto& op = blob.value;
  // GET ... TO writes the artifact into a file.
  if (const auto* get = std::get_if<qp::BlobOp::Get>(&op)) return get->destination.has_value();
  // Names the readers, so whatever is not listed counts as a write: PUT, DELETE, TAG, GC and
  // REPAIR do, and so would a new operation until it is added. A plain GET is settled above and
  // must not reach this list, where it would count as a write.
  return !holds_one_of<qp::BlobOp::Init, qp::BlobOp::Info, qp::BlobOp::Links, qp::BlobOp::Verify,
                       qp::BlobOp::Stats, qp::BlobOp::MetaGet>(op);
}

// Applies the same guards as the BLOB operations. SIMILAR has its own result, ids with scores, and
// can fail in the store; the other forms each turn at most one text operand into an artifact list
// and share the code for it.
Result<QueryResult> run_blobs(const QueryRouter& router, const qp::BlobsQuery& query) {
  QUORVEL_ASSIGN_OR_RETURN(Attached blob, attached(router));
  return std::visit(
      [&](const auto& form) -> Result<QueryResult> {
        using Form = std::decay_t<decltype(form)>;
        if constexpr (std::is_same_v<Form, qp::BlobsQuery::Similar>) {
          QUORVEL_ASSIGN_OR_RETURN(std::string id, eval_string_expr(form.id));
          // Stays at 10 unless the statement gives a limit; a limit that expr_to_u64 cannot
          // convert ends the statement before the search.
          std::uint64_t limit = kDefaultSimilarLimit;
          if (form.limit) {
            QUORVEL_ASSIGN_OR_RETURN(limit, expr_to_u64(*form.limit));
          }
          QUORVEL_ASSIGN_OR_RETURN(std::vector<tensor_blob::SimilarArtifact> hits,
                                   on_store(blob, [&](BlobStore& store) {
                                     return store.similar(id, static_cast<std::size_t>(limit));
                                   }));
          std::vector<SimilarResult> results;
          results.reserve(hits.size());
          for (auto& hit : hits) results.push_back(SimilarResult{std::move(hit.id), hit.score});
          return QueryResult::similar(std::move(results));
        } else {
          // Stays empty only for List without a prefix. The other forms either fill it or return
          // with the conversion error, which is what allows *text to be dereferenced without a
          // test in the task below.
          std::optional<std::string> text;
          if constexpr (std::is_same_v<Form, qp::BlobsQuery::List>) {
            if (form.prefix) {
              QUORVEL_ASSIGN_OR_RETURN(text, eval_string_expr(*form.prefix));
            }
          } else if constexpr (std::is_same_v<Form, qp::BlobsQuery::For>) {
            QUORVEL_ASSIGN_OR_RETURN(text, eval_string_expr(form.entity));
          } else if constexpr (std::is_same_v<Form, qp::BlobsQuery::ByTag>) {
            QUORVEL_ASSIGN_OR_RETURN(text, eval_string_expr(form.tag));
          } else {
            QUORVEL_ASSIGN_OR_RETURN(text, eval_string_expr(form.content_type));
          }
          // The form is chosen at compile time inside the lambda, so the list forms share one task
          // call and one conversion to a result.
          return QueryResult::artifact_list(on_store_plain(blob, [&](BlobStore& store) {
            if constexpr (std::is_same_v<Form, qp::BlobsQuery::List>) {
              // The view points into text, which lives in this frame until the task is over. An
              // absent prefix is passed on as nullopt.
              return store.list(text ? std::optional<std::string_view>(*text) : std::nullopt);
            } else if constexpr (std::is_same_v<Form, qp::BlobsQuery::For>) {
              return store.artifacts_for(*text);
            } else if constexpr (std::is_same_v<Form, qp::BlobsQuery::ByTag>) {
              return store.by_tag(*text);
            } else {
              return store.by_content_type(*text);
            }
          }));
        }
      },
      query.value);
}

}  // namespace quorvel::query_router

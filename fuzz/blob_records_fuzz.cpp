// Damages one stored record of a blob store (damaged_record.hpp: the input picks the record
// and what becomes of it) and then runs every operation of the blob store over the store:
// the reads and queries (over the artifacts put and every id a listing names), then a second
// blob store over the same store and its reads, then the writes, verification, repair and
// both collections of each. Nothing may crash, hang, leak or allocate beyond what the records
// can justify; refusals are errors.
//
// The records: three artifact records (one with tags, links, custom fields and a dense
// embedding, one with a sparse embedding, one bare), a chunk two artifacts share, a chunk of
// one, and an index entry of each kind; and a checkpoint stored as an artifact, whose records
// the checkpoints' storage reads on its own (listing, loading, retention, and the snapshot
// that leaves checkpoints out).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "damaged_record.hpp"
#include "small_store.hpp"
#include "tensor_blob/blob_store.hpp"
#include "tensor_blob/records.hpp"
#include "tensor_checkpoint/storage.hpp"
#include "tensor_store/tensor_store.hpp"

namespace {

namespace tb = quorvel::tensor_blob;
namespace tk = quorvel::tensor_checkpoint;
using quorvel::tensor_store::TensorStore;

constexpr std::string_view kFieldNames[] = {
    "_type",
    "_id",
    "_filename",
    "_content_type",
    "_size",
    "_checksum",
    "_chunk_size",
    "_chunk_count",
    "_chunks",
    "_created",
    "_modified",
    "_created_by",
    "_linked_to",
    "_tags",
    "_embedding",
    "_embedded_model",
    "_data",
    "_refs",
    "_meta:k",
    "_meta:checkpoint_id",
    "_meta:checkpoint_name",
    "_meta:created_at",
    "_meta:trigger",
};

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

tb::BlobConfig config() {
  tb::BlobConfig config;
  config.chunk_size = 16;
  config.max_artifact_size = 4096;
  config.gc_min_age_secs = 0;
  return config;
}

struct Fixture {
  TensorStore store = quorvel::fuzzing::small_store();
  std::shared_ptr<tb::BlobStore> blobs = *tb::BlobStore::create(store, config());
  std::vector<std::string> ids;
  std::string checkpoint;  // its artifact id
  std::vector<std::string> roles;

  Fixture() {
    tb::PutOptions a =
        tb::PutOptions::make().with_tag("red").with_meta("k", "v").with_content_type("text/plain");
    a.linked_to = {"user:1"};
    a.embedding = {{1.0f, 2.0f, 0.0f, 3.0f}, "model"};
    tb::PutOptions b = tb::PutOptions::make().with_tag("blue");
    b.embedding = {{0.0f, 0.0f, 0.0f, 1.0f}, "model"};
    ids = {*blobs->put("a.txt", bytes_of("0123456789abcdef0123456789abcdef01234567"), a),
           *blobs->put("b.bin", bytes_of("0123456789abcdefwxyz"), std::move(b)),
           *blobs->put("c", bytes_of("abc"), {})};
    for (const std::string& id : ids) roles.push_back(tb::meta_key(id));
    roles.push_back(tb::chunk_key(tb::compute_hash(bytes_of("0123456789abcdef"))));
    roles.push_back(tb::chunk_key(tb::compute_hash(bytes_of("wxyz"))));
    roles.push_back(tb::content_type_index_key("text/plain", ids[0]));
    roles.push_back(tb::tag_index_key("red", ids[0]));
    roles.push_back(tb::link_index_key("user:1", ids[0]));

    auto state =
        tk::CheckpointState::make("cp-1", "before", bytes_of("not a snapshot"), {}, store.env());
    state = std::move(state).with_trigger(
        {"DROP TABLE t", {tk::DestructiveOp::DropTable{"t", 2}}, {"drops t", {"row"}, 2}});
    checkpoint = *tk::CheckpointStorage::store(*blobs, std::move(state));
    roles.push_back(tb::meta_key(checkpoint));
    if (auto record = store.get(tb::meta_key(checkpoint))) {
      if (const auto* chunks = tb::pointers_field(*record, tb::field::kChunks))
        roles.push_back(chunks->front());
    }
    roles.push_back(tb::tag_index_key(tk::kCheckpointTag, checkpoint));
  }

  tb::BlobStore& first() { return *blobs; }
  std::shared_ptr<tb::BlobStore> second() {
    auto made = tb::BlobStore::create(store, config());
    if (!made) __builtin_trap();
    return *made;
  }

  static void read_one(const tb::BlobStore& blobs, const std::string& id) {
    (void)blobs.get(id);
    (void)blobs.metadata(id);
    (void)blobs.verify(id);
    (void)blobs.links(id);
    (void)blobs.get_meta(id, "k");
    for (std::size_t k : {0, 1, 5}) (void)blobs.similar(id, k);
  }

  void read(const tb::BlobStore& blobs) const {
    for (const std::string& id : ids) read_one(blobs, id);
    for (const std::string& id : blobs.list()) read_one(blobs, id);
    (void)blobs.list(std::string_view(ids[0]).substr(0, 4));
    for (std::string_view tag : {"red", "blue"}) {
      (void)blobs.by_tag(tag);
      (void)blobs.by_tag_scan(tag);
    }
    for (std::string_view type : {"text/plain", "application/octet-stream"}) {
      (void)blobs.by_content_type(type);
      (void)blobs.by_content_type_scan(type);
    }
    (void)blobs.artifacts_for("user:1");
    (void)blobs.artifacts_for_scan("user:1");
    (void)blobs.stats();

    (void)tk::CheckpointStorage::list(blobs);
    for (std::string_view target : {"cp-1", "before"})
      (void)tk::CheckpointStorage::load(blobs, target);
    (void)tk::snapshot_without_checkpoints(blobs, blobs.store());
    auto records = tk::CheckpointRecords::capture(blobs, blobs.by_tag(tk::kCheckpointTag));
    auto elsewhere = quorvel::fuzzing::small_store();
    (void)std::move(records).put_back(elsewhere);
  }

  void write(tb::BlobStore& blobs) const {
    for (const std::string& id : ids) {
      (void)blobs.tag(id, "green");
      (void)blobs.untag(id, "red");
      (void)blobs.link(id, "user:2");
      (void)blobs.unlink(id, "user:1");
      (void)blobs.set_meta(id, "k", "w");
    }
    // Shares the first chunk, whose reference count the damage may have changed.
    (void)blobs.put("d", bytes_of("0123456789abcdef!"), {});
    (void)blobs.remove(ids[1]);
    for (const std::string& id : blobs.list()) (void)blobs.verify(id);
    (void)blobs.repair();
    (void)blobs.gc(false);
    (void)blobs.remove(ids[0]);
    (void)tk::RetentionManager{0}.enforce(blobs);
    (void)blobs.gc(true);
    (void)blobs.stats();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return quorvel::fuzzing::run_service_target<Fixture>({data, size}, kFieldNames);
}

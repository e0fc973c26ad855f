#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/testing.hpp"
#include "tensor_blob/blob_store.hpp"
#include "tensor_blob/records.hpp"
#include "tensor_blob/testing.hpp"

namespace quorvel::tensor_blob {
namespace {

using testing::bytes_of;
using testing::sorted;
using testing::tiny_store;

PutOptions tagged(std::string tag) { return PutOptions::make().with_tag(std::move(tag)); }

PutOptions embedded(std::vector<float> embedding) {
  PutOptions options;
  options.embedding = std::pair(std::move(embedding), std::string("m"));
  return options;
}

TEST(BlobQueryTest, IndexFirstThenScan) {
  auto blob = tiny_store();
  auto store = blob->store();
  const std::string a = blob->put("a", bytes_of("a"), tagged("t")).value();
  EXPECT_EQ(blob->by_tag("t"), std::vector<std::string>{a});

  ASSERT_TRUE(store.remove(tag_index_key("t", a)));
  EXPECT_EQ(blob->by_tag("t"), std::vector<std::string>{a});  // through "_tags"

  // While any entry answers, the index alone is asked.
  const std::string b = blob->put("b", bytes_of("b"), tagged("t")).value();
  EXPECT_EQ(blob->by_tag("t"), std::vector<std::string>{b});
  EXPECT_EQ(sorted(blob->by_tag_scan("t")), sorted({a, b}));
  EXPECT_TRUE(blob->by_tag("none").empty());
}

// Index keys are not escaped, so the entries of the value "a:b" lie under the prefix of "a";
// only rests that name an existing artifact by a bare id count.
TEST(BlobQueryTest, LongerValuesSharingAPrefixDoNotAnswer) {
  auto blob = tiny_store();
  auto store = blob->store();
  const std::string long_tag = blob->put("x", bytes_of("x"), tagged("a:b")).value();
  EXPECT_TRUE(blob->by_tag("a").empty());
  const std::string short_tag = blob->put("y", bytes_of("y"), tagged("a")).value();
  EXPECT_EQ(blob->by_tag("a"), std::vector<std::string>{short_tag});
  EXPECT_EQ(blob->by_tag("a:b"), std::vector<std::string>{long_tag});

  PutOptions typed = PutOptions::make().with_content_type("text");
  typed.linked_to = {"user"};
  const std::string plain = blob->put("p", bytes_of("p"), typed).value();
  PutOptions subtyped = PutOptions::make().with_content_type("text:html");
  subtyped.linked_to = {"user:1"};
  ASSERT_TRUE(blob->put("q", bytes_of("q"), subtyped));
  EXPECT_EQ(blob->by_content_type("text"), std::vector<std::string>{plain});
  EXPECT_EQ(blob->artifacts_for("user"), std::vector<std::string>{plain});

  // A stale entry naming no artifact does not answer either.
  ASSERT_TRUE(store.put(tag_index_key("gone", "no-such-id"), {}));
  EXPECT_TRUE(blob->by_tag("gone").empty());
}

TEST(BlobQueryTest, ContentTypeAndLinks) {
  auto blob = tiny_store();
  auto store = blob->store();
  PutOptions options = PutOptions::make().with_content_type("image/png");
  options.linked_to = {"node:7", "node:7"};
  const std::string id = blob->put("i", bytes_of("i"), options).value();
  ASSERT_TRUE(blob->put("j", bytes_of("j")));
  EXPECT_EQ(blob->by_content_type("image/png"), std::vector<std::string>{id});
  EXPECT_EQ(blob->artifacts_for("node:7"), std::vector<std::string>{id});
  ASSERT_TRUE(store.remove(content_type_index_key("image/png", id)));
  ASSERT_TRUE(store.remove(link_index_key("node:7", id)));
  EXPECT_EQ(blob->by_content_type("image/png"), std::vector<std::string>{id});
  EXPECT_EQ(blob->artifacts_for("node:7"), std::vector<std::string>{id});
  EXPECT_TRUE(blob->artifacts_for("node:8").empty());
}

TEST(BlobQueryTest, ListWithAndWithoutPrefix) {
  auto blob = tiny_store();
  EXPECT_TRUE(blob->list().empty());
  const std::string a = blob->put("a", bytes_of("a")).value();
  const std::string b = blob->put("b", bytes_of("b")).value();
  EXPECT_EQ(sorted(blob->list()), sorted({a, b}));
  EXPECT_EQ(sorted(blob->list("")), sorted({a, b}));
  EXPECT_EQ(blob->list(a.substr(0, 36)), std::vector<std::string>{a});
  EXPECT_TRUE(blob->list("zz").empty());
}

TEST(BlobSimilarTest, ErrorsComeBeforeTheLimit) {
  auto blob = tiny_store();
  const std::string with = blob->put("w", bytes_of("w"), embedded({1, 0})).value();
  const std::string without = blob->put("o", bytes_of("o")).value();
  EXPECT_TRUE(blob->similar(with, 0).value().empty());
  EXPECT_EQ(blob->similar(without, 0).error().message(),
            "artifact not found: embedding for " + without);
  EXPECT_EQ(blob->similar("ghost", 3).error().message(), "artifact not found: ghost");
}

TEST(BlobSimilarTest, RanksOthersAndLeavesTheArtifactOut) {
  auto blob = tiny_store();
  auto store = blob->store();
  const std::string query = blob->put("q", bytes_of("q"), embedded({1, 0, 0})).value();
  const std::string same = blob->put("s", bytes_of("s"), embedded({2, 0, 0})).value();
  const std::string near = blob->put("n", bytes_of("n"), embedded({1, 1, 0})).value();
  const std::string far = blob->put("f", bytes_of("f"), embedded({0, 0, 1})).value();
  ASSERT_TRUE(blob->put("l", bytes_of("l"), embedded({1, 0})));  // other length: never compared
  // No file name: answered with the empty one.
  auto record = store.get(meta_key(near)).value();
  record.remove(field::kFilename);
  ASSERT_TRUE(store.put(meta_key(near), record));

  // The artifact itself ties for first place and takes the extra (k + 1)th place.
  const auto one = blob->similar(query, 1).value();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].id, same);
  EXPECT_EQ(one[0].filename, "s");
  EXPECT_FLOAT_EQ(one[0].score, 1.0f);

  const auto all = blob->similar(query, 10).value();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].id, near);
  EXPECT_EQ(all[1].filename, "");
  EXPECT_NEAR(all[1].score, 0.70710677f, 1e-6);
  EXPECT_EQ(all[2].id, far);
  EXPECT_EQ(all[2].score, 0.0f);
}

// Embeddings are compared from what they store: one that declares the largest dimension a
// sparse vector has is compared with those of its dimension only, and never expanded to it.
TEST(BlobSimilarTest, SparseEmbeddingsAreNeverExpanded) {
  using tensor_store::SparseVector;
  const platform::test::AddressSpaceCap cap;  // an expansion fails at once
  auto blob = tiny_store();
  auto store = blob->store();
  const std::string small = blob->put("s", bytes_of("s"), embedded({1, 0, 0})).value();
  const auto put_sparse = [&](const char* name, SparseVector v) {
    const std::string id = blob->put(name, bytes_of(name), embedded({1})).value();
    auto record = store.get(meta_key(id)).value();
    record.set(field::kEmbedding, tensor_store::TensorValue::of_sparse(std::move(v)));
    EXPECT_TRUE(store.put(meta_key(id), record));
    return id;
  };
  constexpr std::uint64_t kHuge = SparseVector::kMaxDimension;
  const std::string huge = put_sparse("h", SparseVector::from_parts(kHuge, {5, 9}, {1, 1}));
  // Taken as stored: a position twice, the later one counting, as in the dense form.
  const std::string twin =
      put_sparse("t", SparseVector::from_stored_parts(kHuge, {9, 5, 9}, {7, 1, 1}));
  const std::string other = put_sparse("o", SparseVector::from_parts(kHuge, {6}, {1}));

  const auto hits = blob->similar(huge, 5).value();
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].id, twin);
  EXPECT_FLOAT_EQ(hits[0].score, 1.0f);
  EXPECT_EQ(hits[1].id, other);
  EXPECT_EQ(hits[1].score, 0.0f);
  const auto from_small = blob->similar(small, 5).value();
  EXPECT_TRUE(from_small.empty());
}

// A query vector of zeros scores 0 against everything: the ties keep the order of the scan.
TEST(BlobSimilarTest, TiesKeepScanOrder) {
  auto blob = tiny_store();
  const std::string query = blob->put("q", bytes_of("q"), embedded({0, 0})).value();
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(blob->put(std::to_string(i), bytes_of(std::to_string(i)), embedded({1, 1})));
  std::vector<std::string> others = blob->list();
  std::erase(others, query);
  std::vector<std::string> ranked;
  const auto hits = blob->similar(query, 4).value();
  for (const auto& hit : hits) ranked.push_back(hit.id);
  EXPECT_EQ(ranked, others);
  EXPECT_EQ(blob->similar(query, 2).value().size(), 2u);
}

}  // namespace
}  // namespace quorvel::tensor_blob

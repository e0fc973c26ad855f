/*
 * Checks the byte-pair token counter against recorded counts, then its long-piece merging,
 * one-time shared construction, refusal messages and fallback formula. Fixture rows carry their
 * text as hex or as a generator recipe, and two helpers turn either form back into bytes before
 * counting. The fixture and long-piece tests share one encoder loaded on first use from the
 * vocabulary on disk, while the damaged-vocabulary cases parse inline JSON or read through an
 * in-memory environment.
 */
#include "tensor_cache/tokenizer.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/env/mem_env.hpp"

namespace quorvel::tensor_cache {
namespace {

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The fixture script's xorshift32 text generator, step for step.
std::string generate(const nlohmann::json& recipe) {
  // The state must stay 32 bits wide so that the left shifts drop the same bits as the recorded
  // sequence. A zero seed would stay zero and pick the first item forever.
  std::uint32_t state = recipe["seed"].get<std::uint32_t>();
  auto alphabet = recipe["alphabet"].get<std::vector<std::string>>();
  std::size_t limit = recipe["bytes"].get<std::size_t>();
  std::string out;
  for (;;) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    const std::string& item = alphabet[state % alphabet.size()];
    // Generation ends at the first item that would pass the limit, even if a shorter one would
    // still fit, so the text may be a little under `bytes`.
    if (out.size() + item.size() > limit) break;
    out += item;
  }
  return out;
}

// Loads the vocabulary once for the tests that call it. EXPECT is used because ASSERT needs a void
// function, and a failed load aborts since there is no object to return a reference to.
const Tokenizer& reference() {
  static std::unique_ptr<Tokenizer> tokenizer = [] {
    auto path = find_vocabulary(platform::Env::posix());
    EXPECT_FALSE(path.empty()) << "the vocabulary is fetched by scripts/bootstrap.sh";
    auto loaded = Tokenizer::load(platform::Env::posix(), path);
    EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error());
    return loaded ? std::move(*loaded) : nullptr;
  }();
  if (!tokenizer) std::abort();
  return *tokenizer;
}

TEST(Tokenizer, CountsMatchTheReferenceEncoderOnTheFixture) {
  std::ifstream in(QUORVEL_TOKEN_FIXTURE);
  ASSERT_TRUE(in) << QUORVEL_TOKEN_FIXTURE;
  auto rows = nlohmann::json::parse(in);
  ASSERT_GT(rows.size(), 300u);
  const Tokenizer& tokenizer = reference();
  EXPECT_EQ(tokenizer.vocabulary_size(), 100256u);
  for (const auto& row : rows) {
    std::string text =
        row.contains("hex") ? from_hex(row["hex"].get<std::string>()) : generate(row["generate"]);
    std::string shown = row.contains("hex") ? row["hex"].get<std::string>().substr(0, 80)
                                            : row["why"].get<std::string>();
    EXPECT_EQ(tokenizer.count(text), row["count"].get<std::size_t>())
        << row["why"].get<std::string>() << ": " << shown;
  }
}

TEST(Tokenizer, LongPiecesStayNearLinear) {
  const Tokenizer& tokenizer = reference();
  // One megabyte that the pattern keeps as a single letter piece, and one of digits-free
  // punctuation: both go through the heap merge, which must finish in n log n.
  std::string letters;
  std::string symbols;
  std::uint32_t state = 99;
  while (letters.size() < (1u << 20)) {
    // The letters and symbols are taken from high bits of the state, because the low bits of a
    // generator modulo 2^32 repeat after short cycles.
    state = state * 1664525u + 1013904223u;
    letters.push_back(static_cast<char>('a' + (state >> 24) % 26));
    symbols.push_back("=-+*/<>~"[(state >> 20) % 8]);
  }
  std::size_t n = tokenizer.count(letters);
  // The lower bound of 131072 tokens means an average below 8 bytes per token; the upper bound
  // shows that at least one merge took place.
  EXPECT_GT(n, letters.size() / 8);
  EXPECT_LT(n, letters.size());
  std::size_t m = tokenizer.count(symbols);
  EXPECT_GT(m, 0u);
  EXPECT_LT(m, symbols.size());
  // A long run of one letter merges down to a handful of long tokens per piece.
  EXPECT_LT(tokenizer.count(std::string(1u << 20, 'a')), (1u << 20) / 4);
}

TEST(Tokenizer, SharedEncoderIsBuiltOnceAcrossThreads) {
  std::vector<const Tokenizer*> seen(8);
  std::vector<std::jthread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes its own element, so the vector needs no lock; the joins below must come
    // before the reads.
    threads.emplace_back([&seen, i] { seen[i] = shared_tokenizer(); });
  }
  for (auto& t : threads) t.join();
  // Eight null pointers would also compare equal, so success is checked first.
  ASSERT_NE(seen[0], nullptr);
  for (const Tokenizer* t : seen) EXPECT_EQ(t, seen[0]);
  // These counts also show that the real encoder answered: the fallback would give 3 for these 11
  // bytes and 4 for the 13-byte marker.
  EXPECT_EQ(count_tokens("hello world"), 2u);
  EXPECT_EQ(count_tokens("<|endoftext|>"), 7u);
}

TEST(Tokenizer, DamagedVocabulariesAreRefusedWithAReason) {
  struct Case {
    const char* json;
    const char* reason;
  };
  // clang-format off
  const Case cases[] = {
      {"", "not a JSON object"},
      {"[1,2]", "not a JSON object"},
      {R"({"bpe_ranks":"! 0 YQ=="})", "no \"pat_str\" text"},
      {R"({"pat_str":"a"})", "no \"bpe_ranks\" text"},
      {R"({"pat_str":"a","bpe_ranks":"? 0 YQ=="})", "bad rank line 1"},
      {R"({"pat_str":"a","bpe_ranks":"! 0 Y*=="})", "bad token \"Y*==\" on rank line 1"},
      {R"({"pat_str":"a","bpe_ranks":"! 0 YQ=="})", "vocabulary lacks the byte 0x00"},
  };
  // clang-format on
  for (const Case& c : cases) {
    // The cases follow the order of the checks in parse(). The last one has a valid rank line
    // holding only "a", so it gets as far as the single-byte check, which stops at byte 0.
    auto loaded = Tokenizer::parse(c.json);
    ASSERT_FALSE(loaded.has_value()) << c.json;
    EXPECT_EQ(loaded.error(), c.reason) << c.json;
  }
  // The file is read through the environment it is given.
  platform::MemEnv env;
  auto missing = Tokenizer::load(env, "/nonexistent/cl100k_base.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "cannot open /nonexistent/cl100k_base.json");
  // Opening the file creates it with no content, so load() can read it but parse() refuses it, and
  // the path is put before the reason.
  ASSERT_TRUE(env.open_writable("/v.json", platform::Env::OpenMode::Truncate));
  EXPECT_EQ(Tokenizer::load(env, "/v.json").error(), "/v.json: not a JSON object");
}

TEST(Tokenizer, FallbackCountIsBytesOverFourRoundedUp) {
  EXPECT_EQ(fallback_token_count(""), 0u);
  EXPECT_EQ(fallback_token_count("abc"), 1u);
  EXPECT_EQ(fallback_token_count("abcd"), 1u);
  EXPECT_EQ(fallback_token_count("123456789"), 3u);
  // Bytes are counted, not characters: two characters of three UTF-8 bytes each give (6 + 3) / 4 =
  // 2.
  EXPECT_EQ(fallback_token_count("日本"), 2u);
}

}  // namespace
}  // namespace quorvel::tensor_cache

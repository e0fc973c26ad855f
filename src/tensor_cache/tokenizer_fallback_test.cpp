// The shared encoder is built once per process, so its failure path has a binary of its own.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/logging.hpp"
#include "tensor_cache/tokenizer.hpp"

namespace quorvel::tensor_cache {
namespace {

// Both the environment variable and the log sink must be in place before the first count_tokens
// call, because shared_tokenizer looks for the file and warns just once.
TEST(TokenizerFallback, DamagedVocabularyCountsBytesOverFourAndWarnsOnce) {
  auto dir =
      std::filesystem::temp_directory_path() / ("quorvel_vocab_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / "cl100k_base.json";
  // The JSON string is never closed, so parsing fails. The temporary stream closes at the end of
  // this statement, which puts the text on disk before it is read.
  std::ofstream(path) << R"({"pat_str":"a","bpe_ranks":"! 0 trunc)";
  ASSERT_EQ(::setenv(std::string(kVocabularyEnv).c_str(), path.c_str(), 1), 0);

  auto sink = std::make_shared<platform::log::CaptureSink>();
  platform::log::ScopedSink scoped(sink);
  // Nine bytes give (9 + 3) / 4 = 3.
  EXPECT_EQ(count_tokens("123456789"), 3u);
  EXPECT_EQ(count_tokens(""), 0u);
  EXPECT_EQ(count_tokens("<|endoftext|>"), 4u);
  EXPECT_EQ(shared_tokenizer(), nullptr);

  auto entries = sink->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, platform::log::Level::Warn);
  EXPECT_EQ(entries[0].target, "tensor_cache");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorvel::tensor_cache

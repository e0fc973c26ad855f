#pragma once

// Token counting with the cl100k_base byte-pair encoding, used by the response cache to
// report how many prompt and response tokens a hit saved.
//
// Text is counted as ordinary text: special-token markers such as "<|endoftext|>" are plain
// characters. Bytes that are not well-formed UTF-8 are read as U+FFFD, one replacement per
// maximal ill-formed subpart, before the text is split.
//
// The vocabulary is the JSON file of cl100k_base ranks ("pat_str" and "bpe_ranks"); it is
// read at run time, never fetched.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/env/env.hpp"
#include "platform/error.hpp"

namespace quorvel::tensor_cache {

// Where `count_tokens` looks for the vocabulary, first found wins: the file named by the
// environment variable "QUORVEL_CL100K_PATH"; "quorvel-data/cl100k_base.json" beside the
// loaded module, where an installed wheel keeps it; the copy fetched into the source tree by
// the bootstrap script.
inline constexpr std::string_view kVocabularyEnv = "QUORVEL_CL100K_PATH";
inline constexpr std::string_view kVocabularyFolder = "quorvel-data";
inline constexpr std::string_view kVocabularyFile = "cl100k_base.json";

// One loaded encoder. Immutable after loading, so one instance may count on many threads.
class Tokenizer {
 public:
  // Reads a vocabulary JSON file through `env`. The error is a readable reason (missing file,
  // malformed JSON, a bad rank line, a pattern that does not compile).
  static platform::Result<std::unique_ptr<Tokenizer>, std::string> load(
      platform::Env& env, const std::filesystem::path& path);
  // The same from the file's text.
  static platform::Result<std::unique_ptr<Tokenizer>, std::string> parse(std::string_view json);

  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // The number of tokens of `text` encoded as ordinary text.
  std::size_t count(std::string_view text) const;

  // The number of ranked byte sequences in the vocabulary.
  std::size_t vocabulary_size() const;

 private:
  struct Impl;
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The process's shared encoder, built on first use from the first vocabulary found (see
// above) in the process's environment (`Env::posix()`); callers racing the first use wait for it.
// Null when it could not be built: that is reported once as a WARN event of target "tensor_cache"
// and never retried.
const Tokenizer* shared_tokenizer();

// Tokens of `text` by the shared encoder, or, when it could not be built, the text's length
// in bytes divided by 4, rounded up.
std::size_t count_tokens(std::string_view text);

// The fallback count: ceil(bytes / 4).
constexpr std::size_t fallback_token_count(std::string_view text) { return (text.size() + 3) / 4; }

// The vocabulary file `shared_tokenizer` would load: empty when none of the places holds a
// regular file in `env`.
std::filesystem::path find_vocabulary(platform::Env& env);

}  // namespace quorvel::tensor_cache

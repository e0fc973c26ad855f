#include "tensor_cache/tokenizer.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <dlfcn.h>
#include <pcre2.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <queue>
#include <sstream>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/logging.hpp"
#include "platform/text/utf8.hpp"

#ifndef QUORVEL_SOURCE_VOCABULARY
#define QUORVEL_SOURCE_VOCABULARY ""
#endif

namespace quorvel::tensor_cache {
namespace {

constexpr std::string_view kLogTarget = "tensor_cache";
constexpr std::uint32_t kNoRank = UINT32_MAX;
// Pieces up to this many bytes merge by rescanning all pairs after each merge, which beats a
// heap's bookkeeping when the piece is short; longer ones go through the heap.
constexpr std::size_t kShortPiece = 64;

// The Unicode White_Space characters, the meaning the vocabulary's pattern gives `\s`.
// PCRE2's own `\s` under UCP differs in U+180E, so the class is spelled out.
constexpr std::string_view kWhiteSpaceMembers =
    "\\x{09}-\\x{0D}\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}"
    "\\x{202F}\\x{205F}\\x{3000}";

// Rewrites `\s` and `\S` as explicit White_Space classes; everything else is copied.
std::string translate_pattern(std::string_view pattern) {
  std::string out;
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      char next = pattern[++i];
      if (next == 's') {
        if (in_class) {
          out += kWhiteSpaceMembers;
        } else {
          out += '[';
          out += kWhiteSpaceMembers;
          out += ']';
        }
      } else if (next == 'S' && !in_class) {
        out += "[^";
        out += kWhiteSpaceMembers;
        out += ']';
      } else {
        out += c;
        out += next;
      }
      continue;
    }
    if (c == '[' && !in_class) {
      in_class = true;
      out += c;
      // A ']' right after '[' or '[^' is a member, not the end.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
      continue;
    }
    if (c == ']' && in_class) in_class = false;
    out += c;
  }
  return out;
}

// Length of the maximal ill-formed subpart starting at `pos` (at least 1): the bytes that
// begin a well-formed sequence but do not finish it. Each such subpart reads as one U+FFFD,
// as decoders of the web platform do.
std::size_t ill_formed_length(std::string_view text, std::size_t pos) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = b(pos);
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t len = 1;
  for (std::size_t k = 0; k < need && pos + len < text.size(); ++k) {
    unsigned char c = b(pos + len);
    if (c < lo || c > hi) break;
    ++len;
    lo = 0x80, hi = 0xBF;
  }
  return len;
}

std::string replace_ill_formed(std::string_view text, std::size_t first_bad) {
  std::string out(text.substr(0, first_bad));
  std::size_t pos = first_bad;
  while (pos < text.size()) {
    auto decoded = platform::utf8::decode(text, pos);
    if (decoded) {
      out.append(text.substr(pos, decoded->length));
      pos += decoded->length;
    } else {
      out += "\xEF\xBF\xBD";
      pos += ill_formed_length(text, pos);
    }
  }
  return out;
}

std::optional<std::string> decode_base64(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (bits >= 6) return std::nullopt;  // a lone trailing character carries no byte
  return out;
}

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};

// Per-thread matching state; neither is tied to one pattern.
struct MatchScratch {
  MatchScratch()
      : data(pcre2_match_data_create(1, nullptr)),
        context(pcre2_match_context_create(nullptr)),
        stack(pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr)) {
    if (context && stack) pcre2_jit_stack_assign(context, nullptr, stack);
  }
  ~MatchScratch() {
    pcre2_jit_stack_free(stack);
    pcre2_match_context_free(context);
    pcre2_match_data_free(data);
  }
  pcre2_match_data* data;
  pcre2_match_context* context;
  pcre2_jit_stack* stack;
};

MatchScratch& scratch() {
  thread_local MatchScratch s;
  return s;
}

}  // namespace

struct Tokenizer::Impl {
  std::string arena;  // every ranked byte sequence, back to back; the map's keys view into it
  absl::flat_hash_map<std::string_view, std::uint32_t> ranks;
  std::unique_ptr<pcre2_code, CodeDeleter> pattern;
  bool jit = false;

  std::uint32_t rank(const char* p, std::size_t n) const {
    auto it = ranks.find(std::string_view(p, n));
    return it == ranks.end() ? kNoRank : it->second;
  }

  std::size_t count_piece(std::string_view piece) const;
  std::size_t merge_short(std::string_view piece) const;
  std::size_t merge_long(std::string_view piece) const;
  std::size_t count_valid(std::string_view text) const;
};

// Merges the adjacent pair of lowest rank (leftmost among equals) until no adjacent pair is
// in the vocabulary, rescanning every pair each time: quadratic, so only for short pieces.
std::size_t Tokenizer::Impl::merge_short(std::string_view piece) const {
  struct Part {
    std::size_t start;
    std::uint32_t rank;  // rank of this part joined with the next one
  };
  Part parts[kShortPiece + 1];
  std::size_t n = piece.size() + 1;
  const char* p = piece.data();
  for (std::size_t i = 0; i < n; ++i) parts[i] = {i, kNoRank};
  for (std::size_t i = 0; i + 2 < n; ++i) parts[i].rank = rank(p + i, 2);
  auto pair_rank = [&](std::size_t i) {
    if (i + 2 >= n) return kNoRank;
    return rank(p + parts[i].start, parts[i + 2].start - parts[i].start);
  };
  while (n > 2) {
    std::uint32_t best = kNoRank;
    std::size_t at = 0;
    for (std::size_t i = 0; i + 2 < n; ++i) {
      if (parts[i].rank < best) best = parts[i].rank, at = i;
    }
    if (best == kNoRank) break;
    for (std::size_t i = at + 1; i + 1 < n; ++i) parts[i] = parts[i + 1];
    --n;
    parts[at].rank = pair_rank(at);
    if (at > 0) parts[at - 1].rank = pair_rank(at - 1);
  }
  return n - 1;
}

// The same merge order through a heap of candidate pairs with lazy invalidation:
// O(n log n) for a piece of n bytes.
std::size_t Tokenizer::Impl::merge_long(std::string_view piece) const {
  const std::size_t n = piece.size();
  const char* p = piece.data();
  // next[i]: start of the part after the part starting at i (n for the last part).
  std::vector<std::size_t> next(n), prev(n);
  std::vector<bool> alive(n, true);
  for (std::size_t i = 0; i < n; ++i) next[i] = i + 1, prev[i] = i - 1;
  struct Candidate {
    std::uint32_t rank;
    std::size_t start;
    std::size_t end;
    bool operator>(const Candidate& o) const {
      return rank != o.rank ? rank > o.rank : start > o.start;
    }
  };
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> heap;
  auto offer = [&](std::size_t start, std::size_t end) {
    std::uint32_t r = rank(p + start, end - start);
    if (r != kNoRank) heap.push({r, start, end});
  };
  for (std::size_t i = 0; i + 1 < n; ++i) offer(i, i + 2);
  std::size_t parts = n;
  while (!heap.empty()) {
    Candidate c = heap.top();
    heap.pop();
    if (!alive[c.start]) continue;
    std::size_t mid = next[c.start];
    if (mid >= n || next[mid] != c.end) continue;  // one of its two parts has changed
    alive[mid] = false;
    next[c.start] = c.end;
    if (c.end < n) prev[c.end] = c.start;
    --parts;
    if (c.start > 0) offer(prev[c.start], c.end);
    if (c.end < n) offer(c.start, next[c.end]);
  }
  return parts;
}

std::size_t Tokenizer::Impl::count_piece(std::string_view piece) const {
  if (piece.size() <= 1) return piece.size();
  if (rank(piece.data(), piece.size()) != kNoRank) return 1;
  return piece.size() <= kShortPiece ? merge_short(piece) : merge_long(piece);
}

std::size_t Tokenizer::Impl::count_valid(std::string_view text) const {
  MatchScratch& s = scratch();
  auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  std::size_t offset = 0;
  std::size_t total = 0;
  while (offset < text.size()) {
    int rc =
        jit ? pcre2_jit_match(pattern.get(), subject, text.size(), offset, 0, s.data, s.context)
            : pcre2_match(pattern.get(), subject, text.size(), offset, PCRE2_NO_UTF_CHECK, s.data,
                          s.context);
    if (rc < 0) {
      // No further piece; any other failure (a match limit) counts the rest by the fallback
      // rule rather than dropping it.
      if (rc != PCRE2_ERROR_NOMATCH) total += fallback_token_count(text.substr(offset));
      break;
    }
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(s.data);
    std::size_t start = ov[0], end = ov[1];
    if (end == start) {
      // The pattern never matches empty text; step one character to be safe.
      ++end;
      while (end < text.size() && !platform::utf8::is_char_boundary(text, end)) ++end;
    } else {
      total += count_piece(text.substr(start, end - start));
    }
    offset = end;
  }
  return total;
}

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::~Tokenizer() = default;

std::size_t Tokenizer::vocabulary_size() const { return impl_->ranks.size(); }

std::size_t Tokenizer::count(std::string_view text) const {
  std::size_t valid = platform::utf8::valid_prefix_length(text);
  if (valid == text.size()) return impl_->count_valid(text);
  return impl_->count_valid(replace_ill_formed(text, valid));
}

platform::Result<std::unique_ptr<Tokenizer>, std::string> Tokenizer::parse(std::string_view json) {
  auto doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object())
    return platform::fail(std::string("not a JSON object"));
  auto pat = doc.find("pat_str");
  auto bpe = doc.find("bpe_ranks");
  if (pat == doc.end() || !pat->is_string())
    return platform::fail(std::string("no \"pat_str\" text"));
  if (bpe == doc.end() || !bpe->is_string())
    return platform::fail(std::string("no \"bpe_ranks\" text"));

  auto impl = std::make_unique<Impl>();
  // Lines "! <first rank> <base64> <base64> ...": the i-th token of a line has rank first + i.
  struct Entry {
    std::size_t offset, length;
    std::uint32_t rank;
  };
  std::vector<Entry> entries;
  const std::string& ranks_text = bpe->get_ref<const std::string&>();
  std::istringstream lines(ranks_text);
  std::string line;
  std::size_t line_no = 0;
  while (std::getline(lines, line)) {
    ++line_no;
    if (line.empty()) continue;
    std::istringstream words(line);
    std::string bang, first;
    words >> bang >> first;
    char* end = nullptr;
    unsigned long long base = std::strtoull(first.c_str(), &end, 10);
    if (bang != "!" || first.empty() || *end != '\0' || base >= kNoRank) {
      return platform::fail(fmt::format("bad rank line {}", line_no));
    }
    std::string word;
    for (std::uint64_t r = base; words >> word; ++r) {
      auto bytes = decode_base64(word);
      if (!bytes || bytes->empty() || r >= kNoRank) {
        return platform::fail(fmt::format("bad token {:?} on rank line {}", word, line_no));
      }
      entries.push_back({impl->arena.size(), bytes->size(), static_cast<std::uint32_t>(r)});
      impl->arena += *bytes;
    }
  }
  impl->ranks.reserve(entries.size());
  for (const Entry& e : entries) {
    impl->ranks.try_emplace(std::string_view(impl->arena).substr(e.offset, e.length), e.rank);
  }
  // Every byte must be reachable, or text could not be encoded at all.
  for (int b = 0; b < 256; ++b) {
    char c = static_cast<char>(b);
    if (!impl->ranks.contains(std::string_view(&c, 1))) {
      return platform::fail(fmt::format("vocabulary lacks the byte {:#04x}", b));
    }
  }

  std::string pattern = translate_pattern(pat->get_ref<const std::string&>());
  int error = 0;
  PCRE2_SIZE error_offset = 0;
  impl->pattern.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                    PCRE2_UTF | PCRE2_UCP, &error, &error_offset, nullptr));
  if (!impl->pattern) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    return platform::fail(fmt::format("pattern does not compile at {}: {}", error_offset,
                                      reinterpret_cast<const char*>(message)));
  }
  impl->jit = pcre2_jit_compile(impl->pattern.get(), PCRE2_JIT_COMPLETE) == 0;
  return std::unique_ptr<Tokenizer>(new Tokenizer(std::move(impl)));
}

platform::Result<std::unique_ptr<Tokenizer>, std::string> Tokenizer::load(
    platform::Env& env, const std::filesystem::path& path) {
  auto bytes = env.read_file(path);
  if (!bytes) {
    const bool missing = bytes.error().kind() == platform::IoError::Kind::NotFound;
    return platform::fail(
        fmt::format("{} {}", missing ? "cannot open" : "cannot read", path.string()));
  }
  auto tokenizer =
      parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!tokenizer) return platform::fail(fmt::format("{}: {}", path.string(), tokenizer.error()));
  return tokenizer;
}

std::filesystem::path find_vocabulary(platform::Env& env) {
  auto regular = [&](const std::filesystem::path& path) {
    auto answer = env.is_regular_file(path);
    return answer && *answer;
  };
  if (const char* env = std::getenv(std::string(kVocabularyEnv).c_str()); env && *env) {
    return env;  // named explicitly: used even when missing, so the failure is reported
  }
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&find_vocabulary), &info) != 0 && info.dli_fname) {
    auto beside =
        std::filesystem::path(info.dli_fname).parent_path() / kVocabularyFolder / kVocabularyFile;
    if (regular(beside)) return beside;
  }
  std::filesystem::path source(QUORVEL_SOURCE_VOCABULARY);
  if (!source.empty() && regular(source)) return source;
  return {};
}

const Tokenizer* shared_tokenizer() {
  static std::once_flag once;
  static std::unique_ptr<Tokenizer> shared;
  std::call_once(once, [] {
    platform::Env& env = platform::Env::posix();
    auto path = find_vocabulary(env);
    if (path.empty()) {
      platform::log::warn(kLogTarget,
                          "cl100k_base vocabulary not found; counting tokens as bytes / 4",
                          {{"env", kVocabularyEnv}});
      return;
    }
    auto loaded = Tokenizer::load(env, path);
    if (!loaded) {
      platform::log::warn(kLogTarget,
                          "cl100k_base vocabulary unusable; counting tokens as bytes / 4",
                          {{"error", loaded.error()}});
      return;
    }
    shared = std::move(*loaded);
  });
  return shared.get();
}

std::size_t count_tokens(std::string_view text) {
  const Tokenizer* tokenizer = shared_tokenizer();
  return tokenizer ? tokenizer->count(text) : fallback_token_count(text);
}

}  // namespace quorvel::tensor_cache

/*
 * Builds the text of a RouterError, maps the engines' and the unified layer's failures to router
 * kinds, and counts characters in UTF-8 text. The text grows in steps: the kind's prefix, then the
 * payload, cut by append_quoted when it is long, then a note from name_unseen about invisible
 * characters. The cuts use the same character stepping as the public chars_ functions, so they do
 * not split a well-formed character.
 */
#include "query_router/error.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"

#include "graph_engine/error.hpp"
#include "relational_engine/error.hpp"
#include "tensor_unified/error.hpp"
#include "vector_engine/error.hpp"

namespace quorvel::query_router {
namespace {

constexpr std::string_view kUnifiedNotFound = "Not found: {}";
constexpr std::string_view kUnifiedBatchFailed = "Batch operation failed at index {} (key: {}): {}";

constexpr std::string_view kAuthenticationRequired =
    "Authentication required: call SET IDENTITY before vault operations";

// Indexed by `RouterError::Kind`; every template ends where the payload goes.
constexpr std::string_view kPrefixes[] = {
    "Parse error: ",      "Unknown command: ",     "Relational error: ", "Graph error: ",
    "Vector error: ",     "Vault error: ",         "Cache error: ",      "Blob error: ",
    "Checkpoint error: ", "Chain error: ",         "Invalid argument: ", "Missing argument: ",
    "Type mismatch: ",    kAuthenticationRequired, "Not found: ",        "Cursor error: ",
};

constexpr std::string_view kUnseenNote = " (holds {}, which show{} nothing)";
constexpr std::string_view kUnseenMore = "{} and {} more";
constexpr std::string_view kCodePoint = "U+{:04X}";
constexpr std::string_view kCharactersLeft = "\u2026 ({} more characters)";
constexpr std::string_view kLinesLeft = "\u2026 ({} more lines)";

// `payload` with each line cut at kQuoteLimit characters and the lines after kQuoteLines left
// out, each cut marked.
void append_quoted(std::string& out, std::string_view payload) {
  for (std::size_t line = 0; !payload.empty(); ++line) {
    if (line == kQuoteLines) {
      // The last line has no feed after it, so counting starts at 1: a payload of ten lines leaves
      // "l9\nl10" here, one feed and thus 2 more lines.
      std::size_t lines = 1;
      for (char c : payload) lines += c == '\n' ? 1 : 0;
      out += fmt::format(kLinesLeft, lines);
      return;
    }
    const std::size_t feed = payload.find('\n');
    const std::string_view text = payload.substr(0, feed);
    const std::size_t kept = chars_forward(text, 0, kQuoteLimit);
    out += text.substr(0, kept);
    if (kept < text.size())
      out += fmt::format(kCharactersLeft, chars_between(text, kept, text.size()));
    // Without a feed this was the last line. Going on would compute npos + 1, which wraps to 0,
    // and the same line would be quoted again.
    if (feed == std::string_view::npos) return;
    out += '\n';
    payload.remove_prefix(feed + 1);
  }
}

// Whether `text` is printable ASCII and line feeds only, which hold no character a reader
// cannot see; nearly every message is.
bool plainly_visible(std::string_view text) {
  // Bytes of 0x80 and above fail whether char is signed or not: as negative values they are below
  // 0x20, otherwise they are above 0x7E.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == '\n' || (c >= 0x20 && c < 0x7F); });
}

// Names the characters of `out` that a reader cannot see and that it does not name by code
// point already, at the end of its first line.
void name_unseen(std::string& out) {
  if (plainly_visible(out)) return;
  std::vector<char32_t> unseen;
  for (std::size_t pos = 0; pos < out.size(); pos += platform::utf8::length_at(out, pos)) {
    const auto decoded = platform::utf8::decode(out, pos);
    // Bytes that do not decode are passed over without being named.
    if (!decoded || !platform::unicode::is_unseen(decoded->code_point)) continue;
    const char32_t c = decoded->code_point;
    if (std::find(unseen.begin(), unseen.end(), c) != unseen.end()) continue;
    // Skips a character whose code point the text already spells out. The format pads to four
    // digits, so 0xAD is looked for as "U+00AD".
    if (out.find(fmt::format(kCodePoint, static_cast<std::uint32_t>(c))) != std::string::npos) {
      continue;
    }
    unseen.push_back(c);
  }
  if (unseen.empty()) return;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < std::min(unseen.size(), kUnseenNamed); ++i) {
    names.push_back(platform::unicode::code_point_and_name(unseen[i]));
  }
  std::string listed = fmt::format("{}", fmt::join(names, ", "));
  if (unseen.size() > kUnseenNamed) {
    listed = fmt::format(kUnseenMore, listed, unseen.size() - kUnseenNamed);
  }
  const std::string note = fmt::format(kUnseenNote, listed, unseen.size() == 1 ? "s" : "");
  // In a text of one line find gives npos, and min turns that into the end of the text. Otherwise
  // the note goes just before the first feed.
  out.insert(std::min(out.find('\n'), out.size()), note);
}

}  // namespace

std::size_t chars_forward(std::string_view text, std::size_t pos, std::size_t count) {
  for (; count > 0 && pos < text.size(); --count) pos += platform::utf8::length_at(text, pos);
  return std::min(pos, text.size());
}

// `to` must not lie past the end of `text`: chars_forward stops at the end, so `pos` would not
// reach it. A character that starts before `to` counts even if it ends after it.
std::size_t chars_between(std::string_view text, std::size_t from, std::size_t to) {
  std::size_t count = 0;
  for (std::size_t pos = from; pos < to; pos = chars_forward(text, pos, 1)) ++count;
  return count;
}

std::size_t chars_back(std::string_view text, std::size_t pos, std::size_t count) {
  pos = std::min(pos, text.size());
  for (; count > 0 && pos > 0; --count) {
    // A character is at most four bytes; a stray continuation byte counts alone.
    std::size_t start = pos - 1;
    while (start > 0 && pos - start < 4 && !platform::utf8::is_char_boundary(text, start)) --start;
    // The character found must end exactly at `pos`, otherwise the last byte counts alone. For the
    // bytes C3 A9 80 and pos 3, the walk back reaches C3, whose length 2 does not end at 3, so
    // start becomes 2.
    if (start + platform::utf8::length_at(text, start) != pos) start = pos - 1;
    pos = start;
  }
  return pos;
}

RouterError::RouterError(const relational_engine::RelationalError& error)
    : RouterError(Kind::RelationalError, error.message()) {}

RouterError::RouterError(const graph_engine::GraphError& error)
    : RouterError(Kind::GraphError, error.message()) {}

RouterError::RouterError(const vector_engine::VectorError& error)
    : RouterError(Kind::VectorError, error.message()) {}

RouterError RouterError::from_unified(const tensor_unified::UnifiedError& error) {
  using Unified = tensor_unified::UnifiedError::Kind;
  switch (error.kind()) {
    case Unified::RelationalError:
      return relational_error(error.text());
    case Unified::GraphError:
      return graph_error(error.text());
    case Unified::VectorError:
      return vector_error(error.text());
    case Unified::NotFound:
      return vector_error(fmt::format(kUnifiedNotFound, error.text()));
    case Unified::InvalidOperation:
      return invalid_argument(error.text());
    case Unified::BatchOperationFailed:
      return vector_error(
          fmt::format(kUnifiedBatchFailed, error.index(), error.key(), error.text()));
  }
  // Reached by a kind that has no case above; it keeps its whole message, not just the detail
  // text.
  return vector_error(error.message());
}

std::string RouterError::message() const {
  if (kind_ == Kind::AuthenticationRequired) return std::string(kAuthenticationRequired);
  // The kind's number is the index, so a new Kind needs its template at the same position in
  // kPrefixes.
  std::string out(kPrefixes[static_cast<std::size_t>(kind_)]);
  // Short payloads, nearly all of them, need no cutting.
  if (text_.size() <= kQuoteLimit) {
    out += text_;
  } else {
    append_quoted(out, text_);
  }
  // Comes last, so that it names only characters left after the cutting, and its note follows the
  // prefix and the first payload line.
  name_unseen(out);
  return out;
}

}  // namespace quorvel::query_router

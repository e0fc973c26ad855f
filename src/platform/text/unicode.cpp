#include "platform/text/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "platform/text/utf8.hpp"

namespace quorvel::platform::unicode {

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

bool is_default_ignorable(char32_t c) {
  // None lies before U+00AD SOFT HYPHEN.
  return c >= 0xAD &&
         u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

bool needs_debug_escape(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return false;
  auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_GRAPHEME_EXTEND) || is_default_ignorable(c)) return true;
  switch (u_charType(cp)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return false;
  }
}

bool is_unseen(char32_t c) {
  if (!needs_debug_escape(c) || is_white_space(c)) return false;
  return is_default_ignorable(c) ||
         !u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND);
}

bool is_word_character(char32_t c) {
  if (c < 0x80) return is_alphanumeric(c) || c == '_' || c == '$';
  constexpr std::uint32_t kWordCategories =
      U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_PC_MASK | U_GC_SC_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & kWordCategories) != 0 &&
         !is_default_ignorable(c);
}

bool is_joiner(char32_t c) { return c == 0x200C || c == 0x200D; }

namespace {

bool is_letter_or_mark(char32_t c) {
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_M_MASK)) != 0 &&
         !is_default_ignorable(c);
}

}  // namespace

bool joins_letters(char32_t before, char32_t after) {
  return is_letter_or_mark(before) && is_letter_or_mark(after);
}

bool is_name_start(char32_t c) {
  if (c < 0x80) return c == '_' || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  const auto cp = static_cast<UChar32>(c);
  return u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) && (U_GET_GC_MASK(cp) & U_GC_M_MASK) == 0 &&
         !is_default_ignorable(c);
}

bool is_name_character(char32_t c) {
  if (c < 0x80) return c == '_' || is_alphanumeric(c);
  return (is_alphanumeric(c) || (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0) &&
         !is_default_ignorable(c);
}

std::string character_name(char32_t c) {
  for (const UCharNameChoice choice :
       {U_CHAR_NAME_ALIAS, U_UNICODE_CHAR_NAME, U_EXTENDED_CHAR_NAME}) {
    char name[128];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = u_charName(static_cast<UChar32>(c), choice, name, sizeof name, &status);
    if (U_SUCCESS(status) && length > 0) {
      return std::string(name, static_cast<std::size_t>(std::min<int32_t>(length, sizeof name)));
    }
  }
  return {};
}

std::string code_point_and_name(char32_t c) {
  return fmt::format("U+{:04X} {}", static_cast<std::uint32_t>(c), character_name(c));
}

namespace {

// Maps one well-formed UTF-8 run through UTF-16, the form ICU's full mapping works on.
void append_upper_run(std::string& out, std::string_view run) {
  std::vector<UChar> source(run.size());
  UErrorCode status = U_ZERO_ERROR;
  int32_t source_length = 0;
  u_strFromUTF8(source.data(), static_cast<int32_t>(source.size()), &source_length, run.data(),
                static_cast<int32_t>(run.size()), &status);
  if (U_FAILURE(status)) {
    out.append(run);
    return;
  }
  // A character maps to at most three, so three times the length always suffices.
  std::vector<UChar> upper(static_cast<std::size_t>(source_length) * 3 + 1);
  int32_t upper_length = u_strToUpper(upper.data(), static_cast<int32_t>(upper.size()),
                                      source.data(), source_length, "", &status);
  std::string encoded(static_cast<std::size_t>(upper_length) * 3 + 1, '\0');
  int32_t encoded_length = 0;
  if (U_SUCCESS(status)) {
    u_strToUTF8(encoded.data(), static_cast<int32_t>(encoded.size()), &encoded_length, upper.data(),
                upper_length, &status);
  }
  if (U_FAILURE(status)) {
    out.append(run);
    return;
  }
  out.append(encoded.data(), static_cast<std::size_t>(encoded_length));
}

}  // namespace

std::string to_upper(std::string_view utf8) {
  if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return (c & 0x80) == 0; })) {
    std::string out(utf8);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  std::string out;
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    std::size_t valid = utf8::valid_prefix_length(utf8);
    if (valid > 0) append_upper_run(out, utf8.substr(0, valid));
    if (valid == utf8.size()) break;
    out.push_back(utf8[valid]);
    utf8.remove_prefix(valid + 1);
  }
  return out;
}

}  // namespace quorvel::platform::unicode

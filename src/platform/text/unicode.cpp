#include "platform/text/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/uset.h>
#include <unicode/uspoof.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <climits>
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

bool is_currency_sign(char32_t c) {
  return u_charType(static_cast<UChar32>(c)) == U_CURRENCY_SYMBOL;
}

bool is_unseen(char32_t c) {
  if (!needs_debug_escape(c) || is_white_space(c)) return false;
  return is_default_ignorable(c) ||
         !u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND);
}

namespace {

bool is_ascii_letter(char32_t c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_identifier_character(char32_t c) {
  return is_ascii_letter(c) || is_ascii_digit(c) || c == '_';
}

constexpr char32_t kZeroWidthNonJoiner = 0x200C;
constexpr char32_t kZeroWidthJoiner = 0x200D;

// The identifier characters, frozen so that a look-up is a table access.
class IdentifierSets {
 public:
  IdentifierSets() {
    UErrorCode status = U_ZERO_ERROR;
    USet* allowed = uset_openEmpty();
    uset_addAll(allowed, uspoof_getRecommendedSet(&status));
    uset_addAll(allowed, uspoof_getInclusionSet(&status));
    characters_ = allowed_with(allowed, UCHAR_XID_CONTINUE, status);
    starts_ = allowed_with(allowed, UCHAR_XID_START, status);
    uset_close(allowed);
    // Without ICU's data no character beyond ASCII is taken, rather than any.
    if (U_FAILURE(status)) {
      uset_clear(characters_);
      uset_clear(starts_);
    }
    uset_freeze(characters_);
    uset_freeze(starts_);
  }
  ~IdentifierSets() {
    uset_close(characters_);
    uset_close(starts_);
  }
  IdentifierSets(const IdentifierSets&) = delete;
  IdentifierSets& operator=(const IdentifierSets&) = delete;

  bool is_character(char32_t c) const {
    return uset_contains(characters_, static_cast<UChar32>(c)) != 0;
  }
  bool is_start(char32_t c) const { return uset_contains(starts_, static_cast<UChar32>(c)) != 0; }

 private:
  static USet* allowed_with(const USet* allowed, UProperty property, UErrorCode& status) {
    USet* set = uset_openEmpty();
    uset_applyIntPropertyValue(set, property, 1, &status);
    uset_retainAll(set, allowed);
    return set;
  }

  USet* characters_;
  USet* starts_;
};

const IdentifierSets& identifier_sets() {
  static const IdentifierSets sets;
  return sets;
}

bool is_letter(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0; }
bool is_nonspacing_mark(char32_t c) {
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_MN_MASK) != 0;
}
constexpr std::uint8_t kViramaClass = 9;
std::uint8_t combining_class(char32_t c) { return u_getCombiningClass(static_cast<UChar32>(c)); }
UJoiningType joining_type(char32_t c) {
  return static_cast<UJoiningType>(
      u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_JOINING_TYPE));
}
bool joins_left(UJoiningType type) {
  return type == U_JT_LEFT_JOINING || type == U_JT_DUAL_JOINING;
}
bool joins_right(UJoiningType type) {
  return type == U_JT_RIGHT_JOINING || type == U_JT_DUAL_JOINING;
}

// What the characters read so far end with, for the contexts in which UAX #31 lets a joiner
// follow: $L $M* (a letter and nonspacing marks), $L $M* $V $M1* (then a virama and marks of a
// nonzero combining class), and $LJ $T* (a left- or dual-joining character and transparent
// ones). One step per character, so an identifier is read in one pass.
class JoinerContext {
 public:
  void take_ascii(char c) {
    letter_marks_ = is_ascii_letter(static_cast<char32_t>(c));
    after_virama_ = false;
    left_joining_ = false;
  }

  void take(char32_t c) {
    const bool mark = is_nonspacing_mark(c);
    const std::uint8_t combining = combining_class(c);
    const UJoiningType type = joining_type(c);
    after_virama_ =
        (combining == kViramaClass && letter_marks_) || (mark && combining != 0 && after_virama_);
    letter_marks_ = is_letter(c) || (mark && letter_marks_);
    left_joining_ = joins_left(type) || (type == U_JT_TRANSPARENT && left_joining_);
  }

  // Whether `joiner` may come next, `rest` being the text after it.
  bool allows(char32_t joiner, std::string_view rest) const {
    if (after_virama_) return true;
    return joiner == kZeroWidthNonJoiner && left_joining_ && right_joining_follows(rest);
  }

 private:
  // $T* $RJ at the start of `rest`.
  static bool right_joining_follows(std::string_view rest) {
    for (std::size_t pos = 0; pos < rest.size();) {
      const auto decoded = utf8::decode(rest, pos);
      if (!decoded) return false;
      const UJoiningType type = joining_type(decoded->code_point);
      if (type != U_JT_TRANSPARENT) return joins_right(type);
      pos += decoded->length;
    }
    return false;
  }

  bool letter_marks_ = false;
  bool after_virama_ = false;
  bool left_joining_ = false;
};

bool starts_identifier(char32_t c, IdentifierStart start) {
  if (c < 0x80) {
    return is_ascii_letter(c) || c == '_' ||
           (start == IdentifierStart::LetterOrDigit && is_ascii_digit(c));
  }
  if (identifier_sets().is_start(c)) return true;
  return start == IdentifierStart::LetterOrDigit &&
         u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER &&
         identifier_sets().is_character(c);
}

// The context that `read`, characters of an identifier, leave for a joiner after them.
JoinerContext joiner_context(std::string_view read) {
  JoinerContext context;
  for (std::size_t pos = 0; pos < read.size();) {
    if (static_cast<unsigned char>(read[pos]) < 0x80) {
      context.take_ascii(read[pos++]);
      continue;
    }
    const auto decoded = utf8::decode(read, pos);
    if (!decoded) break;
    context.take(decoded->code_point);
    pos += decoded->length;
  }
  return context;
}

}  // namespace

bool is_identifier_start(char32_t c) { return starts_identifier(c, IdentifierStart::Letter); }

bool is_identifier_character(char32_t c) {
  if (c < 0x80) return is_ascii_identifier_character(c);
  return identifier_sets().is_character(c);
}

std::size_t identifier_length(std::string_view text, IdentifierStart start) {
  std::size_t pos = 0;
  if (!text.empty() && static_cast<unsigned char>(text[0]) < 0x80) {
    if (!starts_identifier(static_cast<char32_t>(text[0]), start)) return 0;
    // The ASCII after an ASCII start, nearly every identifier whole, takes one look a byte.
    for (pos = 1; pos < text.size(); ++pos) {
      const auto byte = static_cast<unsigned char>(text[pos]);
      if (byte >= 0x80 || !is_ascii_identifier_character(byte)) break;
    }
    if (pos == text.size() || static_cast<unsigned char>(text[pos]) < 0x80) return pos;
  }
  // Where the characters that decide whether a joiner may come next begin: a joiner ends every
  // context a later joiner needs, so each character is read for them at most once, and only
  // where a joiner stands.
  std::size_t context_from = 0;
  while (pos < text.size()) {
    const char byte = text[pos];
    if (static_cast<unsigned char>(byte) < 0x80) {
      const auto c = static_cast<char32_t>(byte);
      if (pos == 0 ? !starts_identifier(c, start) : !is_identifier_character(c)) break;
      ++pos;
      continue;
    }
    // A byte that starts no well-formed character is no letter.
    const auto decoded = utf8::decode(text, pos);
    if (!decoded) break;
    const char32_t c = decoded->code_point;
    const std::size_t end = pos + decoded->length;
    if (c == kZeroWidthNonJoiner || c == kZeroWidthJoiner) {
      if (pos == 0 || !joiner_context(text.substr(context_from, pos - context_from))
                           .allows(c, text.substr(end))) {
        break;
      }
      context_from = end;
    } else if (pos == 0 ? !starts_identifier(c, start) : !is_identifier_character(c)) {
      break;
    }
    pos = end;
  }
  return pos;
}

namespace {

// UTS #39's restriction-level check alone, at the moderately restrictive level; which
// characters an identifier may hold is settled before it is asked.
class ScriptMixChecker {
 public:
  ScriptMixChecker() {
    UErrorCode status = U_ZERO_ERROR;
    checker_ = uspoof_open(&status);
    uspoof_setRestrictionLevel(checker_, USPOOF_MODERATELY_RESTRICTIVE);
    uspoof_setChecks(checker_, USPOOF_RESTRICTION_LEVEL, &status);
    if (U_FAILURE(status)) {
      uspoof_close(checker_);
      checker_ = nullptr;
    }
  }
  ~ScriptMixChecker() { uspoof_close(checker_); }
  ScriptMixChecker(const ScriptMixChecker&) = delete;
  ScriptMixChecker& operator=(const ScriptMixChecker&) = delete;

  // The check reads a const checker, which ICU lets any number of threads do at once. An
  // identifier it cannot read (no checker, or one longer than its lengths count) is taken as
  // mixed rather than as passing unchecked.
  bool exceeds_level(std::string_view identifier) const {
    if (checker_ == nullptr || identifier.size() > static_cast<std::size_t>(INT32_MAX)) {
      return true;
    }
    UErrorCode status = U_ZERO_ERROR;
    const int32_t failed = uspoof_check2UTF8(
        checker_, identifier.data(), static_cast<int32_t>(identifier.size()), nullptr, &status);
    return U_FAILURE(status) || (failed & USPOOF_RESTRICTION_LEVEL) != 0;
  }

 private:
  USpoofChecker* checker_ = nullptr;
};

// Whether every letter of `identifier` is of one script alone (its Script_Extensions that one
// script, Common and Inherited apart). UTS #39 counts such an identifier single-script, which
// every restriction level but ASCII-only allows, so the spoof checker, which also weighs the
// characters several scripts share and the writing systems built on Han, is asked only
// otherwise.
bool of_one_script(std::string_view identifier) {
  UScriptCode only = USCRIPT_INVALID_CODE;
  for (std::size_t pos = 0; pos < identifier.size();) {
    UScriptCode script = USCRIPT_COMMON;
    const char byte = identifier[pos];
    if (static_cast<unsigned char>(byte) < 0x80) {
      if (is_ascii_letter(static_cast<char32_t>(byte))) script = USCRIPT_LATIN;
      ++pos;
    } else {
      const auto decoded = utf8::decode(identifier, pos);
      if (!decoded) return false;
      pos += decoded->length;
      UErrorCode status = U_ZERO_ERROR;
      UScriptCode extensions[1];
      if (uscript_getScriptExtensions(static_cast<UChar32>(decoded->code_point), extensions, 1,
                                      &status) != 1 ||
          U_FAILURE(status)) {
        return false;
      }
      script = extensions[0];
    }
    if (script == USCRIPT_COMMON || script == USCRIPT_INHERITED) continue;
    if (only != USCRIPT_INVALID_CODE && script != only) return false;
    only = script;
  }
  return true;
}

}  // namespace

std::vector<std::string_view> mixed_scripts(std::string_view identifier) {
  if (std::all_of(identifier.begin(), identifier.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; }) ||
      of_one_script(identifier)) {
    return {};
  }
  static const ScriptMixChecker checker;
  if (!checker.exceeds_level(identifier)) return {};
  std::vector<std::string_view> names;
  auto add = [&](UScriptCode script) {
    if (script == USCRIPT_COMMON || script == USCRIPT_INHERITED || script == USCRIPT_UNKNOWN) {
      return;
    }
    const std::string_view name = uscript_getName(script);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  };
  for (std::size_t pos = 0; pos < identifier.size();) {
    const auto decoded = utf8::decode(identifier, pos);
    if (!decoded) {
      ++pos;
      continue;
    }
    pos += decoded->length;
    const auto c = static_cast<UChar32>(decoded->code_point);
    UErrorCode status = U_ZERO_ERROR;
    const UScriptCode script = uscript_getScript(c, &status);
    if (script != USCRIPT_COMMON && script != USCRIPT_INHERITED) {
      add(script);
      continue;
    }
    UScriptCode extensions[USCRIPT_CODE_LIMIT];
    const int32_t count = uscript_getScriptExtensions(c, extensions, USCRIPT_CODE_LIMIT, &status);
    for (int32_t i = 0; U_SUCCESS(status) && i < count; ++i) add(extensions[i]);
  }
  return names;
}

std::optional<char32_t> digit_zero(char32_t c) {
  if (c < 0x80) {
    if (c >= '0' && c <= '9') return U'0';
    return std::nullopt;
  }
  // The value of a decimal digit (Numeric_Type Decimal, exactly the Nd characters), else -1.
  const int32_t value = u_charDigitValue(static_cast<UChar32>(c));
  if (value < 0 || u_charType(static_cast<UChar32>(c)) != U_DECIMAL_DIGIT_NUMBER) {
    return std::nullopt;
  }
  return static_cast<char32_t>(c - static_cast<char32_t>(value));
}

namespace {

// Whether a character whose UTF-8 form begins with `lead`, a byte beyond ASCII, may be a decimal
// digit: Unicode places none below U+0660 (lead bytes up to 0xD8), in U+2000..U+9FFF (0xE2 to
// 0xE9) or in U+B000..U+EFFF (0xEB to 0xEE), so the letters of Latin, Greek, Cyrillic, Hebrew,
// Han, kana and Hangul are passed over without a look-up. (Every digit is checked against this
// in the unit tests.)
bool may_start_digit(unsigned char lead) {
  return lead >= 0xD9 && !(lead >= 0xE2 && lead <= 0xE9) && !(lead >= 0xEB && lead <= 0xEE);
}

}  // namespace

std::optional<DigitMix> mixed_digits(std::string_view word) {
  std::optional<char32_t> zero;
  std::size_t first = 0;
  const auto take = [&](char32_t digit_zero_of, std::size_t at) {
    if (!zero) {
      zero = digit_zero_of;
      first = at;
      return false;
    }
    return digit_zero_of != *zero;
  };
  for (std::size_t pos = 0; pos < word.size();) {
    const auto lead = static_cast<unsigned char>(word[pos]);
    if (lead < 0x80) {
      if (lead >= '0' && lead <= '9' && take(U'0', pos)) return DigitMix{first, pos};
      ++pos;
      continue;
    }
    const std::optional<utf8::Decoded> decoded =
        may_start_digit(lead) ? utf8::decode(word, pos) : std::nullopt;
    if (!decoded) {
      // Passed over to the next byte that may start a character.
      ++pos;
      while (pos < word.size() && (static_cast<unsigned char>(word[pos]) & 0xC0) == 0x80) ++pos;
      continue;
    }
    if (const std::optional<char32_t> digit = digit_zero(decoded->code_point)) {
      if (take(*digit, pos)) return DigitMix{first, pos};
    }
    pos += decoded->length;
  }
  return std::nullopt;
}

std::string numbering_system_name(char32_t zero) {
  if (zero == U'0') return "ASCII";
  constexpr std::string_view kZeroSuffix = " DIGIT ZERO";
  std::string name = character_name(zero);
  if (!std::string_view(name).ends_with(kZeroSuffix)) {
    return fmt::format("U+{:04X}", static_cast<std::uint32_t>(zero));
  }
  name.resize(name.size() - kZeroSuffix.size());
  // Names are written in capitals, words set apart by spaces and hyphens.
  bool word_start = true;
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z' && !word_start) c = static_cast<char>(c - 'A' + 'a');
    word_start = c == ' ' || c == '-';
  }
  return name;
}

bool looks_like_word_character(char32_t c) {
  if (c < 0x80) return is_ascii_identifier_character(c);
  if (c == kZeroWidthNonJoiner || c == kZeroWidthJoiner) return true;
  const auto cp = static_cast<UChar32>(c);
  constexpr std::uint32_t kWordCategories = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_PC_MASK;
  return (U_GET_GC_MASK(cp) & kWordCategories) != 0 || u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) ||
         u_hasBinaryProperty(cp, UCHAR_XID_CONTINUE);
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

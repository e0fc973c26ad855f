#pragma once

// Conditions over the metadata of one embedding record, and the settings of the filtered
// searches (VectorEngine::search_similar_filtered, search_filtered_in_collection).
//
// A condition names metadata entries without their "meta:" prefix. A missing entry is NULL,
// as a property a node lacks is in FIND, and NULL is a value of its own: Eq with Null holds
// for a NULL entry only, Ne with Null for every other entry, Ne with any other value for a
// NULL entry as well, and no ordering holds for NULL on either side. Between other values
// comparisons hold only between like kinds (Int and Float with each other as 64-bit floats,
// String with String byte-wise, Bool with Bool); a pair of unlike kinds and a NaN match no
// comparison kind, Ne included. Conditions are immutable values; copies share their
// subconditions.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::vector_engine {

// The value side of a comparison.
class FilterValue {
 public:
  enum class Kind : std::uint8_t { Int, Float, String, Bool, Null };
  using Payload = std::variant<std::int64_t, double, std::string, bool, std::monostate>;

  static FilterValue of_int(std::int64_t v) {
    return FilterValue(Payload(std::in_place_index<0>, v));
  }
  static FilterValue of_float(double v) { return FilterValue(Payload(std::in_place_index<1>, v)); }
  static FilterValue of_string(std::string v) {
    return FilterValue(Payload(std::in_place_index<2>, std::move(v)));
  }
  static FilterValue of_bool(bool v) { return FilterValue(Payload(std::in_place_index<3>, v)); }
  static FilterValue of_null() { return FilterValue(Payload(std::in_place_index<4>)); }

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const { return payload_; }

 private:
  explicit FilterValue(Payload payload) : payload_(std::move(payload)) {}
  Payload payload_;
};

// A stored value ordered against a filter value.
enum class Ordering : std::int8_t { Less = -1, Equal = 0, Greater = 1, NotComparable = 2 };

class FilterCondition {
 public:
  enum class Kind : std::uint8_t {
    Eq,
    Ne,
    Lt,
    Le,
    Gt,
    Ge,
    And,  // the right side is evaluated only when the left matches
    Or,   // the right side is evaluated only when the left does not match
    True,
    Exists,      // the entry is present, whatever its value
    Contains,    // a String entry containing the text
    StartsWith,  // a String entry beginning with the text
    In,          // Equal to at least one listed value
  };

  static FilterCondition eq(std::string field, FilterValue value);
  static FilterCondition ne(std::string field, FilterValue value);
  static FilterCondition lt(std::string field, FilterValue value);
  static FilterCondition le(std::string field, FilterValue value);
  static FilterCondition gt(std::string field, FilterValue value);
  static FilterCondition ge(std::string field, FilterValue value);
  static FilterCondition and_(FilterCondition left, FilterCondition right);
  static FilterCondition or_(FilterCondition left, FilterCondition right);
  static FilterCondition true_();
  static FilterCondition exists(std::string field);
  static FilterCondition contains(std::string field, std::string text);
  static FilterCondition starts_with(std::string field, std::string text);
  static FilterCondition in(std::string field, std::vector<FilterValue> values);

  Kind kind() const { return kind_; }
  const std::string& field() const { return field_; }
  // Contains, StartsWith: the text.
  const std::string& text() const { return text_; }
  // Eq to Ge: the one value; In: the list.
  const std::vector<FilterValue>& values() const { return values_; }
  // And, Or: the two sides.
  const FilterCondition& left() const { return *left_; }
  const FilterCondition& right() const { return *right_; }

 private:
  explicit FilterCondition(Kind kind) : kind_(kind) {}
  static FilterCondition compare(Kind kind, std::string field, FilterValue value);

  Kind kind_;
  std::string field_;
  std::string text_;
  std::vector<FilterValue> values_;
  std::shared_ptr<const FilterCondition> left_;
  std::shared_ptr<const FilterCondition> right_;
};

enum class FilterStrategy : std::uint8_t {
  Auto,        // by the share of matching records in a sample of at most 100
  PreFilter,   // filter every record, then score the matches
  PostFilter,  // over-fetch from the plain search, then filter
};

struct FilteredSearchConfig {
  FilterStrategy strategy = FilterStrategy::Auto;
  // Under Auto: pre-filter when fewer than this share of the sample match.
  float selectivity_threshold = 0.1f;
  // Post-filter asks the plain search for top_k times this many candidates.
  std::uint64_t oversample_factor = 3;
};

}  // namespace quorvel::vector_engine

/*
 * Keeps a record's fields in one vector sorted by name bytes, no name twice, and turns values into
 * diagnostic text. Lookups and edits rest on that order: a lower_bound search yields the first
 * field whose name is not below the one asked for, and the caller then compares names to tell a
 * hit from an insertion point. Bulk building sorts once and merges repeats, while set keeps the
 * order one field at a time. The text functions nest, a TensorValue asking the scalar or sparse
 * vector it holds for its own text.
 */
#include "tensor_store/slabs/tensor_data.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "platform/text/text.hpp"

namespace quorvel::tensor_store {
namespace {

// Kind names of the diagnostic text, indexed by kind.
constexpr std::string_view kScalarKindNames[] = {"Null", "Bool", "Int", "Float", "String", "Bytes"};
// Must stay in the order of TensorValue::Kind, since debug_text picks the entry by variant index:
// index 3 gives Pointer.
constexpr std::string_view kValueKindNames[] = {"Scalar", "Vector", "Sparse", "Pointer",
                                                "Pointers"};

// Null has no branch here and would give an empty string; ScalarValue::debug_text returns before
// calling this for it.
std::string render_scalar_payload(const ScalarValue::Payload& payload) {
  std::string out;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          out = v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out = fmt::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          out = platform::text::float_debug(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          out = platform::text::debug_quote(v);
        } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
          out = platform::text::debug_list(v, [](std::uint8_t b) { return fmt::to_string(b); });
        }
      },
      payload);
  return out;
}

}  // namespace

std::optional<bool> ScalarValue::as_bool() const {
  if (const bool* v = std::get_if<index(Kind::Bool)>(&payload_)) return *v;
  return std::nullopt;
}

std::optional<std::int64_t> ScalarValue::as_int() const {
  if (const std::int64_t* v = std::get_if<index(Kind::Int)>(&payload_)) return *v;
  return std::nullopt;
}

// get_if by index yields null for another kind, so nothing is converted: an Int 1 read through
// here gives nullopt.
std::optional<double> ScalarValue::as_float() const {
  if (const double* v = std::get_if<index(Kind::Float)>(&payload_)) return *v;
  return std::nullopt;
}

std::string ScalarValue::debug_text() const {
  std::string_view name = kScalarKindNames[payload_.index()];
  if (is_null()) return std::string(name);
  return fmt::format("{}({})", name, render_scalar_payload(payload_));
}

std::string TensorValue::debug_text() const {
  std::string out(kValueKindNames[payload_.index()]);
  out += '(';
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ScalarValue>) {
          out += v.debug_text();
        } else if constexpr (std::is_same_v<T, std::vector<float>>) {
          out +=
              platform::text::debug_list(v, [](float f) { return platform::text::float_debug(f); });
        } else if constexpr (std::is_same_v<T, SparseVector>) {
          out += v.debug_text();
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += platform::text::debug_quote(v);
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          out += platform::text::debug_list(
              v, [](const std::string& key) { return platform::text::debug_quote(key); });
        }
      },
      payload_);
  out += ')';
  return out;
}

namespace {

struct NameLess {
  bool operator()(const TensorData::Field& field, std::string_view name) const {
    return std::string_view(field.first) < name;
  }
};

}  // namespace

std::vector<TensorData::Field>::iterator TensorData::find_slot(std::string_view name) {
  return std::lower_bound(fields_.begin(), fields_.end(), name, NameLess{});
}

TensorData TensorData::from_fields(std::vector<Field> fields) {
  auto by_name = [](const Field& a, const Field& b) { return a.first < b.first; };
  // Stored records list their fields in name order already, so the common case costs one pass.
  if (!std::is_sorted(fields.begin(), fields.end(), by_name)) {
    // The sort has to be stable, since the order among equal names decides which value survives:
    // b=1, a=2, b=3 becomes a=2, b=1, b=3, and the loop below then overwrites 1 with 3.
    std::stable_sort(fields.begin(), fields.end(), by_name);
  }
  TensorData record;
  record.fields_.reserve(fields.size());
  for (Field& field : fields) {
    // Equal names are adjacent and in their given order: a later one replaces the earlier.
    if (!record.fields_.empty() && record.fields_.back().first == field.first) {
      record.fields_.back().second = std::move(field.second);
    } else {
      record.fields_.push_back(std::move(field));
    }
  }
  return record;
}

void TensorData::set(std::string_view name, TensorValue value) {
  // Decoders and writers usually add fields in name order; the end is then the slot.
  if (fields_.empty() || std::string_view(fields_.back().first) < name) {
    fields_.emplace_back(std::string(name), std::move(value));
    return;
  }
  // Reached when name is not above the last one, equality included. With fields a and c, setting c
  // finds the last slot and replaces its value, while setting b gets the slot of c and is inserted
  // before it.
  auto it = find_slot(name);
  if (it != fields_.end() && it->first == name) {
    it->second = std::move(value);
  } else {
    fields_.emplace(it, std::string(name), std::move(value));
  }
}

TensorValue* TensorData::get(std::string_view name) {
  auto it = find_slot(name);
  if (it != fields_.end() && it->first == name) return &it->second;
  return nullptr;
}

const TensorValue* TensorData::get(std::string_view name) const {
  // Repeats the search of find_slot, which is non-const and so cannot be called from here.
  auto it = std::lower_bound(fields_.begin(), fields_.end(), name, NameLess{});
  if (it != fields_.end() && it->first == name) return &it->second;
  return nullptr;
}

std::optional<TensorValue> TensorData::remove(std::string_view name) {
  auto it = find_slot(name);
  if (it == fields_.end() || it->first != name) return std::nullopt;
  // Has to move the value out before erase, which shifts the later fields down over this slot.
  TensorValue value = std::move(it->second);
  fields_.erase(it);
  return value;
}

TensorValue TensorValue::of_embedding(std::vector<float> value, float min_sparsity) {
  std::size_t significant = 0;
  for (float x : value) significant += std::fabs(x) > 1e-6f ? 1 : 0;
  // With {0, 0, 0, 0.5} one component of four is significant, so the sparsity is 0.75 and a
  // min_sparsity of 0.7 picks Sparse. An empty list gives 0/0, a NaN, which fails the >= below
  // whatever the threshold, so it stays a Vector.
  const float sparsity = 1.0f - static_cast<float>(significant) / static_cast<float>(value.size());
  // A sparse vector longer than kMaxDenseDimension is never laid out again, so the reads that
  // answer a dense list would refuse it: one its writer sent whole that long stays dense.
  if (sparsity >= min_sparsity && value.size() <= SparseVector::kMaxDenseDimension)
    return of_sparse(SparseVector::from_dense(value));
  return of_vector(std::move(value));
}

}  // namespace quorvel::tensor_store

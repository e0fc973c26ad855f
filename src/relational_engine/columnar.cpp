// The columnar road of a select: comparisons of integer and float columns with literals,
// answered over whole columns as row bitmaps, with the row road behind it for everything else.

#include <algorithm>

#include "relational_engine/engine_state.hpp"
#include "relational_engine/simd.hpp"

namespace quorvel::relational_engine {

namespace log = platform::log;

namespace {

// The distinct column names the comparisons of `condition` name, depth first, left first.
std::vector<std::string> compared_columns(const Condition& condition) {
  std::vector<std::string> names;
  condition.for_each_comparison([&](const Condition& leaf) {
    if (std::find(names.begin(), names.end(), leaf.column()) == names.end())
      names.push_back(leaf.column());
    return true;
  });
  return names;
}

// A filter's answer: row bits, or every slot (a True leaf, whose slot count comes from the
// bitmap it is combined with).
struct Bits {
  bool all = false;
  SelectionBitmap bitmap;
};

template <typename T>
SelectionBitmap filtered(const tensor_store::ColumnSlice<T>& column, bool ne,
                         void (*filter)(std::span<const T>, T, std::span<std::uint64_t>),
                         T literal) {
  SelectionBitmap out;
  out.slot_count = column.cells.size();
  out.words.assign((column.cells.size() + 63) / 64, 0);
  if (out.words.empty()) return out;
  filter(column.cells, literal, out.words);
  for (std::size_t w = 0; w < out.words.size(); ++w) {
    const std::uint64_t nulls = w < column.null_words.size() ? column.null_words[w] : 0;
    const std::uint64_t live = w < column.live_words.size() ? column.live_words[w] : 0;
    // A Null cell is unequal to every literal and neither less nor greater.
    out.words[w] = (ne ? out.words[w] | nulls : out.words[w] & ~nulls) & live;
  }
  return out;
}

std::optional<SelectionBitmap> leaf_bits(const tensor_store::RelationalSlab& slab,
                                         std::string_view table, const Condition& leaf) {
  using K = Condition::Kind;
  const K kind = leaf.kind();
  if (const auto literal =
          leaf.value().kind() == Value::Kind::Int ? leaf.value().as_int() : std::nullopt) {
    void (*filter)(std::span<const std::int64_t>, std::int64_t, std::span<std::uint64_t>) =
        kind == K::Eq   ? simd::filter_eq_i64
        : kind == K::Ne ? simd::filter_ne_i64
        : kind == K::Lt ? simd::filter_lt_i64
        : kind == K::Le ? simd::filter_le_i64
        : kind == K::Gt ? simd::filter_gt_i64
                        : simd::filter_ge_i64;
    auto column = slab.get_int_column(table, leaf.column());
    if (!column) return std::nullopt;
    return filtered<std::int64_t>(*column, kind == K::Ne, filter, *literal);
  }
  if (leaf.value().kind() != Value::Kind::Float) return std::nullopt;
  void (*filter)(std::span<const double>, double, std::span<std::uint64_t>) =
      kind == K::Eq   ? simd::filter_eq_f64
      : kind == K::Lt ? simd::filter_lt_f64
      : kind == K::Gt ? simd::filter_gt_f64
                      : nullptr;
  if (filter == nullptr) return std::nullopt;
  auto column = slab.get_float_column(table, leaf.column());
  if (!column) return std::nullopt;
  return filtered<double>(*column, false, filter, *leaf.value().as_float());
}

// And / Or word by word over the words both hold; the left side's size, zeros past the right.
SelectionBitmap combine(SelectionBitmap left, const SelectionBitmap& right, bool both) {
  for (std::size_t w = 0; w < left.words.size(); ++w) {
    const std::uint64_t r = w < right.words.size() ? right.words[w] : 0;
    left.words[w] = both ? left.words[w] & r : (w < right.words.size() ? left.words[w] | r : 0);
  }
  return left;
}

SelectionBitmap every_slot(std::uint64_t slot_count) {
  SelectionBitmap out{std::vector<std::uint64_t>((slot_count + 63) / 64, ~std::uint64_t{0}),
                      slot_count};
  if (const std::size_t tail = slot_count % 64; tail != 0)
    out.words.back() = (std::uint64_t{1} << tail) - 1;
  return out;
}

std::optional<Bits> bits_of(const tensor_store::RelationalSlab& slab, std::string_view table,
                            const Condition& condition, std::size_t depth, std::size_t max_depth) {
  if (depth > max_depth) return std::nullopt;  // the row road reports the depth
  switch (condition.kind()) {
    case Condition::Kind::True:
      return Bits{true, {}};
    case Condition::Kind::And:
    case Condition::Kind::Or: {
      const bool both = condition.kind() == Condition::Kind::And;
      auto left = bits_of(slab, table, *condition.left(), depth + 1, max_depth);
      if (!left) return std::nullopt;
      auto right = bits_of(slab, table, *condition.right(), depth + 1, max_depth);
      if (!right) return std::nullopt;
      if (left->all && right->all) return Bits{true, {}};
      if (left->all) {
        return both ? std::move(*right) : Bits{false, every_slot(right->bitmap.slot_count)};
      }
      if (right->all) {
        return both ? std::move(*left) : Bits{false, every_slot(left->bitmap.slot_count)};
      }
      return Bits{false, combine(std::move(left->bitmap), right->bitmap, both)};
    }
    default: {
      auto bitmap = leaf_bits(slab, table, condition);
      if (!bitmap) return std::nullopt;
      return Bits{false, std::move(*bitmap)};
    }
  }
}

// Whether the slab's schema of a table has a column of that name.
bool slab_has_column(const tensor_store::TableSchema& schema, std::string_view column) {
  return std::any_of(schema.columns.begin(), schema.columns.end(),
                     [&](const auto& c) { return c.name == column; });
}

}  // namespace

bool RelationalEngine::has_columnar_data(std::string_view table, std::string_view column) const {
  log::Span span("has_columnar_data", kLogTarget, {{"table", table}, {"column", column}});
  const auto schema = state_->slab().get_schema(table);
  return schema && slab_has_column(*schema, column);
}

std::optional<SelectionBitmap> RelationalEngine::apply_slab_vectorized_filter(
    std::string_view table, const Condition& condition) const {
  auto bits = bits_of(state_->slab(), table, condition, 0, state_->config.max_condition_depth);
  // A tree of True leaves alone names no column; the slot count is the slab's to give.
  if (!bits || bits->all) return std::nullopt;
  return std::move(bits->bitmap);
}

Result<std::vector<Row>> RelationalEngine::select_columnar(
    std::string_view table, const Condition& condition,
    const ColumnarSelectOptions& options) const {
  log::Span span("select_columnar", kLogTarget, {{"table", table}});
  auto row_road = [&] { return select_with_projection(table, condition, options.projection); };
  const std::vector<std::string> columns = compared_columns(condition);
  if (!options.use_columnar || columns.empty()) return row_road();
  // One copy of the slab's schema answers for every compared column.
  if (const auto stored = state_->slab().get_schema(table);
      !stored || !std::ranges::all_of(columns, [&](const std::string& column) {
        return slab_has_column(*stored, column);
      })) {
    return row_road();
  }
  auto bitmap = apply_slab_vectorized_filter(table, condition);
  if (!bitmap) return row_road();
  const std::vector<std::uint64_t> slots =
      simd::selected_indices(bitmap->words, bitmap->slot_count);
  auto fetched = state_->slab().get_rows_by_indices(table, slots);
  if (!fetched) return row_road();
  const auto slab_schema = state_->slab().get_schema(table);
  if (!slab_schema) return row_road();

  Schema schema;
  for (const auto& column : slab_schema->columns) {
    schema.columns.push_back(
        Column{column.name, static_cast<ColumnType>(column.column_type), column.nullable});
  }
  std::vector<Row> rows;
  rows.reserve(fetched->size());
  for (auto& stored : *fetched) {
    Row row = row_from_cells(schema, stored.row_id, std::move(stored.values));
    if (options.projection) {
      const auto& keep = *options.projection;
      std::erase_if(row.values, [&](const auto& pair) {
        return std::find(keep.begin(), keep.end(), pair.first) == keep.end();
      });
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace quorvel::relational_engine

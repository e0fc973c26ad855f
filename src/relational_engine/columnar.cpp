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

// A filter's answer: row bits, or every live row (a True leaf, whose live rows come from the
// column read it is combined with). `live` holds the live-row bits of the columns read.
struct Bits {
  bool all = false;
  SelectionBitmap bitmap;
  std::vector<std::uint64_t> live;
};

// The live bits of a column read, one word per 64 of its `slot_count` slots.
std::vector<std::uint64_t> live_bits(std::span<const std::uint64_t> live_words,
                                     std::uint64_t slot_count) {
  std::vector<std::uint64_t> live((slot_count + 63) / 64, 0);
  std::copy_n(live_words.begin(), std::min(live.size(), live_words.size()), live.begin());
  return live;
}

template <typename T>
Bits filtered(const tensor_store::ColumnSlice<T>& column, bool ne,
              void (*filter)(std::span<const T>, T, std::span<std::uint64_t>), T literal) {
  Bits out;
  out.bitmap.slot_count = column.cells.size();
  out.live = live_bits(column.live_words, column.cells.size());
  out.bitmap.words.assign(out.live.size(), 0);
  if (out.live.empty()) return out;
  filter(column.cells, literal, out.bitmap.words);
  for (std::size_t w = 0; w < out.live.size(); ++w) {
    const std::uint64_t nulls = w < column.null_words.size() ? column.null_words[w] : 0;
    std::uint64_t& word = out.bitmap.words[w];
    // A Null cell is unequal to every literal and neither less nor greater.
    word = (ne ? word | nulls : word & ~nulls) & out.live[w];
  }
  return out;
}

std::optional<Bits> leaf_bits(const tensor_store::RelationalSlab& slab, std::string_view table,
                              const Condition& leaf, ColumnReads& reads) {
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
    const auto* column = reads.ints(slab, table, leaf.column());
    if (column == nullptr) return std::nullopt;
    return filtered<std::int64_t>(*column, kind == K::Ne, filter, *literal);
  }
  if (leaf.value().kind() != Value::Kind::Float) return std::nullopt;
  void (*filter)(std::span<const double>, double, std::span<std::uint64_t>) =
      kind == K::Eq   ? simd::filter_eq_f64
      : kind == K::Lt ? simd::filter_lt_f64
      : kind == K::Gt ? simd::filter_gt_f64
                      : nullptr;
  if (filter == nullptr) return std::nullopt;
  const auto* column = reads.floats(slab, table, leaf.column());
  if (column == nullptr) return std::nullopt;
  return filtered<double>(*column, false, filter, *leaf.value().as_float());
}

// And / Or word by word over the words both hold; the left side's size, zeros past the right.
// Only rows live in both column reads stay.
Bits combine(Bits left, const Bits& right, bool both) {
  for (std::size_t w = 0; w < left.live.size(); ++w) {
    const bool shared = w < right.live.size();
    const std::uint64_t r = shared ? right.bitmap.words[w] : 0;
    left.live[w] &= shared ? right.live[w] : 0;
    std::uint64_t& word = left.bitmap.words[w];
    word = (both ? word & r : word | r) & left.live[w];
  }
  return left;
}

// A True side joined by Or: every row live in the other side's column read.
Bits every_live_row(Bits other) {
  other.bitmap.words = other.live;
  return other;
}

std::optional<Bits> bits_of(const tensor_store::RelationalSlab& slab, std::string_view table,
                            const Condition& condition, std::size_t depth, std::size_t max_depth,
                            ColumnReads& reads) {
  if (depth > max_depth) return std::nullopt;  // the row road reports the depth
  switch (condition.kind()) {
    case Condition::Kind::True:
      return Bits{true, {}, {}};
    case Condition::Kind::And:
    case Condition::Kind::Or: {
      const bool both = condition.kind() == Condition::Kind::And;
      auto left = bits_of(slab, table, *condition.left(), depth + 1, max_depth, reads);
      if (!left) return std::nullopt;
      auto right = bits_of(slab, table, *condition.right(), depth + 1, max_depth, reads);
      if (!right) return std::nullopt;
      if (left->all && right->all) return Bits{true, {}, {}};
      if (left->all) return both ? std::move(*right) : every_live_row(std::move(*right));
      if (right->all) return both ? std::move(*left) : every_live_row(std::move(*left));
      return combine(std::move(*left), *right, both);
    }
    default:
      return leaf_bits(slab, table, condition, reads);
  }
}

// Whether the slab's schema of a table has a column of that name.
bool slab_has_column(const tensor_store::TableSchema& schema, std::string_view column) {
  return std::any_of(schema.columns.begin(), schema.columns.end(),
                     [&](const auto& c) { return c.name == column; });
}

template <typename T>
const tensor_store::ColumnSlice<T>* read_once(
    std::deque<std::pair<std::string, tensor_store::ColumnSlice<T>>>& reads,
    std::string_view column, auto read) {
  for (const auto& [name, slice] : reads) {
    if (name == column) return &slice;
  }
  auto slice = read();
  if (!slice) return nullptr;
  return &reads.emplace_back(std::string(column), std::move(*slice)).second;
}

template <typename T>
std::optional<tensor_store::ColumnSlice<T>> take(
    std::deque<std::pair<std::string, tensor_store::ColumnSlice<T>>>& reads,
    std::string_view column) {
  for (auto& [name, slice] : reads) {
    if (name == column) return std::move(slice);
  }
  return std::nullopt;
}

}  // namespace

const tensor_store::ColumnSlice<std::int64_t>* ColumnReads::ints(
    const tensor_store::RelationalSlab& slab, std::string_view table, std::string_view column) {
  return read_once(ints_, column, [&] { return slab.get_int_column(table, column); });
}

const tensor_store::ColumnSlice<double>* ColumnReads::floats(
    const tensor_store::RelationalSlab& slab, std::string_view table, std::string_view column) {
  return read_once(floats_, column, [&] { return slab.get_float_column(table, column); });
}

std::optional<tensor_store::ColumnSlice<std::int64_t>> ColumnReads::take_ints(
    std::string_view column) {
  return take(ints_, column);
}

std::optional<tensor_store::ColumnSlice<double>> ColumnReads::take_floats(std::string_view column) {
  return take(floats_, column);
}

std::optional<SelectionBitmap> slab_vectorized_filter(const tensor_store::RelationalSlab& slab,
                                                      std::string_view table,
                                                      const Condition& condition,
                                                      std::size_t max_depth, ColumnReads& reads) {
  auto bits = bits_of(slab, table, condition, 0, max_depth, reads);
  // A tree of True leaves alone names no column; the slot count is the slab's to give.
  if (!bits || bits->all) return std::nullopt;
  return std::move(bits->bitmap);
}

bool RelationalEngine::has_columnar_data(std::string_view table, std::string_view column) const {
  log::Span span("has_columnar_data", kLogTarget, {{"table", table}, {"column", column}});
  const auto schema = state_->slab().get_schema(table);
  return schema && slab_has_column(*schema, column);
}

std::optional<SelectionBitmap> RelationalEngine::apply_slab_vectorized_filter(
    std::string_view table, const Condition& condition) const {
  ColumnReads reads;
  return slab_vectorized_filter(state_->slab(), table, condition,
                                state_->config.max_condition_depth, reads);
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

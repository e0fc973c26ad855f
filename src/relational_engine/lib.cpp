/*
 * Carries the engine's shared plumbing: query deadlines, the naming rule, construction, store
 * writes for schema and index records, and slow-operation reports. A caller takes a start time
 * from `now_nanos`, turns it into a `Deadline`, and tests that at its checkpoints; the same start
 * time later feeds the slow report. Engine methods work through `state_`, which copies of an
 * engine share, so a change made through one handle shows in the others. Store failures are turned
 * into `RelationalError` here, keeping only their message text.
 */
#include "relational_engine/lib.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "relational_engine/engine_state.hpp"

namespace quorvel::relational_engine {

namespace log = platform::log;

namespace {

constexpr std::size_t kMaxNameBytes = 255;

}  // namespace

// ---- deadline and names ------------------------------------------------------------------

Deadline Deadline::from(platform::Env& env, std::uint64_t start_nanos,
                        const RelationalConfig& config, const QueryOptions& options) {
  Deadline deadline;
  deadline.env_ = &env;
  // A call's own time-out replaces the default even when it is longer; the cap comes afterwards.
  // With the default settings a request for 600,000 ms ends up as 300,000.
  std::optional<std::uint64_t> timeout =
      options.timeout_ms ? options.timeout_ms : config.default_query_timeout_ms;
  // The cap only lowers a time-out that exists. With neither a call value nor a default, the query
  // stays without a deadline even if a maximum is configured.
  if (timeout && config.max_query_timeout_ms)
    timeout = std::min(*timeout, *config.max_query_timeout_ms);
  deadline.timeout_ms_ = timeout;
  if (timeout) {
    // A time-out too long for the clock's range never passes.
    const std::uint64_t span =
        *timeout > UINT64_MAX / 1'000'000 ? UINT64_MAX : *timeout * 1'000'000;
    // The sum saturates like the product, since a wrapped sum would lie in the past and expire at
    // once. A start of 5,000,000 ns with 2 ms gives 7,000,000; a time-out of 0 gives the start
    // itself, which the first check already finds expired.
    deadline.deadline_nanos_ = span > UINT64_MAX - start_nanos ? UINT64_MAX : start_nanos + span;
  }
  return deadline;
}

Result<void> Deadline::check(std::string_view operation) const {
  // The time-out is tested first because a default-constructed `Deadline` has a null `env_`, which
  // must not be dereferenced.
  if (timeout_ms_ && env_->monotonic_nanos() >= deadline_nanos_) {
    return platform::fail(RelationalError::query_timeout(std::string(operation), *timeout_ms_));
  }
  return {};
}

Result<void> validate_name(std::string_view name, std::string_view kind) {
  auto refuse = [&](std::string text) {
    return platform::fail(RelationalError::invalid_name(std::move(text)));
  };
  // Must stay ahead of the `front()` call below, which is undefined on an empty view.
  if (name.empty()) return refuse(fmt::format("{} name cannot be empty", kind));
  if (name.size() > kMaxNameBytes)
    return refuse(fmt::format("{} name exceeds {} characters", kind, kMaxNameBytes));
  if (name.front() == '_')
    return refuse(fmt::format("{} name cannot start with underscore (reserved)", kind));
  // Colons separate the parts of store keys such as "_idx:{table}:{column}", so one inside a name
  // would blur where a part ends.
  if (name.find(':') != std::string_view::npos)
    return refuse(fmt::format("{} name cannot contain colon", kind));
  if (name.find(',') != std::string_view::npos)
    return refuse(fmt::format("{} name cannot contain comma", kind));
  return {};
}

std::uint64_t elapsed_ms_since(platform::Env& env, std::uint64_t start_nanos) {
  // The clock is read once and compared before subtracting, as an unsigned difference would wrap
  // to a huge value if the start lay ahead. 1,999,999 ns counts as 1 ms.
  const std::uint64_t now = env.monotonic_nanos();
  return now > start_nanos ? (now - start_nanos) / 1'000'000 : 0;
}

// ---- construction ------------------------------------------------------------------------

RelationalEngine RelationalEngine::with_store(tensor_store::TensorStore store) {
  log::Span span("with_store", kLogTarget);
  log::info(kLogTarget, "creating relational engine with existing store");
  return with_store_and_config(std::move(store), RelationalConfig{});
}

RelationalEngine RelationalEngine::with_store_and_config(tensor_store::TensorStore store,
                                                         RelationalConfig config) {
  log::Span span("with_store_and_config", kLogTarget,
                 {{"max_tables",
                   config.max_tables ? fmt::to_string(*config.max_tables) : std::string("None")}});
  log::info(kLogTarget, "creating relational engine with store and config",
            {{"max_btree_entries", config.max_btree_entries}});
  // `config` is moved last, after the span and the log event have read it.
  return RelationalEngine(std::make_shared<State>(std::move(store), std::move(config)));
}

// The reference points into the shared state, so it must not outlive the last copy of the engine.
const RelationalConfig& RelationalEngine::config() const { return state_->config; }

tensor_store::TensorStore& RelationalEngine::store() const { return state_->store; }

std::uint64_t RelationalEngine::now_nanos() const { return state_->store.env().monotonic_nanos(); }

Deadline RelationalEngine::deadline(std::uint64_t start_nanos, const QueryOptions& options) const {
  return Deadline::from(state_->store.env(), start_nanos, state_->config, options);
}

// ---- store writes ------------------------------------------------------------------------

Result<void> RelationalEngine::put_maybe_durable(std::string_view key,
                                                 tensor_store::TensorData record) const {
  auto& store = state_->store;
  // The switch is read once per write, and only the chosen branch runs, so `record` is moved from
  // once.
  auto written =
      durable() ? store.put_durable(key, std::move(record)) : store.put(key, std::move(record));
  if (!written) return platform::fail(RelationalError::storage_error(written.error().message()));
  return {};
}

Result<void> RelationalEngine::delete_maybe_durable(std::string_view key) const {
  auto& store = state_->store;
  auto removed = durable() ? store.remove_durable(key) : store.remove(key);
  if (!removed) return platform::fail(RelationalError::storage_error(removed.error().message()));
  return {};
}

void RelationalEngine::set_durable(bool durable) const {
  // Relaxed order makes the flag itself atomic but orders no other memory; a write running at the
  // same moment may take either form.
  state_->durable.store(durable, std::memory_order_relaxed);
}

bool RelationalEngine::durable() const { return state_->durable.load(std::memory_order_relaxed); }

// ---- slow-operation reports --------------------------------------------------------------

void RelationalEngine::report_slow(std::string_view message, std::uint64_t start_nanos,
                                   std::initializer_list<log::Field> lead,
                                   std::initializer_list<log::Field> tail) const {
  const std::uint64_t elapsed = elapsed_ms_since(state_->store.env(), start_nanos);
  const std::uint64_t threshold = state_->config.slow_query_threshold_ms;
  // Elapsed time is truncated and must exceed the threshold: at 100 ms, an operation of 100.9 ms
  // goes unreported and one of 101 ms is reported. Returning here also spares fast operations the
  // building of the field list.
  if (elapsed <= threshold || !log::enabled(log::Level::Warn)) return;
  std::vector<log::Field> fields(lead);
  fields.emplace_back("elapsed_ms", elapsed);
  fields.emplace_back("threshold_ms", threshold);
  fields.insert(fields.end(), tail);
  log::detail::emit(log::Level::Warn, kLogTarget, message, fields);
}

void RelationalEngine::log_slow_query(std::string_view table, std::string_view operation,
                                      std::uint64_t start_nanos, std::uint64_t row_count) const {
  report_slow(slow_report::kQuery, start_nanos, {{"table", table}, {"operation", operation}},
              {{"row_count", row_count}});
}

std::uint64_t RelationalEngine::table_count() const { return state_->table_count.load(); }

}  // namespace quorvel::relational_engine

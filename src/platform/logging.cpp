/*
 * Delivers log events and spans to one process-wide sink. `set_sink` swaps the sink under a mutex
 * and publishes its minimum level in an atomic, which the header's inline functions test before
 * they call in here. `emit` and `Span::enter` then take their own reference to the sink and call
 * it with the mutex released. `CaptureSink` copies what it receives, because a record's views are
 * borrowed for the call.
 */
#include "platform/logging.hpp"

#include <shared_mutex>

namespace quorvel::platform::log {
namespace detail {
std::atomic<std::uint8_t> g_min_level{kOff};
}  // namespace detail

namespace {

std::shared_mutex g_sink_mutex;
std::shared_ptr<Sink> g_sink;
// Starts at 1 because a `Span` with id 0 is one that no sink saw.
std::atomic<std::uint64_t> g_next_span_id{1};

// Returning a copy keeps the sink alive for the caller even if `set_sink` replaces it meanwhile.
std::shared_ptr<Sink> current_sink() {
  std::shared_lock lock(g_sink_mutex);
  return g_sink;
}

CaptureSink::OwnedValue own(const FieldValue& value) {
  return std::visit(
      [](const auto& v) -> CaptureSink::OwnedValue {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string_view>) {
          return std::string(v);
        } else {
          return v;
        }
      },
      value);
}

CaptureSink::Entry capture(CaptureSink::Entry::Kind kind, const Record& record) {
  CaptureSink::Entry e{
      kind, record.level, std::string(record.target), std::string(record.message), {}, 0};
  e.fields.reserve(record.fields.size());
  for (const Field& f : record.fields) e.fields.emplace_back(std::string(f.key), own(f.value));
  return e;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
  }
  return "?";
}

void set_sink(std::shared_ptr<Sink> sink) {
  std::unique_lock lock(g_sink_mutex);
  std::uint8_t level = sink ? static_cast<std::uint8_t>(sink->min_level()) : detail::kOff;
  g_sink = std::move(sink);
  detail::g_min_level.store(level, std::memory_order_relaxed);
}

void detail::emit(Level level, std::string_view target, std::string_view message,
                  std::span<const Field> fields) {
  // Tested again because the sink may have changed since the caller read the atomic level.
  if (auto sink = current_sink(); sink && level >= sink->min_level()) {
    sink->event(Record{level, target, message, fields});
  }
}

void Span::enter(std::string_view name, std::string_view target, std::span<const Field> fields) {
  sink_ = current_sink();
  if (!sink_ || Level::Info < sink_->min_level()) {
    // `id_` is still 0 here, so the destructor skips `exit`, which would dereference this pointer.
    sink_.reset();
    return;
  }
  id_ = g_next_span_id.fetch_add(1, std::memory_order_relaxed);
  sink_->span_enter(id_, Record{Level::Info, target, name, fields});
}

// Goes to the sink that saw the enter, even if another has been installed since.
void Span::exit() { sink_->span_exit(id_); }

const CaptureSink::OwnedValue* CaptureSink::Entry::field(std::string_view key) const {
  // With duplicate keys, the first one wins.
  for (const auto& [k, v] : fields) {
    if (k == key) return &v;
  }
  return nullptr;
}

void CaptureSink::event(const Record& record) { push(capture(Entry::Kind::Event, record)); }

void CaptureSink::span_enter(std::uint64_t id, const Record& record) {
  Entry e = capture(Entry::Kind::SpanEnter, record);
  e.span_id = id;
  push(std::move(e));
}

void CaptureSink::span_exit(std::uint64_t id) {
  push(Entry{Entry::Kind::SpanExit, Level::Info, {}, {}, {}, id});
}

std::vector<CaptureSink::Entry> CaptureSink::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

void CaptureSink::push(Entry entry) {
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
}

}  // namespace quorvel::platform::log

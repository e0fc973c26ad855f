#pragma once

// Structured logging: INFO spans around operations, WARN and DEBUG events with a message,
// each with a target (the emitting module, "relational_engine") and key/value fields.
//
// Nothing is installed by default: the host decides where events go by installing a sink.
// With no sink, or a sink whose minimum level is above an event's, the cost of a span or
// an event is one relaxed atomic load; fields are only looked at when a sink wants them.
// Callers whose field values are expensive to compute test `enabled(level)` first.
//
// Thread-safe: events may be emitted from any thread, and sinks are called concurrently.

#include <atomic>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::platform::log {

enum class Level : std::uint8_t { Debug = 0, Info = 1, Warn = 2 };

std::string_view level_name(Level level);

// A field value as passed in: borrowed, valid only during the call.
using FieldValue = std::variant<std::int64_t, std::uint64_t, double, bool, std::string_view>;

struct Field {
  template <std::signed_integral T>
  Field(std::string_view k, T v) : key(k), value(std::int64_t{v}) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Field(std::string_view k, T v) : key(k), value(std::uint64_t{v}) {}
  Field(std::string_view k, bool v) : key(k), value(v) {}
  Field(std::string_view k, double v) : key(k), value(v) {}
  Field(std::string_view k, float v) : key(k), value(double{v}) {}
  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(std::string_view(v)) {}
  Field(std::string_view k, const std::string& v) : key(k), value(std::string_view(v)) {}

  std::string_view key;
  FieldValue value;
};

// What a sink is handed. For a span, `message` is the span's name.
struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Events below this level are not delivered.
  virtual Level min_level() const { return Level::Debug; }
  virtual void event(const Record& record) = 0;
  // Spans carry a process-unique id so that a sink can pair enters with exits.
  virtual void span_enter(std::uint64_t id, const Record& record) = 0;
  virtual void span_exit(std::uint64_t id) = 0;
};

// Installs `sink` for the whole process, replacing any earlier one; nullptr removes it.
void set_sink(std::shared_ptr<Sink> sink);

namespace detail {
// The lowest level any installed sink wants; kOff when there is none.
inline constexpr std::uint8_t kOff = 0xff;
extern std::atomic<std::uint8_t> g_min_level;
void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields);
}  // namespace detail

inline bool enabled(Level level) {
  return static_cast<std::uint8_t>(level) >= detail::g_min_level.load(std::memory_order_relaxed);
}

inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  if (enabled(Level::Warn)) detail::emit(Level::Warn, target, message, fields);
}

inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  if (enabled(Level::Info)) detail::emit(Level::Info, target, message, fields);
}

inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  if (enabled(Level::Debug)) detail::emit(Level::Debug, target, message, fields);
}

// An INFO span: entered when constructed, left when destroyed.
class Span {
 public:
  Span(std::string_view name, std::string_view target, std::initializer_list<Field> fields = {}) {
    if (enabled(Level::Info)) enter(name, target, fields);
  }
  ~Span() {
    if (id_ != 0) exit();
  }
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  void enter(std::string_view name, std::string_view target, std::span<const Field> fields);
  void exit();

  std::uint64_t id_ = 0;  // 0 when no sink saw the enter
  std::shared_ptr<Sink> sink_;
};

// A sink that keeps every record in memory, for tests.
class CaptureSink : public Sink {
 public:
  using OwnedValue = std::variant<std::int64_t, std::uint64_t, double, bool, std::string>;
  struct Entry {
    enum class Kind { Event, SpanEnter, SpanExit };
    Kind kind;
    Level level;
    std::string target;
    std::string message;  // the span's name for span entries
    std::vector<std::pair<std::string, OwnedValue>> fields;
    std::uint64_t span_id = 0;

    // The value of a field, or nullptr.
    const OwnedValue* field(std::string_view key) const;
  };

  void event(const Record& record) override;
  void span_enter(std::uint64_t id, const Record& record) override;
  void span_exit(std::uint64_t id) override;

  std::vector<Entry> entries() const;
  void clear();

 private:
  void push(Entry entry);

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// Installs a sink for the lifetime of the guard, then removes it again.
class ScopedSink {
 public:
  explicit ScopedSink(std::shared_ptr<Sink> sink) { set_sink(std::move(sink)); }
  ~ScopedSink() { set_sink(nullptr); }
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;
};

}  // namespace quorvel::platform::log

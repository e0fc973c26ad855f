/*
 * Scores cache slots under an eviction strategy and decides which go first, working only on the
 * slot statistics passed in and taking no lock itself. One victim comes from a linear scan, a
 * batch from a stable merge sort of the occupied slots. Both build one scorer per pass and age
 * every slot against the same instant. The rest converts strategies to and from their stored form
 * and instantiates the store's ring.
 */
#include "tensor_store/slabs/cache_ring.hpp"

#include <cmath>
#include <limits>

namespace quorvel::tensor_store {
namespace {

using cache_ring_internal::Clock;
using cache_ring_internal::SlotStats;

// A strategy with its weights divided out once per scoring pass.
class Scorer {
 public:
  // The cast makes the whole sum a double. Weights 2, 1, 1 become 0.5, 0.25, 0.25; three zeros
  // give 0 / 0, not a number, which only Hybrid ever reads.
  explicit Scorer(const EvictionStrategy& strategy) : kind_(strategy.kind) {
    const double total = static_cast<double>(strategy.recency_weight) + strategy.frequency_weight +
                         strategy.cost_weight;
    recency_ = strategy.recency_weight / total;
    frequency_ = strategy.frequency_weight / total;
    cost_ = strategy.cost_weight / total;
  }

  // `frequency` is log2(access_count + 1), which slots keep at hand.
  double score(double age, std::uint64_t access_count, double frequency, double cost,
               std::uint64_t size) const {
    // Lower goes first, hence the negated age: 90 seconds scores -90 and leaves before 10 seconds
    // at -10.
    switch (kind_) {
      case EvictionStrategy::Kind::LeastRecentlyUsed:
        return -age;
      case EvictionStrategy::Kind::LeastFrequentlyUsed:
        return static_cast<double>(access_count);
      case EvictionStrategy::Kind::CostBased:
        return size == 0 ? 0.0 : cost / static_cast<double>(size);
      case EvictionStrategy::Kind::Hybrid:
        break;
    }
    // Recency is 1 at age 0, 0.5 at 60 seconds and 0.25 at 180. Cost enters unscaled, so a large
    // one can outweigh both other terms.
    const double recency = 1.0 / (age / 60.0 + 1.0);
    return std::fma(cost_, cost, std::fma(recency_, recency, frequency_ * frequency));
  }

  double score(const SlotStats& slot, Clock::time_point now) const {
    return score(age_secs(slot.last_access, now), slot.access_count, slot.frequency, slot.cost,
                 slot.size);
  }

 private:
  // Whole seconds plus the nanoseconds left over, never negative.
  static double age_secs(Clock::time_point last_access, Clock::time_point now) {
    if (now <= last_access) return 0.0;
    const auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_access).count();
    // Splitting keeps the whole seconds exact where a large nanosecond count would be rounded as a
    // double; 1,500,000,000 becomes 1 + 0.5.
    return static_cast<double>(nanos / 1'000'000'000) +
           static_cast<double>(nanos % 1'000'000'000) / 1e9;
  }

  EvictionStrategy::Kind kind_;
  double recency_ = 0;
  double frequency_ = 0;
  double cost_ = 0;
};

struct Scored {
  std::size_t slot;
  double score;
};

// Only a strictly lower score moves an entry forward, so equal scores, and any score that
// is not a number, keep their order; the merge is defined for such scores where the
// standard sorts require a strict weak order.
bool before(const Scored& a, const Scored& b) { return a.score < b.score; }

// An item stops at the first score not strictly above its own, so a score that is not a number
// blocks it: 3, NaN, 1 stays as it is.
void insertion_sort(std::span<Scored> items) {
  for (std::size_t i = 1; i < items.size(); ++i) {
    const Scored item = items[i];
    std::size_t j = i;
    for (; j > 0 && before(item, items[j - 1]); --j) items[j] = items[j - 1];
    items[j] = item;
  }
}

// `scratch` must be at least as long as `items`; each half recurses with its own matching part of
// it.
void merge_sort(std::span<Scored> items, std::span<Scored> scratch) {
  constexpr std::size_t kInsertionLimit = 20;
  if (items.size() <= kInsertionLimit) {
    insertion_sort(items);
    return;
  }
  const std::size_t mid = items.size() / 2;
  merge_sort(items.first(mid), scratch.first(mid));
  merge_sort(items.subspan(mid), scratch.subspan(mid));
  std::copy(items.begin(), items.end(), scratch.begin());
  std::size_t left = 0, right = mid, out = 0;
  while (left < mid && right < items.size()) {
    // A tie takes the left item, which keeps equal scores in slot order.
    items[out++] = before(scratch[right], scratch[left]) ? scratch[right++] : scratch[left++];
  }
  while (left < mid) items[out++] = scratch[left++];
  while (right < items.size()) items[out++] = scratch[right++];
}

}  // namespace

double EvictionStrategy::score(double age_secs, std::uint64_t access_count, double cost,
                               std::uint64_t size) const {
  return Scorer(*this).score(age_secs, access_count,
                             cache_ring_internal::frequency_of(access_count), cost, size);
}

namespace cache_ring_internal {

// Adding 1 after the conversion keeps the largest count from wrapping to 0. Counts 0, 1 and 3 give
// 0, 1 and 2.
double frequency_of(std::uint64_t access_count) {
  return std::log2(static_cast<double>(access_count) + 1.0);
}

std::size_t pick_victim(std::span<const SlotStats> slots, const EvictionStrategy& strategy,
                        Clock::time_point now) {
  // Free slots are not skipped here, so the caller must have every slot taken; an empty list also
  // returns 0, which is no valid slot.
  const Scorer scorer(strategy);
  std::size_t victim = 0;
  double lowest = std::numeric_limits<double>::max();
  for (std::size_t slot = 0; slot < slots.size(); ++slot) {
    const double score = scorer.score(slots[slot], now);
    if (score < lowest) {
      lowest = score;
      victim = slot;
    }
  }
  return victim;
}

std::vector<std::size_t> eviction_order(std::span<const SlotStats> slots,
                                        const EvictionStrategy& strategy, Clock::time_point now) {
  const Scorer scorer(strategy);
  std::vector<Scored> scored;
  for (std::size_t slot = 0; slot < slots.size(); ++slot) {
    // Unlike a put into a full ring, a batch eviction may meet free slots, so they are left out.
    if (slots[slot].occupied) scored.push_back({slot, scorer.score(slots[slot], now)});
  }
  std::vector<Scored> scratch(scored.size());
  merge_sort(scored, scratch);
  std::vector<std::size_t> order;
  order.reserve(scored.size());
  for (const Scored& item : scored) order.push_back(item.slot);
  return order;
}

// Three alternatives share one type, so each is chosen by index, which must equal the kind's
// enumeration value for the way back.
StrategyForm strategy_form(const EvictionStrategy& strategy) {
  switch (strategy.kind) {
    case EvictionStrategy::Kind::LeastRecentlyUsed:
      return StrategyForm(std::in_place_index<0>);
    case EvictionStrategy::Kind::LeastFrequentlyUsed:
      return StrategyForm(std::in_place_index<1>);
    case EvictionStrategy::Kind::CostBased:
      return StrategyForm(std::in_place_index<2>);
    case EvictionStrategy::Kind::Hybrid:
      break;
  }
  return StrategyForm(std::in_place_index<3>, strategy.recency_weight, strategy.frequency_weight,
                      strategy.cost_weight);
}

EvictionStrategy strategy_from_form(StrategyForm&& form) {
  if (const auto* weights = std::get_if<3>(&form)) {
    const auto [recency, frequency, cost] = *weights;
    return EvictionStrategy::hybrid(recency, frequency, cost);
  }
  // Only indexes 0 to 2 get here. Weights set on these kinds are not stored and come back as 0.
  return {static_cast<EvictionStrategy::Kind>(form.index())};
}

}  // namespace cache_ring_internal

// The header declares this instantiation extern, so files using the store's ring link against the
// one made here.
template class CacheRing<TensorData>;

}  // namespace quorvel::tensor_store

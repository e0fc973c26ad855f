#include "tensor_chain/tcp/internal/race_plan.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "platform/env/duration.hpp"

namespace quorvel::tensor_chain::tcp::internal {

namespace {

// An address tried again has its attempt delay doubled at most this often: past any deadline.
constexpr unsigned kMostDoublings = 32;

}  // namespace

RacePlan::Attempt::Attempt(std::size_t at, DialPlace held, Clock::time_point start,
                           std::chrono::milliseconds delay)
    : index(at),
      began(start),
      mute_at(platform::deadline_after<Clock>(start, kAttemptDelay)),
      due(platform::deadline_after<Clock>(start, delay)),
      place(std::move(held)) {}

RacePlan::RacePlan(DialSeat& seat, Now now, std::size_t addresses, DialPlace first)
    : seat_(seat),
      now_(std::move(now)),
      addresses_(addresses),
      passed_(addresses, 0),
      next_at_(now_()) {
  spare_.push_back(std::move(first));
  seat_.begin_turn();
}

std::chrono::milliseconds RacePlan::delay_at(std::size_t index) const {
  return kAttemptDelay * (std::int64_t{1} << std::min(passed_[index], kMostDoublings));
}

std::vector<RacePlan::AttemptPtr> RacePlan::in_giving_order(Clock::time_point now) const {
  std::vector<AttemptPtr> order;
  for (auto it = running_.rbegin(); it != running_.rend(); ++it)
    if (!(*it)->given_up) order.push_back(*it);
  std::stable_sort(order.begin(), order.end(),
                   [now](const auto& a, const auto& b) { return a->worth(now) < b->worth(now); });
  return order;
}

void RacePlan::pass_over(std::size_t index) {
  ++passed_[index];
  later_.push_back(index);
}

DialPlaces::Givable RacePlan::can_give_up(std::span<const AttemptPtr> order,
                                          Clock::time_point now) const {
  using Last = DialPlaces::Givable::Last;
  using Worth = Attempt::Worth;
  DialPlaces::Givable can;
  if (order.empty()) {
    // Its spare places, one of them for its next attempt.
    can.others = spare_.empty() ? 0 : spare_.size() - 1;
    can.to_any = can.others;
    return can;
  }
  can.others = spare_.size() + order.size() - 1;
  can.to_any = spare_.size();
  for (std::size_t i = 0; i + 1 < order.size(); ++i) {
    const Worth worth = order[i]->worth(now);
    if (worth <= Worth::Connecting) ++can.to_any;
    if (worth == Worth::InHandshake) ++can.to_behind;
  }
  const Worth kept = order.back()->worth(now);
  can.last = kept == Worth::Silent        ? Last::ToAny
             : kept == Worth::InHandshake ? Last::ToBehind
                                          : Last::Keep;
  return can;
}

std::optional<DialPlace> RacePlan::place_for_next(bool& full) {
  if (!spare_.empty()) {
    DialPlace place = std::move(spare_.back());
    spare_.pop_back();
    return place;
  }
  if (running_.empty()) {
    auto first = seat_.first();
    if (first) return std::move(*first);
    full = first.error() == DialPlaces::NoPlace::Full;
    return std::nullopt;
  }
  return seat_.extra();
}

RacePlan::Step RacePlan::step() {
  Step out;
  const auto now = now_();
  const std::vector<AttemptPtr> order = in_giving_order(now);
  const DialPlaces::Owed owed = seat_.owed(can_give_up(order, now));
  std::size_t give = owed.give;
  for (; give > 0 && !spare_.empty(); --give) spare_.pop_back();
  for (const auto& running : order) {
    if (give == 0) break;
    running->yielded = true;
    running->given_up = true;
    // An address that had the attempt delay goes after the others, with a longer delay, so that
    // the dial's next turn tries another; one cut short within it goes first.
    if (now >= running->mute_at) {
      pass_over(running->index);
    } else {
      again_.push_front(running->index);
    }
    out.give_up.push_back(running);
    --give;
  }
  // Places the dial has no address left for go to the others.
  if (!untried()) spare_.clear();

  out.wake = owed.recheck;
  // An attempt is worth less once it has had the attempt delay: what the dial owes may change.
  for (const auto& running : running_)
    if (!running->given_up && now < running->mute_at)
      out.wake = std::min(out.wake, running->mute_at);
  bool waits = false;  // for a place, or for an attempt to end
  if (untried() && (failed_ > 0 || running_.empty() || now >= next_at_)) {
    std::optional<DialPlace> place = place_for_next(out.full);
    if (out.full) return out;
    if (!place) {
      waits = true;
      // No place to race in: the attempt due first (the oldest, unless one tried again has the
      // longer delay) gives its own to the next address once it has had its delay, whether its
      // address never answered the connect or took it and has said nothing since.
      AttemptPtr first_due;
      for (const auto& running : running_)
        if (!running->given_up && (!first_due || running->due < first_due->due))
          first_due = running;
      if (first_due) {
        Attempt& over = *first_due;
        if (now >= over.due) {
          if (over.answered) pass_over(over.index);
          over.given_up = true;  // its place comes back as it ends
          out.give_up.push_back(first_due);
        } else {
          out.wake = std::min(out.wake, over.due);
        }
      }
    } else {
      if (failed_ > 0) --failed_;
      std::size_t index = next_;
      if (!again_.empty()) {
        index = again_.front();
        again_.pop_front();
      } else if (next_ < addresses_) {
        ++next_;
      } else {
        index = later_.front();
        later_.pop_front();
      }
      next_at_ = platform::deadline_after<Clock>(now, kAttemptDelay);
      out.start = std::make_shared<Attempt>(index, std::move(*place), now, delay_at(index));
      running_.push_back(out.start);
      return out;
    }
  }
  if (!untried() && running_.empty()) {
    out.done = true;
    return out;
  }
  if (untried() && !waits) out.wake = std::min(out.wake, next_at_);
  return out;
}

void RacePlan::open_failed(const AttemptPtr& attempt) {
  std::erase(running_, attempt);
  if (attempt->place) spare_.push_back(std::move(*attempt->place));
  attempt->place.reset();
  ++failed_;
}

void RacePlan::ended(const AttemptPtr& attempt, bool over) {
  std::erase(running_, attempt);
  if (attempt->place && !attempt->yielded && !over) spare_.push_back(std::move(*attempt->place));
  attempt->place.reset();
}

std::vector<RacePlan::AttemptPtr> RacePlan::end(const Attempt* kept) {
  std::vector<AttemptPtr> out;
  for (const auto& running : running_) {
    if (running.get() == kept || running->given_up) continue;
    running->given_up = true;
    out.push_back(running);
  }
  spare_.clear();
  return out;
}

}  // namespace quorvel::tensor_chain::tcp::internal

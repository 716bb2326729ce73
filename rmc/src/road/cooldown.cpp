/*
 * Keeps committed changes in memory per node and starts the check-out of each once its cool-down
 * is over. hold_for_cooldown files a change under its term and sub-term and queues its due time; a
 * single sweep coroutine wakes every second, takes the due ones out through take_due and spawns
 * check_out_after_cooldown for them. The map, the queue, the byte total and the `sweeping` flag
 * change together under hold_mu, which is given up before anything is spawned, awaited or decoded.
 */
#include "road/cooldown.hpp"

#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "codec/schema.hpp"
#include "common/spawn.hpp"
#include "peers/peer.hpp"
#include "records/accessors.hpp"
#include "road/rule.hpp"

namespace qz::rmc {

namespace {

using SteadyClock = std::chrono::steady_clock;
using SubtermKey = std::pair<uint64_t, uint32_t>;  // term, sub-term

// How often the sweep looks for changes whose cool-down is over.
constexpr auto kSweepEvery = std::chrono::seconds(1);

using Due = RoadState::Due;
using Hold = RoadState::Hold;

// Under h.road->hold_mu: the node's hold.
Hold& hold_of(const SmHandle& h) { return h.road->hold; }

// Counts the string's capacity, not its length. What is added when a change is held must equal
// what is taken off later, so the string must not be altered while it sits in the map.
size_t size_of(const HeldChanges& c) { return sizeof(HeldChanges) + sizeof(Due) + c.changes.capacity(); }

// Takes out every change whose cool-down is over at `now`, oldest first;
// when none is left held, the sweep ends (`sweeping` cleared in the same
// step, so a change held after it starts a new one).
std::vector<HeldChanges> take_due(const SmHandle& h, SteadyClock::time_point now, bool& last) {
  std::lock_guard lock(h.road->hold_mu);
  Hold& hold = hold_of(h);
  std::vector<HeldChanges> out;
  while (!hold.order.empty() && hold.order.front().at <= now) {
    auto it = hold.held.find(hold.order.front().key);
    hold.order.pop_front();
    // A sub-term held twice has two queue entries but one record: the first entry to come due
    // takes the record out, and the second finds nothing here.
    if (it == hold.held.end()) continue;
    hold.bytes -= size_of(it->second);
    out.push_back(std::move(it->second));
    hold.held.erase(it);
  }
  last = hold.order.empty();
  if (last) hold.sweeping = false;
  return out;
}

boost::asio::awaitable<void> sweep(SmHandle h) {
  // A sweep that never gets to its end (its runtime went away with it)
  // leaves the next held change to start another one.
  struct EndedEarly {
    const SmHandle& h;
    bool ended = false;
    ~EndedEarly() {
      if (ended) return;
      std::lock_guard lock(h.road->hold_mu);
      hold_of(h).sweeping = false;
    }
  } early{h};
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor);
  for (bool last = false; !last;) {
    // The wait comes before the look, so a change due at 10.2 s, with looks at 10 s and 11 s,
    // leaves at 11 s.
    timer.expires_after(kSweepEvery);
    co_await timer.async_wait(boost::asio::use_awaitable);
    for (auto& c : take_due(h, SteadyClock::now(), last))
      qz::spawn(executor, check_out_after_cooldown(h, c.term, c.subterm, c.timeout_sec, std::move(c.file)));
  }
  // Without this the destructor would clear the flag of a newer sweep, started by a change held
  // since, and a further one could start beside it.
  early.ended = true;  // take_due cleared `sweeping` with the last change
}

void append_length(std::string& out, uint32_t v) {
  // Lowest byte first on any machine: 300 (0x12C) becomes 2C 01 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

std::string encode_changes(const std::vector<types::DbInputEntity>& changes) {
  std::string out;
  for (const auto& change : changes) {
    const std::string bytes = types::encode_to_string(change);
    append_length(out, static_cast<uint32_t>(bytes.size()));
    out += bytes;
  }
  out.shrink_to_fit();
  return out;
}

std::optional<std::vector<types::DbInputEntity>> decode_changes(std::string_view bytes) {
  std::vector<types::DbInputEntity> out;
  while (!bytes.empty()) {
    if (bytes.size() < 4) return std::nullopt;
    uint32_t n = 0;
    // Without the cast to unsigned char, a byte of 0x80 or more could be sign-extended and set the
    // higher bits of the length.
    for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    bytes.remove_prefix(4);
    if (bytes.size() < n) return std::nullopt;
    auto change = types::decode_message<types::DbInputEntity>(bytes.substr(0, n));
    if (!change) return std::nullopt;
    out.push_back(std::move(*change));
    bytes.remove_prefix(n);
  }
  return out;
}

void hold_for_cooldown(const boost::asio::any_io_executor& executor, const SmHandle& h, HeldChanges held,
                       SteadyClock::time_point due) {
  bool start = false;
  {
    std::lock_guard lock(h.road->hold_mu);
    Hold& hold = hold_of(h);
    const SubtermKey key{held.term, held.subterm};
    auto [it, added] = hold.held.try_emplace(key);
    // Holding a sub-term again replaces its record, so the old size leaves the total before the
    // new one is added.
    if (!added) hold.bytes -= size_of(it->second);
    it->second = std::move(held);
    hold.bytes += size_of(it->second);
    hold.order.push_back(Due{.at = due, .key = key});
    start = !std::exchange(hold.sweeping, true);
  }
  if (start) qz::spawn(executor, sweep(h));
}

std::optional<std::vector<types::DbInputEntity>> held_changes(const SmHandle& h, uint64_t term, uint32_t subterm) {
  std::string bytes;
  {
    std::lock_guard lock(h.road->hold_mu);
    const Hold& hold = hold_of(h);
    auto it = hold.held.find({term, subterm});
    if (it == hold.held.end()) return std::nullopt;
    bytes = it->second.changes;
  }
  return decode_changes(bytes);
}

HeldCount held_count(const SmHandle& h) {
  std::lock_guard lock(h.road->hold_mu);
  const Hold& hold = hold_of(h);
  return HeldCount{.transactions = hold.held.size(), .bytes = hold.bytes};
}

boost::asio::awaitable<void> check_out_after_cooldown(SmHandle h, uint64_t term, uint32_t subterm,
                                                      uint32_t timeout_sec, std::shared_ptr<WalFile> file) {
  types::CheckoutInput input{.original = true, .term = term, .subterm = subterm};
  input.base = co_await read_locked_head(h, 0);
  PeerRequest request{PeerRequest::Checkout{std::move(input)}};
  const types::ClusterCommit rule = types::ClusterCommit::nodes(0);
  const uint16_t timeout_ms = budget_connect_ms(timeout_sec);
  (void)co_await cluster_reply(h, std::move(request), rule, timeout_ms);
  // The peers' reply is not looked at: the file's data is let go whether or not they answered.
  if (file) release_term_data(*file);
}

}  // namespace qz::rmc

#include "pg/pool.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/reply.hpp"
#include "common/spawn.hpp"
#include "common/timeout.hpp"

namespace qz::serv::pg {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace detail {

// The periodic clean-up's timer, used only on its strand.
struct Reaper {
  explicit Reaper(asio::any_io_executor ex) : strand(asio::make_strand(ex)), timer(strand) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  bool stopped = false;
};

class PoolCore : public std::enable_shared_from_this<PoolCore> {
 public:
  PoolCore(asio::any_io_executor executor, PoolOptions options)
      : executor_(std::move(executor)), options_(std::move(options)), reaper_(std::make_shared<Reaper>(executor_)) {}

  ~PoolCore() {
    asio::post(reaper_->strand, [r = reaper_] {
      r->stopped = true;
      r->timer.cancel();
    });
  }

  void start_reaper() {
    asio::co_spawn(reaper_->strand, reap_loop(reaper_, weak_from_this(), options_.reap_interval), asio::detached);
  }

  static asio::awaitable<Result<PooledConnection>> get(std::shared_ptr<PoolCore> self);
  void give_back(std::unique_ptr<Connection> conn);

  Pool::Stats stats() const {
    std::lock_guard lock(mutex_);
    return {.open = open_, .idle = idle_.size(), .waiting = waiters_.size()};
  }

 private:
  struct Idle {
    std::unique_ptr<Connection> conn;
    Clock::time_point since;
  };

  bool too_old(const Connection& c, Clock::time_point now) const {
    return now - c.created_at() >= options_.max_lifetime;
  }
  bool expired(const Idle& item, Clock::time_point now) const {
    return too_old(*item.conn, now) || now - item.since >= options_.idle_timeout;
  }

  // Gives `conn` (or, when null, a free slot) to the first waiting caller
  // still there; keeps it idle (or frees the slot) when nobody waits.
  void hand_over(std::unique_ptr<Connection> conn);
  void reap();
  static asio::awaitable<void> reset_and_return(std::shared_ptr<PoolCore> self, std::unique_ptr<Connection> conn);
  // Opens a connection in the reserved `slot` and sends it (or the failure)
  // to `to`.
  static asio::awaitable<void> open_in_slot(std::shared_ptr<PoolCore> self, PooledConnection slot,
                                            ReplySender<Result<PooledConnection>> to);
  static asio::awaitable<void> reap_loop(std::shared_ptr<Reaper> reaper, std::weak_ptr<PoolCore> weak,
                                         Clock::duration interval);

  const asio::any_io_executor executor_;
  const PoolOptions options_;
  const std::shared_ptr<Reaper> reaper_;

  mutable std::mutex mutex_;  // guards the three members below
  std::vector<Idle> idle_;    // back: most recently handed back
  std::size_t open_ = 0;      // slots taken: open, opening or resetting connections
  std::deque<ReplySender<PooledConnection>> waiters_;
};

asio::awaitable<Result<PooledConnection>> PoolCore::get(std::shared_ptr<PoolCore> self) {
  const auto deadline = Clock::now() + self->options_.wait_timeout;
  // Exactly one of these is filled by the locked section.
  PooledConnection lease;  // an idle connection, or a reserved slot (no connection)
  bool check = false;      // the idle connection waited long enough to be checked
  std::optional<ReplyReceiver<PooledConnection>> waiting;
  std::vector<std::unique_ptr<Connection>> to_close;
  {
    std::lock_guard lock(self->mutex_);
    const auto now = Clock::now();
    while (!self->idle_.empty()) {
      Idle item = std::move(self->idle_.back());
      self->idle_.pop_back();
      if (self->expired(item, now)) {
        to_close.push_back(std::move(item.conn));
        --self->open_;
        continue;
      }
      check = now - item.since >= self->options_.check_after;
      lease = PooledConnection(self, std::move(item.conn));
      break;
    }
    if (!lease) {
      if (self->open_ < self->options_.max_size) {
        ++self->open_;
        lease = PooledConnection(self, nullptr);
      } else {
        auto slot = reply_channel<PooledConnection>();
        self->waiters_.push_back(std::move(slot.sender));
        waiting.emplace(std::move(slot.receiver));
      }
    }
  }
  to_close.clear();

  if (waiting) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) co_return fail(std::string(kPoolTimeoutText));
    auto answer = co_await with_timeout(waiting->recv(), left);
    // A connection handed to us after we gave up goes back to the pool when
    // the receiver (and the answer in it) is destroyed.
    if (!answer || !*answer) co_return fail(std::string(kPoolTimeoutText));
    lease = std::move(**answer);
  }

  if (lease && !check) co_return std::move(lease);
  if (lease) {
    // Check on take.
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) co_return fail(std::string(kPoolTimeoutText));
    const bool was_used = lease->used();
    auto checked = co_await lease->execute("", {.timeout = left});
    if (checked && !lease->broken()) {
      if (!was_used) lease->mark_clean();
      co_return std::move(lease);
    }
    lease.conn_.reset();  // closed; the slot stays ours for a new connection
  }

  // A reserved slot: a new connection is opened in it by a task of its own,
  // which keeps the slot until the attempt ends. The caller waits for it
  // within its deadline; a connection that arrives after the caller gave up
  // goes to the pool (the next waiter, or idle). A server that takes longer
  // than the wait to start a session then still gives the pool its
  // connections: giving each attempt up with its caller left it starting
  // sessions for nobody, one after the other, and the pool never got one.
  auto opened = reply_channel<Result<PooledConnection>>();
  qz::spawn(self->executor_, open_in_slot(self, std::move(lease), std::move(opened.sender)));
  const auto left = deadline - Clock::now();
  auto answer = co_await with_timeout(opened.receiver.recv(), std::max(left, Clock::duration::zero()));
  if (!answer || !*answer) co_return fail(std::string(kConnectTimeoutText));
  co_return std::move(**answer);
}

asio::awaitable<void> PoolCore::open_in_slot(std::shared_ptr<PoolCore> self, PooledConnection slot,
                                             ReplySender<Result<PooledConnection>> to) {
  ConnectOptions connect{.executor = self->executor_,
                         .conninfo = self->options_.conninfo,
                         .deadline = Clock::now() + self->options_.connect_timeout};
  auto opened = co_await Connection::open(std::move(connect));
  if (!opened) {
    // The slot goes back (freed, or to the next waiter) before the caller
    // hears of the failure.
    { PooledConnection freed = std::move(slot); }
    (void)to.send(std::unexpected(opened.error()));
    co_return;
  }
  (void)slot.release();
  // Sent to a caller that is gone, the connection comes back here and is
  // handed back to the pool when the failed send's value is destroyed.
  (void)to.send(PooledConnection(self, std::move(*opened)));
}

void PoolCore::hand_over(std::unique_ptr<Connection> conn) {
  for (;;) {
    ReplySender<PooledConnection> waiter;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        if (conn) {
          idle_.push_back({std::move(conn), Clock::now()});
        } else {
          --open_;
        }
        return;
      }
      waiter = std::move(waiters_.front());
      waiters_.pop_front();
    }
    auto sent = waiter.send(PooledConnection(shared_from_this(), std::move(conn)));
    if (sent) return;
    conn = sent.error().value.release();  // that caller is gone: try the next one
  }
}

void PoolCore::give_back(std::unique_ptr<Connection> conn) {
  if (!conn) return hand_over(nullptr);
  const auto status = conn->transaction_status();
  if (conn->broken() || status == TxStatus::active || status == TxStatus::unknown || too_old(*conn, Clock::now())) {
    conn.reset();
    return hand_over(nullptr);
  }
  if (conn->used() || status != TxStatus::idle) {
    qz::spawn(executor_, reset_and_return(shared_from_this(), std::move(conn)));
    return;
  }
  hand_over(std::move(conn));
}

asio::awaitable<void> PoolCore::reset_and_return(std::shared_ptr<PoolCore> self, std::unique_ptr<Connection> conn) {
  bool clean = false;
  try {
    const QueryOptions limit{.timeout = self->options_.reset_timeout};
    bool ok = true;
    const auto status = conn->transaction_status();
    if (status == TxStatus::in_transaction || status == TxStatus::in_error)
      ok = (co_await conn->execute("ROLLBACK", limit)).has_value();
    if (ok) ok = (co_await conn->execute("DISCARD ALL", limit)).has_value();
    clean = ok && !conn->broken() && conn->transaction_status() == TxStatus::idle;
  } catch (...) {
    clean = false;
  }
  if (clean) {
    conn->mark_clean();
    self->hand_over(std::move(conn));
  } else {
    conn.reset();
    self->hand_over(nullptr);
  }
}

void PoolCore::reap() {
  std::vector<std::unique_ptr<Connection>> to_close;
  {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    std::vector<Idle> keep;
    for (auto& item : idle_) {
      if (expired(item, now)) {
        to_close.push_back(std::move(item.conn));
        --open_;
      } else {
        keep.push_back(std::move(item));
      }
    }
    idle_ = std::move(keep);
  }
}

asio::awaitable<void> PoolCore::reap_loop(std::shared_ptr<Reaper> reaper, std::weak_ptr<PoolCore> weak,
                                          Clock::duration interval) {
  for (;;) {
    if (reaper->stopped) co_return;
    reaper->timer.expires_after(interval);
    auto [ec] = co_await reaper->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    if (reaper->stopped) co_return;
    auto core = weak.lock();
    if (!core) co_return;
    core->reap();
  }
}

}  // namespace detail

// ---- PooledConnection ------------------------------------------------------

PooledConnection::PooledConnection(std::shared_ptr<detail::PoolCore> core, std::unique_ptr<Connection> conn)
    : core_(std::move(core)), conn_(std::move(conn)) {}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  PooledConnection old(std::move(*this));
  core_ = std::move(other.core_);
  conn_ = std::move(other.conn_);
  return *this;
}

PooledConnection::~PooledConnection() {
  if (auto core = std::move(core_)) core->give_back(std::move(conn_));
}

std::unique_ptr<Connection> PooledConnection::release() {
  core_.reset();
  return std::move(conn_);
}

// ---- Pool ------------------------------------------------------------------

Result<Pool> Pool::create(asio::any_io_executor executor, PoolOptions options) {
  if (auto ok = check_conninfo(options.conninfo); !ok) return std::unexpected(ok.error());
  auto core = std::make_shared<detail::PoolCore>(std::move(executor), std::move(options));
  core->start_reaper();
  return Pool(std::move(core));
}

asio::awaitable<Result<PooledConnection>> Pool::get() const { return detail::PoolCore::get(core_); }

Pool::Stats Pool::stats() const { return core_->stats(); }

}  // namespace qz::serv::pg

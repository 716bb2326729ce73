// Elections among in-process nodes that talk over real peer servers on
// loopback: one leader per term, the same term and leader everywhere, the
// settings rows each node's database side was sent, simultaneous
// candidates, the history pull and the check-out signal.
// Checks EL-1, EL-3 and EL-5 (docs/design/elections.md).

#include <deque>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "common/channel.hpp"

#include "election/election.hpp"
#include "election/history.hpp"
#include "election/vote.hpp"
#include "records/accessors.hpp"
#include "records/services.hpp"
#include "support/async_run.hpp"
#include "support/election_cluster.hpp"
#include "support/sm_fixture.hpp"
#include "wal/wal_api.hpp"

namespace qz::rmc {
namespace {

using boost::asio::awaitable;
using test::ElectionCluster;
using test::ElectionNode;
using test::node_id;

// What one node believes.
struct View {
  uint64_t term = 0;
  std::optional<types::PeerUuid> leader;
  PeerState::Tag tag = PeerState::Off;
};

View view_of(ElectionCluster& c, ElectionNode& node) {
  return c.rt.run([](ElectionNode* n) -> awaitable<View> {
    auto r = co_await n->h.node_state->read();
    View v;
    v.term = r->term;
    v.leader = co_await read_peer_id(r->leader, r->id);
    v.tag = r->state.state.tag;
    co_return v;
  }(&node));
}

// Runs one election on each listed node, all at once; the follow-up signals
// of each.
std::map<uint64_t, std::deque<TermSignal>> elect_together(ElectionCluster& c, const std::vector<uint64_t>& who) {
  std::map<uint64_t, std::deque<TermSignal>> later;
  for (uint64_t n : who) later[n];
  std::vector<std::future<void>> running;
  for (uint64_t n : who) {
    running.push_back(c.rt.spawn(election_step(c.node(n).h.clone(), later[n])));
  }
  for (auto& f : running) test::Runtime::wait(std::move(f));
  return later;
}

// Sets every node's peer time-out to `ms`.
void set_peer_timeout(ElectionCluster& c, uint16_t ms) {
  for (auto& n : c.nodes) {
    c.rt.run([](ElectionNode* e, uint16_t t) -> awaitable<void> {
      auto cfg = co_await e->h.cfg->write();
      cfg->tcp_timeout_ms = t;
    }(n.get(), ms));
  }
}

// The node lost its leader (as after a failure): Good, no leader cell.
void forget_leader(ElectionCluster& c, ElectionNode& node) {
  c.rt.run([](ElectionNode* n) -> awaitable<void> {
    auto w = co_await n->h.node_state->write();
    w->leader = PeerId{};
    w->state.state = PeerState{.tag = PeerState::Good, .eligible = false, .since = Clock::now()};
  }(&node));
}

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 400; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

TEST(ElectionTest, ThreeNodesAgreeOnOneLeaderAndStoreIt) {
  ElectionCluster c(3);
  // Step 1: node 2 stands alone and wins term 5.
  auto later = elect_together(c, {2});
  std::set<uint64_t> leaders;
  for (auto& n : c.nodes) {
    const View v = view_of(c, *n);
    EXPECT_EQ(v.term, 5u) << "node " << n->n;
    EXPECT_EQ(v.leader, node_id(2)) << "node " << n->n;
    if (v.tag == PeerState::Leader) leaders.insert(n->n);
    EXPECT_EQ(c.node(n->n).h.max_term->load(), 5u);
    EXPECT_EQ(c.node(n->n).h.subterm_counter->load(), 1u);
  }
  EXPECT_EQ(leaders, std::set<uint64_t>{2});
  // The winner asks itself for a history pull, through its own queue.
  ASSERT_EQ(later[2].size(), 1u);
  EXPECT_TRUE(std::holds_alternative<TermSignal::PullHistory>(later[2].front().signal));

  // Step 2: the settings rows each database side was sent, in order.
  const std::string leader_text = "E'" + node_id(2).fmt() + "'";
  for (auto& n : c.nodes) {
    const std::size_t want = n->n == 2 ? 2 : 3;
    ASSERT_TRUE(eventually([&] { return n->db->copy().size() >= want; })) << "node " << n->n;
    const auto sql = n->db->copy();
    ASSERT_EQ(sql.size(), want) << "node " << n->n;
    EXPECT_NE(sql[0].find("E'term'"), std::string::npos);
    EXPECT_NE(sql[0].find("E'5'"), std::string::npos);
    EXPECT_NE(sql[1].find("E'leader_uuid'"), std::string::npos);
    EXPECT_NE(sql[1].find(leader_text), std::string::npos);
    if (want == 3) {
      EXPECT_NE(sql[2].find("delete from \"public\".\"qz_config\" where module::text = 'C'::text and name::text = E'single'::text"),
                std::string::npos);
    }
  }

  // Step 3: the ending term went into every node's history.
  for (auto& n : c.nodes) {
    const bool archived = c.rt.run([](ElectionNode* e) -> awaitable<bool> {
      auto t = co_await e->h.terms->read();
      co_return t->contains(4);
    }(n.get()));
    EXPECT_TRUE(archived) << "node " << n->n;
  }

  // Step 4: a node that knows its leader and whose term is younger than
  // term_min_sec does not stand; nothing moves.
  for (auto& n : c.nodes) {
    c.rt.run([](ElectionNode* e) -> awaitable<void> {
      auto cfg = co_await e->h.cfg->write();
      cfg->term_min_sec = 300;
    }(n.get()));
  }
  elect_together(c, {3});
  EXPECT_EQ(view_of(c, c.node(1)).term, 5u);
  EXPECT_EQ(view_of(c, c.node(2)).tag, PeerState::Leader);
  EXPECT_EQ(view_of(c, c.node(3)).tag, PeerState::Good);
}

TEST(ElectionTest, SimultaneousCandidatesNeverShareATerm) {
  for (uint64_t size : {3u, 4u, 5u}) {
    SCOPED_TRACE(size);
    ElectionCluster c(size);
    std::vector<uint64_t> all;
    for (auto& n : c.nodes) all.push_back(n->n);
    // Rounds of candidates standing at once after the leader was lost:
    // everyone, or a few; a lone candidate always wins.
    const std::vector<std::vector<uint64_t>> rounds{all, {size}, {1, 2}, all, {1, size}, {2, 3}, all, {1}, {1, 2, 3}};
    std::map<uint64_t, std::set<uint64_t>> leaders_of_term;
    std::map<uint64_t, std::set<std::string>> led_by;  // the leader each node names, by its term
    for (const auto& who : rounds) {
      for (auto& n : c.nodes) forget_leader(c, *n);
      elect_together(c, who);
      for (auto& n : c.nodes) {
        const View v = view_of(c, *n);
        if (v.tag == PeerState::Leader) leaders_of_term[v.term].insert(n->n);
        if (v.leader) led_by[v.term].insert(v.leader->fmt());
      }
    }
    for (const auto& [term, ls] : leaders_of_term) EXPECT_EQ(ls.size(), 1u) << "term " << term;
    for (const auto& [term, ids] : led_by) EXPECT_EQ(ids.size(), 1u) << "term " << term;
    EXPECT_GE(leaders_of_term.size(), 2u);
  }
}

// Every node's log lines with their time, kept to be printed when a test
// fails: who stood for which term, who voted for whom, how each round
// ended.
class RoundLog {
 public:
  void attach(ElectionNode& node) {
    node.log.logger()->sinks().push_back(std::make_shared<Sink>(lines_, node.n));
  }
  ~RoundLog() {
    if (::testing::Test::HasFailure()) std::fprintf(stderr, "%s", text().c_str());
  }
  std::string text() const {
    std::lock_guard l(lines_->mu);
    std::vector<std::pair<Clock::time_point, std::string>> all = lines_->lines;
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    for (const auto& [at, line] : all) {
      const auto ms = std::chrono::duration_cast<std::chrono::microseconds>(at - lines_->start).count();
      out += fmt::format("{:>9.3f} ms {}\n", static_cast<double>(ms) / 1000.0, line);
    }
    return out;
  }

 private:
  struct Lines {
    std::mutex mu;
    Clock::time_point start = Clock::now();
    std::vector<std::pair<Clock::time_point, std::string>> lines;
  };
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    Sink(std::shared_ptr<Lines> lines, uint64_t n) : lines_(std::move(lines)), n_(n) {}

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::string line = fmt::format("n{} {} {}", n_, spdlog::level::to_string_view(msg.level),
                                     std::string_view(msg.payload.data(), msg.payload.size()));
      const auto now = Clock::now();
      std::lock_guard l(lines_->mu);
      lines_->lines.emplace_back(now, std::move(line));
    }
    void flush_() override {}

   private:
    std::shared_ptr<Lines> lines_;
    uint64_t n_;
  };
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

TEST(ElectionTest, StandingTogetherAtMostOneLeadsAndEveryNodeNamesIt) {
  ElectionCluster c(4);
  RoundLog rl;
  for (auto& n : c.nodes) rl.attach(*n);
  elect_together(c, {1, 2, 3, 4});
  // Whatever order the requests met in, at most one node leads, and a
  // leader, if any, is named by every node once its confirmation arrives:
  // the winner's round ends when most of them confirmed, a lost one at
  // once, so the last confirmation may still be on its way.
  std::set<uint64_t> leaders;
  for (auto& n : c.nodes)
    if (view_of(c, *n).tag == PeerState::Leader) leaders.insert(n->n);
  EXPECT_LE(leaders.size(), 1u);
  if (leaders.size() == 1) {
    const uint64_t l = *leaders.begin();
    for (auto& n : c.nodes)
      EXPECT_TRUE(eventually([&] { return view_of(c, *n).leader == node_id(l); })) << "node " << n->n;
  }
}

// A node's candidacy, held after it has taken the candidate's state and
// before it asks anyone: the ping statistics it reads next are write-locked
// until release() (or the end of the object).
class CandidacyGate {
 public:
  CandidacyGate(ElectionCluster& c, ElectionNode& node) : c_(c) {
    auto [tx, rx] = make_channel<int>(1);
    release_ = std::move(tx);
    std::promise<void> held;
    auto taken = held.get_future();
    c_.rt.spawn([](ElectionNode* n, Receiver<int> wait, std::promise<void> p) -> awaitable<void> {
      auto stat = co_await n->h.ping_stat->write();
      p.set_value();
      (void)co_await wait.recv();
    }(&node, std::move(rx), std::move(held)));
    test::Runtime::wait(std::move(taken));
  }
  ~CandidacyGate() { release(); }
  void release() {
    if (release_) (void)release_.try_send(1);
  }

 private:
  ElectionCluster& c_;
  Sender<int> release_;
};

TEST(ElectionTest, LostCandidacyNeverRestoresLeadershipOfAnotherNodesTerm) {
  ElectionCluster c(4);
  ElectionNode& x = c.node(1);
  const types::PeerUuid z = node_id(4);
  // Step 1: X (node 1) leads term 5.
  elect_together(c, {1});
  ASSERT_EQ(view_of(c, x).tag, PeerState::Leader);
  ASSERT_EQ(view_of(c, x).term, 5u);

  // Step 2: Z (node 4) stands for term 6; X and the two others grant it.
  for (uint64_t n : {1u, 2u, 3u}) {
    types::ElectionEventRequest ask;
    ask.to_term = 6;
    ask.ps = types::Ps{};
    ask.base = types::BaseApi{.version = 1, .caller_idx = 0, .peer = z};
    auto granted = c.rt.run(do_handle_election(c.node(n).h.clone(), ask));
    ASSERT_TRUE(granted) << "node " << n << ": " << granted.error().text;
  }

  // Step 3: X's log file fills up: it stands for term 7 while it still
  // leads term 5 (a term older than term_min_sec), and is held before it
  // asks anyone.
  c.rt.run([](ElectionNode* n) -> awaitable<void> {
    auto w = co_await n->h.node_state->write();
    w->since -= std::chrono::seconds(2);
  }(&x));
  CandidacyGate gate(c, x);
  std::deque<TermSignal> later;
  auto standing = c.rt.spawn(election_step(x.h.clone(), later));
  ASSERT_TRUE(eventually([&] { return view_of(c, x).tag == PeerState::GoodCandidate; }));

  // Step 4: Z's confirmation of term 6 reaches X first: X follows Z.
  types::CompleteEventRequest done;
  done.term = 6;
  done.commit = true;
  done.base = types::BaseApi{.version = 1, .caller_idx = 0, .peer = z};
  auto confirmed = c.rt.run(do_handle_confirm(x.h.clone(), done));
  ASSERT_TRUE(confirmed) << confirmed.error().text;

  // Step 5: X's own election fails (nodes 2 and 3 hold their votes for Z).
  gate.release();
  test::Runtime::wait(std::move(standing));

  // X follows Z in term 6 and leads nothing.
  const View v = view_of(c, x);
  EXPECT_EQ(v.term, 6u);
  EXPECT_EQ(v.leader, z);
  EXPECT_NE(v.tag, PeerState::Leader);
  EXPECT_TRUE(later.empty());
}

// A log file fills up at every node after the same write: the leader and
// its followers all ask for a new term at once. Four nodes, one of them
// down, so a winner needs the votes of all three others. Standing together,
// a candidate passes its vote to the first greater rival it hears: node 1
// hears node 2 while node 3 (held for 100 ms before it asks anyone, its
// vote handler as well) is still silent; node 3 then finds node 1's vote
// given to node 2, and nobody gathers three votes (a run stood in step this
// way for a hundred rounds). The followers let the leader stand first.
TEST(ElectionTest, ATermChangeAskedForEverywhereAtOnceIsWonWithANodeDown) {
  ElectionCluster c(4);
  c.node(4).server->shutdown();
  // Followers wait a random 500 to 1000 ms before they stand: longer than
  // the leader's round takes, node 3's hold included.
  set_peer_timeout(c, 2000);
  elect_together(c, {1});
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const uint64_t term = view_of(c, c.node(1)).term;
    // The term is old enough to change (term_min_sec is 0 here).
    for (uint64_t n : {1u, 2u, 3u}) {
      c.rt.run([](ElectionNode* e) -> awaitable<void> {
        auto w = co_await e->h.node_state->write();
        w->since -= std::chrono::seconds(2);
      }(&c.node(n)));
    }
    CandidacyGate gate(c, c.node(3));
    std::thread release([&gate] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      gate.release();
    });
    elect_together(c, {1, 2, 3});
    release.join();
    const View leader_view = view_of(c, c.node(1));
    ASSERT_TRUE(leader_view.leader) << "no leader after the round";
    for (uint64_t n : {1u, 2u, 3u}) {
      const View v = view_of(c, c.node(n));
      EXPECT_EQ(v.term, term + 1) << "node " << n;
      EXPECT_EQ(v.leader, leader_view.leader) << "node " << n;
    }
    if (HasFailure()) break;
  }
}

// A peer cut off by the network: its connections complete and then hear
// nothing, so every call to it lasts its whole time-out (a killed node
// refuses the connect at once instead).
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 128), 0);
    socklen_t len = sizeof a;
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    accepting_ = std::thread([this] {
      for (;;) {
        const int conn = ::accept(fd_, nullptr, nullptr);
        if (conn < 0) return;  // the listener was shut down
        held_.push_back(conn);
      }
    });
  }
  ~SilentPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    accepting_.join();
    ::close(fd_);
    for (int conn : held_) ::close(conn);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> held_;
  std::thread accepting_;
};

// The loop a node's ping rounds drive while it knows no leader: an
// election, then a tick, until it follows or leads someone. The rounds
// it stood in.
awaitable<int> stand_until_led(ElectionNode* n, int max_rounds) {
  int rounds = 0;
  for (; rounds < max_rounds; ++rounds) {
    {
      auto r = co_await n->h.node_state->read();
      if (r->leader.is_set()) break;
    }
    std::deque<TermSignal> later;
    co_await election_step(n->h.clone(), later);
    co_await qz::test::sleep_for(std::chrono::milliseconds(20));
  }
  co_return rounds;
}

// Points the record of node `silent_n` at every other node to `port`, and
// sets the peer time-out `t`.
void silence(ElectionCluster& c, uint64_t silent_n, uint16_t port, uint16_t t) {
  for (auto& node : c.nodes) {
    if (node->n == silent_n) continue;
    c.rt.run([](ElectionNode* e, uint64_t s, uint16_t p, uint16_t timeout) -> awaitable<void> {
      {
        auto cfg = co_await e->h.cfg->write();
        cfg->tcp_timeout_ms = timeout;
      }
      SharedPeer record;
      {
        auto peers = co_await e->h.peers_by_uuid->read();
        record = peers->at(node_id(s));
      }
      (co_await record->write())->port = p;
    }(node.get(), silent_n, port, t));
  }
}

// The candidate a node has voted for, if any.
std::optional<types::PeerUuid> vote_of(ElectionCluster& c, ElectionNode& node) {
  return c.rt.run([](ElectionNode* n) -> awaitable<std::optional<types::PeerUuid>> {
    auto r = co_await n->h.node_state->read();
    if (!r->vote) co_return std::nullopt;
    co_return r->vote->candidate;
  }(&node));
}

// A candidate that holds the votes it needs settles them at once: it used
// to wait for the silent peer's time-out first, and a rival with a greater
// id that stood meanwhile for a newer term took its own vote away, so
// neither won.
TEST(ElectionTest, ACandidateHoldingItsVotesIsNotUndoneWhileASilentPeerTimesOut) {
  ElectionCluster c(5);
  SilentPeer silent;
  c.node(5).server->shutdown();
  silence(c, 5, silent.port(), 1500);
  // A node that follows a leader stands for no newer term: only the
  // candidacies themselves decide here.
  for (auto& n : c.nodes) {
    c.rt.run([](ElectionNode* e) -> awaitable<void> {
      auto cfg = co_await e->h.cfg->write();
      cfg->term_min_sec = 300;
    }(n.get()));
  }
  std::deque<TermSignal> later2, later3;
  auto two = c.rt.spawn(election_step(c.node(2).h.clone(), later2));
  // Nodes 1, 3 and 4 have given node 2 their votes: three of its four
  // peers. (A vote is let go once its candidate confirms; a slow machine
  // may see node 2's confirmation before it sees the last vote.)
  ASSERT_TRUE(eventually([&] {
    for (uint64_t n : {1u, 3u, 4u})
      if (vote_of(c, c.node(n)) != node_id(2) && view_of(c, c.node(n)).leader != node_id(2)) return false;
    return true;
  }));
  // Node 3 stands for the next term (as its own loop would, having voted).
  auto three = c.rt.spawn(election_step(c.node(3).h.clone(), later3));
  test::Runtime::wait(std::move(three));
  test::Runtime::wait(std::move(two));
  const View leader = view_of(c, c.node(2));
  EXPECT_EQ(leader.tag, PeerState::Leader);
  for (uint64_t n : {1u, 2u, 3u, 4u}) EXPECT_EQ(view_of(c, c.node(n)).leader, node_id(2)) << "node " << n;
}

// A candidacy that can no longer be won ends at once and lets its voters
// go, without waiting for a peer that does not answer. It used to hold
// them until that peer's time-out, and the next candidate, standing for a
// newer term meanwhile, was refused by every one of them ("already
// voted"): each lost round spoiled the one after it. Two ways to lose
// here: node 1 gives its own vote to node 3 (a greater id), while the
// votes of nodes 2 and 4 and a late yes of node 5 would still make its
// quorum; node 3 is refused by nodes 2 and 4, so that not even node 5
// could make its quorum any more.
TEST(ElectionTest, ALostCandidacyLetsItsVotersGoWithoutWaitingForAPeerThatDoesNotAnswer) {
  ElectionCluster c(5);
  set_peer_timeout(c, 20000);
  RoundLog log;
  for (auto& n : c.nodes) log.attach(*n);
  // Node 5 answers nobody until the end: its vote handler is held.
  CandidacyGate mute(c, c.node(5));
  std::deque<TermSignal> later1, later3;
  // Node 3 stands for term 5 and is held before it asks anyone (its vote
  // handler as well): it holds its own vote.
  CandidacyGate gate(c, c.node(3));
  auto three = c.rt.spawn(election_step(c.node(3).h.clone(), later3));
  EXPECT_TRUE(eventually([&] { return view_of(c, c.node(3)).tag == PeerState::GoodCandidate; }));
  // Node 1 stands for term 5 too: nodes 2 and 4 vote for it.
  auto one = c.rt.spawn(election_step(c.node(1).h.clone(), later1));
  EXPECT_TRUE(eventually([&] {
    return vote_of(c, c.node(2)) == node_id(1) && vote_of(c, c.node(4)) == node_id(1);
  }));
  const auto limit = std::chrono::seconds(5);  // node 5 would be given up on after 20 s
  // Node 3's request reaches node 1: node 1 yields to the greater id.
  types::ElectionEventRequest ask;
  ask.to_term = 5;
  ask.ps = types::Ps{};
  ask.base = types::BaseApi{.version = 1, .caller_idx = 0, .peer = node_id(3)};
  const auto yielded = c.rt.run(do_handle_election(c.node(1).h.clone(), ask));
  EXPECT_TRUE(yielded) << yielded.error().text;
  EXPECT_EQ(one.wait_for(limit), std::future_status::ready) << "node 1's lost round waits for node 5";
  // Node 3 asks everyone: nodes 2 and 4 refuse it (they voted in term 5).
  gate.release();
  EXPECT_EQ(three.wait_for(limit), std::future_status::ready) << "node 3's lost round waits for node 5";
  // Every vote is let go, and the next term's candidate gets the others.
  for (uint64_t n : {1u, 2u, 4u})
    EXPECT_TRUE(eventually([&] { return !vote_of(c, c.node(n)); })) << "node " << n << " still holds its vote";
  for (uint64_t n : {1u, 2u, 3u}) {
    types::ElectionEventRequest ask;
    ask.to_term = 6;
    ask.ps = types::Ps{};
    ask.base = types::BaseApi{.version = 1, .caller_idx = 0, .peer = node_id(4)};
    const auto granted = c.rt.run(do_handle_election(c.node(n).h.clone(), ask));
    EXPECT_TRUE(granted) << "node " << n << ": " << granted.error().text;
  }
  for (uint64_t n : {1u, 3u}) EXPECT_NE(view_of(c, c.node(n)).tag, PeerState::Leader) << "node " << n;
  mute.release();
  test::Runtime::wait(std::move(one));
  test::Runtime::wait(std::move(three));
}

// After a failed round a node without a leader does not stand again at
// once: it waits a random while, and stays out when it gives its vote to a
// rival meanwhile. Standing at once, round after round, all nodes stood
// together every time and split the votes.
TEST(ElectionTest, AfterAFailedRoundANodeWaitsBeforeStandingAgain) {
  ElectionCluster c(3);
  set_peer_timeout(c, 2000);
  // Node 1 lost a round for term 5: it voted for itself there, its term is
  // still 4 and it has no leader.
  c.rt.run([](ElectionNode* e) -> awaitable<void> {
    auto w = co_await e->h.node_state->write();
    w->voted_term = 5;
  }(&c.node(1)));
  std::deque<TermSignal> later;
  auto one = c.rt.spawn(election_step(c.node(1).h.clone(), later));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Node 2 asks for node 1's vote for term 6 while node 1 waits.
  types::ElectionEventRequest ask;
  ask.to_term = 6;
  ask.ps = types::Ps{};
  ask.base = types::BaseApi{.version = 1, .caller_idx = 0, .peer = node_id(2)};
  auto granted = c.rt.run(do_handle_election(c.node(1).h.clone(), ask));
  EXPECT_TRUE(granted) << granted.error().text;
  test::Runtime::wait(std::move(one));
  EXPECT_FALSE(c.node(1).log.contains("Starting a Leader node election")) << "node 1 stood at once";
  EXPECT_TRUE(c.node(1).log.contains("not standing: voted for"));
}

// Five nodes, one cut off (its calls time out rather than fail): the four
// connected ones are a majority and elect a leader, one that all four
// name. Standing all at once after every failed round, each candidate's
// votes scattered over its rivals, and a candidate that held the three
// votes it needed waited the silent peer's time-out, long enough for a
// rival to stand for a newer term and take its own vote away. How many
// rounds it takes depends on how the calls' latency compares with the
// 300 ms time-out: two or three on an idle machine, more when the machine
// is loaded so much that a vote takes a good part of the time-out. The
// bound is only there to end a run that makes no progress.
TEST(ElectionTest, FiveNodesWithOneSilentElectALeader) {
  ElectionCluster c(5);
  SilentPeer silent;
  c.node(5).server->shutdown();
  for (uint64_t n : {1u, 2u, 3u, 4u}) {
    c.rt.run([](ElectionNode* e, uint16_t port) -> awaitable<void> {
      {
        auto cfg = co_await e->h.cfg->write();
        cfg->tcp_timeout_ms = 300;
      }
      SharedPeer five;
      {
        auto peers = co_await e->h.peers_by_uuid->read();
        five = peers->at(node_id(5));
      }
      auto p = co_await five->write();
      p->port = port;
    }(&c.node(n), silent.port()));
  }
  RoundLog log;
  for (auto& n : c.nodes) log.attach(*n);
  constexpr int kRounds = 50;
  std::vector<std::future<int>> running;
  for (uint64_t n : {1u, 2u, 3u, 4u}) running.push_back(c.rt.spawn(stand_until_led(&c.node(n), kRounds)));
  std::vector<int> rounds;
  for (auto& f : running) rounds.push_back(test::Runtime::wait(std::move(f), std::chrono::minutes(2)));
  RecordProperty("rounds", ::testing::PrintToString(rounds));
  std::set<uint64_t> leading;
  for (uint64_t n : {1u, 2u, 3u, 4u}) {
    const View v = view_of(c, c.node(n));
    EXPECT_TRUE(v.leader) << "node " << n << " follows nobody after " << rounds[n - 1] << " rounds";
    if (v.tag == PeerState::Leader) leading.insert(n);
  }
  ASSERT_EQ(leading.size(), 1u) << "nodes leading: " << ::testing::PrintToString(leading);
  const View winner = view_of(c, c.node(*leading.begin()));
  for (uint64_t n : {1u, 2u, 3u, 4u}) {
    const View v = view_of(c, c.node(n));
    EXPECT_EQ(v.term, winner.term) << "node " << n;
    EXPECT_EQ(v.leader, node_id(*leading.begin())) << "node " << n;
  }
}

TEST(ElectionTest, NodeWithoutPeersLeadsAtOnce) {
  test::SmFixture f(1);
  test::run_async([&]() -> awaitable<void> {
    std::deque<TermSignal> later;
    co_await election_step(f.h.clone(), later);
    co_await election_step(f.h.clone(), later);
    auto r = co_await f.h.node_state->read();
    EXPECT_EQ(r->term, 2u);
    EXPECT_EQ(r->state.state.tag, PeerState::Leader);
    EXPECT_EQ(r->leader.tag(), PeerId::Tag::Own);
    EXPECT_TRUE(later.empty());
  });
}

TEST(ElectionTest, PullsMissingTermHistoryFromPeers) {
  ElectionCluster c(3);
  ElectionNode& a = c.node(1);
  // Node 1 holds log files of terms 3 and 6: terms 3 to 5 are asked for.
  for (uint64_t term : {3u, 6u}) {
    auto f = create_wal_file(a.h.store->env, node_id(1).fmt(), term, "test");
    ASSERT_TRUE(f) << f.error().text;
    a.h.wal_files->put(*f);
  }
  a.h.load_state->store(static_cast<uint8_t>(LoadState::WalFilesLoaded));
  c.rt.run([](ElectionCluster* cl) -> awaitable<void> {
    auto peer_of = [&](ElectionNode& at, uint64_t n) -> awaitable<PeerId> {
      auto m = co_await at.h.peers_by_uuid->read();
      co_return PeerId::from_shared(m->at(node_id(n)));
    };
    auto put = [](ElectionNode& at, uint64_t term, PeerId leader) -> awaitable<void> {
      auto t = co_await at.h.terms->write();
      TermRecord r;
      r.term = term;
      r.leader = std::move(leader);
      r.started = Clock::now() - std::chrono::minutes(30);
      (*t)[term] = std::move(r);
    };
    // Node 2 (asked first) knows 3 and 4 led by node 3, and 5 led by
    // itself (answered without leader); node 3 knows 4 led by node 1 and 5
    // led by node 2.
    ElectionNode& b = cl->node(2);
    ElectionNode& d = cl->node(3);
    co_await put(b, 3, co_await peer_of(b, 3));
    co_await put(b, 4, co_await peer_of(b, 3));
    co_await put(b, 5, PeerId::own());
    co_await put(d, 4, co_await peer_of(d, 1));
    co_await put(d, 5, co_await peer_of(d, 2));
    // Node 1 knows its leader, node 2.
    ElectionNode& a = cl->node(1);
    auto w = co_await a.h.node_state->write();
    w->leader = co_await peer_of(a, 2);
  }(&c));
  // The peers' term versions the upgrade plans from.
  SmServices services;
  services.prepare_for_upgrade = [](SmHandle) -> awaitable<TermVersions> {
    co_return TermVersions{{7, types::DataVersionCompact{.term = 7, .least = std::nullopt, .last = 3, .peer = std::nullopt}}};
  };
  a.h.services = std::make_shared<const SmServices>(std::move(services));

  std::deque<TermSignal> later;
  c.rt.run(pull_history(a.h.clone(), later));

  const auto learned = c.rt.run([](ElectionNode* n) -> awaitable<std::map<uint64_t, std::pair<std::string, std::string>>> {
    std::map<uint64_t, std::pair<std::string, std::string>> out;
    auto t = co_await n->h.terms->read();
    for (const auto& [term, r] : *t) {
      auto leader = co_await read_peer_id(r.leader, node_id(1));
      auto source = co_await read_peer_id(r.source, node_id(1));
      out[term] = {leader ? leader->fmt() : "-", source ? source->fmt() : "-"};
    }
    co_return out;
  }(&a));
  const std::map<uint64_t, std::pair<std::string, std::string>> want{
      {3, {node_id(3).fmt(), node_id(2).fmt()}},
      {4, {node_id(3).fmt(), node_id(2).fmt()}},  // the first answer wins
      {5, {node_id(2).fmt(), node_id(3).fmt()}},
  };
  EXPECT_EQ(learned, want);
  EXPECT_EQ(load_state_from_u8(a.h.load_state->load()), LoadState::HistoryLoaded);
  ASSERT_EQ(later.size(), 1u);
  auto* up = std::get_if<TermSignal::Upgrade>(&later.front().signal);
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(up->terms.size(), 1u);
  EXPECT_TRUE(up->terms.contains(7));
}

TEST(ElectionTest, HistoryPullNeedsALeaderAndAnUpState) {
  struct Case {
    std::string name;
    bool leader;
    PeerState state;
    std::string warning;
  };
  const Case cases[] = {
      {"no leader", false, PeerState{.tag = PeerState::Good}, "because the Leader is not set"},
      {"spare without its flag", true, PeerState{.tag = PeerState::Spare}, "because the state is not UP"},
      {"off", true, PeerState{.tag = PeerState::Off}, "because the state is not UP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::SmFixture f(1);
    f.h.load_state->store(static_cast<uint8_t>(LoadState::WalFilesLoaded));
    test::run_async([&]() -> awaitable<void> {
      {
        auto w = co_await f.h.node_state->write();
        w->state.state = c.state;
        if (c.leader) w->leader = PeerId::own();
      }
      std::deque<TermSignal> later;
      co_await pull_history(f.h.clone(), later);
      EXPECT_TRUE(later.empty());
    });
    EXPECT_TRUE(f.log.contains(c.warning));
    EXPECT_EQ(load_state_from_u8(f.h.load_state->load()), LoadState::WalFilesLoaded);
  }
}

TEST(ElectionTest, CheckoutToOneOrAll) {
  ElectionCluster c(3);
  ElectionNode& a = c.node(1);
  auto file = create_wal_file(a.h.store->env, node_id(1).fmt(), 5, "test");
  ASSERT_TRUE(file) << file.error().text;
  a.h.wal_files->put(*file);
  auto put = insert_with_state(**file, InsertArgs{.entity = test::input_entity(201), .subterm = 2, .version = 1,
                                                  .state = types::SubtermState::PartyCommited});
  ASSERT_TRUE(put) << put.error().text;
  auto state_of = [&] { return (*file)->entry(2, 1)->state.load(); };
  types::CheckoutInput in{.original = true, .term = 5, .subterm = 2, .base = std::nullopt};

  // A target that is not a peer gets nothing; a peer target gets one call.
  c.rt.run(checkout_signal(a.h.clone(), in, node_id(9)));
  c.rt.run(checkout_signal(a.h.clone(), in, node_id(3)));
  EXPECT_EQ(c.node(2).checkouts.load(), 0);
  EXPECT_EQ(c.node(3).checkouts.load(), 1);
  EXPECT_EQ(state_of(), static_cast<uint8_t>(types::SubtermState::PartyCommited));

  // To all: one refusal leaves the sub-term as it was.
  c.node(2).refuse_checkout = true;
  c.rt.run(checkout_signal(a.h.clone(), in, std::nullopt));
  EXPECT_EQ(state_of(), static_cast<uint8_t>(types::SubtermState::PartyCommited));
  // Every peer confirms: the sub-term is ClusterCommited here.
  c.node(2).refuse_checkout = false;
  c.rt.run(checkout_signal(a.h.clone(), in, std::nullopt));
  EXPECT_EQ(c.node(2).checkouts.load(), 1);
  EXPECT_EQ(state_of(), static_cast<uint8_t>(types::SubtermState::ClusterCommited));
}

TEST(ElectionTest, LoopRunsTheHistoryPullAfterAWin) {
  ElectionCluster c(3);
  ElectionNode& b = c.node(2);
  b.h.load_state->store(static_cast<uint8_t>(LoadState::WalFilesLoaded));
  // One Election, then the channel closes: the history pull the win queues
  // inside the task still runs before the task ends.
  c.rt.run([](ElectionNode* n) -> awaitable<void> {
    auto [tx, rx] = make_channel<TermSignal>(1);
    TermSignal e{TermSignal::Election{}};
    co_await tx.send(std::move(e));
    { auto gone = std::move(tx); }
    co_await term_loop(n->h.clone(), std::move(rx));
  }(&b));
  EXPECT_EQ(view_of(c, b).tag, PeerState::Leader);
  EXPECT_EQ(load_state_from_u8(b.h.load_state->load()), LoadState::HistoryLoaded);
}

TEST(ElectionTest, LoopTakesSignalsUntilClosed) {
  test::SmFixture f(1);
  test::run_async([&]() -> awaitable<void> {
    auto [tx, rx] = make_channel<TermSignal>(100);
    // Two elections, a term-data signal without a rebuild service, then
    // the channel closes: the loop ends after handling all three.
    for (int i = 0; i < 2; ++i) {
      TermSignal e{TermSignal::Election{}};
      co_await tx.send(std::move(e));
    }
    TermSignal td{TermSignal::TermData{.term = 2}};
    co_await tx.send(std::move(td));
    { auto gone = std::move(tx); }
    co_await term_loop(f.h.clone(), std::move(rx));
    auto r = co_await f.h.node_state->read();
    EXPECT_EQ(r->term, 2u);
  });
  EXPECT_TRUE(f.log.contains(std::string(kNoDataVersion)));
}

}  // namespace
}  // namespace qz::rmc

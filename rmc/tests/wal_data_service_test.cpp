// Serving log data to peers: request checks, sub-terms from memory and from
// the file (every page, version order), what counts as committed, and the
// description of a cached record.
// Checks SC-3 (docs/design/state-core.md).

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/async_run.hpp"
#include "support/sm_fixture.hpp"
#include "wal/data_service.hpp"

namespace qz::rmc {
namespace {

using boost::asio::awaitable;
using types::SubtermState;
using types::WalDataEntityRequest;
using types::WalDataRequest;

WalDataRequest request(uint64_t term, std::vector<WalDataEntityRequest> data) {
  return WalDataRequest{.term = term,
                        .data = std::move(data),
                        .base = types::BaseApi{.version = 1, .caller_idx = 0, .peer = test::node_id(2)}};
}

std::vector<uint64_t> txs(const types::WalData& d) {
  std::vector<uint64_t> out;
  for (const auto& e : d.data) out.push_back(e.tx);
  return out;
}

class DataService : public ::testing::Test {
 protected:
  test::SmFixture node;

  types::rpc::Outcome<types::WalDataResponse> serve(WalDataRequest r) {
    types::rpc::Outcome<types::WalDataResponse> out;
    test::run_async([&]() -> awaitable<void> { out = co_await do_handle_data(node.h, std::move(r)); });
    return out;
  }
};

TEST_F(DataService, RequestChecks) {
  // An empty list needs no signature and looks up nothing.
  WalDataRequest empty{.term = 7, .data = {}, .base = std::nullopt};
  auto r = serve(empty);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->term, 7u);
  EXPECT_TRUE(r->data.empty());
  EXPECT_EQ(r->base, (types::BaseApi{.version = 1, .caller_idx = 0, .peer = test::node_id(1)}));

  WalDataRequest unsigned_request{.term = 7, .data = {{.subterm = 1, .version = {}}}, .base = types::BaseApi{}};
  r = serve(unsigned_request);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, types::rpc::code::invalid_argument);
  EXPECT_EQ(r.error().text, "not signed by caller: 7");

  // A term without a file is an empty success.
  r = serve(request(7, {{.subterm = 1, .version = {}}}));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->data.empty());
  EXPECT_TRUE(node.log.contains("warning no data for requested term: 7"));
}

TEST_F(DataService, FromMemoryInVersionOrderWithTheCommitCode) {
  auto f = node.open_term(3);
  node.put_rows(*f, 1, 2, SubtermState::WalSaved);       // open
  node.put_rows(*f, 2, 1, SubtermState::PartyCommited);  // committed
  node.put_rows(*f, 3, 1, SubtermState::Rollback);
  node.put_rows(*f, 4, 1, SubtermState::ClusterSaved);  // prepared, not committed

  auto r = serve(request(3, {{.subterm = 1, .version = {}},
                             {.subterm = 2, .version = {}},
                             {.subterm = 3, .version = {}},
                             {.subterm = 4, .version = {}},
                             {.subterm = 9, .version = {}}}));
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_EQ(r->data.size(), 4u);  // sub-term 9 is nowhere
  EXPECT_EQ(r->data[0].subterm, 1u);
  EXPECT_EQ(txs(r->data[0]), (std::vector<uint64_t>{101, 102}));
  EXPECT_EQ(r->data[0].state, 0);
  EXPECT_EQ(r->data[1].state, 1);
  EXPECT_EQ(r->data[2].state, 2);
  EXPECT_EQ(r->data[3].state, 0);
  EXPECT_FALSE(r->data[0].prev);
  EXPECT_TRUE(node.log.contains("error no data for requested subterm: 3.9 found in file: Sub-term 9 not found"));

  // Listed versions in list order, up to the first one not held.
  r = serve(request(3, {{.subterm = 1, .version = {2, 5, 1}}, {.subterm = 1, .version = {5}}}));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->data.size(), 1u);
  EXPECT_EQ(txs(r->data[0]), (std::vector<uint64_t>{102}));
  EXPECT_TRUE(node.log.contains("warning no data for requested version: 3.1.5 check origin"));
  EXPECT_TRUE(node.log.contains("warning ...found nothing for requested data"));
}

// A small request that names one held sub-term many times: the answer
// stops at the bound, and the rest is missing from it.
TEST_F(DataService, AnswerIsBoundedHoweverOftenASubtermIsAsked) {
  auto f = node.open_term(3);
  node.put_rows(*f, 1, 2, SubtermState::PartyCommited);
  std::vector<WalDataEntityRequest> many(kMaxServedEntries + 500, WalDataEntityRequest{.subterm = 1, .version = {}});
  auto r = serve(request(3, std::move(many)));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->data.size(), kMaxServedEntries);
  EXPECT_EQ(txs(r->data.back()), (std::vector<uint64_t>{101, 102}));
  EXPECT_TRUE(node.log.contains("warning data answer for term 3 cut: 500 of 10500 subterms left out"))
      << testing::PrintToString(node.log.lines().size());
}

TEST_F(DataService, FromTheFileAcrossPagesOrMissingWhole) {
  auto f = node.open_term(3);
  // Sub-term 999 has three versions: the first fills the first page, the
  // other two open the second.
  for (uint32_t s = 1; s <= 998; ++s) node.put_rows(*f, s, 1, SubtermState::WalSaved);
  node.put_rows(*f, 999, 3, SubtermState::WalSaved);
  node.put_rows(*f, 1000, 1, SubtermState::WalSaved);
  ASSERT_EQ(f->pages().size(), 2u);
  ASSERT_TRUE(insert_with_state(*f, {.entity = test::rollback_entity(1001), .subterm = 1001, .version = 1}));
  ASSERT_TRUE(insert_with_state(*f, {.entity = test::commit_entity(77), .subterm = 1002, .version = 1,
                                     .state = SubtermState::NodesCommited}));
  // Cluster completion evicts sub-terms 1..999 from memory.
  for (uint32_t s = 1; s <= 1000; ++s) ASSERT_TRUE(set_subterm_state(*f, s, SubtermState::ClusterCommited));
  ASSERT_FALSE(f->cached_versions(999));

  auto r = serve(request(3, {{.subterm = 999, .version = {}},
                             {.subterm = 1001, .version = {}},
                             {.subterm = 1002, .version = {}}}));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->data.size(), 3u);
  EXPECT_EQ(txs(r->data[0]), (std::vector<uint64_t>{99901, 99902, 99903}));
  EXPECT_EQ(r->data[0].state, 1);
  // A rollback record is held in memory without content: the file tells
  // what it is.
  EXPECT_EQ(r->data[1].subterm, 1001u);
  EXPECT_TRUE(r->data[1].data.empty());
  EXPECT_EQ(r->data[1].state, 2);
  // A commit record carries no row change; its sub-term's state decides.
  EXPECT_EQ(r->data[2].subterm, 1002u);
  EXPECT_TRUE(r->data[2].data.empty());
  EXPECT_EQ(r->data[2].state, 1);

  // One unreadable version fails the answer: left out, the sub-term would
  // read as one this node does not hold.
  uint32_t pos = 0;
  for (const auto& p : f->pages())
    for (const auto& it : p.items)
      if (it.subterm == 999 && it.version == 2) pos = it.position;
  {
    std::fstream io(f->path(), std::ios::in | std::ios::out | std::ios::binary);
    io.seekp(pos);
    io.write("XXXX", 4);
  }
  r = serve(request(3, {{.subterm = 1001, .version = {}}, {.subterm = 999, .version = {}}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, types::rpc::code::internal);
  EXPECT_TRUE(r.error().text.starts_with("Failed to read sub-term 3.999 of the log: ")) << r.error().text;
  EXPECT_TRUE(node.log.contains("error no data for requested subterm: 3.999 found in file: "));
}

// A term the start left closed for its age (complete here, and old by this
// node's clock) is still held: a peer that lacks some of it is served from
// its file, which is opened again.
TEST_F(DataService, ATermTheStartLeftClosedIsServedFromItsFile) {
  auto made = create_wal_file(node.h.store->env, test::node_id(1).fmt(), 3, "test");
  ASSERT_TRUE(made) << made.error().text;
  node.put_rows(**made, 1, 1, SubtermState::ClusterCommited);
  const auto path = (*made)->path();
  made->reset();
  node.h.wal_files->put_closed(3, ClosedTerm{.path = path, .last = 1});

  auto r = serve(request(3, {{.subterm = 1, .version = {}}}));
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_EQ(r->data.size(), 1u) << "a closed term was answered as held nowhere";
  EXPECT_EQ(txs(r->data[0]), (std::vector<uint64_t>{101}));
  EXPECT_EQ(r->data[0].state, 1);
  ASSERT_TRUE(node.h.wal_files->get(3));
  EXPECT_EQ(node.h.wal_files->get(3)->path(), path);
  EXPECT_TRUE(node.log.contains("Reopened WAL-file " + path.string() + " of term 3 for a data request"));
}

TEST(DescribeWalEntryTest, Texts) {
  auto entry = [](std::optional<types::DbInputEntity> e, uint8_t local, SubtermState st) {
    auto out = std::make_shared<SubtermEntry>();
    if (e) out->entity = std::make_shared<const types::DbInputEntity>(*e);
    out->local_tx = local;
    out->state = static_cast<uint8_t>(st.value);
    return out;
  };
  auto change = [](int32_t action, std::optional<types::PeerUuid> origin, bool table = true) {
    types::DbInputEntity e;
    if (table) e.table = types::TableRef{.oid = 0, .db = "", .schema = "public", .table = "items", .columns = {}};
    e.action = action;
    e.origin = origin;
    return e;
  };
  struct Case {
    std::shared_ptr<SubtermEntry> e;
    std::string want;
  };
  const Case cases[] = {
      {entry(change(1, test::node_id(2)), 1, SubtermState::ClusterCommited),
       "origin: insert public.items ClusterCommited"},
      {entry(change(3, test::node_id(2)), 0, SubtermState::WalSaved), "00..000002: delete public.items WalSaved"},
      {entry(change(0, std::nullopt), 0, SubtermState::New), "unknown host: update public.items New"},
      {entry(change(7, std::nullopt), 0, SubtermState::New),
       "unknown host: An invalid 'action' field value: 7 public.items New"},
      {entry(std::nullopt, 0, SubtermState::Rollback), "not_in_cache Rollback"},
      {entry(change(1, std::nullopt, false), 1, SubtermState::New), "not_in_cache New"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_wal_entry(*c.e), c.want);
  auto odd = entry(std::nullopt, 0, SubtermState::New);
  odd->state = 42;
  EXPECT_EQ(describe_wal_entry(*odd), "not_in_cache New");
}

}  // namespace
}  // namespace qz::rmc

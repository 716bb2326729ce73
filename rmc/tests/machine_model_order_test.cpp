// The model test's database model checks, as each commit lands, that a
// row's changes land in the order the cluster decided (KEY-1, APPLY-1;
// tests/model/db_model.hpp): each finding reaches the sink at once, naming
// the node, the row and both keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/db_model.hpp"

namespace qz::rmc::model {
namespace {

const TableDef kSlots{.name = "slots", .columns = {"id", "v"}, .pk = {1}, .oid = 1};
const TableDef kNotes{.name = "notes", .columns = {"text"}, .pk = {}, .oid = 2};

Row row(int64_t id, int64_t v) { return {{1, types::VarType::make_int(id)}, {2, types::VarType::make_int(v)}}; }

types::DbInputEntity change(const TableDef& t, int32_t action, Row old_row, Row new_row) {
  types::DbInputEntity e;
  e.table = t.ref();
  e.action = action;
  e.old_data = std::move(old_row);
  e.new_data = std::move(new_row);
  return e;
}

// One step of a case: a transaction carrying key (term, subterm) (none: a
// client's own change) that runs `changes` and commits.
struct Landing {
  uint64_t term = 0;
  uint32_t subterm = 0;
  std::vector<types::DbInputEntity> changes;
};

TEST(ModelOrder, ChangesLandingOutOfTheClustersOrderAreFoundAsTheyLand) {
  const Row one = row(1, 1), two = row(1, 2), three = row(1, 3);
  const auto ins = types::Action::Insert, upd = types::Action::Update, del = types::Action::Delete;
  struct Case {
    std::string name;
    std::vector<Landing> landings;
    std::string found;  // the first finding; empty: none
  };
  const std::vector<Case> cases{
      {"keys rise along the row",
       {{3, 4, {change(kSlots, upd, one, two)}}, {3, 5, {change(kSlots, upd, two, three)}}},
       ""},
      {"a lower key after a higher one",
       {{3, 5, {change(kSlots, upd, one, two)}}, {3, 4, {change(kSlots, upd, two, three)}}},
       "n2: a change of slots (1) with key 3.4 (x1002) landed after one with key 3.5 (x1001)"},
      {"a key of an earlier term after a later term's",
       {{4, 1, {change(kSlots, upd, one, two)}}, {3, 9, {change(kSlots, upd, two, three)}}},
       "n2: a change of slots (1) with key 3.9 (x1002) landed after one with key 4.1 (x1001)"},
      {"one key in two transactions",
       {{3, 5, {change(kSlots, upd, one, two)}}, {3, 5, {change(kSlots, upd, two, three)}}},
       "n2: a change of slots (1) with key 3.5 (x1002) landed a second time: key 3.5 (x1001) changed the row here "
       "before"},
      {"a keyless row's insert landing twice",
       {{3, 5, {change(kNotes, ins, {}, {{1, types::VarType::make_text("a")}})}},
        {3, 5, {change(kNotes, ins, {}, {{1, types::VarType::make_text("a")}})}}},
       "n2: sub-term 3.5 landed here twice: in x1001 and now in x1002"},
      {"a delete made on another value",
       {{3, 5, {change(kSlots, del, two, {})}}},
       "n2: a change of slots (1) with key 3.5 (x1001) landed on (1, 1), made on (1, 2); the row's last change here "
       "came with key 0.0 (x0)"},
      {"a row deleted and inserted again in one transaction",
       {{3, 5, {change(kSlots, del, one, {}), change(kSlots, ins, {}, two)}}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Database db({kSlots, kNotes});
    const uint64_t seed = db.begin(0);
    ASSERT_EQ(db.change(seed, change(kSlots, ins, {}, one)).kind, Database::Step::Done);
    db.commit(seed);
    std::vector<std::string> sunk;
    db.on_fault("n2", [&](const std::string& f) { sunk.push_back(f); });
    for (const auto& l : c.landings) {
      const uint64_t x = db.begin(1);
      db.tag(x, KeyUse{.term = l.term, .subterm = l.subterm, .origin = {}, .tx = x});
      for (const auto& e : l.changes) ASSERT_EQ(db.change(x, e).kind, Database::Step::Done);
      // Nothing is found before the commit: a change rolled back never landed.
      EXPECT_TRUE(sunk.empty() || !c.found.empty());
      db.commit(x);
    }
    std::size_t count = 0;
    const auto faults = db.order_faults(&count);
    if (c.found.empty()) {
      EXPECT_EQ(count, 0u) << (faults.empty() ? "" : faults.front());
      EXPECT_TRUE(sunk.empty());
      continue;
    }
    ASSERT_FALSE(sunk.empty());
    EXPECT_EQ(sunk.front(), c.found);
    ASSERT_FALSE(faults.empty());
    EXPECT_EQ(faults.front(), c.found);
  }
}

}  // namespace
}  // namespace qz::rmc::model

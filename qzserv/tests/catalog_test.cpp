/*
 * Checks catalogue logic on hand-built values, without a database. One test asks whether a row
 * change touches a unique or foreign key; the other merges batches of sequence columns into a
 * Catalog, which files them by table oid and then by column number.
 */
#include "catalog/mod.hpp"

#include <gtest/gtest.h>

namespace qz::serv::catalog {
namespace {

Constraint make(ConstraintType type, std::optional<std::vector<std::int16_t>> key) {
  return Constraint{.oid = 1, .conname = "c", .contype = type, .conrelid = 10, .conkey = std::move(key)};
}

TEST(Catalog, KeyConstraintTouchedByAChange) {
  using T = ConstraintType;
  constexpr std::int32_t update = 0, insert = 1, del = 2, truncate = 3, invalid = 9;
  struct Case {
    const char* name;
    std::vector<Constraint> constraints;
    std::vector<std::int16_t> changed;
    std::int32_t action;
    bool want;
  };
  // True needs an insert or update and a changed column inside a unique or foreign key: a key over
  // 2,3 with column 3 changed matches. A primary key does not count, yet it must not end the
  // search, as the unique constraint listed after it still has to be found.
  const std::vector<Case> cases = {
      {"unique over 2,3; update of 3", {make(T::Unique, {{2, 3}})}, {3}, update, true},
      {"foreign key on 4; insert of 4", {make(T::ForeignKey, {{4}})}, {1, 4}, insert, true},
      {"primary key alone", {make(T::PrimaryKey, {{1}})}, {1}, update, false},
      {"check and exclusion", {make(T::Check, {{1}}), make(T::Exclusion, {{1}})}, {1}, update, false},
      {"primary key first, unique after it", {make(T::PrimaryKey, {{1}}), make(T::Unique, {{1}})}, {1}, update, true},
      {"empty change list", {make(T::ForeignKey, {{4}})}, {}, insert, false},
      {"delete", {make(T::Unique, {{1}})}, {1}, del, false},
      {"truncate", {make(T::Unique, {{1}})}, {1}, truncate, false},
      {"no action", {make(T::Unique, {{1}})}, {1}, invalid, false},
      {"NULL conkey", {make(T::Unique, std::nullopt)}, {1}, update, false},
      {"other column", {make(T::Unique, {{2}})}, {1}, update, false},
  };
  for (const auto& c : cases) EXPECT_EQ(touches_key_constraint(c.constraints, c.changed, c.action), c.want) << c.name;
}

TEST(Catalog, MergedSequencesReplaceByTableAndColumn) {
  Catalog cat;
  auto col = [](std::uint32_t table, std::uint32_t attnum, std::string seq) {
    return SequenceColumn{.sequence = {"public", std::move(seq)}, .table_oid = table, .attnum = attnum};
  };
  merge_sequences(cat, {col(10, 1, "a"), col(11, 1, "b")});
  // Column 1 of table 10 comes twice here and once in the batch before: the last entry wins, and
  // column 2 is added beside it.
  merge_sequences(cat, {col(10, 1, "first"), col(10, 1, "later"), col(10, 2, "c")});
  EXPECT_EQ(cat.sequences.at(10).at(1).sequence.name, "later");
  EXPECT_EQ(cat.sequences.at(10).at(2).sequence.name, "c");
  EXPECT_EQ(cat.sequences.at(11).at(1).sequence.name, "b") << "entries not mentioned stay";
  // A quote inside a name is doubled, so the name cannot end early in SQL. The extra parentheses
  // keep the macro from splitting its argument at the comma in the braces.
  EXPECT_EQ((QualifiedName{"My\"Schema", "s"}.quoted()), "\"My\"\"Schema\".\"s\"");
}

}  // namespace
}  // namespace qz::serv::catalog

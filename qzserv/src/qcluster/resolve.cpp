/*
 * Turns one reported row change into the input for the cluster and decides whether cluster work is
 * needed. resolve_incoming_action first refuses malformed changes, then compares old and new
 * values, finds the table's local oid, tests its constraints, collects sequence values and
 * attaches the table's settings. A change to the configuration table also updates the shared
 * CONFIG_PARAMS map, and this must happen before the settings are looked up there. CONFIG_PARAMS,
 * ARG_CONFIG and CONFIG_TABLE are shared between coroutines, so each is read or written under its
 * own lock. The first failing step ends the call with a status code and text.
 */
#include "qcluster/resolve.hpp"

#include <cmath>
#include <map>
#include <optional>
#include <string>

#include "catalog/mod.hpp"
#include "common/text.hpp"
#include "globals.hpp"
#include "i18n.hpp"

namespace qz::serv::qcluster {

namespace asio = boost::asio;

namespace {

constexpr int kUnknown = 2;
constexpr int kInternal = 13;

// Equality of two reported values: same kind and content; doubles by
// floating-point equality and sign, so NaN never equals anything and -0
// differs from 0 (an update between them changes the stored value).
bool same_value(const types::VarType& a, const types::VarType& b) {
  // A null is a VarType without a value: two nulls are equal, a null and a value are not.
  if (!a.value || !b.value) return !a.value && !b.value;
  // The kinds must match before the std::get below, which throws on another kind. A signed 5 and
  // an unsigned 5 therefore count as different.
  if (a.value->index() != b.value->index()) return false;
  if (auto* x = std::get_if<double>(&*a.value)) {
    const double y = std::get<double>(*b.value);
    return *x == y && std::signbit(*x) == std::signbit(y);
  }
  return *a.value == *b.value;
}

// A null pointer means that the change does not report the column, which differs from a reported
// null (a VarType without value). The pointer leads into `data` and lasts no longer than that
// entry.
const types::VarType* find_value(const std::map<uint32_t, types::VarType>& data, uint32_t attnum) {
  auto it = data.find(attnum);
  return it == data.end() ? nullptr : &it->second;
}

struct IntValue {
  uint32_t attnum;
  types::VarType value;
};

// A changed row of the configuration table becomes the settings of the
// table it describes. Ends without effect when the row lacks an integer id,
// a name or a value.
asio::awaitable<Result<void>> take_over_config_row(const types::DbInputEntity& entity) {
  // The caller must have checked that entity.table is set.
  const types::TableRef& table = *entity.table;
  std::string qualified;
  {
    // The name is copied out so that the lock is released at the end of this block, before the
    // other locks are taken.
    auto& args = ARG_CONFIG();
    auto guard = co_await args.lock.read();
    qualified = args.value.config_table;
  }
  if (qualified != table.schema + "." + table.table) co_return Result<void>{};

  std::optional<uint32_t> id_col, name_col, value_col;
  {
    auto& names = CONFIG_TABLE();
    auto guard = co_await names.lock.read();
    // The column numbers come from the change's own column list, so a row from a peer that numbers
    // its columns differently is still read correctly.
    for (const auto& c : table.columns) {
      if (c.name == names.value.id) id_col = c.attnum;
      if (c.name == names.value.name) name_col = c.attnum;
      if (c.name == names.value.value) value_col = c.attnum;
    }
  }
  const types::VarType* id = id_col ? find_value(entity.new_data, *id_col) : nullptr;
  const types::VarType* name = name_col ? find_value(entity.new_data, *name_col) : nullptr;
  const types::VarType* value = value_col ? find_value(entity.new_data, *value_col) : nullptr;
  // An id held as an unsigned integer or as text ends here too, because int64_t is the one kind
  // accepted.
  if (!id || !name || !value || !id->value || !std::holds_alternative<int64_t>(*id->value)) co_return Result<void>{};

  const auto row_id = static_cast<uint32_t>(std::get<int64_t>(*id->value));
  const std::string row_name = name->to_text();
  // Decoding comes before the write lock, so a value that does not decode leaves the loaded
  // parameters as they were.
  auto settings = decode_config_value(row_id, row_name, value->to_text());
  if (!settings) {
    co_return fail("Unable to read as config format. Please use: qz_ct_encode(). The error is: " +
                       settings.error().text,
                   kInternal);
  }
  auto& params = CONFIG_PARAMS();
  auto guard = co_await params.lock.write();
  const std::string key = "A." + row_name;
  // A known entry gets new settings but keeps its stored `value` text; a new entry starts with an
  // empty one.
  if (auto it = params.value.find(key); it != params.value.end()) {
    it->second.cfg = std::move(*settings);
  } else {
    params.value.emplace(key, ConfigParam{.name = row_name, .value = "", .module = "A", .cfg = std::move(*settings)});
  }
  co_return Result<void>{};
}

// The sequence columns of this node's table under the column numbers that
// the change reports, matched by column name: a peer's table may number its
// columns otherwise (columns dropped or added in another order).
std::map<uint32_t, catalog::SequenceColumn> by_reported_column(const std::map<uint32_t, catalog::SequenceColumn>& local,
                                                               const types::TableRef& table) {
  std::map<uint32_t, catalog::SequenceColumn> out;
  for (const auto& c : table.columns) {
    for (const auto& [attnum, column] : local) {
      // Only the map key is the reported number. If the local column 1 is reported as 3, entry 3
      // still holds a column whose attnum is 1. Reported columns without a local sequence column
      // of that name are left out.
      if (column.column_name == c.name) out.insert_or_assign(c.attnum, column);
    }
  }
  return out;
}

}  // namespace

void add_sequence_value(std::set<uint32_t>& seen, std::vector<types::SequenceValue>& out, const types::VarType& value,
                        const catalog::SequenceColumn& column) {
  // A null returns before the column is marked, so a later value for the same column can still
  // count.
  if (!value.value) return;
  if (!seen.insert(column.attnum).second) return;
  std::optional<uint64_t> number;
  // The cast keeps the bits: -5 becomes 18446744073709551611, and sequence_catchup_statement casts
  // it back to -5.
  if (auto* i = std::get_if<int64_t>(&*value.value)) number = static_cast<uint64_t>(*i);
  if (auto* u = std::get_if<uint64_t>(&*value.value)) number = *u;
  if (auto* t = std::get_if<std::string>(&*value.value)) {
    if (auto parsed = parse_integer<uint64_t>(*t)) number = *parsed;
  }
  if (!number) return;
  out.push_back(types::SequenceValue{.val = *number, .name = column.sequence.quoted()});
}

asio::awaitable<Result<Resolved>> resolve_incoming_action(types::DbInputEntity entity, types::PeerUuid origin,
                                                          ReportedBy reported_by, Logger logger) {
  if (!entity.table) co_return fail("An empty 'table' field", kUnknown);
  // This refers into `entity`, so it must not be used after `entity` is moved into the input at
  // the end.
  const types::TableRef& table = *entity.table;

  std::map<uint32_t, types::VarType> pk_values;
  for (const auto& c : table.columns) {
    if (!c.pk) continue;
    // The old key value wins: with 5 in old_data and 9 in new_data, 5 is kept. The boundary test
    // asks only whether the map is empty; the sequence step for inserts reads its values.
    if (auto* v = find_value(entity.old_data, c.attnum)) {
      pk_values[c.attnum] = *v;
    } else if (auto* n = find_value(entity.new_data, c.attnum)) {
      pk_values[c.attnum] = *n;
    } else {
      pk_values.erase(c.attnum);
    }
  }

  const std::string short_key = types::config_key(table, "");
  if (table.db.empty() && table.schema.empty() && table.table.empty()) {
    co_return fail("An empty 'table' field: " + short_key, kUnknown);
  }
  // A peer's change must carry an oid as well, although its table is then looked up by name.
  if (table.oid == 0) co_return fail("An empty oid on 'table' field: " + short_key, kUnknown);
  if (table.columns.empty()) co_return fail("An empty columns on 'table' field: " + short_key, kUnknown);
  const auto action = types::Action::from_i32(entity.action);
  if (!action) co_return fail("An invalid 'action' field value: " + std::to_string(entity.action), kUnknown);
  logger->debug("[modify] Incoming action: {}", action->fmt());

  // An update starts as needing no cluster work until a differing column is found; the other
  // actions start as needing it. An Ignore rule further down can still switch it off.
  bool needs_cluster = *action != types::Action::Update;
  std::vector<int16_t> changed_columns;
  std::vector<IntValue> int_values;
  if (*action == types::Action::Update) {
    for (const auto& c : table.columns) {
      const types::VarType* old_v = find_value(entity.old_data, c.attnum);
      const types::VarType* new_v = find_value(entity.new_data, c.attnum);
      // A column reported on one side only is a change, even if the reported value is null. A
      // column missing on both sides is not.
      const bool changed = (old_v == nullptr) != (new_v == nullptr) || (old_v && new_v && !same_value(*old_v, *new_v));
      if (!changed) continue;
      needs_cluster = true;
      // The low 16 bits are read as a signed number, so 65535 gives -1.
      changed_columns.push_back(static_cast<int16_t>(c.attnum & 0xffff));
      if (new_v && new_v->value &&
          (std::holds_alternative<int64_t>(*new_v->value) || std::holds_alternative<uint64_t>(*new_v->value))) {
        int_values.push_back({c.attnum, *new_v});
      }
    }
  }

  // The table in this node's catalogue: a peer's oid is the origin's and
  // says nothing here.
  std::optional<uint32_t> local_oid = table.oid;
  if (reported_by == ReportedBy::Peer) {
    const catalog::QualifiedName name{table.schema, table.table};
    auto found = co_await catalog::local_table_oid(name);
    // A failed lookup ends the call, whereas a lookup that finds no such table leaves local_oid
    // empty and the change goes on.
    if (!found) co_return fail("Unable detect transaction boundaries, error: " + found.error().text, kUnknown);
    local_oid = *found;
  }

  // Whether the change touches a unique or foreign key decides the
  // boundaries.
  bool key_touched = false;
  if (!local_oid) {
    // No such table here: nothing to test.
  } else if (auto known = co_await catalog::table_constraints(*local_oid)) {
    // changed_columns is filled for updates alone; for the other actions the test has
    // entity.action to go by.
    key_touched = catalog::touches_key_constraint(*known, changed_columns, entity.action);
  } else {
    auto loaded = co_await catalog::load_table_constraints(*local_oid);
    if (!loaded) {
      co_return fail("Unable detect transaction boundaries, error: " + loaded.error().text, kUnknown);
    }
    // The test must run before the store below, which moves the loaded constraints away.
    key_touched = catalog::touches_key_constraint(loaded->constraints, changed_columns, entity.action);
    co_await catalog::store_table_constraints(*local_oid, std::move(*loaded));
  }

  types::ClusterInput input;
  if (!key_touched && !pk_values.empty()) input.boundaries = types::BoundaryType{types::PkBoundary{}};

  std::optional<std::map<uint32_t, catalog::SequenceColumn>> sequences;
  if (local_oid) sequences = co_await catalog::table_sequences(*local_oid);
  if (sequences && reported_by == ReportedBy::Peer) sequences = by_reported_column(*sequences, table);
  if (sequences && !sequences->empty()) {
    std::set<uint32_t> seen;
    if (*action == types::Action::Insert) {
      for (const auto& [attnum, value] : pk_values) {
        if (auto it = sequences->find(attnum); it != sequences->end()) {
          add_sequence_value(seen, input.seqs, value, it->second);
        }
      }
    }
    if (*action == types::Action::Insert || *action == types::Action::Update) {
      for (const auto& iv : int_values) {
        if (auto it = sequences->find(iv.attnum); it != sequences->end()) {
          add_sequence_value(seen, input.seqs, iv.value, it->second);
        }
      }
    }
  }

  if (*action == types::Action::Insert || *action == types::Action::Update) {
    // This finishes before CONFIG_PARAMS is read below: its write lock is released by then, and a
    // row that describes the configuration table itself takes effect for this very change.
    if (auto taken = co_await take_over_config_row(entity); !taken) co_return std::unexpected(taken.error());
  }

  {
    auto& params = CONFIG_PARAMS();
    // The read lock is held until the settings are copied into `input`, since `cfg` refers into
    // the shared map.
    auto params_guard = co_await params.lock.read();
    std::string default_database;
    {
      auto& args = ARG_CONFIG();
      // ARG_CONFIG is locked inside CONFIG_PARAMS here. take_over_config_row releases ARG_CONFIG
      // before it locks CONFIG_PARAMS, so the two are not nested in the opposite order; keep it
      // that way to avoid a deadlock.
      auto args_guard = co_await args.lock.read();
      default_database = args.value.database;
    }
    const std::string key = types::config_key(table, default_database);
    // A table without an entry passes with a warning and no settings, but an entry that lacks its
    // settings or their coid refuses the change.
    if (auto it = params.value.find(key); it != params.value.end()) {
      const auto& cfg = it->second.cfg;
      if (!cfg) co_return fail("An unknown configuration for: " + key, kUnknown);
      if (!cfg->coid) co_return fail("An invalid configuration record for: " + key, kUnknown);
      input.cfg = *cfg;
      input.table = *cfg->coid;
      if (cfg->cluster_commit && cfg->cluster_commit->kind() == types::ClusterCommit::Ignore) needs_cluster = false;
    } else {
      logger->warn("{}", lookup_args("warn-no-config-tabl", {{"table", key}}));
    }
    // `table` refers to the same object, so the key above was built while the database name was
    // still empty.
    if (entity.table->db.empty()) entity.table->db = default_database;
  }

  input.entity = std::move(entity);
  input.orig = origin;
  Resolved resolved;
  resolved.input = std::move(input);
  resolved.needs_cluster = needs_cluster;
  co_return resolved;
}

}  // namespace qz::serv::qcluster

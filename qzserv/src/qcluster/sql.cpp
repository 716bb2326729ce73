#include "qcluster/sql.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <map>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "pg/connection.hpp"
#include "rpc/status.hpp"

namespace qz::serv::qcluster {

namespace {

std::string double_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // The shortest digits that read back to the same double, written out
  // positionally: 1e300 is a 1 and 300 zeros, 0.1 stays 0.1. (Fixed-format
  // to_chars would print all the exact digits of the binary value instead.)
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string sci(buf, ec == std::errc{} ? end : buf);  // "-d.ddde+XX"
  const auto e = sci.find('e');
  std::string out = sci[0] == '-' ? "-" : "";
  std::string digits;
  for (std::size_t i = out.size(); i < e; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  int exponent = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  const int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, point) + "." + digits.substr(point);
  }
  return out;
}

// Built-in types (and their arrays) whose values have no `=`, or one that is
// not equality of values (geometric types compare areas or within a
// tolerance): a row is found by the column's text form instead.
constexpr uint32_t kCompareAsText[] = {
    114,  199,   // json
    142,  143,   // xml
    600,  1017,  // point
    601,  1018,  // lseg
    602,  1019,  // path
    603,  1020,  // box
    604,  1027,  // polygon
    628,  629,   // line
    718,  719,   // circle
    2970, 2949,  // txid_snapshot
    5038, 5039,  // pg_snapshot
    4072, 4073,  // jsonpath
};
constexpr uint32_t kFloat4 = 700;
// Types made in the database (composites, enums, domains) have oids from
// here on.
constexpr uint32_t kFirstUserOid = 16384;

bool compares_as_text(uint32_t type_oid) {
  return std::find(std::begin(kCompareAsText), std::end(kCompareAsText), type_oid) != std::end(kCompareAsText);
}

struct Condition {
  const types::ColumnRef* column;
  const types::VarType* value;
};

// A statement's parameters as they are added: each add() gives the
// placeholder that stands for the value in the text.
class Params {
 public:
  std::string add(const types::ColumnRef& column, const types::VarType& value) {
    list_.push_back(pg::Param{value_text(column, value), 0});
    return "$" + std::to_string(list_.size());
  }
  std::vector<pg::Param> take() { return std::move(list_); }

 private:
  std::vector<pg::Param> list_;
};

std::string join_conditions(const std::vector<Condition>& conditions, Params& params) {
  std::string out;
  for (const auto& c : conditions) {
    if (!out.empty()) out += " and ";
    out += pg::quote_ident(c.column->name);
    const bool is_text = c.value->value && std::holds_alternative<std::string>(*c.value->value);
    if (!c.value->value) {
      out += " is null";
    } else if (is_text && compares_as_text(c.column->oid)) {
      out += "::text = " + params.add(*c.column, *c.value);
    } else if (is_text && c.column->oid >= kFirstUserOid) {
      // The value takes the column's own type from the CASE: a bare one
      // next to a composite would be read as an anonymous record, which
      // PostgreSQL cannot read.
      out += " = case when false then " + pg::quote_ident(c.column->name) + " else " + params.add(*c.column, *c.value) +
             " end";
    } else {
      out += " = " + params.add(*c.column, *c.value);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> value_text(const types::ColumnRef& column, const types::VarType& value) {
  if (!value.value) return std::nullopt;
  struct Visit {
    const types::ColumnRef& column;
    std::string operator()(int64_t v) const { return std::to_string(v); }
    std::string operator()(uint64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const {
      // A float4 column reads the float's own shortest digits back as the
      // same float4 (a double's digits would round there just the same, but
      // are longer).
      const auto f = static_cast<float>(v);
      if (column.oid == kFloat4 && std::isfinite(v) && v != 0 && static_cast<double>(f) == v) {
        char buf[32];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
        if (ec == std::errc{}) return std::string(buf, end);
      }
      return double_text(v);
    }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(const std::string& v) const { return v; }
  };
  return std::visit(Visit{column}, *value.value);
}

std::string table_text(const types::TableRef& table) {
  if (table.schema.empty()) return pg::quote_ident(table.table);
  return pg::quote_ident(table.schema) + "." + pg::quote_ident(table.table);
}

namespace {

// The row statement of `entity`, or with `count_only` the count of the rows
// its conditions name.
Result<pg::Statement> row_statement(const types::DbInputEntity& entity, bool count_only) {
  if (!entity.table) return fail("An empty 'table' field");
  const types::TableRef& table = *entity.table;

  // Column number -> its column; a later column with the same number wins.
  std::map<uint32_t, const types::ColumnRef*> columns;
  for (const auto& c : table.columns) columns[c.attnum] = &c;
  auto name_of = [&](uint32_t attnum) { return pg::quote_ident(columns.at(attnum)->name); };
  Params params;

  std::vector<Condition> key;
  for (const auto& [attnum, column] : columns) {
    if (!column->pk) continue;
    const types::VarType* value = nullptr;
    if (auto it = entity.old_data.find(attnum); it != entity.old_data.end()) {
      value = &it->second;
    } else if (auto nt = entity.new_data.find(attnum); nt != entity.new_data.end()) {
      value = &nt->second;
    }
    if (value) key.push_back({column, value});
  }
  auto is_key = [&](uint32_t attnum) {
    auto it = columns.find(attnum);
    return it != columns.end() && it->second->pk;
  };
  auto known = [&](uint32_t attnum) { return columns.contains(attnum); };
  // An update names its row by the key and the old values of every other
  // column the list names.
  auto update_conditions = [&](const std::vector<Condition>& key_conditions) {
    std::vector<Condition> where = key_conditions;
    for (const auto& [attnum, value] : entity.old_data) {
      if (known(attnum) && !is_key(attnum)) where.push_back({columns.at(attnum), &value});
    }
    return where;
  };
  const std::string target = table_text(table);

  // The rows the statement of an update or delete names, counted.
  if (count_only) {
    if (entity.action != types::Action::Update && entity.action != types::Action::Delete)
      return fail("Refused to count the rows of a change that is no update or delete");
    const std::vector<Condition> where = entity.action == types::Action::Update ? update_conditions(key) : key;
    if (where.empty()) return fail("Refused to count the rows of a change without key or old values");
    const std::string conditions = join_conditions(where, params);
    return pg::Statement{"select count(*) from " + target + " where " + conditions, params.take()};
  }

  switch (entity.action) {
    case types::Action::Insert: {
      std::string names, values;
      auto add = [&](const types::ColumnRef& column, const types::VarType& value) {
        if (!names.empty()) {
          names += ", ";
          values += ", ";
        }
        names += pg::quote_ident(column.name);
        values += params.add(column, value);
      };
      for (const auto& k : key) add(*k.column, *k.value);
      for (const auto& [attnum, value] : entity.new_data) {
        if (known(attnum) && !is_key(attnum)) add(*columns.at(attnum), value);
      }
      if (names.empty()) return pg::Statement{"insert into " + target + " default values"};
      return pg::Statement{"insert into " + target + " (" + names + ") values (" + values + ")", params.take()};
    }
    case types::Action::Update: {
      std::string set;
      for (const auto& [attnum, value] : entity.new_data) {
        if (!known(attnum)) continue;
        if (!set.empty()) set += ", ";
        set += name_of(attnum) + " = " + params.add(*columns.at(attnum), value);
      }
      if (set.empty()) return fail("Refused an update of " + table.schema + "." + table.table + " without new values");
      const std::vector<Condition> where = update_conditions(key);
      if (where.empty()) {
        return fail("Refused an update of " + table.schema + "." + table.table +
                    " without key or old values: it would change every row");
      }
      const std::string conditions = join_conditions(where, params);
      return pg::Statement{"update " + target + " set " + set + " where " + conditions, params.take()};
    }
    case types::Action::Delete:
      if (key.empty()) {
        return fail("Refused a delete from " + table.schema + "." + table.table +
                    " without key values: it would remove every row");
      }
      [[fallthrough]];
    case types::Action::Truncate: {
      if (key.empty()) return pg::Statement{"delete from " + target};
      const std::string conditions = join_conditions(key, params);
      return pg::Statement{"delete from " + target + " where " + conditions, params.take()};
    }
    default:
      return fail("An invalid 'action' field value: " + std::to_string(entity.action));
  }
}

}  // namespace

Result<pg::Statement> build_dml_statement(const types::DbInputEntity& entity) { return row_statement(entity, false); }

Result<pg::Statement> build_count_statement(const types::DbInputEntity& entity) {
  // The row statement's own refusals come first: a change no node can run
  // is refused as it would be there.
  if (auto dml = row_statement(entity, false); !dml) return std::unexpected(dml.error());
  return row_statement(entity, true);
}

std::optional<std::string> more_than_one_row(const types::DbInputEntity& entity, std::uint64_t rows) {
  const bool one_row = entity.action == types::Action::Update || entity.action == types::Action::Delete;
  if (!one_row || rows <= 1 || !entity.table) return std::nullopt;
  return fmt::format(
      "Refused the {} of {}: it matched {} rows where a change is of one row (identical rows of a table without a "
      "primary key)",
      entity.action == types::Action::Update ? "update" : "delete", table_text(*entity.table), rows);
}

std::optional<int> statement_failure_code(std::string_view sqlstate) {
  if (sqlstate.size() != 5) return std::nullopt;
  if (sqlstate.starts_with("40") || sqlstate.starts_with("23") || sqlstate == "55P03" || sqlstate == "57014")
    return types::rpc::code::aborted;
  return types::rpc::code::failed_precondition;
}

pg::Statement sequence_catchup_statement(const types::SequenceValue& seq) {
  // The WHEN is evaluated first and once: one value drawn, the sequence set
  // only when that value is below.
  return pg::Statement{
      "select case when pg_catalog.nextval($1::pg_catalog.regclass) < $2::pg_catalog.int8 "
      "then pg_catalog.setval($1::pg_catalog.regclass, $2::pg_catalog.int8) end",
      {pg::Param{seq.name, 0}, pg::Param{std::to_string(static_cast<int64_t>(seq.val)), 0}}};
}

std::vector<pg::Statement> transaction_preamble_statements(
    const types::DbInputEntity& entity, std::optional<std::pair<std::uint64_t, std::uint32_t>> term_subterm) {
  std::string begin = "BEGIN";
  if (entity.iso > 0) {
    begin += " TRANSACTION ISOLATION LEVEL ";
    switch (entity.iso) {
      case 1: begin += "read uncommitted"; break;
      case 2: begin += "repeatable read"; break;
      case 3: begin += "serializable"; break;
      default: begin += "read committed"; break;
    }
  }
  std::vector<pg::Statement> out{std::move(begin)};
  if (!entity.user_role.empty()) out.push_back("SET LOCAL SESSION AUTHORIZATION " + pg::quote_ident(entity.user_role));
  if (term_subterm && term_subterm->first != 0 && term_subterm->second != 0) {
    out.push_back("SET LOCAL qz.sync = '" + std::to_string(term_subterm->first) + "_" +
                  std::to_string(term_subterm->second) + "'");
  }
  if (!entity.jwt.empty())
    out.push_back(pg::Statement{"select pg_catalog.set_config('qz.jwt', $1, true)", {pg::Param{entity.jwt, 0}}});
  return out;
}

std::vector<pg::Statement> apply_preamble_statements(
    const types::DbInputEntity& entity, std::optional<std::pair<std::uint64_t, std::uint32_t>> term_subterm,
    Seat seat) {
  auto out = transaction_preamble_statements(entity, term_subterm);
  // out[0] is BEGIN, out[1] the session authorization when there is a role.
  if (seat == Seat::apply_role && !entity.user_role.empty()) out[1] = change_role_statement(seat, entity.user_role);
  return out;
}

std::string own_role_statement(Seat seat) {
  return seat == Seat::apply_role ? "SET LOCAL ROLE NONE" : "set local session authorization default";
}

std::string change_role_statement(Seat seat, const std::string& role) {
  return (seat == Seat::apply_role ? "SET LOCAL ROLE " : "set local session authorization ") +
         pg::quote_ident(role);
}

std::string prepared_tx_name(const types::EntityKey& key) {
  return std::to_string(key.term) + "_" + std::to_string(key.subterm) + "_" + std::to_string(key.version);
}

}  // namespace qz::serv::qcluster

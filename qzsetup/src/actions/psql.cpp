#include "actions/psql.hpp"

#include "common/apply_role.hpp"
#include "i18n.hpp"
#include "output.hpp"

namespace qz::setup {

std::vector<std::string> psql_base_args(const std::string& sql, const std::string& dbname) {
  return {"-t", "-U", "postgres", "-d", dbname, "-c", sql};
}

CommandOutcome<std::string> run_psql(const SetupConfig& config, const std::string& sql,
                                     std::optional<std::uint32_t> user_id) {
  auto args = psql_base_args(sql, config.dbname.empty() ? std::string("postgres") : config.dbname);
  if (!config.socket_dir.empty()) args.insert(args.end(), {"-h", config.socket_dir});
  if (config.port != 0) args.insert(args.end(), {"-p", std::to_string(config.port)});
  return run_command("psql", std::move(args), user_id);
}

namespace {

// The inside of a string literal: single quotes doubled.
std::string literal_text(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out;
}

// A plain SQL name: letters, digits, "_" and "$", not starting with a digit
// or "$". Written as it is, PostgreSQL folds its case.
bool is_plain_sql_name(const std::string& name) {
  auto plain_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
  };
  bool plain = !name.empty() && !(name[0] >= '0' && name[0] <= '9') && name[0] != '$';
  for (char c : name) plain = plain && plain_char(c);
  return plain;
}

// A name as an SQL identifier: written as it is when it is a plain one, so
// PostgreSQL folds its case as usual; otherwise double-quoted with quotes
// doubled, so no name can end the statement early.
std::string identifier(const std::string& name) {
  if (is_plain_sql_name(name)) return name;
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// The name PostgreSQL stores for identifier(name): a plain name folded to
// lower case as PostgreSQL folds an unquoted identifier (ASCII letters), any
// other name as it is.
std::string stored_name(const std::string& name) {
  if (!is_plain_sql_name(name)) return name;
  std::string out = name;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Value: true, Empty: false, Failed: passed on.
CommandResult<bool> answered(const CommandOutcome<std::string>& outcome) {
  if (outcome.failed()) return std::unexpected(outcome.error());
  return outcome.has_value();
}

CommandResult<bool> run_changing(const SetupConfig& config, const std::string& sql) {
  if (config.dry_run) {
    print_line(lookup_args("dry-run-sql", {{"sql", sql}}));
    return true;
  }
  return answered(run_psql(config, sql, config.uid));
}

}  // namespace

CommandResult<bool> schema_exists(const SetupConfig& config, const std::optional<std::string>& schema) {
  // Compared with the name CREATE SCHEMA stores for it: "App" is app.
  const std::string name = stored_name(schema ? *schema : config.schema);
  return answered(run_psql(
      config, "SELECT schema_name FROM information_schema.schemata WHERE schema_name = '" + literal_text(name) + "';",
      config.uid));
}

CommandResult<bool> table_exists(const SetupConfig& config, const std::string& name) {
  return answered(run_psql(config, "select to_regclass('" + literal_text(name) + "');", config.uid));
}

CommandResult<std::optional<std::string>> untrusted_owner(const SetupConfig& config) {
  const std::string schema = identifier(config.schema);
  const std::string sql =
      "select o.object || ' (' || r.rolname || ')' from ("
      " select 1 as n, format('schema %I', nspname) as object, nspowner as owner from pg_namespace"
      " where nspname = '" + literal_text(stored_name(config.schema)) + "'"
      " union all select 2, format('table %s', oid::regclass), relowner from pg_class"
      " where oid = to_regclass('" + literal_text(schema + "." + identifier(config.table)) + "')"
      " union all select 3, format('table %s', oid::regclass), relowner from pg_class"
      " where oid = to_regclass('" + literal_text(schema + ".qz_applied") + "')"
      ") o join pg_roles r on r.oid = case"  // from PostgreSQL 15 on, public is the database owner's
      " when o.owner = (select oid from pg_roles where rolname = 'pg_database_owner')"
      " then (select datdba from pg_database where datname = current_database()) else o.owner end"
      " where not r.rolsuper and r.rolname <> '" + literal_text(config.user) + "' order by o.n limit 1;";
  auto outcome = run_psql(config, sql, config.uid);
  if (outcome.failed()) return std::unexpected(outcome.error());
  if (!outcome.has_value()) return std::nullopt;
  return outcome.value();
}

CommandResult<bool> create_schema(const SetupConfig& config) {
  return run_changing(config, "CREATE SCHEMA IF NOT EXISTS " + identifier(config.schema) + ";");
}

CommandResult<bool> make_apply_role(const SetupConfig& config) {
  return run_changing(config, apply_role_setup_sql());
}

CommandResult<bool> extension_exists(const SetupConfig& config) {
  auto outcome = run_psql(config, "SELECT extname FROM pg_extension WHERE extname='qzpgxt';", config.uid);
  if (outcome.failed()) return std::unexpected(outcome.error());
  return outcome.has_value() && outcome.value() == "qzpgxt";
}

CommandResult<bool> create_extension(const SetupConfig& config) {
  std::string sql = "CREATE EXTENSION IF NOT EXISTS qzpgxt";
  if (!config.schema.empty() && config.schema != "public") sql += " SCHEMA " + identifier(config.schema);
  return run_changing(config, sql);
}

CommandResult<bool> drop_extension(const SetupConfig& config) {
  return answered(run_psql(config, "DROP EXTENSION IF EXISTS qzpgxt;", config.uid));
}

}  // namespace qz::setup

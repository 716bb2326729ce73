#include "config_load.hpp"

#include <chrono>
#include <memory>
#include <ostream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <libpq-fe.h>

#include "catalog/mod.hpp"
#include "common/apply_role.hpp"
#include "common/text.hpp"
#include "globals.hpp"
#include "i18n.hpp"
#include "records/applied_marks.hpp"

namespace qz::serv {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kSettingsQueryLimit{2};
constexpr std::chrono::milliseconds kAttemptPause{200};

// The first UTF-8 character of `text`, or a blank for the empty text.
std::string first_character(std::string_view text) {
  if (text.empty()) return " ";
  auto lead = static_cast<unsigned char>(text[0]);
  std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
  return std::string(text.substr(0, std::min(len, text.size())));
}

}  // namespace

std::string create_text(const ArgConfig& cfg) {
  return fmt::format(
      "create table if not exists {} ({} serial primary key, {} varchar(80), {} char not null default ' ', {} "
      "varchar(250) not null)",
      cfg.table_name, cfg.id_column, cfg.name_column, cfg.module_column, cfg.value_column);
}

std::string select_text(const ArgConfig& cfg) {
  // The module column is char(1): compared as that type, a blank is the
  // empty module too.
  return fmt::format("select {}, {}, {}, {} from {} where {}::pg_catalog.bpchar <> ' '::pg_catalog.bpchar",
                     cfg.id_column, cfg.name_column, cfg.value_column, cfg.module_column, cfg.table_name,
                     cfg.module_column);
}

std::string settings_query(const ArgConfig& cfg) {
  std::string q = "\n    SELECT 0 as id, name, setting, '";
  q += "S";
  q += "'::char as module FROM pg_settings\n        WHERE name in ('port', 'unix_socket_directories', "
       "'max_prepared_transactions')\n        union all select 0, 'uuid', current_setting('";
  q += "qz.node";
  q += "'), '";
  q += "C";
  q += "'\n        union all select 0, 'current_database', current_database(), '";
  q += "C";
  q += "'\n        union all ";
  q += select_text(cfg);
  q += "\n        ";
  return q;
}

namespace {

// What the connection string holds that the log must never show.
bool is_secret(std::string_view keyword) { return keyword == "password" || keyword == "sslpassword"; }

using ConninfoOptions = std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)>;

// The options libpq reads from `text` (null when it reads none).
ConninfoOptions parse_conninfo(const std::string& text) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(text.c_str(), &error);
  if (error != nullptr) PQfreemem(error);
  return ConninfoOptions(options, &PQconninfoFree);
}

bool has_secret(const PQconninfoOption* options) {
  for (const auto* o = options; o->keyword != nullptr; ++o)
    if (is_secret(o->keyword) && o->val != nullptr && *o->val != '\0') return true;
  return false;
}

// Whether `masked` holds the options of `original`, each secret as "***".
bool same_but_secrets(const PQconninfoOption* original, const PQconninfoOption* masked) {
  for (; original->keyword != nullptr && masked->keyword != nullptr; ++original, ++masked) {
    if (std::string_view(original->keyword) != masked->keyword) return false;
    const bool set = original->val != nullptr && *original->val != '\0';
    if (is_secret(original->keyword) && set) {
      if (masked->val == nullptr || std::string_view(masked->val) != "***") return false;
    } else if ((original->val == nullptr) != (masked->val == nullptr) ||
               (original->val != nullptr && std::string_view(original->val) != masked->val)) {
      return false;
    }
  }
  return original->keyword == nullptr && masked->keyword == nullptr;
}

// The secrets of the usual forms replaced in place: the password of a URL's
// user part, and every "password=" value up to a blank or "&".
std::string mask_usual_forms(std::string text) {
  if (auto scheme = text.find("://"); scheme != std::string::npos) {
    const auto start = scheme + 3;
    const auto end = text.find_first_of("/?", start);
    const auto at = text.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at != std::string::npos && at >= start) {
      const auto colon = text.find(':', start);
      if (colon != std::string::npos && colon < at) text.replace(colon + 1, at - colon - 1, "***");
    }
  }
  for (std::size_t pos = 0; (pos = text.find("password=", pos)) != std::string::npos;) {
    const auto value = pos + 9;
    auto end = text.find_first_of(" &", value);
    if (end == std::string::npos) end = text.size();
    text.replace(value, end - value, "***");
    pos = value + 3;
  }
  return text;
}

// The options in keyword form ("user=u password=*** dbname=d ..."), values
// quoted where libpq needs it.
std::string keyword_form(const PQconninfoOption* options) {
  std::string out;
  for (const auto* o = options; o->keyword != nullptr; ++o) {
    if (o->val == nullptr || *o->val == '\0') continue;
    std::string value = is_secret(o->keyword) ? "***" : o->val;
    if (value.find_first_of(" '\\\t\n") != std::string::npos) {
      std::string quoted = "'";
      for (char c : value) {
        if (c == '\'' || c == '\\') quoted += '\\';
        quoted += c;
      }
      value = quoted + "'";
    }
    if (!out.empty()) out += ' ';
    out += std::string(o->keyword) + "=" + value;
  }
  return out;
}

}  // namespace

std::string redact_conninfo(std::string_view conninfo) {
  const std::string text(conninfo);
  // What counts is what libpq reads, not what a search finds: a URL password
  // may hold "?", a keyword may stand apart from its "=".
  auto options = parse_conninfo(text);
  if (!options) return "***";  // libpq reads nothing from it: nothing of it is shown
  if (!has_secret(options.get())) return text;
  // The text as given, with its secrets replaced, when libpq reads that as
  // the same options; otherwise the options written anew.
  std::string masked = mask_usual_forms(text);
  if (auto again = parse_conninfo(masked); again && same_but_secrets(options.get(), again.get())) return masked;
  return keyword_form(options.get());
}

boost::asio::awaitable<Result<std::optional<std::string>>> untrusted_config_owner(const ArgConfig& cfg) {
  auto conn = co_await pooled_connection();
  if (!conn) co_return std::unexpected(conn.error());
  // to_regnamespace and to_regclass read the names as SQL would (folding
  // unquoted ones) and give null for what does not exist yet. From
  // PostgreSQL 15 on, `public` belongs to pg_database_owner: the database's
  // owner, whoever that is.
  constexpr std::string_view kOwners = R"(
    select o.object, r.rolname, current_user from (
      select 1 as n, format('schema %I', nspname) as object, nspowner as owner
        from pg_namespace where oid = to_regnamespace($1)
      union all
      select 2, format('table %s', oid::regclass), relowner from pg_class where oid = to_regclass($2)
      union all
      select 3, format('table %s', oid::regclass), relowner from pg_class where oid = to_regclass($3)
    ) o join pg_roles r on r.oid = case
        when o.owner = (select oid from pg_roles where rolname = 'pg_database_owner')
        then (select datdba from pg_database where datname = current_database()) else o.owner end
    where not r.rolsuper and r.rolname <> current_user
    order by o.n limit 1)";
  const auto dot = cfg.config_table.find('.');
  const std::string schema = dot == std::string::npos ? "public" : cfg.config_table.substr(0, dot);
  // Named: see "GCC 12" in common/detail/suspend.hpp.
  std::vector<pg::Param> names{pg::Param::text(schema), pg::Param::text(cfg.config_table),
                               pg::Param::text(rmc::applied_marks_table(cfg.config_table))};
  auto rows = co_await (*conn)->query(kOwners, std::move(names), {.timeout = kSettingsQueryLimit});
  if (!rows) co_return fail(lookup_args("err-cfg-sql-failed", {{"error", rows.error().text}}));
  if (rows->rows() == 0) co_return std::nullopt;
  co_return lookup_args("err-cfg-foreign-owner", {{"object", std::string(rows->value(0, 0))},
                                                  {"owner", std::string(rows->value(0, 1))},
                                                  {"role", std::string(rows->value(0, 2))}});
}

boost::asio::awaitable<Result<LoadedConfig>> load_attempt(const ArgConfig& cfg) {
  auto conn = co_await pooled_connection();
  if (!conn) co_return std::unexpected(conn.error());

  auto rows = co_await (*conn)->query(settings_query(cfg), {}, {.timeout = kSettingsQueryLimit});
  if (!rows) co_return fail(lookup_args("err-cfg-sql-failed", {{"error", rows.error().text}}));

  LoadedConfig loaded;
  for (int r = 0; r < rows->rows(); ++r) {
    // Columns by position: id, name, value, module.
    auto id = parse_integer<std::int32_t>(rows->value(r, 0));
    if (!id) co_return fail("configuration row " + std::to_string(r + 1) + ": id: " + id.error().text);
    // A row without a name names no setting.
    if (rows->is_null(r, 1)) continue;
    ConfigParam param{.name = std::string(rows->value(r, 1)),
                      .value = std::string(rows->value(r, 2)),
                      .module = first_character(rows->value(r, 3))};
    if (*id >= 1 && param.module == "A") {
      auto decoded = decode_config_value(static_cast<std::uint32_t>(*id), param.name, param.value);
      if (!decoded) co_return std::unexpected(decoded.error());
      param.cfg = std::move(*decoded);
    }
    // Only the query's own row names the database: a table row of the same
    // name is a configuration row like any other.
    if (*id == 0 && param.name == "current_database" && loaded.database.empty()) loaded.database = param.value;
    auto key = param_key(param.module, param.name);
    loaded.params.insert_or_assign(std::move(key), std::move(param));
  }
  loaded.params.insert_or_assign("R.config", ConfigParam{.name = "config", .value = cfg.config_table, .module = "R"});
  const auto dot = cfg.config_table.find('.');
  loaded.params.insert_or_assign(
      "R.schema", ConfigParam{.name = "schema", .value = cfg.config_table.substr(0, dot), .module = "R"});

  // The applied marks of the replicated data (records/applied_marks.hpp).
  if (auto made = co_await (*conn)->execute(rmc::applied_marks_create_sql(cfg.config_table),
                                            {.timeout = kSettingsQueryLimit});
      !made)
    co_return fail("applied marks table: " + made.error().text);
  // The apply role writes the marks of the transactions it runs. A node
  // without it does not start: qzsetup makes it.
  if (auto granted = co_await (*conn)->execute(rmc::applied_marks_grant_sql(cfg.config_table, kApplyRole),
                                               {.timeout = kSettingsQueryLimit});
      !granted)
    co_return fail("applied marks table: " + granted.error().text);

  // A large catalogue, or a server busy at boot, has the start-up budget.
  const std::chrono::milliseconds catalog_limit = cfg.start_up;
  if (auto ok = co_await catalog::load_catalog(**conn, catalog_limit); !ok) co_return std::unexpected(ok.error());

  {
    auto& args = ARG_CONFIG();
    auto guard = co_await args.lock.write();
    args.value.database = loaded.database;
  }
  co_return loaded;
}

boost::asio::awaitable<Result<ParamMap>> load_configuration(ArgConfig& cfg, LoadStreams streams) {
  const auto budget = cfg.start_up;
  const auto start = Clock::now();
  auto elapsed_seconds = [&] { return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start); };
  std::uint32_t attempts = 0;
  std::string last_error;
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);

  while (elapsed_seconds() < budget) {
    ++attempts;
    auto untrusted = co_await untrusted_config_owner(cfg);
    if (untrusted && *untrusted) co_return fail(**untrusted);  // no retry mends it
    Result<LoadedConfig> loaded = std::unexpected(Error{});
    if (untrusted) {
      loaded = co_await load_attempt(cfg);
    } else {
      loaded = std::unexpected(untrusted.error());
    }
    if (loaded) {
      // Once more, now that the marks table surely exists: a role that made
      // its own `qz_applied` between the first look and the attempt's
      // `create table if not exists` (which then leaves it as it is) is
      // caught before anything writes a mark.
      auto still = co_await untrusted_config_owner(cfg);
      if (still && *still) co_return fail(**still);
      if (!still) loaded = std::unexpected(still.error());
    }
    if (loaded) {
      if (attempts >= 2) {
        streams.err << "\n\n" << std::flush;
        streams.out << "Connected in " << elapsed_seconds().count() << " seconds\n" << std::flush;
      }
      cfg.database = loaded->database;
      co_return std::move(loaded->params);
    }
    const std::string& e = loaded.error().text;
    if (attempts == 1) {
      streams.err << "Connecting error: '" << e << "' while tried to:\n"
                  << "\t" << select_text(cfg) << " from \n\t" << create_text(cfg)
                  << "\nConnection string: " << redact_conninfo(cfg.db_url) << "\n"
                  << "\n"
                  << "Trying to establish a database connection for " << budget.count() << " seconds...\n";
    } else {
      streams.err << ".";
    }
    streams.err << std::flush;
    pause.expires_after(kAttemptPause);
    co_await pause.async_wait(boost::asio::use_awaitable);
    last_error = e;
  }
  streams.err << "\n\n" << std::flush;
  co_return fail(fmt::format("Give-up after {} attempts in {} seconds, error: {}", attempts, budget.count(), last_error));
}

}  // namespace qz::serv

#pragma once
// The configuration load at start-up: one query reads three PostgreSQL
// settings, the node id (setting qz.node), the current database and every row
// of the configuration table; the rows become the parameter map. The same
// attempt loads the constraint and sequence catalogue and records the
// database name. Attempts repeat, 200 ms apart, until one succeeds or the
// start-up budget is spent.
//
// The configuration table (created by the setup tool; the server writes some
// module C rows itself):
//   id serial primary key, name varchar(80), module char not null default ' ',
//   value varchar(250) not null
// Rows with the blank module are never read. The table's name comes from the
// command line and is a checked plain <schema>.<table> (arg_config.hpp); the
// column names are fixed, so the texts below are safe to send.

#include <iosfwd>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "arg_config.hpp"
#include "common/error.hpp"
#include "qz_config.hpp"

namespace qz::serv {

// "create table if not exists <table> (<id> serial primary key, ...)", as
// shown in the connection hint.
std::string create_text(const ArgConfig& cfg);
// "select <id>, <name>, <value>, <module> from <table> where <module> <> ' '"
std::string select_text(const ArgConfig& cfg);
// The whole settings-and-configuration query.
std::string settings_query(const ArgConfig& cfg);

// The connection string with any password replaced by "***", for messages:
// as given when libpq reads the edited text as the same options, otherwise
// the options libpq reads, in keyword form; "***" for a text libpq cannot
// read at all.
std::string redact_conninfo(std::string_view conninfo);

// The server writes its own rows into the configuration table and creates
// and fills `<schema>.qz_applied`, as its own role (often a superuser). The
// owner of either table, or of their schema, could have that write run code
// of its choosing as that role (a trigger, a rule, a view's function; or a
// table swapped in before the first start). So each of them must belong to
// a superuser or to the server's own role: one query, before anything else
// touches them, and once more after the attempt that creates the marks
// table (a table another role made in between would otherwise stay). None:
// all three are trusted (or do not exist yet); a text:
// "err-cfg-foreign-owner" naming the first other object and its owner. The
// error is a failure to ask (worth another attempt).
boost::asio::awaitable<Result<std::optional<std::string>>> untrusted_config_owner(const ArgConfig& cfg);

struct LoadedConfig {
  ParamMap params;
  std::string database;  // the current database of the settings query
};

// One attempt with a pooled connection (see pooled_connection): the settings
// query under a 2-second limit, the rows into a fresh map (module-A rows with
// id >= 1 decoded; R.config and R.schema added), the catalogue loaded on the
// same connection (each of its queries within cfg.start_up), ARG_CONFIG.database set.
// The same attempt creates the table of applied marks beside the
// configuration table when it is missing (records/applied_marks.hpp). The first failing step's text is
// the result: the pool's, "err-cfg-sql-failed" with the database text or
// "Timeout", decode_config_value's, or the catalogue's.
boost::asio::awaitable<Result<LoadedConfig>> load_attempt(const ArgConfig& cfg);

struct LoadStreams {
  std::ostream& out;  // "Connected in ..."
  std::ostream& err;  // the first failure's hint, one dot per later failure
};

// The retry loop over untrusted_config_owner and load_attempt within
// cfg.start_up. On success sets cfg.database to the loaded database name and
// returns the map. An object of an untrusted owner ends the loop at once with
// its text; otherwise the end of the budget with "Give-up after <n> attempts
// in <budget> seconds, error: <last>" (the caller prints either and exits
// with status 11).
boost::asio::awaitable<Result<ParamMap>> load_configuration(ArgConfig& cfg, LoadStreams streams);

}  // namespace qz::serv

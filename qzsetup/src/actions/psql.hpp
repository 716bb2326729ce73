#pragma once
// SQL through the command-line client psql: the tool opens no database
// connection of its own. psql always connects as the role postgres to the
// configured database (`dbname`, "postgres" when empty) with tuples-only
// output, under the operating-system user id passed in (the `uid` of
// SetupConfig), and with "-h <socket_dir>" and "-p <port>" when those are
// known. The database name is checked to be plain before it gets here.
//
// Names go into the statements as they are when they are plain (letters,
// digits, "_", "$"); a name with any other character is quoted (identifiers
// in double quotes, literal texts with single quotes doubled), so no name can
// change the statement. A failed psql run comes back unchanged as the
// CommandError; nothing is printed except the dry-run line.

#include <optional>
#include <string>
#include <vector>

#include "actions/config.hpp"
#include "actions/utils.hpp"

namespace qz::setup {

// "-t", "-U", "postgres", "-d", dbname, "-c", sql.
std::vector<std::string> psql_base_args(const std::string& sql, const std::string& dbname = "postgres");

// Runs psql with `sql` (the base arguments, then -h and -p when known).
CommandOutcome<std::string> run_psql(const SetupConfig& config, const std::string& sql,
                                     std::optional<std::uint32_t> user_id);

// True when the schema (default: config.schema) exists: the one that
// create_schema makes for that name, so a plain name is compared folded to
// lower case, as PostgreSQL folds it. Runs in a dry run too.
CommandResult<bool> schema_exists(const SetupConfig& config, const std::optional<std::string>& schema = std::nullopt);

// True when to_regclass('<name>') names a relation; `name` is "<schema>.<table>".
CommandResult<bool> table_exists(const SetupConfig& config, const std::string& name);

// The server writes into the configuration table and <schema>.qz_applied as
// its role `config.user`; the owner of either, or of the schema, could have
// that write run its own code as that role (a trigger). The first of the
// three that exists and belongs to a role that is neither a superuser nor
// `config.user`, as "<schema|table> <name> (<owner>)"; none when all are
// trusted. Runs in a dry run too.
CommandResult<std::optional<std::string>> untrusted_owner(const SetupConfig& config);

// CREATE SCHEMA IF NOT EXISTS <schema>; true when psql reported something.
// Dry run: prints the statement ("dry-run-sql") and gives true.
CommandResult<bool> create_schema(const SetupConfig& config);

// Creates the apply role (common/apply_role.hpp) when it is missing and sets
// its attributes and session default again when it is there; true when psql
// reported something. Dry run: prints the statement and gives true.
CommandResult<bool> make_apply_role(const SetupConfig& config);

// True only when psql's answer is exactly "qzpgxt". Runs in a dry run too.
CommandResult<bool> extension_exists(const SetupConfig& config);

// CREATE EXTENSION IF NOT EXISTS qzpgxt [SCHEMA <schema>] (no semicolon; the
// SCHEMA clause unless the schema is empty or "public"); true when psql
// reported something. Dry run: prints the statement and gives true.
CommandResult<bool> create_extension(const SetupConfig& config);

// DROP EXTENSION IF EXISTS qzpgxt; runs in a dry run too.
CommandResult<bool> drop_extension(const SetupConfig& config);

}  // namespace qz::setup

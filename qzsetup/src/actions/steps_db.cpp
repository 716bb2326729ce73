// Steps that work inside the database: schema, extension, configuration
// table, and the closing test.

#include "actions/psql.hpp"
#include "actions/steps.hpp"
#include "common/apply_role.hpp"
#include "i18n.hpp"
#include "input.hpp"
#include "output.hpp"

namespace qz::setup {

namespace {

constexpr const char* kExtName = "qzpgxt";
constexpr const char* kToolName = "qzsetup";

std::string unspecified(const CommandError& e) { return lookup_args("err-unspecified", {{"error", e.text_form()}}); }

// The exit code for a message, or -1 when the error is of another kind or carries no code.
std::int64_t exit_code_of(const CommandError& e) {
  return e.kind == CommandError::Kind::Code && e.code ? *e.code : -1;
}

// Written without quotes, so PostgreSQL folds both halves alike in to_regclass and in the
// statements: "App.Cfg" means app.cfg in each. This relies on both names having been checked when
// the configuration was built.
std::string full_table(const SetupConfig& config) { return config.schema + "." + config.table; }

}  // namespace

// ---- step 1 ----------------------------------------------------------------

void SchemaAction::check(const SetupConfig& config) {
  // A failed query leaves the outer result without a value; a query that worked holds true or
  // false. run() depends on the answer stored in missing and would take the schema as present
  // without this check.
  auto exists = schema_exists(config);
  if (!exists) {
    print_error_hint(unspecified(exists.error()), lookup("err-schema-existence-check"));
    exit_with(2);
  }
  missing = !*exists;
  // An existing schema or table of another role would run that role's code
  // as the server's role once the server writes there.
  auto untrusted = untrusted_owner(config);
  if (!untrusted) {
    print_error_hint(unspecified(untrusted.error()), lookup("err-schema-existence-check"));
    exit_with(2);
  }
  // The first * opens the query result, the second the optional owner text. When neither the
  // schema nor the tables exist yet, the query finds no row and the check passes.
  if (*untrusted) {
    print_error(lookup_args("err-untrusted-owner", {{"object", **untrusted}, {"role", config.user}}));
    exit_with(2);
  }
}

int SchemaAction::run(SetupConfig& config) {
  if (!missing) return 0;
  const MessageArgs schema{{"schema", config.schema}};
  // With silent set, the schema is created without asking. A declined question returns 20 before
  // anything has changed.
  if (!config.silent) {
    if (!ask_yes_no(lookup_args("hint-schema-does-not-exists", schema), lookup_args("q-create-schema", schema))) {
      print_error(lookup_args("hint-create-schema", {{"schema", config.schema}, {"cmd", kToolName}}));
      return 20;
    }
    print_line("");
  }
  print_line(lookup_args("action-create-schema", schema));
  auto made = create_schema(config);
  if (!made) {
    print_error(lookup_args("err-create-schema", {{"error", made.error().text_form()}, {"schema", config.schema}}));
    return 2;
  }
  // psql prints a command tag on success, so no output at all counts as a failure. A dry run
  // passes, because create_schema then gives true.
  if (!*made) {
    print_error(lookup_args("err-create-schema-ne", schema));
    return 2;
  }
  created = true;
  return 0;
}

// ---- step 3 ----------------------------------------------------------------

int CreateExtensionAction::run(SetupConfig& config) {
  const MessageArgs args{{"db", config.dbname}, {"extName", kExtName}};
  print_line(lookup_args("action-create-extension", args));
  auto made = create_extension(config);
  if (!made) {
    print_error_hint(unspecified(made.error()), lookup_args("err-create-extension", args));
    return 11;
  }
  // IF NOT EXISTS still yields a command tag when the extension is there already, so an empty
  // answer does not mean "nothing to do".
  if (!*made) {
    print_error_hint(lookup("err-external-command-empty"), lookup_args("err-create-extension", args));
    return 11;
  }
  created = true;
  return 0;
}

bool CreateExtensionAction::undo(SetupConfig& config, int) {
  if (!created) return true;
  auto exists = extension_exists(config);
  if (!exists || !*exists) return true;
  const MessageArgs args{{"extName", kExtName}, {"db", config.dbname}};
  print_line(lookup_args("undo-dropping-extension", args));
  bool result = true;
  if (auto dropped = drop_extension(config); !dropped) {
    print_error_hint(unspecified(dropped.error()), lookup_args("err-dropping-extension", args));
    result = false;
  }
  // Cleared after a failed drop too, so a second undo returns at once instead of trying again.
  created = false;
  return result;
}

// ---- step 4 ----------------------------------------------------------------

int ConfigTableAction::run(SetupConfig& config) {
  // The apply role comes first: the server does not start without it, also
  // beside a configuration table that is there already.
  const MessageArgs role{{"role", std::string(kApplyRole)}};
  if (!config.dry_run) print_line(lookup_args("action-apply-role", role));
  auto role_made = make_apply_role(config);
  // Only a failed run stops the step; unlike in the schema and extension steps, an empty answer is
  // accepted.
  if (!role_made) {
    print_error_hint(unspecified(role_made.error()),
                     lookup_args("err-apply-role",
                                 {{"role", std::string(kApplyRole)}, {"code", exit_code_of(role_made.error())}}));
    return 2;
  }
  const std::string table = full_table(config);
  const std::string create = "create table if not exists " + table +
                             " (id serial primary key, name varchar(80), module char not null default ' ', "
                             "value varchar(250) not null)";
  // Asked before the dry-run exit, so a dry run also reports a failing query. It then prints the
  // create statement whether or not the table exists.
  auto exists = table_exists(config, table);
  if (!exists) {
    print_error_hint(unspecified(exists.error()), lookup("err-previous-config-search"));
    return 2;
  }
  if (config.dry_run) {
    print_line(lookup_args("dry-run-sql", {{"sql", create}}));
    return 0;
  }
  // created stays false for a table found here, which keeps undo from dropping a table this step
  // did not make.
  if (*exists) {
    print_line(lookup_args("action-previous-config-found", {{"table", table}}));
    return 0;
  }
  print_line(lookup_args("action-config-table", {{"table", table}}));
  // run_psql does not look at dry_run itself, so the dry run must have returned before this call.
  auto made = run_psql(config, create, config.uid);
  if (made.failed()) {
    print_error_hint(unspecified(made.error()),
                     lookup_args("err-config-table", {{"table", table}, {"code", exit_code_of(made.error())}}));
    return 2;
  }
  created = true;
  return 0;
}

bool ConfigTableAction::undo(SetupConfig& config, int) {
  if (!created) return true;
  const std::string table = full_table(config);
  bool result = true;
  // Looked up again because the table may have gone since run(); in that case there is nothing to
  // drop and the result stays true.
  auto exists = table_exists(config, table);
  if (!exists) {
    print_error_hint(unspecified(exists.error()), lookup("err-config-existence-check"));
    result = false;
  } else if (*exists) {
    print_line(lookup_args("undo-config-delete", {{"table", table}}));
    auto dropped = run_psql(config, "DROP TABLE IF EXISTS " + table + ";", config.uid);
    if (dropped.failed()) {
      print_error_hint(unspecified(dropped.error()),
                       lookup_args("err-config-delete", {{"table", table}, {"code", exit_code_of(dropped.error())}}));
      result = false;
    }
  }
  created = false;
  return result;
}

// ---- step 7 ----------------------------------------------------------------

int TestAction::run(SetupConfig& config) {
  print_line(lookup("action-testing"));
  const std::string sql = "select * from " + config.schema + ".qz_info('o');";
  auto answer = run_psql(config, sql, config.uid);
  // Only a failed psql run gives 30. The content of the answer is not judged: an empty one passes,
  // and text is shown only with verbose.
  if (answer.failed()) {
    print_error_hint(unspecified(answer.error()), lookup("err-testing"));
    return 30;
  }
  if (answer.has_value() && config.verbose)
    print_line("SQL> " + sql + "\n" + answer.value() + "\n" + lookup("testing-pgbouncer"));
  return 0;
}

}  // namespace qz::setup

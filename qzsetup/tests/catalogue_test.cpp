/*
 * Pins the complete English message catalogue: a table pairs message keys with sample arguments
 * and the exact text they must give, and a loop renders the rows through language_loader().format.
 * The keys rendered are then compared with the loader's own key list, so a message added to the
 * catalogue without a row here fails the test. Two smaller tests work below and above that level:
 * one parses the embedded Fluent source directly and allows no problems, the other calls the
 * helpers lookup and lookup_args. Changing a message therefore means changing its row as well.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "i18n.hpp"

namespace qzsetup_localizations {
// Declared by hand, so name, parameters and return type must match the definition, and the
// namespace must stay outside qz::setup. On common ABIs the return type is not part of a plain
// function's symbol: a difference there would link without complaint and misbehave at run time.
std::optional<std::string_view> get(std::string_view path);
// Gives the paths in one vector, which the test below compares as a whole, order included.
std::vector<std::string_view> list();
}

namespace qz::setup {
namespace {

// The rows are aggregate initializers without field names, so they depend on the order key, args,
// expected. Exchanging key and expected here would still compile, as both are strings, and would
// break the rows.
struct Case {
  std::string key;
  // Values go in under the name the message refers to, and {} stands for a message without
  // arguments. Text is written as std::string and numbers as std::int64_t, so the row itself
  // states the kind of value. One value may appear several times in a text: err-untrusted-owner is
  // given role once and shows it twice.
  MessageArgs args;
  // Compared byte for byte, so spelling, spaces, newlines and quotes count. The table holds the
  // two marks as raw, invisible characters: a row retyped without them, or an editor that strips
  // them, makes the test fail although both texts look alike. They enclose just the inserted
  // value; the quotation marks round the path in err-file-write belong to the message and stand
  // outside.
  std::string expected;  // arguments appear between U+2068 and U+2069
};

// Every message of the catalogue with its English text, each argument filled
// with "<name>" (and `code` with -7).
const std::vector<Case>& all_messages() {
  // Built on the first call and kept for the rest of the run. The angle brackets hold the
  // argument's own name, so mixed-up arguments show: if err-file-copying exchanged src and dest,
  // its text would read Source: "<dest>" and the comparison would fail. The row for
  // err-untrusted-owner takes lifelike values instead, "schema app (app)" and "qz". The number -7
  // covers the sign as well, which must come out inside the marks.
  static const std::vector<Case> cases = {
    {"err-sudo-required", {{"appName", std::string("<appName>")}}, "The administrative privileges are required for proper cluster setup. Please run ⁨<appName>⁩ as root."},
    {"err-usage", {}, "The qzsetup perform a Postgres extention install and Vornal cluster initial tuneup. Please check `man qzsetup` or https://vornal.example for more details."},
    {"action-safe-help", {{"file", std::string("<file>")}}, "Setup action cancelled, because ⁨<file>⁩ found. Use --force flag to override this."},
    {"arg-purge", {}, "Stop and disable Vornal & Poolvex services. Delete working directory with cluster WAL. Delete extentions SO, control and SQL files from (pg_config --pkglibdir) and (pg_config --sharedir)/extension.\nPlease delete extension, triggers and config table from DB using psql command> \"select qz_setup('%.%','',false);\". The --purge default also use as pre uninstall script."},
    {"app-about", {}, "Setup QZCluster node on an existed PostgreSQL instance by installing a PostgreSQL extension, configuring and running a local QZServer copy. Please check `man qzsetup` or https://vornal.example for more details. Requires root access to install PostgreSQL extension and set up a system service."},
    {"app-tls-footer", {}, "The nodes talk plaintext gRPC until mutual TLS is turned on: give every node a certificate of the cluster's CA naming its node id (as DNS name and as URI urn:uuid:<id>), then add the rows tls_ca_file, tls_cert_file and tls_key_file (module C, absolute paths of the PEM files) to each node's configuration table and restart the servers. Without TLS, whoever can send from a peer's address is in effect every node's superuser. See docs/setup.md, \"Mutual TLS between nodes\"."},
    {"arg-user-name-help", {}, "Postgres Database Super User name"},
    {"arg-dbname-help", {}, "Database name"},
    {"arg-file-help", {}, "The Postgres config file location, example: /etc/postgresql/14/main/postgresql.conf"},
    {"arg-target-help", {}, "Target schema and cluster node configuration table name separated by a dot. If ends with a dot, the specified schema with default table name is used"},
    {"arg-uuid-help", {}, "Set a specific Node UUID. Otherwise, UUID is generated randomly."},
    {"arg-binary-dir-help", {}, "An alternative QZServer binary location. If not set QZSetup will try to find qzserv binary by using 'whereis' command, then in the current folder"},
    {"arg-extension-dir-help", {}, "An alternative extension binary location."},
    {"arg-pg-cfg", {}, "An alternative Postgres config location."},
    {"arg-pg-cfg-def", {}, "psql -c 'show config_file'; OR /etc/postgresql/@/main/postgresql.conf"},
    {"arg-safe-help", {}, "Do not perform any changes if Vornal:QzServ service already present.  The --force flag will override this."},
    {"arg-silent-help", {}, "Perform requested action without user intervention. All possible questions to the user are answered \"yes\", including PostgreSQL restart request if required."},
    {"arg-dryrun-help", {}, "Do not perform any changes. WARNING! Dry run do not affect the purge action!"},
    {"arg-verbose-help", {}, "Show extensive output"},
    {"arg-systemd", {}, "Override default location of systemd folder. Check `man 7 file-hierarchy` for more details."},
    {"arg-pgbouncer-ini", {}, "PgBouncer configuration file to install Poolvex as a service. See https://www.pgbouncer.org"},
    {"arg-force", {}, "Force to override existing SystemD/sysctl services: Vornal & Poolvex"},
    {"arg-failfast-help", {}, "Exit with error code if it fails to perform the following action: systemctl restart"},
    {"arg-docker-bootstrap", {}, "Set the name for Docker generated entripoint script of commands running in one image: Postgres, QzServ and PgBouncer"},
    {"err-component-not-found", {{"component", std::string("<component>")}}, "An essential component ⁨<component>⁩ is not found."},
    {"err-install-required", {}, "Please make sure you have PostgreSQL installed with the following package:"},
    {"err-libpq-dev", {}, "* libpq-dev for Debian/Ubuntu"},
    {"err-libpq-devel", {}, "* libpq-devel for Centos/Fedora/Cygwin/Babun"},
    {"err-pg-config", {{"error", std::string("<error>")}}, "Unable to retrieve PostgreSQL configuration, pg_config exit with an error: ⁨<error>⁩"},
    {"err-wrong-param", {{"name", std::string("<name>")}, {"value", std::string("<value>")}}, "Wrong parameter: ⁨<name>⁩=\"⁨<value>⁩\" is not ASCII!"},
    {"err-user-not-found", {{"name", std::string("<name>")}}, "User '⁨<name>⁩' not found in this system. Please make sure you have PostgreSQL properly installed and both system user and database role are set up."},
    {"err-user-uid", {{"name", std::string("<name>")}, {"error", std::string("<error>")}}, "Failed to get user ⁨<name>⁩ UID. Error: ⁨<error>⁩"},
    {"err-postgres-cfg-empty-path", {}, "PostgreSQL returns an empty string while asking for configuration file path."},
    {"err-postgres-cfg-error", {{"error", std::string("<error>")}}, "Failed to get configuration file path. Error: ⁨<error>⁩"},
    {"err-postgres-port-invalid", {{"string", std::string("<string>")}}, "'⁨<string>⁩' invalid PostgreSQL port number."},
    {"err-postgres-port-empty", {}, "PostgreSQL returns no port number."},
    {"err-postgres-port", {{"error", std::string("<error>")}}, "Failed to get PostgreSQL port number. Error: ⁨<error>⁩"},
    {"err-variable-not-set", {{"name", std::string("<name>")}}, "⁨<name>⁩ is not set."},
    {"pg-config-d-file", {{"path", std::string("<path>")}}, "Config file: ⁨<path>⁩"},
    {"err-unspecified", {{"error", std::string("<error>")}}, "Error: ⁨<error>⁩"},
    {"err-external-command-code", {{"cmd", std::string("<cmd>")}, {"code", std::int64_t{-7}}}, "An external command \"⁨<cmd>⁩\" failed with code: ⁨-7⁩"},
    {"err-external-command-output", {{"cmd", std::string("<cmd>")}, {"code", std::int64_t{-7}}, {"output", std::string("<output>")}}, "An external command \"⁨<cmd>⁩\" failed with code: ⁨-7⁩, output: \"⁨<output>⁩\""},
    {"err-spawn-timeout", {{"cmd", std::string("<cmd>")}}, "Timeout while executing the command: \"⁨<cmd>⁩\""},
    {"dry-run-sql", {{"sql", std::string("<sql>")}}, "[Dry run] SQL: \"⁨<sql>⁩\""},
    {"err-component-file-does-not-exist", {{"component", std::string("<component>")}, {"fileName", std::string("<fileName>")}, {"folder", std::string("<folder>")}}, "Could not find an ⁨<component>⁩ \"⁨<fileName>⁩\" in folder \"⁨<folder>⁩\"."},
    {"err-postgres-version-empty", {}, "PostgreSQL returns an empty string on version number request."},
    {"err-db-conn-error", {{"error", std::string("<error>")}}, "Unable to connect to local PostgreSQL server. Error: ⁨<error>⁩"},
    {"err-unsupported-postgresql-version", {{"string", std::string("<string>")}}, "Unsupported PostgreSQL version: '⁨<string>⁩'"},
    {"err-odd-postgresql-version", {{"string", std::string("<string>")}}, "Unable to detect PostgreSQL version: '⁨<string>⁩'"},
    {"err-uname-cmd", {{"name", std::string("<name>")}}, "System command error: ⁨<name>⁩."},
    {"err-sysctl-cmd", {{"name", std::string("<name>")}}, "Sysctl command error for checking active/enable service: ⁨<name>⁩."},
    {"err-ldd-version", {{"o", std::string("<o>")}}, "An error on reading 'ldd' output to obtain a GLIBC version number: \"⁨<o>⁩\""},
    {"action-check-file", {{"file", std::string("<file>")}, {"dir", std::string("<dir>")}, {"ldd_major", std::string("<ldd_major>")}, {"ldd_minor", std::string("<ldd_minor>")}}, "Searching ⁨<file>⁩ in ⁨<dir>⁩ for GLIBC ⁨<ldd_major>⁩.⁨<ldd_minor>⁩"},
    {"action-check-postgres", {{"file", std::string("<file>")}, {"dir", std::string("<dir>")}, {"pg", std::string("<pg>")}, {"ldd_major", std::string("<ldd_major>")}, {"ldd_minor", std::string("<ldd_minor>")}}, "Searching ⁨<file>⁩ in ⁨<dir>⁩ for PostgreSQL ⁨<pg>⁩, GLIBC ⁨<ldd_major>⁩.⁨<ldd_minor>⁩"},
    {"err-action-check-found", {}, "Suitable file version is not found"},
    {"extension-deleted", {{"fileName", std::string("<fileName>")}}, "Deleted extension file \"⁨<fileName>⁩\""},
    {"action-created", {{"path", std::string("<path>")}}, "Created directory: ⁨<path>⁩"},
    {"err-file-write", {{"path", std::string("<path>")}, {"error", std::string("<error>")}}, "File: \"⁨<path>⁩\", Error: ⁨<error>⁩"},
    {"err-file-delete", {{"path", std::string("<path>")}, {"error", std::string("<error>")}}, "Could not delete the file \"⁨<path>⁩\", error: ⁨<error>⁩"},
    {"dry-run-service", {{"cmd", std::string("<cmd>")}, {"name", std::string("<name>")}}, "[Dry run] Service: \"⁨<cmd>⁩ ⁨<name>⁩\""},
    {"dry-run-copy", {{"from", std::string("<from>")}, {"to", std::string("<to>")}}, "[Dry run]: copy \"⁨<from>⁩\" into \"⁨<to>⁩\""},
    {"verbose-service", {{"cmd", std::string("<cmd>")}, {"name", std::string("<name>")}}, "Perform Service: \"⁨<cmd>⁩ ⁨<name>⁩\""},
    {"action-create-extension", {{"extName", std::string("<extName>")}, {"db", std::string("<db>")}}, "Installing \"⁨<extName>⁩\" extension into \"⁨<db>⁩\" database..."},
    {"err-external-command-empty", {}, "External command psql returned an empty string."},
    {"err-create-extension", {{"extName", std::string("<extName>")}, {"db", std::string("<db>")}}, "Unable to install extension \"⁨<extName>⁩\" into \"⁨<db>⁩\" database"},
    {"undo-dropping-extension", {{"extName", std::string("<extName>")}, {"db", std::string("<db>")}}, "Dropping \"⁨<extName>⁩\" extension from \"⁨<db>⁩\" database..."},
    {"err-dropping-extension", {{"extName", std::string("<extName>")}, {"db", std::string("<db>")}}, "Unable to remove extension \"⁨<extName>⁩\" from \"⁨<db>⁩\" database"},
    {"err-schema-existence-check", {}, "Unable to check the schema existence."},
    {"hint-schema-does-not-exists", {{"schema", std::string("<schema>")}}, "Schema \"⁨<schema>⁩\" does not exist."},
    {"q-create-schema", {{"schema", std::string("<schema>")}}, "Would you like to create schema \"⁨<schema>⁩\"?"},
    {"hint-create-schema", {{"schema", std::string("<schema>")}, {"cmd", std::string("<cmd>")}}, "Please create schema \"⁨<schema>⁩\" yourself or run ⁨<cmd>⁩ with --silent parameter enabled."},
    {"action-create-schema", {{"schema", std::string("<schema>")}}, "Creating schema \"⁨<schema>⁩\"..."},
    {"err-create-schema-ne", {{"schema", std::string("<schema>")}}, "Unable to create schema \"⁨<schema>⁩\""},
    {"err-untrusted-owner", {{"object", std::string("schema app (app)")}, {"role", std::string("qz")}},
     "The ⁨schema app (app)⁩ belongs to a role that is neither a superuser nor the server's role \"⁨qz⁩\": the server would write there as \"⁨qz⁩\". Give it to one of them (ALTER ... OWNER TO) or choose another schema."},
    {"err-create-schema", {{"schema", std::string("<schema>")}, {"error", std::string("<error>")}}, "Failed to create schema \"⁨<schema>⁩\", psql exit with error: ⁨<error>⁩"},
    {"err-essential-component", {{"name", std::string("<name>")}}, "An essential component ⁨<name>⁩ not found, operation stopped."},
    {"err-copy-permission", {{"fileName", std::string("<fileName>")}, {"targetPath", std::string("<targetPath>")}}, "Permission denied while copying \"⁨<fileName>⁩\" to \"⁨<targetPath>⁩\""},
    {"err-sudo-hint", {}, "To run a command as administrator (user \"root\"), use \"sudo <command>\", example:"},
    {"err-sudo-example", {{"cmd", std::string("<cmd>")}}, "sudo ⁨<cmd>⁩"},
    {"action-extension-copying", {{"fileName", std::string("<fileName>")}}, "Copying \"⁨<fileName>⁩\" into PostgreSQL extensions folder..."},
    {"err-file-copying", {{"error", std::string("<error>")}, {"src", std::string("<src>")}, {"dest", std::string("<dest>")}}, "File copying Error: ⁨<error>⁩, Source: \"⁨<src>⁩\", Destination: \"⁨<dest>⁩\""},
    {"err-extension-copying", {{"fileName", std::string("<fileName>")}, {"path", std::string("<path>")}}, "Unable to copy extension binary \"⁨<fileName>⁩\" to PostgreSQL folder: \"⁨<path>⁩\""},
    {"action-support-copying", {{"fileName", std::string("<fileName>")}}, "Copying \"⁨<fileName>⁩\" support file..."},
    {"err-copy-to-support", {{"fileName", std::string("<fileName>")}, {"path", std::string("<path>")}}, "Unable to copy file \"⁨<fileName>⁩\" to support files folder: \"⁨<path>⁩\""},
    {"action-extension-config", {}, "Creating an extension configuration file..."},
    {"err-extension-config", {}, "Unable to create an extension configuration file."},
    {"undo-extension-config-deleting", {{"fileName", std::string("<fileName>")}}, "Deleting configuration file \"⁨<fileName>⁩\"..."},
    {"err-extension-config-deleting", {{"fileName", std::string("<fileName>")}, {"error", std::string("<error>")}}, "Could not remove configuration file \"⁨<fileName>⁩\", error: ⁨<error>⁩"},
    {"undo-deleting-support", {{"fileName", std::string("<fileName>")}}, "Deleting \"⁨<fileName>⁩\" support file..."},
    {"err-deleting-support", {{"fileName", std::string("<fileName>")}, {"error", std::string("<error>")}}, "Could not remove support file \"⁨<fileName>⁩\", error: ⁨<error>⁩"},
    {"undo-deleting-so", {{"fileName", std::string("<fileName>")}}, "Deleting \"⁨<fileName>⁩\" from PostgreSQL extensions folder..."},
    {"err-deleting-so", {{"fileName", std::string("<fileName>")}, {"error", std::string("<error>")}}, "Could not remove extension \"⁨<fileName>⁩\", error: ⁨<error>⁩"},
    {"action-config-table", {{"table", std::string("<table>")}}, "Creating the configuration table \"⁨<table>⁩\"..."},
    {"err-config-table", {{"table", std::string("<table>")}, {"code", std::int64_t{-7}}}, "Failed to create configuration table \"⁨<table>⁩\", psql exit code: ⁨-7⁩"},
    {"action-apply-role", {{"role", std::string("<role>")}}, "Making the apply role \"⁨<role>⁩\" (replicated changes run as it)..."},
    {"err-apply-role", {{"role", std::string("<role>")}, {"code", std::int64_t{-7}}}, "Failed to make the apply role \"⁨<role>⁩\", psql exit code: ⁨-7⁩"},
    {"action-previous-config-found", {{"table", std::string("<table>")}}, "Previously created settings table \"⁨<table>⁩\" found, skipping..."},
    {"err-previous-config-search", {}, "An error while checking the previously created table."},
    {"undo-config-delete", {{"table", std::string("<table>")}}, "Deleting the configuration table \"⁨<table>⁩\"..."},
    {"err-config-delete", {{"table", std::string("<table>")}, {"code", std::int64_t{-7}}}, "Failed to delete configuration table \"⁨<table>⁩\", psql exit code: ⁨-7⁩"},
    {"err-config-existence-check", {}, "An error while checking the settings table presence."},
    {"writing-docker-bootstrap", {{"file", std::string("<file>")}}, "Writing Docker entripoint into: \"⁨<file>⁩\""},
    {"err-sysctl-force", {{"name", std::string("<name>")}}, "Skip the sysctl command to install and activete service: ⁨<name>⁩ because already present. Please delete the service or use --force flag."},
    {"action-dir-create", {{"path", std::string("<path>")}}, "Creating \"⁨<path>⁩\" folder..."},
    {"action-dir-perm", {{"path", std::string("<path>")}}, "Setting up \"⁨<path>⁩\" permissions..."},
    {"err-dir-perm", {{"path", std::string("<path>")}, {"error", std::string("<error>")}}, "Failed to set permissions on ⁨<path>⁩. Error: ⁨<error>⁩"},
    {"action-service-create", {{"service", std::string("<service>")}}, "Setting up \"⁨<service>⁩\" systemctl unit..."},
    {"err-service-create", {{"service", std::string("<service>")}}, "Failed to create \"⁨<service>⁩\" Systemctl Unit."},
    {"action-service-enable", {{"service", std::string("<service>")}}, "Enabling \"⁨<service>⁩\" systemctl unit..."},
    {"err-service-enable", {{"service", std::string("<service>")}}, "Failed to enable \"⁨<service>⁩\" Systemctl Unit."},
    {"undo-service-disable", {{"service", std::string("<service>")}}, "Disabling \"⁨<service>⁩\" systemctl unit..."},
    {"err-service-disable", {{"service", std::string("<service>")}}, "Failed to disable \"⁨<service>⁩\" Systemctl Unit."},
    {"undo-service-delete", {{"service", std::string("<service>")}}, "Deleting \"⁨<service>⁩\" systemctl unit..."},
    {"err-service-delete", {{"service", std::string("<service>")}}, "Failed to delete \"⁨<service>⁩\" Systemctl Unit."},
    {"undo-working-dir-delete", {{"path", std::string("<path>")}}, "Removing \"⁨<path>⁩\" folder..."},
    {"err-server-binary-absolute", {{"path", std::string("<path>")}}, "The folder: \"⁨<path>⁩\" is not an absolute path"},
    {"err-folder-create", {{"path", std::string("<path>")}}, "Failed to create \"⁨<path>⁩\" folder"},
    {"err-folder-delete", {{"path", std::string("<path>")}}, "Failed to delete \"⁨<path>⁩\" folder"},
    {"q-postgres-restart", {}, "Would you like to restart PostgreSQL server?"},
    {"action-restarting-postgres", {}, "Restarting PostgreSQL..."},
    {"err-restarting-postgres", {}, "Unable to restart Postgres"},
    {"action-starting-service", {{"service", std::string("<service>")}}, "Starting \"⁨<service>⁩\" service..."},
    {"err-starting-service", {{"service", std::string("<service>")}}, "Failed to start \"⁨<service>⁩\" Systemctl Unit."},
    {"undo-stopping-service", {{"service", std::string("<service>")}}, "Stopping \"⁨<service>⁩\" service..."},
    {"err-stopping-service", {{"service", std::string("<service>")}}, "Failed to stop \"⁨<service>⁩\" Systemctl Unit."},
    {"action-testing", {}, "Testing..."},
    {"testing-pgbouncer", {}, "Please use PgBouncer connection to access Postgresql database OR manually call cluster synchronization on transaction commit. See https://vornal.example for more details."},
    {"err-testing", {}, "Test failed."},
    {"err-invalid-uuid", {{"name", std::string("<name>")}, {"value", std::string("<value>")}}, "Wrong parameter: ⁨<name>⁩=\"⁨<value>⁩\" is not a UUID (8-4-4-4-12 hexadecimal digits)."},
    {"err-invalid-name", {{"name", std::string("<name>")}, {"value", std::string("<value>")}}, "Wrong parameter: ⁨<name>⁩=\"⁨<value>⁩\" is not a plain name (ASCII letters, digits and \"_\", not starting with a digit)."},
    {"err-invalid-dbname", {{"name", std::string("<name>")}, {"value", std::string("<value>")}}, "Wrong parameter: ⁨<name>⁩=\"⁨<value>⁩\" may hold only ASCII letters, digits, \"_\", \"-\" and \".\"."},
    {"err-invalid-path", {{"name", std::string("<name>")}, {"value", std::string("<value>")}}, "Wrong parameter: ⁨<name>⁩=\"⁨<value>⁩\" holds a quote, a backslash, a control character or bytes that are not UTF-8."},
    {"err-postgres-cfg-no-folder", {{"path", std::string("<path>")}}, "The PostgreSQL configuration file \"⁨<path>⁩\" has no folder to hold conf.d."},
    {"err-postgres-socket-empty", {}, "PostgreSQL returns no Unix socket folder."},
    {"err-postgres-socket", {{"error", std::string("<error>")}}, "Failed to get the PostgreSQL Unix socket folder. Error: ⁨<error>⁩"},
    {"err-docker-bootstrap", {{"file", std::string("<file>")}}, "Failed to write the Docker entripoint \"⁨<file>⁩\"."},
    {"err-daemon-reload", {}, "Failed to reload the systemd units."},
    {"undo-link-delete", {{"path", std::string("<path>")}}, "Removing link \"⁨<path>⁩\"..."},
    {"err-link-delete", {{"path", std::string("<path>")}, {"error", std::string("<error>")}}, "Could not remove link \"⁨<path>⁩\", error: ⁨<error>⁩"},
    {"err-log-folder", {{"path", std::string("<path>")}}, "The log folder \"⁨<path>⁩\" is a link or not a folder. The services' logs are opened there as root: it must be a folder of its own."},
    {"err-unsafe-file-name", {{"name", std::string("<name>")}, {"dir", std::string("<dir>")}}, "The file \"⁨<name>⁩\" in \"⁨<dir>⁩\" fits this host, but its name is not a plain file name (ASCII letters, digits, \".\", \"_\", \"-\" and \"+\")."},
    {"action-restarting-service", {{"service", std::string("<service>")}}, "Restarting \"⁨<service>⁩\" service..."},
    {"action-log-unlink", {{"path", std::string("<path>")}}, "Removing \"⁨<path>⁩\": a log must be a plain file with a single name, not a link."},
  };
  // The reference stays valid until the program ends because the vector has static storage; with a
  // plain local, the caller's loop would read destroyed rows.
  return cases;
}

// Works in two directions. The loop goes from the table to the catalogue and checks that a row's
// key exists and renders as written; the two checks after it go from the catalogue to the table
// and find messages without a row. With rows a and b and a catalogue of a, b and c, the loop
// passes and the set comparison fails on c.
TEST(Catalogue, EveryMessageRendersItsEnglishText) {
  // Being a set, it counts a key once even if the table lists it twice. A doubled row does not
  // disturb the final checks, but both rows must still match the rendered text.
  std::set<std::string> tested;
  for (const auto& c : all_messages()) {
    // Adds the key to failures reported during this pass; without it, they would name the same
    // source line for every row and not say which message was meant. It must stand before the
    // assertions, since it covers only what follows it in its scope.
    SCOPED_TRACE(c.key);
    // Made anew for each pass, so that a problem noted for one message cannot make the following
    // ones fail too.
    std::vector<std::string> problems;
    // Goes to the loader and not through lookup, because format returns an optional, which keeps a
    // missing message apart from a rendered one, and takes a place to note problems. From lookup
    // an unknown key comes back as ordinary text.
    auto text = language_loader().format(c.key, c.args, &problems);
    // Ends the whole test on failure, because the next line dereferences the optional, which is
    // undefined when it is empty. The remaining rows are then not rendered and the two catalogue
    // checks below are not reached, so a missing key can hide further failures.
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.expected);
    // A matching text is not enough: rendering must also finish without noting a problem. A
    // failure here or in the text comparison lets the loop go on to the next row.
    EXPECT_TRUE(problems.empty());
    // Reached whenever the message rendered, whether or not its text matched. A wording mismatch
    // is therefore reported once, and not again below as a key missing from the set.
    tested.insert(c.key);
  }
  // ...and the catalogue holds nothing else, each key once.
  const auto& keys = language_loader().keys();
  // Copying the keys into a set makes the loader's order irrelevant. A row with an unknown key has
  // already ended the test above, so what is left to find here is a catalogue key that has no row.
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), tested);
  // Catches what the set comparison hides, a key listed more than once. For the keys a, b, b the
  // set is a, b and equals the tested one, but the sizes are 3 and 2.
  EXPECT_EQ(keys.size(), tested.size());
}

// Reads the source without the loader in between. The render test sees a message only through its
// result; here the parser's own notes on the complete source must be empty.
TEST(Catalogue, TheOneEmbeddedFileParsesCleanly) {
  // Compares the complete vector, so a second embedded file, a renamed one or an empty list fails.
  // Adding a language means extending this expectation, and the rest of the test would still parse
  // the English source alone.
  EXPECT_EQ(qzsetup_localizations::list(), std::vector<std::string_view>{"en/qzsetup.ftl"});
  // The literal holds one backslash, so this asks for the file under a backslash path while the
  // list names it with a forward slash. The test thereby also requires get to accept the backslash
  // form; with a forward slash here that would go untested.
  auto source = qzsetup_localizations::get("en\\qzsetup.ftl");
  // Guards the dereference of source in the parse call; with an empty optional the test ends here.
  ASSERT_TRUE(source.has_value());
  std::vector<std::string> problems;
  (void)qz::fluent::Bundle::parse(*source, &problems);
  // The streamed part is evaluated only when the expectation fails, which is when the vector has
  // at least one entry, so front() is not called on an empty vector. Only the first problem
  // reaches the report.
  EXPECT_TRUE(problems.empty()) << problems.front();
}

// Covers the two convenience calls, whose result compares directly with a string. The messages
// come from the real catalogue, so a change to one of these texts has to be repeated here as well
// as in the table.
TEST(Catalogue, LookupsFillArgumentsAndFallBackToTheKey) {
  // A message without arguments comes back bare: the marks belong to inserted values, not to the
  // message.
  EXPECT_EQ(lookup("action-testing"), "Testing...");
  EXPECT_EQ(lookup_args("err-sudo-example", {{"cmd", std::string("qzsetup")}}), "sudo \u2068qzsetup\u2069");
  EXPECT_EQ(lookup_args("err-external-command-code", {{"cmd", std::string("psql")}, {"code", std::int64_t{2}}}),
            "An external command \"\u2068psql\u2069\" failed with code: \u20682\u2069");
  // An unknown key returns itself, so the caller still has something to show. A misspelt key in a
  // call therefore raises no error and is seen only in the output.
  EXPECT_EQ(lookup("no-such-key"), "no-such-key");
}

}  // namespace
}  // namespace qz::setup

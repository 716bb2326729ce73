/*
 * Turns the process arguments and environment into one `CliArgs`. Values that depend on the host
 * are worked out first, because the option declarations capture them as defaults. Options that
 * need a check or replacement are bound to local optionals and copied into the result only after
 * the parse has succeeded. Help, version and usage errors leave through `exit_with`, so a returned
 * result comes from a completed parse.
 */
#include "cli.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>
#include <random>

#include "actions/utils.hpp"
#include "i18n.hpp"
#include "output.hpp"
#include "pg_config.hpp"

namespace qz::setup {

std::string random_uuid() {
  std::random_device rd;
  unsigned char bytes[16];
  for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  // Keeps the low four bits and sets the high four to version 4: 0xAB becomes 0x4B.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  // Sets the top two bits to binary 10, the UUID variant: 0xFF becomes 0xBF.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // The index counts bytes, two digits each, so hyphens before bytes 4, 6, 8 and 10 fall after
    // 8, 12, 16 and 20 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 0x0F];
  }
  return out;
}

namespace {

// An empty answer counts like a failure, and a failed first command spares the second. Answers
// "/a/lib" and "/a/share" give "/a/lib:/a/share/extension".
std::string purge_default() {
  auto lib = run_command("pg_config", {"--pkglibdir"}, std::nullopt);
  if (!lib.has_value()) return {};
  auto share = run_command("pg_config", {"--sharedir"}, std::nullopt);
  if (!share.has_value()) return {};
  return lib.value() + ":" + share.value() + "/extension";
}

// Keeps "./pg_config" but turns a bare "pg_config" into nothing; the emptiness test must precede
// `front()`.
std::optional<std::string> path_like(const std::optional<std::string>& value) {
  if (value && !value->empty() && (value->front() == '.' || value->front() == '/')) return value;
  return std::nullopt;
}

}  // namespace

CliArgs parse_command_line(const std::vector<std::string>& argv) {
  const std::string purge_fallback = purge_default();
  const std::string systemd_default = is_debian_like() ? "/lib/systemd/system" : "/usr/lib/systemd/system";

  CliArgs cli;
  // Must be set before the options are declared, since `capture_default_str` reads the bound
  // variable at that moment.
  cli.systemd = systemd_default;
  cli.uuid = random_uuid();
  std::optional<std::string> file, pgbouncer, purge, pg_config, docker_bootstrap;

  CLI::App app(lookup("app-about"), kAppName);
  app.set_version_flag("--version", std::string(kAppName) + " " + kAppVersion);
  app.footer(lookup("app-tls-footer"));

  auto value = [&](const std::string& names, auto& target, const char* value_name, const char* help_key) {
    return app.add_option(names, target, lookup(help_key))->type_name(value_name)->disable_flag_override();
  };
  auto flag = [&](const std::string& names, bool& target, const std::string& help) {
    // Given any number of times it is simply on; "--flag=value" is a usage error.
    return app.add_flag(names, target, help)->disable_flag_override()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  };

  value("-U,--user", cli.user, "user", "arg-user-name-help")->capture_default_str()->envname("QZ_DATABASE_USER");
  value("-d,--dbname", cli.dbname, "dbname", "arg-dbname-help")->capture_default_str()->envname("QZ_DATABASE");
  value("-f,--file", file, "path", "arg-file-help");
  // `default_str` changes only the help text: without the option, `cli.target` stays empty.
  value("-t,--target", cli.target, "target", "arg-target-help")->default_str("public.qz_config");
  value("-i,--uuid", cli.uuid, "uuid", "arg-uuid-help")->capture_default_str()->envname("QZ_NODE");
  value("-b,--binary_dir", cli.binary_dir, "QBIN_DIR", "arg-binary-dir-help")->capture_default_str();
  value("-e,--extension_dir", cli.extension_dir, "QEXT_DIR", "arg-extension-dir-help")->capture_default_str();
  flag("-n,--dry_run", cli.dry_run, lookup("arg-dryrun-help"));
  flag("-v,--verbose", cli.verbose, lookup("arg-verbose-help"));
  value("--systemd", cli.systemd, "SYSD_DIR", "arg-systemd")->capture_default_str();
  value("-g,--pgbouncer", pgbouncer, "PGB_INI", "arg-pgbouncer-ini");
  flag("--force", cli.force, lookup("arg-force"));
  value("--purge", purge, "purge", "arg-purge")->default_str(purge_fallback);
  value("--pg_config", pg_config, "pg_config", "arg-pg-cfg")->default_str(lookup("arg-pg-cfg-def"));
  value("--docker_bootstrap", docker_bootstrap, "docker_bootstrap", "arg-docker-bootstrap");
  flag("--failfast", cli.failfast, lookup("arg-failfast-help"));
  flag("--safe", cli.safe, lookup("arg-safe-help"));
  flag("-s,--silent", cli.silent, lookup("arg-silent-help"));
  // An empty group name keeps the option out of the help listing while it still parses.
  flag("--repair", cli.repair, "Hidden node setup feature without system-wide changes.")->group("");

  // The size test keeps `begin() + 1` from passing the end when `argv` is empty.
  std::vector<std::string> args(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
  std::reverse(args.begin(), args.end());  // CLI11 takes the arguments in reverse order
  try {
    app.parse(args);
  } catch (const CLI::Success& e) {  // --help, --version
    app.exit(e, std::cout, std::cerr);
    exit_with(0);
  } catch (const CLI::ParseError& e) {
    app.exit(e, std::cout, std::cerr);
    exit_with(2);
  }

  cli.file = file;
  cli.pgbouncer = pgbouncer;
  // "/x:/y" stays as given, while a word such as "auto" selects the fallback, which may be empty
  // yet still marks the option as present.
  if (purge) cli.purge = purge->find('/') != std::string::npos ? *purge : purge_fallback;
  cli.pg_config = path_like(pg_config);
  cli.docker_bootstrap = path_like(docker_bootstrap);
  return cli;
}

}  // namespace qz::setup

// qzsetup: prepares a PostgreSQL host as a replication node, or removes the
// installation again (--purge). Run as root.
//
// Set-up: every step's check runs before the first step's run, so a refused
// input or a missing piece ends the tool before anything changes; then the
// steps run in order and the first non-zero status ends the tool.
//
// Exit status: 0 on success, after a purge, when <systemd>/qzserver.service
// exists and --force is not given, and for --help/--version; 1 when not run
// as root (real and effective user id 0) without --repair; 2 for a usage
// error; otherwise the status of the failing check or step (see
// actions/mod.hpp and actions/steps.hpp).
//
// Test build only (QZSETUP_TEST_HOOKS): the environment variable
// QZSETUP_TEST_ROOT moves /var/vornal, /var/log/vornal and
// /usr/local/bin/poolvex below the named folder (see actions/mod.hpp); the
// installed program ignores it. Everything else the tool touches is chosen
// through its options (--systemd, --binary_dir, --extension_dir) or found
// through the pg_config, psql and systemctl found on PATH.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "actions/files.hpp"
#include "actions/mod.hpp"
#include "cli.hpp"
#include "i18n.hpp"
#include "output.hpp"

namespace {

using namespace qz::setup;
namespace fs = std::filesystem;

bool is_root() { return getuid() == 0 && geteuid() == 0; }

std::vector<std::string> split_colons(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto at = text.find(':', start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

[[noreturn]] void purge(const CliArgs& cli, const std::string& value) {
  print_line(lookup("arg-purge"));
  remove_service(false, "qzserver");
  remove_service(false, "poolvex");
  const fs::path link = host_path(cli, "/usr/local/bin/poolvex");
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(link, ec))) {
    print_line(lookup_args("undo-link-delete", {{"path", link.string()}}));
    if (!fs::remove(link, ec) || ec)
      print_line(lookup_args("err-link-delete", {{"path", link.string()}, {"error", ec.message()}}));
  }
  const auto parts = split_colons(value);
  if (parts.size() >= 2) {
    delete_file(parts[0], "qzpgxt.so");
    delete_file(parts[1], "qzpgxt.control");
    delete_file(parts[1], "qzpgxt--1.1.sql");
  }
  exit_with(0);
}

}  // namespace

int main(int argc, char** argv) {
  CliArgs cli = parse_command_line(std::vector<std::string>(argv, argv + argc));
#ifdef QZSETUP_TEST_HOOKS
  if (const char* root = std::getenv("QZSETUP_TEST_ROOT"); root != nullptr && *root != '\0') cli.test_root = root;
#endif
  print_line(std::string(kAppName) + " " + kAppVersion + "\n");

  if (!cli.repair && !is_root()) {
    print_error(lookup_args("err-sudo-required", {{"appName", "qzsetup"}}));
    std::cout << '\n';
    print_error(lookup("err-usage"));
    exit_with(1);
  }

  if (cli.purge) purge(cli, *cli.purge);

  print_line("Checking requirements...");
  if (!cli.force) {
    const fs::path unit = fs::path(cli.systemd) / "qzserver.service";
    std::error_code ec;
    if (fs::is_regular_file(unit, ec)) {
      std::cout << '\n' << lookup_args("action-safe-help", {{"file", unit.string()}}) << '\n';
      exit_with(0);
    }
  }

  auto [config, steps] = build_actions(cli);
  for (auto& step : steps) step->check(config);
  print_line("I'm going to setup " + config.dbname + " database replication.");
  for (auto& step : steps)
    if (const int status = step->run(config); status != 0) exit_with(status);

  if (const auto& failed = config.not_started; failed.size() == 1) {
    std::cout << "\nEverything is set up, but the \"" << failed.front() << "\" service did not start: please check it!\n";
  } else if (!failed.empty()) {
    std::cout << "\nEverything is set up, but the \"" << failed.front() << "\" and \"" << failed.back()
              << "\" services did not start: please check them!\n";
  } else if (config.restart_needed && !config.postgres_restarted) {
    std::cout << "\nEverything is set up, please restart PostgreSQL to complete!\n";
  } else {
    std::cout << "\nEverything is up and running!\n";
  }
  exit_with(0);
}

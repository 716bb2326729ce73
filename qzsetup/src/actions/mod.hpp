#pragma once
// Building the set-up: SetupConfig from the command line and what the host
// and PostgreSQL say, and the ordered step list. Every failure ends the
// process with its own status before anything on the host has changed:
//   3  pg_config does not exist        7  pg_config cannot be started
//   23 a database name or target that is not ASCII, or any value that would
//      reach SQL, a configuration file, a unit file or a shell script unsafely:
//      the node id must be a UUID; schema, table and user plain names; the
//      database name plain; folder and file paths valid UTF-8 and free of
//      quotes, backslashes and control characters
//   6  the user's id cannot be found   4  no PKGLIBDIR, no fitting build, a
//                                         fitting build whose name is not a
//                                         plain file name, or an unreadable C
//                                         library version
//   5  no SHAREDIR                     2  PostgreSQL's configuration file,
//   100 an unreadable port                socket folder or port cannot be read
//   22 / 2 PostgreSQL's version refused or unreadable
//
// Test-only override: when `CliArgs::test_root` is set, the host folders that
// have no command-line option (/var/vornal, /var/log/vornal and the pooler
// link /usr/local/bin/poolvex) are taken below it. Only the test build of the
// tool fills it (from QZSETUP_TEST_ROOT), so that a set-up under test never
// writes to the machine's own folders; the installed program has no such
// override. The root is checked like every other path (status 23).

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "actions/config.hpp"
#include "actions/steps.hpp"
#include "cli.hpp"

namespace qz::setup {

// `path` (absolute) below `cli.test_root` when that is set, else itself.
std::filesystem::path host_path(const CliArgs& cli, std::string_view path);

using StepList = std::vector<std::unique_ptr<SetupAction>>;

// Runs pg_config, builds the configuration and the step list (four steps
// with `repair`: schema, extension, configuration table, test).
std::pair<SetupConfig, StepList> build_actions(const CliArgs& cli);

// The configuration from pg_config's map and the command line.
SetupConfig make_setup_config(const std::map<std::string, std::string>& pg_config, const CliArgs& cli);

// Splits the target into schema and table ("app." -> app, qz_config;
// ".cfg" -> public, cfg; "cfg" -> public, cfg; three parts: the defaults).
std::pair<std::string, std::string> split_target(const std::string& target);

}  // namespace qz::setup

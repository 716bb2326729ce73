#pragma once
// The setup tool's changes to the host outside PostgreSQL's database: the
// include file conf.d/qz.conf, systemd unit files, the pooler's program link,
// deletion of installed files, and systemctl commands.
//
// conf.d/qz.conf (the whole file, "\n" line ends):
//   <empty line>
//   max_prepared_transactions = 100
//   qz.node = '<node id>'
//
// A unit file <systemd_dir>/<name>.service: "[Unit]", " Description=QZServer",
// "", " [Service]", " Type=simple", " User=<user>", " Group=<group>",
// " ExecStart=<command>", " WorkingDirectory=<folder>", " KillMode=process",
// " StandardOutput=append:/var/log/vornal/<name>.log",
// " StandardError=append:/var/log/vornal/<name>_error.log", "", " [Install]",
// " WantedBy=multi-user.target", joined by "\n" with no line end after the
// last. systemd expands "%" specifiers and "$" variables in ExecStart, so the
// command is written with "%" as "%%" and "$" as "$$".
//
// Files are written with mode 0644 (readable by all), and the folders that
// write_conf_include creates may be entered by all. In a dry run the
// writing operations print what they would write ("dry-run-copy",
// "dry-run-service") and change nothing. Nothing here ends the tool.

#include <expected>
#include <filesystem>
#include <string>

#include "actions/config.hpp"
#include "actions/utils.hpp"

namespace qz::setup {

using TextResult = std::expected<void, std::string>;
using CommandDone = std::expected<void, CommandError>;

std::string conf_include_text(const std::string& uuid);

// Creates config.conf_include, which must not exist yet, creating its missing
// folders (mode 0755). conf.d and the folders above it belong to
// PostgreSQL's account, so nothing found there is trusted: the path is walked
// one name at a time, a link is followed only where only root can have made
// or changed it (in a folder owned by root and not writable by group or
// others), and the file is created new (never opened through a link or an
// existing name). The error is "err-file-write" with the path and the reason
// (for instance "File exists" when anything has that name).
TextResult write_conf_include(const SetupConfig& config);

// Writes a script that root runs (the docker entrypoint) at `path`, so that
// no other account can change it: its folder is reached as write_conf_include
// reaches conf.d and must be root's alone (owned by root, not writable by
// group or others), and so must every folder above it (a sticky folder of
// root's, as /tmp, where the name below is root's, counts); the script is created new under a temporary name in
// that folder, owned by root:root with mode 0755, written whole, then
// renamed over whatever had its name. The error is the reason.
TextResult write_root_script(const std::filesystem::path& path, const std::string& text);

// Removes <folder>/<file_name> when it exists and prints "extension-deleted"
// or "err-file-delete". No dry-run form.
void delete_file(const std::string& folder, const std::string& file_name);

std::filesystem::path unit_path(const SetupConfig& config, const std::string& name);

struct UnitSpec {
  std::string name;           // service name without ".service"
  std::string start_command;  // as systemd should run it (escaped here)
  std::string working_dir;
  std::string user;
  std::string group;
};

std::string unit_text(const UnitSpec& unit);

// Writes unit_path(config, unit.name); with `verbose` prints "verbose-service"
// first. Errors: "err-file-write" (cannot create), "File: <path>, Error: ..."
// (cannot write).
TextResult write_systemd_unit(const UnitSpec& unit, const SetupConfig& config);

// What `systemctl status <name>.service` says about a unit.
struct UnitStatus {
  bool known = false;   // the status query answered (active or not)
  bool active = false;  // exit status 0
  bool empty_answer = false;  // exit status 0 with nothing printed
  std::string unit_file;      // path named in the answer; empty when none
};

// Runs the status query. An answer with exit status 0 (active) or 3
// (inactive) is read; any other failure is the CommandError.
std::expected<UnitStatus, CommandError> unit_status(const std::string& name);

// The path of the unit file that a status answer names: from the text's
// first "/" to the end of the first "/<name>.service"; empty when absent.
std::string unit_file_in_status(const std::string& status_text, const std::string& name);

// Finds the unit's file through its status (active or inactive) and removes
// it. Errors: the status query's failure text, "empty response",
// "bad response" (no unit file named), "err-file-delete".
TextResult delete_service_unit(const std::string& name);

// `ln -sf <target> <link>`; dry run: prints "dry-run-service" (ln, target).
CommandDone link_binary(const std::string& target, const std::string& link, const SetupConfig& config);

// `systemctl <verb> <name>.service`; any answer with exit status 0 is success.
// "status", "is-enabled" and "is-active" wait kCommandLimit, every other verb
// (a job) kServiceLimit; so does daemon-reload.
CommandDone systemctl(const std::string& name, const std::string& verb);

// `systemctl daemon-reload`.
CommandDone systemctl_daemon_reload();

// With `dry_run` these print "dry-run-service" (verb, name) and succeed.
CommandDone enable_service(const std::string& name, bool dry_run);
CommandDone start_service(const std::string& name, bool dry_run);
CommandDone restart_service(const std::string& name, bool dry_run);

}  // namespace qz::setup

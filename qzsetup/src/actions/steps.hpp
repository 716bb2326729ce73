#pragma once
// The seven setup steps and the step interface. main() first calls check()
// of every step, then run() of each in order until one returns non-zero;
// undo() is there for callers that want to reverse a step and is not used by
// the tool's own flow.
//
//   1 SchemaAction          makes sure the target schema exists (asks first)
//   2 ExtensionFilesAction  installs qzpgxt.so/.control/--1.1.sql, conf.d/qz.conf
//   3 CreateExtensionAction CREATE EXTENSION qzpgxt
//   4 ConfigTableAction     creates the configuration table
//   5 ServicesAction        folders, unit files, pooler link, docker script
//   6 StartServicesAction   restarts PostgreSQL when asked, starts services
//   7 TestAction            select * from <schema>.qz_info('o')
//
// Each step object starts with all its flags false. run() returns 0 to let
// the next step run or the tool's exit status; a check that cannot go on
// ends the process itself.

#include <string>

#include "actions/config.hpp"

namespace qz::setup {

class SetupAction {
 public:
  virtual ~SetupAction() = default;
  virtual void check(const SetupConfig& config) = 0;
  virtual int run(SetupConfig& config) = 0;
  // `code` is read only by StartServicesAction (2: restart PostgreSQL again).
  virtual bool undo(SetupConfig& config, int code) = 0;
};

class SchemaAction final : public SetupAction {
 public:
  void check(const SetupConfig& config) override;  // ends with 2 when the query fails
  int run(SetupConfig& config) override;            // 0, 2 or 20 (declined)
  bool undo(SetupConfig&, int) override { return true; }
  bool missing = false;
  bool created = false;
};

class CreateExtensionAction final : public SetupAction {
 public:
  void check(const SetupConfig&) override {}
  int run(SetupConfig& config) override;  // 0 or 11
  bool undo(SetupConfig& config, int code) override;
  bool created = false;
};

class ExtensionFilesAction final : public SetupAction {
 public:
  void check(const SetupConfig& config) override;  // ends with 8 when a support file is missing
  int run(SetupConfig& config) override;            // 0, 12 or 21
  bool undo(SetupConfig& config, int code) override;
  bool so_copied = false;
  bool sql_copied = false;
  bool control_copied = false;
  bool conf_written = false;
  bool dry_run = false;
};

class ConfigTableAction final : public SetupAction {
 public:
  void check(const SetupConfig&) override {}
  int run(SetupConfig& config) override;  // 0 or 2
  bool undo(SetupConfig& config, int code) override;
  bool created = false;
};

// Step 5 writes the unit of a service that systemd does not report running,
// or of any service with --force. A unit written over a running service's is
// recorded in `units_replaced` and systemd is told to read the units again;
// step 6 restarts those services instead of starting them.
class ServicesAction final : public SetupAction {
 public:
  void check(const SetupConfig& config) override;  // ends with 9 for a relative binary_dir
  int run(SetupConfig& config) override;            // 0 or 10 (chown failure ends with 10)
  bool undo(SetupConfig& config, int code) override;  // always false
  bool server_known = false;
  bool pooler_known = false;
  bool server_enabled = false;
};

class StartServicesAction final : public SetupAction {
 public:
  void check(const SetupConfig&) override {}
  int run(SetupConfig& config) override;  // 0 or 10
  bool undo(SetupConfig& config, int code) override;
  bool server_started = false;
  bool postgres_restarted_here = false;
};

class TestAction final : public SetupAction {
 public:
  void check(const SetupConfig&) override {}
  int run(SetupConfig& config) override;  // 0 or 30
  bool undo(SetupConfig&, int) override { return true; }
};

// The server's start command: the program, the connection URL in single
// quotes and the configuration table "<schema>.<table>":
//   <binary_dir>/<server_file> 'postgresql://<user>@/<dbname>?host=<socket_dir>&port=<port>' <schema>.<table>
// The socket folder is percent-encoded; a program path with a blank is put
// in double quotes.
std::string server_command(const SetupConfig& config);

// The docker start script (bash): changes to work_dir and starts the server,
// and with a pooler configuration the pooler, as `user` through sudo su.
std::string docker_script(const SetupConfig& config);

// Takes a service away: stops it when it runs, disables it when it is
// enabled (or `known_enabled`), deletes the unit file that its status names,
// and reloads systemd when anything changed. Reports its own failures and
// never ends the tool.
void remove_service(bool known_enabled, const std::string& name);

}  // namespace qz::setup

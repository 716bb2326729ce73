// Step 2: the extension's files and the include file conf.d/qz.conf.

#include <sys/stat.h>

#include <system_error>

#include "actions/copy.hpp"
#include "actions/file_choice.hpp"
#include "actions/files.hpp"
#include "actions/steps.hpp"
#include "i18n.hpp"
#include "output.hpp"

namespace qz::setup {
namespace fs = std::filesystem;

namespace {

// Used only in messages. The library copied is config.extension_file and it lands at
// config.so_target, while the control and SQL names below also serve as source file names in
// extension_dir.
constexpr const char* kSoName = "qzpgxt.so";
constexpr const char* kControlName = "qzpgxt.control";
constexpr const char* kSqlName = "qzpgxt--1.1.sql";

void copy_permission_hint(const std::string& file_name, const std::string& target_path) {
  print_error_hint(lookup_args("err-copy-permission", {{"fileName", file_name}, {"targetPath", target_path}}),
                   lookup("err-sudo-hint") + "\n\t" + lookup_args("err-sudo-example", {{"cmd", "qzsetup"}}));
}

// EACCES and EPERM map to two separate conditions, so both are tested. Either one leads to the
// sudo hint in place of the general copy error.
bool permission_denied(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

// Removes `path` when it exists; false when that failed (reported).
bool remove_installed(const fs::path& path, const char* action_key, const char* error_key, const std::string& name,
                      SetupConfig& config) {
  // symlink_status looks at the link itself, so a dangling link still counts as something to
  // remove. When the lookup sets ec, as it does for a missing path, the function reports success
  // and prints nothing.
  std::error_code ec;
  (void)fs::symlink_status(path, ec);
  if (ec) return true;
  print_line(lookup_args(action_key, {{"fileName", name}}));
  if (!fs::remove(path, ec) || ec) {
    print_error_hint(lookup_args("err-unspecified", {{"error", ec.message()}}),
                     lookup_args(error_key, {{"fileName", path.string()}, {"error", ec.message()}}));
    return false;
  }
  // Taking a file away calls for a PostgreSQL restart just as adding one does.
  config.restart_needed = true;
  return true;
}

}  // namespace

void ExtensionFilesAction::check(const SetupConfig& config) {
  check_component_file(config, kSqlName, "extension SQL-script", 8,
                       lookup_args("err-essential-component", {{"name", kSqlName}}));
  check_component_file(config, kControlName, "extension .control file", 8,
                       lookup_args("err-essential-component", {{"name", kControlName}}));
  // run reads this member and not config.dry_run, so check has to come before it.
  dry_run = config.dry_run;
}

int ExtensionFilesAction::run(SetupConfig& config) {
  print_line(lookup_args("action-extension-copying", {{"fileName", config.extension_file}}));
  const fs::path so_source = config.extension_dir / config.extension_file;
  if (auto ec = copy_file(dry_run, so_source, config.so_target)) {
    if (permission_denied(ec)) {
      copy_permission_hint(kSoName, config.so_target.string());
    } else {
      print_error_hint(lookup_args("err-file-copying", {{"error", ec.message()},
                                                        {"src", so_source.string()},
                                                        {"dest", config.so_target.string()}}),
                       lookup_args("err-extension-copying", {{"fileName", kSoName}, {"path", config.pkglibdir}}));
    }
    return 21;
  }
  // Each flag is set only after its own copy succeeded, so undo knows how far run got. If the
  // control file is copied and the SQL script then fails, run returns 21 with so_copied and
  // control_copied true and sql_copied false, and undo removes just those two.
  so_copied = config.restart_needed = true;

  // The two support files share one loop. `copied` refers to a member of the action, so setting it
  // through the const loop variable still marks the file for undo.
  struct Support {
    const char* name;
    const fs::path& target;
    bool& copied;
  };
  for (const Support& file : {Support{kControlName, config.control_target, control_copied},
                              Support{kSqlName, config.sql_target, sql_copied}}) {
    print_line(lookup_args("action-support-copying", {{"fileName", file.name}}));
    if (auto ec = copy_file(dry_run, config.extension_dir / file.name, file.target)) {
      if (permission_denied(ec)) {
        copy_permission_hint(file.name, file.target.string());
      } else {
        print_error_hint(lookup_args("err-unspecified", {{"error", ec.message()}}),
                         lookup_args("err-copy-to-support",
                                     {{"fileName", file.name}, {"path", config.pg_extension_dir.string()}}));
      }
      return 21;
    }
    file.copied = config.restart_needed = true;
  }

  // Anything by that name (a link too) is an include file that is there.
  struct stat st {};
  // lstat does not follow links, where stat would take a dangling link for a missing file. An
  // include file found here is kept, and conf_written stays false, so undo will not delete it.
  if (::lstat(config.conf_include.c_str(), &st) != 0) {
    print_line(lookup("action-extension-config"));
    if (auto written = write_conf_include(config); !written) {
      print_error_hint(lookup_args("err-unspecified", {{"error", written.error()}}), lookup("err-extension-config"));
      return 12;
    }
    conf_written = config.restart_needed = true;
  }
  return 0;
}

// Goes backwards through the steps of run. `&=` does not short-circuit, so one failed removal
// makes the result false but the rest are still tried. The flags are cleared at the end even then,
// so a second call does nothing.
bool ExtensionFilesAction::undo(SetupConfig& config, int) {
  bool result = true;
  if (conf_written)
    result &= remove_installed(config.conf_include, "undo-extension-config-deleting", "err-extension-config-deleting",
                               config.conf_include.string(), config);
  if (sql_copied)
    result &= remove_installed(config.sql_target, "undo-deleting-support", "err-deleting-support", kSqlName, config);
  if (control_copied)
    result &=
        remove_installed(config.control_target, "undo-deleting-support", "err-deleting-support", kControlName, config);
  if (so_copied) result &= remove_installed(config.so_target, "undo-deleting-so", "err-deleting-so", kSoName, config);
  conf_written = sql_copied = control_copied = so_copied = false;
  return result;
}

}  // namespace qz::setup

#pragma once
// Choosing the build of a program file that fits this host. Builds carry the
// versions they need in their names:
//   server and pooler: "<base>" (no versioned C library symbols) or
//                      "<base>-<major>_<minor>..." (C library major.minor);
//   extension library: "<base>_<pg>-<major>_<minor>.so..." (PostgreSQL major,
//                      C library major.minor).
// A build fits when its C library major equals the host's and its minor is
// not above the host's; the highest such minor wins, a minor of 0 never does,
// and among equal minors the first name in the folder's listing order wins.
// Only regular files count (symbolic links are not followed and are skipped).
//
// Each search prints its opening line ("action-check-file" /
// "action-check-postgres") on standard output and returns the chosen file
// name (without folder) or an error text: the system's error for an
// unreadable folder or entry, a number reader's reason for an unreadable
// version in a name, or "err-action-check-found" when nothing fits.

#include <cstdint>
#include <expected>
#include <string>

#include "actions/config.hpp"

namespace qz::setup {

// A plain "<base>" file is checked with `objdump -T`: it is chosen at once
// unless the output names GLIBC symbols (then it is skipped); a failed or
// silent objdump also chooses it.
std::expected<std::string, std::string> find_component_file(const std::string& folder, const std::string& base,
                                                            std::uint16_t glibc_major, std::uint16_t glibc_minor);

std::expected<std::string, std::string> find_extension_file(const std::string& folder, const std::string& base,
                                                            std::uint16_t pg_major, std::uint16_t glibc_major,
                                                            std::uint16_t glibc_minor);

// Returns when <extension_dir>/<file_name> exists; otherwise reports
// "err-component-file-does-not-exist" (with `component`) and `hint` through
// print_error_hint and ends the tool with `status`.
void check_component_file(const SetupConfig& config, const std::string& file_name, const std::string& component,
                          int status, const std::string& hint);

}  // namespace qz::setup

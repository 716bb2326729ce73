#pragma once
// Installing one file into a folder that a running program may be using
// (PostgreSQL maps the loaded extension library): the contents go into a new
// temporary file beside the destination, which is then renamed over it, so
// the old file stays intact for whoever has it open or mapped. The new file
// gets the source's permission bits masked to 0755 (no write access for group
// or others, no set-id or sticky bit) plus read access for everyone. The
// source is opened once, never through a link, and must be a plain file.

#include <filesystem>
#include <system_error>

namespace qz::setup {

// Without `dry_run`: copies `source` to `destination` as described above;
// the error is the operating system's (nothing is left behind on failure).
// With `dry_run`: copies nothing and prints the "dry-run-copy" line, a blank,
// then "source file absent!" when the source is missing and
// " overwrite required!" when the destination exists.
std::error_code copy_file(bool dry_run, const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace qz::setup

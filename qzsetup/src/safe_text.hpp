#pragma once
// Checks and escapes for input that the setup tool puts into SQL text,
// configuration files, systemd units, URLs and shell scripts. Every value
// from the command line that reaches one of those is checked by the
// configuration builder before any step runs; the escapes are applied where
// the text is assembled.

#include <string>
#include <string_view>

namespace qz::setup {

// 36 hexadecimal characters with hyphens in the 8-4-4-4-12 layout.
bool is_uuid(std::string_view text);

// A plain SQL identifier: an ASCII letter or "_", then ASCII letters, digits,
// "_" or "$"; at most 63 bytes (PostgreSQL's limit).
bool is_plain_identifier(std::string_view text);

// An account or role name: an ASCII letter or "_", then ASCII letters,
// digits or "_"; at most 63 bytes.
bool is_plain_user_name(std::string_view text);

// A database name: ASCII letters, digits, "_", "-" and "."; 1 to 63 bytes.
// (psql would read a name with "=" or a URL scheme as a connection string.)
bool is_plain_database_name(std::string_view text);

// A path free of quotes ('"`), backslashes and control characters
// (below U+0020, and U+007F); empty paths pass.
bool is_safe_path(std::string_view text);

// A plain file name: 1 to 255 ASCII letters, digits, ".", "_", "-" and "+",
// and neither "." nor "..". The names of the builds the tool chooses must be
// plain: they reach unit files, the docker script and copies.
bool is_plain_file_name(std::string_view text);

// For a systemd ExecStart line: "%" becomes "%%" and "$" becomes "$$".
std::string systemd_escape(std::string_view text);

// For a value in a URL query: every byte except ASCII letters, digits and
// "-._~/" becomes %XX (upper-case hexadecimal).
std::string percent_encode(std::string_view text);

// One shell word: unchanged when made only of ASCII letters, digits and
// "_@%+=:,./-" (and not empty); otherwise in single quotes, each "'" written
// as '\''.
std::string shell_quote(std::string_view text);

}  // namespace qz::setup

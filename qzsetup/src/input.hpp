#pragma once
// The tool's one question to the administrator.

#include <iosfwd>
#include <optional>
#include <string>

namespace qz::setup {

// Writes a line end, then the hint and a line end when given, then the
// question followed by " [y/n] ", flushes, and reads one line (its line end is
// consumed, not kept; the end of input also ends it). Yes only for "y" or
// "yes" in any ASCII letter case; anything else, an empty line, invalid UTF-8
// or no input at all is no.
bool ask_yes_no(std::optional<std::string> hint, const std::string& question);

// The same on the given streams (standard input and output above).
bool ask_yes_no(std::istream& in, std::ostream& out, std::optional<std::string> hint, const std::string& question);

}  // namespace qz::setup

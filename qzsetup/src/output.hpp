#pragma once
// Console output of the setup tool. Line ends are "\n"; texts are UTF-8.
// Standard output is flushed before anything goes to standard error, so the
// two streams interleave on a terminal in the order written.

#include <string>

namespace qz::setup {

// Standard output: the text and a line end.
void print_line(std::string text);

// Standard output: a line end; standard error: the text and a line end.
void print_error(std::string text);

// Standard output: a line end; standard error: the cause and a line end;
// then, when `message` is not empty, standard output: a line end, the message
// and a line end. Failure reports pass "err-unspecified" with the failure's
// text as the cause and the failed action's own message.
void print_error_hint(std::string cause, std::string message);

// Standard output: a line end, the text and a line end; then ends the process
// with `status` (see exit_with).
[[noreturn]] void fail(const std::string& text, int status);

// Flushes standard error, then standard output, and ends the process at once
// with `status`; no destructors or exit handlers of the caller run.
[[noreturn]] void exit_with(int status);

}  // namespace qz::setup

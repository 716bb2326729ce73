#pragma once
// The outside-command runner. Every outside program of the setup tool
// (psql, systemctl, ldd, uname, objdump, id, ...) runs through run_command:
// no shell, standard input at end of file, standard output and standard
// error collected in full, environment and working folder inherited.
//
// Each call starts one detached worker thread that starts the program and
// waits for it; the caller waits for the result at most its limit:
// kCommandLimit for queries, kServiceLimit for systemctl's jobs (a start,
// stop or restart waits for the service itself). When the limit passes, the caller gets an `Io` failure ("timed out") and goes on;
// the program is NOT stopped and its worker keeps waiting for it, dropping
// the result when it comes. Nothing is printed here: callers decide.
//
// Running as another user: with a user id, the child takes that account's
// supplementary groups and primary group (no group of the tool is kept), then
// the user id, before it executes the program. When any of that fails, or no
// account has that id while a switch is needed, the program does not run and
// the call fails with `Io`: a program asked to run as a user never runs with
// the tool's own rights instead. When the tool itself already runs as that
// user id, nothing is switched.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qz::setup {

inline constexpr std::chrono::seconds kCommandLimit{10};
// systemctl start/stop/restart/enable/disable/daemon-reload return when the
// job is done: a PostgreSQL restart may have a long checkpoint to write.
inline constexpr std::chrono::seconds kServiceLimit{300};

// Why an outside command failed.
struct CommandError {
  enum class Kind { Io, Code, Parsing };
  Kind kind = Kind::Io;

  // Io: a short name of the error's kind ("not found", "permission denied",
  // "timed out", "other"), the system's error number when the system reported
  // it, and the error's own text. Parsing: `text` holds the reason.
  std::string io_kind{};
  std::optional<int> os_error{};
  std::string text{};

  // Code: the program name as given (no arguments), its decoded and trimmed
  // standard error (or, when that was empty, standard output), and its exit
  // status (absent when a signal ended it).
  std::string cmd{};
  std::string output{};
  std::optional<int> code{};

  static CommandError io(std::string io_kind, std::optional<int> os_error, std::string text);
  static CommandError from_errno(int err);
  static CommandError code_failure(std::string cmd, std::optional<int> code, std::string output);
  static CommandError parsing(std::string text);

  // The form used in messages' `error` argument: Io its text; Code the
  // "err-external-command-code" message (code -1 when absent), a line end and
  // the output; Parsing its text.
  std::string text_form() const;
  // "Io(...)", "Code(<err-external-command-output message>)" or
  // "Parsing("<escaped text>")".
  std::string debug_form() const;

  friend bool operator==(const CommandError&, const CommandError&) = default;
};

struct Empty {
  friend bool operator==(Empty, Empty) = default;
};

// What an outside command gave: a value, an empty answer, or a failure.
template <class T>
class CommandOutcome {
 public:
  CommandOutcome(T value) : v_(std::move(value)) {}
  CommandOutcome(Empty) : v_(Empty{}) {}
  CommandOutcome(CommandError error) : v_(std::move(error)) {}

  bool has_value() const { return v_.index() == 0; }
  bool is_empty() const { return v_.index() == 1; }
  bool failed() const { return v_.index() == 2; }
  const T& value() const { return std::get<0>(v_); }
  const CommandError& error() const { return std::get<2>(v_); }

  friend bool operator==(const CommandOutcome&, const CommandOutcome&) = default;

 private:
  std::variant<T, Empty, CommandError> v_;
};

// The result shape of operations that map `Empty` to a value of their own.
template <class T>
using CommandResult = std::expected<T, CommandError>;

// Runs `program` (looked up on PATH when it has no "/") with `args`, as
// `user_id` when given, waiting at most `limit`. Exit status 0 gives the
// trimmed standard output (`Empty` when nothing is left after trimming);
// any other end gives `Code`; a program that cannot be started or waited for,
// or a time-out, gives `Io`.
CommandOutcome<std::string> run_command(const std::string& program, std::vector<std::string> args,
                                        std::optional<std::uint32_t> user_id,
                                        std::chrono::seconds limit = kCommandLimit);

// run_command, then the answer read as an unsigned 32-bit decimal (one
// optional "+"); an unreadable answer gives `Parsing` with
// "Failed to parse returned value. Error: <reason>".
CommandOutcome<std::uint32_t> run_command_number(const std::string& program, std::vector<std::string> args,
                                                 std::optional<std::uint32_t> user_id);

}  // namespace qz::setup

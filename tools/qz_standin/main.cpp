// qz-standin: the extension stand-in on the command line.
//
//   qz-standin --db <conninfo> watch <table>...
//   qz-standin --db <conninfo> --socket <path> [--isolation <level>] [--rollback] run <sql>...
//   qz-standin --socket <path> info [<letters>]
//   qz-standin --socket <path> merge [--key <term.subterm.version>] [--pull] [--force-commit]
//
// With --socket, `--server-user <account>` (repeatable) names the account the
// server runs as when it is neither root nor this one: the socket's server
// must be one of these (see LocalClient).
// `run` executes the statements as one transaction and reports its changes
// to the server like the extension (see src/qz_standin/standin.hpp); it
// prints one line per reported change and the outcome. `info` and `merge`
// print the answered rows as "<module>\t<name>\t<value>".
// Exit status: 0 done (a client rollback included), 1 refused or failed,
// 2 usage error.

#include <pwd.h>

#include <charconv>
#include <optional>
#include <iostream>
#include <string>
#include <vector>

#include "gen/messages.hpp"
#include "qz_standin/standin.hpp"

namespace {

using namespace qz::standin;

int usage(const std::string& why) {
  std::cerr << "qz-standin: " << why << "\n"
            << "usage:\n"
            << "  qz-standin --db <conninfo> watch <table>...\n"
            << "  qz-standin --db <conninfo> --socket <path> [--isolation read-committed|read-uncommitted|\n"
            << "             repeatable-read|serializable] [--rollback] run <sql>...\n"
            << "  qz-standin --socket <path> info [<letters>]\n"
            << "  qz-standin --socket <path> merge [--key <term.subterm.version>] [--pull] [--force-commit]\n"
            << "  (with --socket: [--server-user <account>]...)\n";
  return 2;
}

void print_rows(const std::vector<qz::types::InfoRow>& rows) {
  for (const auto& r : rows) std::cout << r.module << '\t' << r.name << '\t' << r.value << '\n';
}

// Accepts exactly three decimal numbers joined by dots and nothing after them. "7.1.3" gives term
// 7, subterm 1, version 3; "7.1" stops at the missing second dot, and "7.1.3x" fails because p has
// not reached the end.
std::optional<qz::types::EntityKey> parse_key(const std::string& text) {
  qz::types::EntityKey key;
  // All three parts are read as 64-bit numbers so that the range check below sees the full value:
  // a subterm of 4294967296 is refused there, where the bare cast would turn it into 0.
  uint64_t parts[3];
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    auto [next, ec] = std::from_chars(p, end, parts[i]);
    if (ec != std::errc()) return std::nullopt;
    p = next;
    if (i < 2) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
  }
  if (p != end || parts[1] > UINT32_MAX || parts[2] > UINT32_MAX) return std::nullopt;
  key.term = parts[0];
  key.subterm = static_cast<uint32_t>(parts[1]);
  key.version = static_cast<uint32_t>(parts[2]);
  return key;
}

// An account by name or number.
std::optional<uid_t> account_uid(const std::string& text) {
  uid_t uid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
  // The number counts when it uses up the whole text, so an account name made of digits is taken
  // as a uid. Text such as "12ab", or a number too large for uid_t, goes on to the lookup by name.
  if (ec == std::errc() && end == text.data() + text.size()) return uid;
  if (const passwd* pw = ::getpwnam(text.c_str())) return pw->pw_uid;
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  StandinOptions options;
  TxRequest tx;
  qz::types::MergeRequest merge;
  std::string command;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument and moves the loop's own index past it, so the loop does not see it
    // again as an option or command. It takes that argument whatever it looks like, a leading "--"
    // included.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    // Once the command is known, plain words become its arguments, while words with "--" still go
    // through the option branches. Options may therefore stand before or after the command.
    if (!command.empty() && !a.starts_with("--")) {
      rest.push_back(a);
    } else if (a == "--server-user") {
      auto v = value();
      if (!v) return usage(a + " needs a value");
      auto uid = account_uid(*v);
      if (!uid) return usage("no account " + *v);
      options.server_uids.push_back(*uid);
    } else if (a == "--db" || a == "--socket" || a == "--isolation" || a == "--key") {
      auto v = value();
      if (!v) return usage(a + " needs a value");
      if (a == "--db") options.conninfo = *v;
      else if (a == "--socket") options.socket_path = *v;
      else if (a == "--key") {
        // An empty merge.key means that no --key was given, so a text that does not parse has to
        // end here and not go on as a merge without a key.
        merge.key = parse_key(*v);
        if (!merge.key) return usage("--key wants <term>.<subterm>.<version>");
      } else if (*v == "read-committed") tx.isolation = Isolation::read_committed;
      else if (*v == "read-uncommitted") tx.isolation = Isolation::read_uncommitted;
      else if (*v == "repeatable-read") tx.isolation = Isolation::repeatable_read;
      else if (*v == "serializable") tx.isolation = Isolation::serializable;
      else return usage("unknown isolation level " + *v);
    } else if (a == "--rollback") {
      tx.client_rollback = true;
    } else if (a == "--pull") {
      merge.pull = true;
    } else if (a == "--force-commit") {
      merge.force_commit = true;
    } else if (command.empty() && !a.starts_with("--")) {
      command = a;
    } else {
      return usage("unknown option " + a);
    }
  }
  if (command.empty()) return usage("no command");
  if ((command == "watch" || command == "run") && options.conninfo.empty()) return usage(command + " needs --db");
  if (command != "watch" && options.socket_path.empty()) return usage(command + " needs --socket");

  // These two commands need the server alone: they connect to the socket and return before any
  // database session is opened.
  if (command == "info" || command == "merge") {
    auto client = LocalClient::connect(options.socket_path, options.call_timeout, options.server_uids);
    if (!client) {
      std::cerr << "qz-standin: " << client.error().text << "\n";
      return 1;
    }
    auto reply = command == "info" ? client->info(rest.empty() ? "" : rest[0]) : client->merge(merge);
    if (!reply) {
      // The error may come without a gRPC code; 0 is printed then.
      std::cerr << "qz-standin: " << command << " failed (" << reply.error().grpc_code.value_or(0)
                << "): " << reply.error().text << "\n";
      return 1;
    }
    print_rows(reply->rows);
    return 0;
  }
  if (command != "watch" && command != "run") return usage("unknown command " + command);

  // Opens the database session only. The socket is connected when run has its first captured
  // change to report, so a server that cannot be reached shows up in report->error, and a run that
  // changes no watched table does not need one.
  auto standin = Standin::open(options);
  if (!standin) {
    std::cerr << "qz-standin: " << standin.error().text << "\n";
    return 1;
  }
  if (command == "watch") {
    if (rest.empty()) return usage("watch needs a table");
    // Stops at the first table that fails; the tables before it keep their triggers. Repeating the
    // command is fine, since the triggers are made with "create or replace".
    for (const auto& table : rest) {
      if (auto w = standin->watch(table); !w) {
        std::cerr << "qz-standin: watch " << table << ": " << w.error().text << "\n";
        return 1;
      }
    }
    return 0;
  }
  if (rest.empty()) return usage("run needs at least one statement");
  // Each argument is one entry, and changes are collected after each entry. Two statements in one
  // argument are thus executed together before their changes are reported.
  tx.statements = rest;
  auto report = standin->run(tx);
  // No report at all means that the transaction could not begin or the connection was lost. Other
  // failures, such as a bad statement or a refused change, come back as a report with its error
  // text set.
  if (!report) {
    std::cerr << "qz-standin: " << report.error().text << "\n";
    return 1;
  }
  // Standin::run appends to both lists together, after a change was answered, so one index serves
  // both. After a failure they hold the changes answered before it, without the refused one.
  for (size_t i = 0; i < report->reported.size(); ++i) {
    const auto& e = report->reported[i];
    std::cout << "modify " << e.table->schema << '.' << e.table->table << " action " << e.action << " -> "
              << report->modify_results[i] << '\n';
  }
  // Empty when no change was reported or the run failed before the server answered complete.
  if (report->complete_result) std::cout << "complete -> " << *report->complete_result << '\n';
  if (report->committed) {
    std::cout << "committed txid " << report->txid << '\n';
    return 0;
  }
  // Not committed and no error text is what --rollback leaves behind. It was asked for, so it
  // counts as success.
  if (report->error.empty()) {
    std::cout << "rolled back by the client, txid " << report->txid << '\n';
    return 0;
  }
  std::cerr << "qz-standin: rolled back: " << report->error << '\n';
  return 1;
}

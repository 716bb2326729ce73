/*
 * Collects facts about the host by running outside commands or reading a configuration file, then
 * parsing the text. For the server and C library versions, the parsing function takes a finished
 * command outcome, so it works without running anything; a thin wrapper runs the command. Most
 * parsers report trouble to their caller, but `server_version` ends the process on a refused
 * answer. The configuration read by `read_postgresql_conf` supplies the connection arguments for
 * that query.
 */
#include "pg_config.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>

#include "actions/psql.hpp"
#include "i18n.hpp"
#include "output.hpp"
#include "common/text.hpp"

namespace qz::setup {

std::map<std::string, std::string> parse_pg_config(std::string_view output) {
  std::map<std::string, std::string> map;
  while (!output.empty()) {
    auto nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    // Without a line end the rest is consumed whole, which ends the loop.
    output.remove_prefix(nl == std::string_view::npos ? output.size() : nl + 1);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_valid_utf8(line)) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) {
      if (trim(line).empty()) continue;
      map[std::string(line)] = "";
      continue;
    }
    std::string key(trim(line.substr(0, eq)));
    std::string value;
    if (eq + 1 < line.size()) {
      // Skip the one character after "=" (pg_config's blank), whole.
      std::size_t skip = 1;
      const auto lead = static_cast<unsigned char>(line[eq + 1]);
      // The lead byte gives the UTF-8 length of the skipped character, so a multi-byte one is not
      // split. The line has already passed the UTF-8 check.
      if (lead >= 0xF0) skip = 4;
      else if (lead >= 0xE0) skip = 3;
      else if (lead >= 0xC0) skip = 2;
      // In "BINDIR = /usr/bin" the "=" is at index 7, so the value starts at 9. In "A=x" the only
      // character is skipped and the value is empty.
      value = std::string(trim(line.substr(std::min(line.size(), eq + 1 + skip))));
    }
    map[key] = std::move(value);
  }
  return map;
}

// "port = 5433 # main" is cut to " 5433 # main", then to "5433". A "#" or second "=" ends the
// value even inside quotes.
std::string conf_line_value(std::string_view line) {
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return {};
  std::string_view piece = line.substr(eq + 1);
  piece = piece.substr(0, piece.find('='));
  piece = trim(piece);
  piece = trim(piece.substr(0, piece.find('#')));
  // The size test keeps a lone quote from counting as both the opening and the closing one.
  if (piece.size() >= 2 && piece.front() == '\'' && piece.back() == '\'') piece = piece.substr(1, piece.size() - 2);
  return std::string(piece);
}

std::optional<PgConfFile> read_postgresql_conf(const std::optional<std::string>& file) {
  if (!file) return std::nullopt;
  std::string path = *file;
  // A path already naming the file needs no suffix; "/etc/pg" and "/etc/pg/" both become
  // "/etc/pg/postgresql.conf".
  if (path.ends_with("postgresql.conf")) {
  } else if (path.ends_with("/")) {
    path += "postgresql.conf";
  } else {
    path += "/postgresql.conf";
  }
  std::ifstream in(path);
  if (!in) {
    // Saved at once, because writing to the stream may change `errno`.
    const int err = errno;
    std::cerr << "opening " << path << ": " << std::strerror(err) << std::flush;
    return std::nullopt;
  }
  PgConfFile conf;
  std::string raw;
  while (std::getline(in, raw)) {
    std::string_view line = is_valid_utf8(raw) ? trim(raw) : std::string_view{};
    // A commented-out line starts with "#" and does not match. Later matches replace earlier ones,
    // except that an unreadable port leaves the previous value.
    if (line.starts_with("unix_socket_directories")) {
      conf.socket_dir = conf_line_value(line);
    } else if (line.starts_with("port")) {
      if (auto port = parse_integer<std::uint16_t>(conf_line_value(line))) conf.port = *port;
    }
  }
  return conf;
}

std::expected<ServerVersion, ToolExit> read_server_version(const CommandOutcome<std::string>& answer) {
  if (answer.is_empty()) return std::unexpected(ToolExit{lookup("err-postgres-version-empty"), 2});
  if (answer.failed())
    return std::unexpected(ToolExit{lookup_args("err-db-conn-error", {{"error", answer.error().debug_form()}}), 2});
  const std::string& text = answer.value();
  // "15.4 (Debian)" gives the word "15.4" and major 15; without a blank or dot, `find` returns
  // `npos` and the whole text is taken.
  std::string_view word = std::string_view(text).substr(0, text.find(' '));
  auto major = parse_integer<std::uint16_t>(word.substr(0, word.find('.')));
  if (!major) return std::unexpected(ToolExit{lookup_args("err-odd-postgresql-version", {{"string", text}}), 22});
  // "9.6" gives major 9, below the minimum of 10, and is refused with status 22.
  if (*major < kMinPostgresMajor)
    return std::unexpected(ToolExit{lookup_args("err-unsupported-postgresql-version", {{"string", text}}), 22});
  return ServerVersion{std::string(word), *major};
}

ServerVersion server_version(const std::optional<PgConfFile>& conf, std::uint32_t user_id,
                             const std::string& dbname) {
  auto args = psql_base_args("show server_version;", dbname);
  if (conf) {
    // An empty folder or port 0 means unknown, so the option is left out and psql uses its own
    // default.
    if (!conf->socket_dir.empty()) args.insert(args.end(), {"-h", conf->socket_dir});
    if (conf->port != 0) args.insert(args.end(), {"-p", std::to_string(conf->port)});
  }
  auto version = read_server_version(run_command("psql", std::move(args), user_id));
  // `fail` does not return, so `version` holds a value when it is dereferenced below.
  if (!version) fail(version.error().message, version.error().status);
  return *version;
}

std::expected<GlibcVersion, std::string> read_glibc_version(const CommandOutcome<std::string>& answer) {
  if (answer.is_empty()) return std::unexpected(lookup_args("err-ldd-version", {{"o", "EMPTY"}}));
  if (answer.failed()) return std::unexpected(lookup_args("err-ldd-version", {{"o", answer.error().text_form()}}));
  const std::string& text = answer.value();
  std::string_view first = std::string_view(text).substr(0, text.find('\n'));
  // "ldd (GNU libc) 2.31" gives "2.31", hence major 2 and minor 31; a line without a blank is
  // taken whole.
  std::string_view word = first.substr(first.rfind(' ') == std::string_view::npos ? 0 : first.rfind(' ') + 1);
  auto dot = word.find('.');
  if (dot == std::string_view::npos) return std::unexpected(lookup_args("err-ldd-version", {{"o", text}}));
  std::string_view minor_part = word.substr(dot + 1);
  // Drops a third part: "2.31.1" still gives minor 31.
  minor_part = minor_part.substr(0, minor_part.find('.'));
  auto major = parse_integer<std::uint16_t>(word.substr(0, dot));
  if (!major) return std::unexpected(major.error().text);
  auto minor = parse_integer<std::uint16_t>(minor_part);
  if (!minor) return std::unexpected(minor.error().text);
  return GlibcVersion{*major, *minor};
}

std::expected<GlibcVersion, std::string> glibc_version() {
  return read_glibc_version(run_command("ldd", {"--version"}, std::nullopt));
}

bool is_debian_like() {
  auto answer = run_command("uname", {"-a"}, std::nullopt);
  if (answer.failed()) {
    print_line(lookup_args("err-uname-cmd", {{"name", "uname"}}) + " " + answer.error().debug_form());
    return false;
  }
  if (answer.is_empty()) return false;
  // Copied because the outcome gives only const access and the case folding works in place.
  std::string lower = answer.value();
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.find("ubuntu") != std::string::npos || lower.find("debian") != std::string::npos;
}

namespace {

bool service_state_is(const std::string& name, const std::string& verb, const std::string& expected) {
  auto answer = run_command("systemctl", {verb, name + ".service"}, std::nullopt);
  if (answer.failed()) {
    const auto& e = answer.error();
    // systemctl uses nonzero statuses for ordinary answers such as inactive or disabled, so 1 and
    // 3 stay quiet. A time-out, or an end by signal with no exit status, also gives false without
    // a line.
    if (e.kind == CommandError::Kind::Code && e.code && *e.code != 1 && *e.code != 3)
      print_line(lookup_args("err-sysctl-cmd", {{"name", name}}) + " " + e.debug_form());
    return false;
  }
  // Status 0 alone is not enough: `is-enabled` also succeeds for "static", which gives false here.
  return answer.has_value() && answer.value() == expected;
}

}  // namespace

bool service_is_active(const std::string& name) { return service_state_is(name, "is-active", "active"); }

bool service_is_enabled(const std::string& name) { return service_state_is(name, "is-enabled", "enabled"); }

}  // namespace qz::setup

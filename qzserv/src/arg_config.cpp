/*
 * Builds the server's ArgConfig in layers, each overriding the one before: defaults, then the
 * first argument as a URL, a configuration file or a table name, then the second argument as the
 * table. parse_args works on its own copy of the arguments and takes the start-up option out
 * first, so the positions of the others do not depend on it. File entries are collected in a map
 * and applied only once the file has been read. The table name is checked last, whichever layer it
 * came from.
 */
#include "arg_config.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "common/text.hpp"
#include "i18n.hpp"

namespace qz::serv {
namespace {

std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  // Going on behind the inserted text keeps a replacement that contains `what` from being replaced
  // again without end. `what` must not be empty: an empty one would match at the same place
  // forever.
  for (std::size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += with.size())
    text.replace(pos, what.size(), with);
  return text;
}

std::string to_lower_ascii(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool starts_with_url_scheme(const std::string& arg) {
  return arg.starts_with("postgresql://") || arg.starts_with("postgres://");
}

std::vector<std::string> split_all(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto pos = text.find(sep, start);
    // For the last part `pos` is npos, and substr stops at the end of the text. Empty parts are
    // kept: "a=" gives "a" and "".
    parts.push_back(text.substr(start, pos - start));
    if (pos == std::string::npos) return parts;
    start = pos + 1;
  }
}

// Takes the first `--start-up…` element out of `args` and applies it.
void take_start_up_option(std::vector<std::string>& args, ArgConfig& cfg) {
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (it->size() < 10 || !it->starts_with("--start-up")) continue;
    // Copied because the erase destroys the element and invalidates `it`, which is also why the
    // function returns instead of looping on. A second such option stays in `args` and counts as
    // an ordinary argument.
    std::string option = *it;
    args.erase(it);
    auto parts = split_all(option, '=');
    if (parts.size() == 2) {
      // Budgets beyond what milliseconds hold (about 9.2e15 s) are as good
      // as endless; the budget is also used in milliseconds, where a larger
      // one would overflow.
      constexpr auto kLongest = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count() / 1000);
      if (auto secs = parse_integer<std::uint64_t>(parts[1]))
        cfg.start_up = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(*secs, kLongest)));
    } else {
      std::cerr << "Startup time has wrong format: " << option << "\n";
    }
    return;
  }
}

bool is_plain_identifier(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  auto first = static_cast<unsigned char>(name[0]);
  if (!(std::isalpha(first) || first == '_')) return false;
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '_' || c == '$')) return false;
  return true;
}

}  // namespace

bool is_plain_table_name(std::string_view qualified) {
  // Only the first dot splits: "a.b.c" gives "a" and "b.c", and the second fails because a dot is
  // no identifier character.
  auto dot = qualified.find('.');
  if (dot == std::string_view::npos) return false;
  return is_plain_identifier(qualified.substr(0, dot)) && is_plain_identifier(qualified.substr(dot + 1));
}

ArgConfig default_args() {
  ArgConfig cfg;
  std::string user = "postgres";
  if (const char* env = std::getenv("USER"); env != nullptr && is_valid_utf8(env)) user = env;
  cfg.db_url = replace_all(kUrlTemplate, "$USER", user);
  cfg.config_table = std::string(kDefaultSchema) + "." + kDefaultTable;
  return cfg;
}

std::string parse_table_arg(const std::string& current, const std::string& arg) {
  if (arg.empty()) return current;
  // The dot at either end is tested before the dot anywhere, which would return the name
  // unfinished: "sales." becomes "sales.qz_config" and ".cfg" becomes "public.cfg".
  if (arg.ends_with('.')) return arg + kDefaultTable;
  if (arg.starts_with('.')) return kDefaultSchema + arg;
  if (arg.find('.') != std::string::npos) return arg;
  return std::string(kDefaultSchema) + "." + arg;
}

Result<std::uint16_t> read_config_file(ArgConfig& cfg, const std::string& path) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (!ec && std::filesystem::is_directory(status)) return read_config_file(cfg, path + "/" + kConfigFileName);
  // No error, so that parse_args can go on to read the same argument as a table name.
  if (ec || !std::filesystem::is_regular_file(status)) return 0;

  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(std::strerror(errno));

  std::uint16_t count = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (line.ends_with('\r')) line.pop_back();
    if (!is_valid_utf8(line)) continue;
    auto sep = line.find_first_of("#/:;=[");
    if (sep == std::string::npos) continue;
    char c = line[sep];
    if (c != ':' && c != '=') continue;
    std::string key = to_lower_ascii(std::string(trim(std::string_view(line).substr(0, sep))));
    std::string value(trim(std::string_view(line).substr(sep + 1)));
    if (key == "db_url") key = "db";
    cfg.file_entries[key] = value;
    ++count;
  }
  return count;
}

Result<ArgConfig> parse_args(const std::vector<std::string>& input) {
  ArgConfig cfg = default_args();
  std::vector<std::string> args = input;
  take_start_up_option(args, cfg);

  const std::size_t n = args.size();
  if (n < 1 || n > 3)
    return fail(lookup_args("err-too-many-args", {{"count", static_cast<std::uint64_t>(n == 0 ? 0 : n - 1)}}));

  if (n >= 2) {
    const std::string& first = args[1];
    if (starts_with_url_scheme(first)) {
      cfg.db_url = first;
    } else {
      auto read = read_config_file(cfg, first);
      // With a table argument as well, the failure is passed over here; the entries are then
      // empty, and the wrong-argument message below ends the parse.
      if (!read && n == 2) return fail(first + ": " + read.error().text);
      if (cfg.file_entries.empty()) {
        if (n == 2)
          cfg.config_table = parse_table_arg(cfg.config_table, first);
        else
          return fail(lookup_args("err-wrong-argument", {{"string", args[2]}}));
      } else {
        if (auto db = cfg.file_entries.find("db"); db != cfg.file_entries.end()) cfg.db_url = db->second;
        // An empty `config` value gives an empty name, which the steps below turn into "public."
        // and refuse, unless a table argument replaces it.
        if (auto table = cfg.file_entries.find("config"); table != cfg.file_entries.end())
          cfg.config_table = parse_table_arg("", table->second);
      }
    }
  }
  if (n == 3) cfg.config_table = parse_table_arg(cfg.config_table, args[2]);

  if (cfg.config_table.find('.') == std::string::npos) cfg.config_table = kDefaultSchema + ("." + cfg.config_table);
  // The name is put into SQL text later: only plain identifiers pass.
  if (!is_plain_table_name(cfg.config_table))
    return fail("The configuration table name \"" + cfg.config_table +
                "\" is not a plain <schema>.<table> name (letters, digits, \"_\" and \"$\", not starting with a digit).");
  cfg.table_name = cfg.config_table;
  return cfg;
}

std::string usage_text() {
  return lookup("qzserver-usage") + "\n\n" + lookup("qzserver-default-args") + "\n  " + kUrlTemplate + " " +
         kDefaultSchema + "." + kDefaultTable;
}

}  // namespace qz::serv

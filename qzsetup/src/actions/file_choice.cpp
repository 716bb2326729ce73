/*
 * Picks which build of a program file to install by reading version numbers out of file names and
 * comparing them with the host's. Both finders print their opening line, then hand `search` a
 * judge that turns one name into a Verdict; `search` owns the directory walk, the running best
 * minor and the error results, so the judges hold only the naming rules. Separately,
 * check_component_file ends the tool when a named file cannot be reached in the extension folder.
 */
#include "actions/file_choice.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "actions/utils.hpp"
#include "i18n.hpp"
#include "output.hpp"
#include "common/text.hpp"

namespace qz::setup {
namespace {

// Cuts at every `at` and keeps empty pieces, so the result has at least one element: "" gives one
// empty piece and "a-" gives "a" and "". The pieces are views into `text`, whose characters must
// outlive them.
std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> parts;
  while (true) {
    auto pos = text.find(at);
    parts.push_back(text.substr(0, pos));
    if (pos == std::string_view::npos) return parts;
    text.remove_prefix(pos + 1);
  }
}

// What one entry does to the search.
struct Verdict {
  // Skip is the default, so a judge's `return {}` passes over the entry and the walk goes on.
  enum { Skip, Candidate, Take, Abort } what = Skip;
  std::uint16_t minor = 0;  // Candidate
  std::string error{};      // Abort
};

// Lists `folder` in the system's order and feeds each regular file's name
// (empty when it is not UTF-8) to `judge`; keeps the first candidate with the
// highest minor above 0.
std::expected<std::string, std::string> search(const std::string& folder,
                                               const std::function<Verdict(const std::string&)>& judge) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return std::unexpected(std::string(std::strerror(errno)));
  std::optional<std::string> chosen;
  // Starting at 0 with a strict comparison below means a minor of 0 is never kept and a later
  // equal minor does not displace the first. `chosen` is set together with this value, so it holds
  // a name whenever this is nonzero.
  std::uint16_t best_minor = 0;
  std::expected<std::string, std::string> result = std::unexpected(lookup("err-action-check-found"));
  while (true) {
    // readdir returns null both at the end of the folder and on failure; only an errno cleared
    // beforehand tells the two apart.
    errno = 0;
    dirent* entry = readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) result = std::unexpected(std::string(std::strerror(errno)));
      else if (best_minor != 0) result = *chosen;
      break;
    }
    const std::string raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
    struct stat st {};
    // Looks the name up relative to the open folder and examines a link itself, so links fail the
    // regular-file test below. A stat failure ends the search, even if a candidate was already
    // found.
    if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      result = std::unexpected(std::string(std::strerror(errno)));
      break;
    }
    if (!S_ISREG(st.st_mode)) continue;
    const std::string name = is_valid_utf8(raw) ? raw : std::string();
    Verdict v = judge(name);
    // Take wins at once over any candidate seen earlier. Leaving by break, not return, lets
    // closedir run.
    if (v.what == Verdict::Take) {
      result = name;
      break;
    }
    if (v.what == Verdict::Abort) {
      result = std::unexpected(v.error);
      break;
    }
    if (v.what == Verdict::Candidate && v.minor > best_minor) {
      best_minor = v.minor;
      chosen = name;
    }
  }
  closedir(dir);
  return result;
}

// Ends the whole search, not just this entry: one matching name with an unreadable version
// discards the candidates found so far.
Verdict abort_with(const Error& e) { return {.what = Verdict::Abort, .error = e.text}; }

}  // namespace

std::expected<std::string, std::string> find_component_file(const std::string& folder, const std::string& base,
                                                            std::uint16_t glibc_major, std::uint16_t glibc_minor) {
  print_line(lookup_args("action-check-file", {{"file", base},
                                               {"dir", folder},
                                               {"ldd_major", std::to_string(glibc_major)},
                                               {"ldd_minor", std::to_string(glibc_minor)}}));
  return search(folder, [&](const std::string& name) -> Verdict {
    // The unversioned build has no minor to compare, so it is either taken outright or skipped in
    // favour of versioned names.
    if (name == base) {
      auto symbols = run_command("objdump", {"-T", folder + "/" + name}, std::nullopt);
      if (symbols.has_value() && symbols.value().find("GLIBC") != std::string::npos) return {};
      return {.what = Verdict::Take};
    }
    if (!name.starts_with(base) || name.size() == base.size()) return {};
    // With base "tool", "tool-2_28" gives "2_28" and then 2 and 28; text after a second '-' or '_'
    // is ignored. The base must contain no '-', because pieces[1] is counted from the start of the
    // whole name.
    auto pieces = split(name, '-');
    if (pieces.size() < 2) return {};
    auto parts = split(pieces[1], '_');
    if (parts.size() < 2) return {};
    auto major = parse_integer<std::uint16_t>(parts[0]);
    if (!major) return abort_with(major.error());
    auto minor = parse_integer<std::uint16_t>(parts[1]);
    if (!minor) return abort_with(minor.error());
    // On a host with 2.31, minors 17 and 28 are candidates and 34 is skipped, so `search` ends
    // with 28.
    if (*major == glibc_major && *minor <= glibc_minor) return {.what = Verdict::Candidate, .minor = *minor};
    return {};
  });
}

std::expected<std::string, std::string> find_extension_file(const std::string& folder, const std::string& base,
                                                            std::uint16_t pg_major, std::uint16_t glibc_major,
                                                            std::uint16_t glibc_minor) {
  print_line(lookup_args("action-check-postgres", {{"file", base},
                                                   {"dir", folder},
                                                   {"pg", std::to_string(pg_major)},
                                                   {"ldd_major", std::to_string(glibc_major)},
                                                   {"ldd_minor", std::to_string(glibc_minor)}}));
  return search(folder, [&](const std::string& name) -> Verdict {
    // With base "ext", "ext_15-2_28.so" splits into "ext", "15-2" and "28.so", giving PostgreSQL
    // 15 and C library 2.28. The base must contain no '_', or pieces[0] could not equal it.
    auto pieces = split(name, '_');
    if (pieces.size() < 3 || pieces[0] != base) return {};
    auto versions = split(pieces[1], '-');
    if (versions.size() < 2) return {};
    auto pg = parse_integer<std::uint16_t>(versions[0]);
    if (!pg) return abort_with(pg.error());
    // Checked before the C library numbers are read, so a malformed version in a build for another
    // PostgreSQL major is skipped and does not abort the search.
    if (*pg != pg_major) return {};
    auto major = parse_integer<std::uint16_t>(versions[1]);
    if (!major) return abort_with(major.error());
    if (*major != glibc_major) return {};
    auto tail = split(pieces[2], '.');
    if (tail.size() < 2) return {};
    auto minor = parse_integer<std::uint16_t>(tail[0]);
    if (!minor) return abort_with(minor.error());
    // The suffix is tested only after the minor has parsed, so a name with matching majors and an
    // unreadable minor aborts whatever its suffix.
    if (tail[1] == "so" && *minor <= glibc_minor) return {.what = Verdict::Candidate, .minor = *minor};
    return {};
  });
}

void check_component_file(const SetupConfig& config, const std::string& file_name, const std::string& component,
                          int status, const std::string& hint) {
  std::error_code ec;
  const auto path = config.extension_dir / file_name;
  (void)std::filesystem::status(path, ec);
  // The status call follows links, so a link whose target is gone counts as absent, as does a path
  // that cannot be examined.
  if (!ec) return;
  print_error_hint(lookup_args("err-component-file-does-not-exist", {{"component", component},
                                                                     {"fileName", file_name},
                                                                     {"folder", config.extension_dir.string()}}),
                   hint);
  exit_with(status);
}

}  // namespace qz::setup

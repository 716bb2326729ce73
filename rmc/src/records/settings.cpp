/*
 * Turns setting text into switches, a settings record into JSON and a calendar date into the Unix
 * second at which that local day begins. Switch parsing and JSON output meet in the settings
 * record, whose verbose_vo is written through the switches' own serialize. The secret number type
 * overwrites its bytes whenever a value is dropped, moved from or replaced. The time origin of the
 * log files is computed once from the midnight search and then shared by the whole process.
 */
#include "records/settings.hpp"

#include <string.h>  // explicit_bzero
#include <time.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "common/text.hpp"

namespace qz::rmc {

namespace {

// Compared with the whole text before any lower-casing or trimming, so "TRUE" is not matched here
// and, as a list item, names no switch.
bool is_all_on_word(std::string_view text) {
  return text == "*" || text == "y" || text == "1" || text == "ok" || text == "yes" || text == "true";
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

// Items apply from left to right and later ones win: "all,!ping" fills all ten switches and then
// clears ping. Only a first "all" fills the array; in a later position it matches kNames[0] and
// sets just switch 0, and "!all" clears just switch 0.
VerboseCfg VerboseCfg::parse(std::string_view text) {
  VerboseCfg out;
  if (is_all_on_word(text)) {
    out.verbose.fill(true);
    return out;
  }
  bool first = true;
  std::size_t start = 0;
  // The bound is inclusive, so empty text or a trailing comma gives one last empty item, which
  // matches no name.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string lowered = lower_ascii(text.substr(start, comma - start));
    // The view points into lowered, which therefore has to be a named string that lives as long as
    // the item.
    const std::string_view item = trim(lowered);
    if (first && item == "all") out.verbose.fill(true);
    first = false;
    for (std::size_t n = 0; n < kNames.size(); ++n) {
      if (item == kNames[n]) {
        out.verbose[n] = true;
      } else if (item.size() == kNames[n].size() + 1 && item.front() == '!' && item.substr(1) == kNames[n]) {
        out.verbose[n] = false;
      }
    }
    start = comma + 1;
  }
  return out;
}

nlohmann::json VerboseCfg::serialize() const {
  nlohmann::json list = nlohmann::json::array();
  for (bool on : verbose) list.push_back(on);
  return nlohmann::json{{"verbose", std::move(list)}};
}

SecretNumber::SecretNumber(SecretNumber&& other) noexcept
    : negative_(other.negative_), magnitude_(std::move(other.magnitude_)) {
  // The vector move has already emptied the source; the wipe also resets its sign, so a moved-from
  // number equals a default one.
  other.wipe();
}

// Taking the argument by value serves copy and move assignment alike and makes self-assignment
// harmless.
SecretNumber& SecretNumber::operator=(SecretNumber other) noexcept {
  std::swap(negative_, other.negative_);
  std::swap(magnitude_, other.magnitude_);
  return *this;  // the old value leaves with `other`, which wipes it
}

SecretNumber::~SecretNumber() { wipe(); }

// The overwrite must come before clear(), which sets the size to 0. explicit_bzero is used because
// a compiler may drop a plain memset on memory that is about to be released.
void SecretNumber::wipe() noexcept {
  if (!magnitude_.empty()) explicit_bzero(magnitude_.data(), magnitude_.size());
  magnitude_.clear();
  negative_ = false;
}

// Members are listed by hand, so a new setting appears in the output only once it is added here.
// The TLS paths, table_rules and listen_budget are left out too.
nlohmann::json SmCfg::serialize() const {
  // nlohmann::json objects keep their members sorted by name.
  nlohmann::json j = nlohmann::json::object();
  j["uuid"] = uuid;
  j["cluster"] = cluster;
  j["host"] = host;
  j["port"] = port;
  j["cfg_level"] = cfg_level;
  j["cfg_prefix"] = cfg_prefix;
  j["cfg_table"] = cfg_table;
  j["cfg_db"] = cfg_db;
  j["peers"] = peers;
  j["term"] = term;
  j["def_cluster_commit"] = def_cluster_commit.serialize();
  j["def_sql_timeout_sec"] = def_sql_timeout_sec;
  j["leader_uuid"] = leader_uuid;
  j["tx_data_cooldown_sec"] = tx_data_cooldown_sec;
  j["ip_v6"] = ip_v6;
  j["min_cluster_size"] = min_cluster_size;
  j["ping_tick_sleep_ms"] = ping_tick_sleep_ms;
  j["ping_err_cnt_off"] = ping_err_cnt_off;
  j["term_ttl_hour"] = term_ttl_hour;
  j["term_min_sec"] = term_min_sec;
  j["term_max_log"] = term_max_log;
  j["tcp_timeout_ms"] = tcp_timeout_ms;
  j["cold_start_sec"] = cold_start_sec;
  j["log_level"] = log_level;
  j["verbose"] = verbose;
  j["verbose_vo"] = verbose_vo.serialize();
  j["verbose_each"] = verbose_each;
  j["fs_dir"] = fs_dir;
  j["fs_max_file_size"] = fs_max_file_size;
  j["fs_sync"] = fs_sync;
  j["fs_cache_days"] = fs_cache_days;
  j["fs_rm_after_cache_days"] = fs_rm_after_cache_days;
  return j;
}

// With only tls_ca_file set, the failure names tls_cert_file and tls_key_file. Only the settings
// are checked here; no file is opened.
Result<std::optional<types::rpc::TlsFiles>> SmCfg::tls_files() const {
  if (tls_ca_file.empty() && tls_cert_file.empty() && tls_key_file.empty())
    return std::optional<types::rpc::TlsFiles>{};
  std::vector<std::string> missing;
  if (tls_ca_file.empty()) missing.emplace_back("tls_ca_file");
  if (tls_cert_file.empty()) missing.emplace_back("tls_cert_file");
  if (tls_key_file.empty()) missing.emplace_back("tls_key_file");
  if (!missing.empty())
    return fail(fmt::format("TLS of the peer port needs tls_ca_file, tls_cert_file and tls_key_file: {} not set",
                            fmt::join(missing, ", ")));
  return types::rpc::TlsFiles{.ca_file = tls_ca_file, .cert_file = tls_cert_file, .key_file = tls_key_file};
}

std::string fmt_host_port(const SmCfg& cfg) { return fmt::format("{}:{}", cfg.host, cfg.port); }

std::string fmt_ip_port(const PeerAddr& addr) { return fmt::format("{}:{}", addr.ip.to_string(), addr.port); }

bool parse_bool(std::string_view text) {
  return text == "y" || text == "1" || text == "ok" || text == "yes" || text == "true";
}

// The views refer to string literals, so they stay valid for the life of the process. Some
// accepted names, such as mode_level and mk_min_tx, have no member in SmCfg.
const std::unordered_set<std::string_view>& config_keys() {
  static const std::unordered_set<std::string_view> keys{
      "uuid", "cluster", "host", "port", "cfg_level", "cfg_prefix", "cfg_table", "cfg_db",
      "def_sql_timeout_sec", "term", "mode_level", "mk_timeout_sec", "mk_ttl_min", "mk_max_queue_size",
      "ip_v6", "mk_min_tx", "mk_max_tx", "ping_tick_sleep_ms", "ping_err_cnt_off", "min_cluster_size",
      "term_ttl_hour", "term_min_sec", "term_max_log", "tcp_timeout_ms", "verbose", "verbose_each",
      "tx_data_cooldown_sec", "fs_dir", "fs_max_file_size", "fs_sync", "fs_cache_days",
      "fs_rm_after_cache_days", "fs_max_transfer_size", "cold_start_sec",
      "tls_ca_file", "tls_cert_file", "tls_key_file",
  };
  return keys;
}

int64_t local_midnight(int year, unsigned month, unsigned day) {
  // localtime_r is not required to read TZ itself, so the zone rules are loaded first.
  tzset();
  // mktime adjusts a wall-clock time that does not exist instead of failing, so each result is
  // converted back and kept only if it still reads as 00:00:00 of the wanted day.
  const auto is_midnight_of_day = [&](time_t t) {
    struct tm lt {};
    localtime_r(&t, &lt);
    return lt.tm_year == year - 1900 && lt.tm_mon == static_cast<int>(month) - 1 &&
           lt.tm_mday == static_cast<int>(day) && lt.tm_hour == 0 && lt.tm_min == 0 && lt.tm_sec == 0;
  };
  std::optional<time_t> best;
  // Local midnight read once as standard time and once as daylight time:
  // where both are real instants of that wall-clock time, keep the earlier.
  for (int dst : {0, 1}) {
    struct tm want {};
    want.tm_year = year - 1900;
    want.tm_mon = static_cast<int>(month) - 1;
    want.tm_mday = static_cast<int>(day);
    want.tm_isdst = dst;
    const time_t t = mktime(&want);
    if (t != static_cast<time_t>(-1) && is_midnight_of_day(t) && (!best || t < *best)) best = t;
  }
  if (best) return static_cast<int64_t>(*best);
  // Midnight skipped by a clock change: the day begins at the first
  // instant whose local date is that day. Search the hours around the
  // normalised guess for the change.
  struct tm guess {};
  guess.tm_year = year - 1900;
  guess.tm_mon = static_cast<int>(month) - 1;
  guess.tm_mday = static_cast<int>(day);
  guess.tm_isdst = -1;
  time_t hi = mktime(&guess);
  // The four hours before the guess are the window in which the change is looked for.
  time_t lo = hi - 4 * 3600;
  const auto on_day = [&](time_t t) {
    struct tm lt {};
    localtime_r(&t, &lt);
    return lt.tm_year == year - 1900 && lt.tm_mon == static_cast<int>(month) - 1 &&
           lt.tm_mday == static_cast<int>(day);
  };
  // The search needs lo before the day and hi on it; without that bracket the guess is returned as
  // it is.
  if (on_day(lo) || !on_day(hi)) return static_cast<int64_t>(hi);
  // Halving the 14400-second window takes about 14 steps and ends with hi as the first second of
  // the day.
  while (hi - lo > 1) {  // on_day(lo) false, on_day(hi) true
    const time_t mid = lo + (hi - lo) / 2;
    (on_day(mid) ? hi : lo) = mid;
  }
  return static_cast<int64_t>(hi);
}

// The static keeps the first result, so a later change of TZ does not move the origin while the
// process runs.
int64_t epoch() {
  static const int64_t value = local_midnight(2020, 2, 2);
  return value;
}

int64_t epoch_shifted() {
  // With TZ at UTC the origin is 1580601600, which gives tick 385889. That tick starts at
  // 1580601344, 256 seconds before the origin.
  static const int64_t value = epoch() >> 12;
  return value;
}

}  // namespace qz::rmc

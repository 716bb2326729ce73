/*
 * Checks how the node's settings are parsed, validated and turned into JSON or text, and how a
 * local date becomes an epoch second. The verbose tests reduce a parsed value to the list of
 * switches that are on, so one table can cover the whole grammar. The settings tests start from a
 * default SmCfg and change only the fields under test. The time zone cases change TZ for the whole
 * process, so each runs inside a helper that puts it back.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records/settings.hpp"

namespace qz::rmc {
namespace {

using V = VerboseCfg;

// Collects the numbers in ascending order, so the expected lists in the table must be ascending
// too, whatever the order of the items in the text.
std::vector<unsigned> on_switches(const VerboseCfg& v) {
  std::vector<unsigned> on;
  for (unsigned n = 0; n < 10; ++n)
    if (v.get(n)) on.push_back(n);
  return on;
}

TEST(VerboseCfgTest, ParseTable) {
  const std::vector<unsigned> every{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  struct Case {
    std::string text;
    std::vector<unsigned> on;
  };
  // Items take effect from left to right: in "dv,!dv,save" the second cancels the first. A leading
  // "all" turns on all ten switches, but "all" elsewhere, or "!all", touches only switch 0, which
  // is why "all,!all" leaves 1 to 9 on. Unknown and empty items are skipped, and since only commas
  // separate, "ping wal" is one unknown item.
  const Case cases[] = {
      {"", {}},
      {"*", every},
      {"y", every},
      {"1", every},
      {"ok", every},
      {"yes", every},
      {"true", every},
      {"YES", {}},   // whole-text words are case-sensitive
      {" yes", {}},  // and untrimmed
      {"all", every},
      {" Ping , WAL ", {V::ping, V::wal}},  // items are lower-cased and trimmed
      {"ping,wal", {V::ping, V::wal}},
      {"all,!ping", {0, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"ping,all", {V::all, V::ping}},  // "all" only counts as the first item
      {"!all", {}},
      {"all,!all", {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"cfg,checkout,nonsense,,", {V::checkout, V::cfg}},
      {"dv,!dv,save", {V::save}},
      {"ping wal", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(on_switches(VerboseCfg::parse(c.text)), c.on) << "text: \"" << c.text << "\"";
  }
}

// An index past the ten switches reads as off, even when everything was turned on, so callers need
// no range check of their own.
TEST(VerboseCfgTest, GetBeyondLastSwitchIsFalse) {
  const auto v = VerboseCfg::parse("*");
  EXPECT_TRUE(v.get(9));
  EXPECT_FALSE(v.get(10));
  EXPECT_FALSE(v.get(1000));
}

// These are the whole-text words that turn on every verbose switch, except "*", which is not a
// boolean.
TEST(ParseBoolTest, ExactWordsOnly) {
  for (const char* yes : {"y", "1", "ok", "yes", "true"}) EXPECT_TRUE(parse_bool(yes)) << yes;
  for (const char* no : {"", "Y", "True", "TRUE", " yes", "yes ", "on", "0", "n", "false", "*"})
    EXPECT_FALSE(parse_bool(no)) << no;
}

TEST(SmCfgTest, JsonOfDefaults) {
  const nlohmann::json j = SmCfg{}.serialize();
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j.size(), 32u);
  // These two fields stay out of the JSON; a new field that is serialized changes the count, the
  // name list and the expected object below.
  EXPECT_FALSE(j.contains("fs_max_transfer_size"));
  EXPECT_FALSE(j.contains("private_key"));

  // Walking the object meets the members by name, not in declaration order.
  std::vector<std::string> names;
  for (const auto& [name, _] : j.items()) names.push_back(name);
  const std::vector<std::string> sorted{
      "cfg_db",         "cfg_level",         "cfg_prefix",          "cfg_table",     "cluster",
      "cold_start_sec", "def_cluster_commit", "def_sql_timeout_sec", "fs_cache_days", "fs_dir",
      "fs_max_file_size", "fs_rm_after_cache_days", "fs_sync",    "host",          "ip_v6",
      "leader_uuid",    "log_level",         "min_cluster_size",    "peers",         "ping_err_cnt_off",
      "ping_tick_sleep_ms", "port",          "tcp_timeout_ms",      "term",          "term_max_log",
      "term_min_sec",   "term_ttl_hour",     "tx_data_cooldown_sec", "uuid",         "verbose",
      "verbose_each",   "verbose_vo"};
  EXPECT_EQ(names, sorted);

  const auto expected = nlohmann::json::parse(R"({
    "uuid": "", "cluster": "", "host": "localhost", "port": 7421, "cfg_level": 1,
    "cfg_prefix": "", "cfg_table": "", "cfg_db": "", "peers": 0, "term": 0,
    "def_cluster_commit": "half", "def_sql_timeout_sec": 1, "leader_uuid": "",
    "tx_data_cooldown_sec": 300, "ip_v6": false, "min_cluster_size": 3,
    "ping_tick_sleep_ms": 1230, "ping_err_cnt_off": 1, "term_ttl_hour": 1,
    "term_min_sec": 300, "term_max_log": 0, "tcp_timeout_ms": 100, "cold_start_sec": 30,
    "log_level": "info", "verbose": "",
    "verbose_vo": {"verbose": [false, false, false, false, false, false, false, false, false, false]},
    "verbose_each": 100, "fs_dir": "/var/vornal", "fs_max_file_size": 2000000000,
    "fs_sync": true, "fs_cache_days": 3, "fs_rm_after_cache_days": ""})");
  // The library compares numbers by value across its signed, unsigned and floating types, so this
  // alone would not notice a port stored with another number type.
  EXPECT_EQ(j, expected) << j.dump();
  // Numbers stay numbers, booleans booleans.
  EXPECT_TRUE(j["port"].is_number_unsigned());
  EXPECT_TRUE(j["fs_sync"].is_boolean());
}

TEST(SmCfgTest, JsonCarriesChangedValues) {
  SmCfg cfg;
  // The text shows one more than the argument: nodes(3) reads "nodes>=4".
  cfg.def_cluster_commit = types::ClusterCommit::nodes(3);
  cfg.verbose = "ping";
  cfg.verbose_vo = VerboseCfg::parse(cfg.verbose);
  // The largest 64-bit unsigned value; it would not survive a detour through a signed or floating
  // type.
  cfg.term = 18446744073709551615ull;
  cfg.fs_max_transfer_size = 5;
  const auto j = cfg.serialize();
  EXPECT_EQ(j["def_cluster_commit"], "nodes>=4");
  EXPECT_EQ(j["verbose_vo"]["verbose"][1], true);
  EXPECT_EQ(j["verbose_vo"]["verbose"][0], false);
  EXPECT_EQ(j["term"].get<uint64_t>(), 18446744073709551615ull);

  cfg.def_cluster_commit = types::ClusterCommit{types::ClusterCommitAll{}};
  EXPECT_EQ(cfg.serialize()["def_cluster_commit"], "all");
}

TEST(SmCfgTest, CloneKeepsThePrivateKey) {
  SmCfg cfg;
  cfg.private_key = RsaPrivateKey{.n = SecretNumber(false, {1, 2, 3}), .e = SecretNumber(false, {1, 0, 1})};
  SmCfg copy = cfg.clone();
  // Dropping the source's key before looking at the copy shows that the clone holds its own.
  cfg.private_key.reset();
  ASSERT_TRUE(copy.private_key.has_value());
  EXPECT_EQ(copy.private_key->n.magnitude(), (std::vector<uint8_t>{1, 2, 3}));
}

TEST(SmCfgTest, ZeroTcpTimeoutMeansOneSecond) {
  SmCfg cfg;
  EXPECT_EQ(cfg.tcp_timeout(), 100);
  cfg.tcp_timeout_ms = 0;
  EXPECT_EQ(cfg.tcp_timeout(), 1000);
}

// The accepted names and the JSON members differ both ways: tls_ca_file and mode_level are
// accepted but not serialized, while peers and log_level are serialized but not accepted.
TEST(ConfigKeysTest, TheAcceptedNames) {
  const auto& keys = config_keys();
  EXPECT_EQ(keys.size(), 37u);
  for (const char* k : {"uuid", "cfg_db", "mode_level", "mk_max_tx", "fs_max_transfer_size", "cold_start_sec",
                        "verbose", "fs_rm_after_cache_days", "tls_ca_file", "tls_cert_file", "tls_key_file"})
    EXPECT_TRUE(keys.contains(k)) << k;
  for (const char* k : {"peers", "def_cluster_commit", "leader_uuid", "log_level", "verbose_vo", ""})
    EXPECT_FALSE(keys.contains(k)) << k;
}

// All three TLS files or none: a node given only some refuses to start
// rather than serve plaintext.
TEST(SmCfgTest, TlsFilesAllOrNone) {
  struct Case {
    const char *ca, *cert, *key;
    const char* error;  // "" when accepted
  };
  const std::vector<Case> cases{
      {"", "", "", ""},
      {"/c/ca.pem", "/c/n.pem", "/c/n.key", ""},
      {"/c/ca.pem", "", "", "tls_cert_file, tls_key_file not set"},
      {"", "/c/n.pem", "/c/n.key", "tls_ca_file not set"},
      {"/c/ca.pem", "/c/n.pem", "", "tls_key_file not set"},
  };
  for (const auto& c : cases) {
    SmCfg cfg;
    cfg.tls_ca_file = c.ca;
    cfg.tls_cert_file = c.cert;
    cfg.tls_key_file = c.key;
    // The result has three outcomes: an error naming the unset files, success with an empty
    // optional when none is set, and success with all three paths.
    const auto files = cfg.tls_files();
    if (*c.error != '\0') {
      ASSERT_FALSE(files) << c.error;
      EXPECT_NE(files.error().text.find(c.error), std::string::npos) << files.error().text;
      continue;
    }
    ASSERT_TRUE(files) << files.error().text;
    // Testing the CA path alone is enough here, because the accepted rows set either all three or
    // none.
    EXPECT_EQ(files->has_value(), *c.ca != '\0');
    if (*files) {
      EXPECT_EQ(**files, (types::rpc::TlsFiles{c.ca, c.cert, c.key}));
    }
  }
}

TEST(FormatTest, HostAndIpPort) {
  SmCfg cfg;
  EXPECT_EQ(fmt_host_port(cfg), "localhost:7421");
  EXPECT_EQ(fmt_ip_port({.port = 7421, .ip = boost::asio::ip::make_address("10.0.0.5")}), "10.0.0.5:7421");
  EXPECT_EQ(fmt_ip_port({.port = 7421, .ip = boost::asio::ip::make_address("::1")}), "::1:7421");
  // Without brackets, only the last colon marks off the port: here the address is fe80::2:3 and
  // the port 1.
  EXPECT_EQ(fmt_ip_port({.port = 1, .ip = boost::asio::ip::make_address("fe80::2:3")}), "fe80::2:3:1");
}

// Runs `f` with TZ set to `zone`, restoring the previous setting after.
template <class F>
void in_zone(const char* zone, F f) {
  const char* old = std::getenv("TZ");
  // Copied before setenv, which may invalidate the text that getenv returned.
  const std::string saved = old ? old : "";
  setenv("TZ", zone, 1);
  f();
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    // A variable that was absent has to be removed again, because an empty TZ is not the same as
    // none.
    unsetenv("TZ");
  }
  // Makes the C library reread TZ, so its zone data matches the restored setting.
  tzset();
}

TEST(EpochTest, LocalMidnightInSeveralZones) {
  struct Case {
    const char* zone;
    int y;
    unsigned m, d;
    int64_t want;
  };
  // The wanted values are UTC midnight minus the zone's offset: Moscow, three hours ahead, gives
  // 1580601600 - 10800 = 1580590800. Havana's first midnight still has the summer offset of four
  // hours behind, so 14400 is added to 1541289600.
  const Case cases[] = {
      {"UTC", 2020, 2, 2, 1580601600},
      {"Europe/Moscow", 2020, 2, 2, 1580590800},
      {"Asia/Kolkata", 2020, 2, 2, 1580581800},
      // Clocks went back from 01:00 to 00:00: midnight happened twice; the
      // earlier instant counts.
      {"America/Havana", 2018, 11, 4, 1541304000},
      // Clocks jumped from 00:00 to 01:00: the day began at the jump.
      {"America/Sao_Paulo", 2018, 11, 4, 1541300400},
  };
  for (const auto& c : cases) {
    in_zone(c.zone, [&] { EXPECT_EQ(local_midnight(c.y, c.m, c.d), c.want) << c.zone; });
  }
}

TEST(EpochTest, TickOfEpochIsZero) {
  const int64_t e = epoch();
  EXPECT_EQ(epoch_shifted(), e >> 12);
  // Clearing the low 12 bits gives the start of the 4096-wide tick that contains the epoch. The
  // epoch need not lie on that boundary, so values slightly before it can still count as tick 0.
  const int64_t tick_start = (e >> 12) << 12;
  for (int64_t t : {tick_start, e, tick_start + 4095}) EXPECT_EQ((t >> 12) - epoch_shifted(), 0) << t;
  EXPECT_EQ(((tick_start + 4096) >> 12) - epoch_shifted(), 1);
  // The shift rounds down, so the value just before the tick falls in tick -1 and not in tick 0.
  EXPECT_EQ(((tick_start - 1) >> 12) - epoch_shifted(), -1);
}

}  // namespace
}  // namespace qz::rmc

/*
 * Turns hand-built parameter rows into a state machine configuration and checks the fields, the
 * error texts and the one debug line that come out. The rows helper makes the map and the build
 * helper passes it to build_sm_cfg without a logger, for input that must succeed. Tests of errors
 * or log output call build_sm_cfg directly, since they need the failed result or their own logger.
 * Each test makes its own maps, so no order between tests matters.
 */
#include "qcluster/sm_cfg.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

namespace qz::serv {
namespace {

using types::ClusterCommit;

// Keys have the form module.name, so {"C", "term", "5"} is stored as "C.term". Case counts:
// "c.term" is a separate entry. A repeated key keeps the last value.
ParamMap rows(std::initializer_list<std::tuple<std::string, std::string, std::string>> list) {
  ParamMap params;
  for (const auto& [module, name, value] : list)
    params.insert_or_assign(module + "." + name, ConfigParam{.name = name, .value = value, .module = module});
  return params;
}

// The stream is declared before the logger because the sink writes into it by reference. The
// pattern leaves only level and message, without time or logger name, so a test can compare the
// whole text.
struct Capture {
  std::ostringstream text;
  std::shared_ptr<spdlog::logger> logger;
  Capture() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(text);
    sink->set_pattern("%l %v");
    logger = std::make_shared<spdlog::logger>("test", sink);
    logger->set_level(spdlog::level::debug);
  }
};

rmc::SmCfg build(const ParamMap& params) {
  auto cfg = build_sm_cfg(params, nullptr);
  EXPECT_TRUE(cfg) << cfg.error().text;
  // A failed build is reported above and then replaced by a default configuration, so the caller's
  // checks go on without reading a missing value.
  return cfg.value_or(rmc::SmCfg{});
}

TEST(SmCfgFromRows, IntegerRuleMessages) {
  struct Case {
    ParamMap params;
    std::string error;
  };
  // 256 is one more than eight unsigned bits can hold. Spaces and units are not trimmed away. In
  // the last case both rows are bad, and the error for the empty cold_start_sec is the one
  // returned, not the one for term.
  const Case cases[] = {
      {rows({{"C", "cfg_level", "256"}}), "number too large to fit in target type"},
      {rows({{"C", "term", ""}}), "cannot parse integer from empty string"},
      {rows({{"C", "tcp_timeout_ms", "100ms"}}), "invalid digit found in string"},
      {rows({{"C", "tcp_timeout_ms", " 100"}}), "invalid digit found in string"},
      {rows({{"C", "cold_start_sec", ""}, {"C", "term", "y"}}), "cannot parse integer from empty string"},
  };
  for (const auto& c : cases) {
    auto got = build_sm_cfg(c.params, nullptr);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().text, c.error);
  }
  EXPECT_EQ(build(rows({{"C", "term", "+5"}})).term, 5u);
}

TEST(SmCfgFromRows, SettingsAndDefaults) {
  rmc::SmCfg defaults = build({});
  EXPECT_EQ(defaults.host, "localhost");
  EXPECT_EQ(defaults.port, 7421);
  EXPECT_EQ(defaults.min_cluster_size, 1) << "no peers";
  EXPECT_EQ(defaults.cfg_prefix, "localhost");
  EXPECT_EQ(defaults.def_cluster_commit, ClusterCommit{types::ClusterCommitHalf{}});

  // Text that looks true is not enough: "True" and "Yes" leave their switches off, while the last
  // check turns fs_sync on with "1". "0012" is read as decimal 12. The last two rows belong to
  // other modules: "c.term" must not replace 12, nor "S.port" the default port.
  auto cfg = build(rows({{"C", "uuid", "node-a"},
                         {"C", "cluster", "c1"},
                         {"C", "term", "0012"},
                         {"C", "fs_sync", "True"},
                         {"C", "ip_v6", "Yes"},
                         {"C", "fs_dir", "/data/wal"},
                         {"C", "fs_max_transfer_size", "7"},
                         {"C", "host", "10.9.9.9"},
                         {"C", "port", "1"},
                         {"C", "leader_uuid", "node-z"},
                         {"C", "log_level", "debug"},
                         {"c", "term", "99"},
                         {"S", "port", "5432"}}));
  EXPECT_EQ(cfg.uuid, "node-a");
  EXPECT_EQ(cfg.cluster, "c1");
  EXPECT_EQ(cfg.term, 12u);
  EXPECT_FALSE(cfg.fs_sync);
  EXPECT_FALSE(cfg.ip_v6);
  EXPECT_EQ(cfg.fs_dir, "/data/wal");
  EXPECT_EQ(cfg.fs_max_transfer_size, 7u);
  EXPECT_EQ(cfg.host, "localhost") << "host and port rows change nothing";
  EXPECT_EQ(cfg.port, 7421);
  EXPECT_EQ(cfg.leader_uuid, "");
  EXPECT_EQ(cfg.log_level, "info");
  EXPECT_TRUE(build(rows({{"C", "fs_sync", "1"}})).fs_sync);
}

TEST(SmCfgFromRows, DefaultCommitRule) {
  struct Case {
    std::string text;
    ClusterCommit want;
  };
  const ClusterCommit half{types::ClusterCommitHalf{}};
  // The stored count is one less than the written one: "NODES>=3" gives nodes(2), and 0 stays 0
  // instead of wrapping. Letter case is ignored but a leading space is not. Empty text gives
  // nodes(0), unlike a missing row or unknown text, which give half.
  const Case cases[] = {
      {"NODES>=3", ClusterCommit::nodes(2)}, {"nodes>=0", ClusterCommit::nodes(0)},
      {"", ClusterCommit::nodes(0)},         {"All", ClusterCommit{types::ClusterCommitAll{}}},
      {"ignore", half},                      {" half", half},
      {"nodes>=", half},                     {"nodes>=x", half},
  };
  for (const auto& c : cases)
    EXPECT_EQ(build(rows({{"C", "def_cluster_commit", c.text}})).def_cluster_commit, c.want) << c.text;
}

// A node that lacks a change cannot tell its table: it must know every
// rule a table of the cluster commits under.
TEST(SmCfgFromRows, TablesOwnCommitRules) {
  auto params = rows({{"C", "def_cluster_commit", "half"}});
  auto table = [&params](std::string name, std::optional<ClusterCommit> rule) {
    // The map grows with each table, so its size gives distinct ids: the single "C" row makes the
    // first one 1.
    types::CfgTabl cfg = types::CfgTabl::with_id(static_cast<uint32_t>(params.size()));
    cfg.cluster_commit = rule;
    params["A." + name] = ConfigParam{.name = name, .module = "A", .cfg = cfg};
  };
  table(".db.public.one", ClusterCommit::nodes(1));
  table(".db.public.also_one", ClusterCommit::nodes(1));
  table(".db.public.plain", std::nullopt);
  table(".db.public.all", ClusterCommit{types::ClusterCommitAll{}});
  // This row has no table configuration at all, unlike "plain", which has one without a rule;
  // neither may add a rule.
  params["A..db.public.unread"] = ConfigParam{.name = ".db.public.unread", .module = "A"};
  const auto cfg = build(params);
  // The two nodes(1) tables yield one entry, and the default half is not listed. The comparison
  // includes the order, which is not the order of insertion: "all" was added last but comes first.
  EXPECT_EQ(cfg.table_rules, (std::vector<ClusterCommit>{ClusterCommit{types::ClusterCommitAll{}}, ClusterCommit::nodes(1)}));
}

TEST(SmCfgFromRows, OwnNodeAndPeers) {
  // Only the value of row "b" varies; the uuid decides which of the three rows is the node's own.
  auto three = [](std::string uuid, std::string own_value) {
    return rows({{"C", "uuid", uuid},
                 {"N", "a", "10.0.0.1:7500"},
                 {"N", "b", own_value},
                 {"N", "c", "10.0.0.3:7500"}});
  };
  auto b = build(three("b", "10.0.0.2:7500"));
  EXPECT_EQ(b.host, "10.0.0.2");
  EXPECT_EQ(b.port, 7500);
  // The own row is not a peer, so three rows leave two; the minimum cluster size then defaults to
  // 3, the two peers plus this node. With uuid "z" no row matches and all three count as peers.
  EXPECT_EQ(b.peers, 2);
  EXPECT_EQ(b.cfg_prefix, "10.0.0.2");
  EXPECT_EQ(b.min_cluster_size, 3);

  auto z = build(three("z", "10.0.0.2:7500"));
  EXPECT_EQ(z.host, "localhost");
  EXPECT_EQ(z.port, 7421);
  EXPECT_EQ(z.peers, 3);

  struct Case {
    std::string value, host;
    std::uint16_t port;
    std::uint16_t peers;
  };
  // A missing or unreadable port falls back to 7421, and a third part is ignored. Without a host
  // the row is not taken as the node's own: host and port keep their defaults and the row counts
  // as a peer, hence 3.
  const Case own[] = {
      {"10.0.0.2", "10.0.0.2", 7421, 2},
      {"10.0.0.2:x", "10.0.0.2", 7421, 2},
      {"10.0.0.2:7500:9", "10.0.0.2", 7500, 2},
      {":7500", "localhost", 7421, 3},  // not this node's row
      {"", "localhost", 7421, 3},
  };
  for (const auto& c : own) {
    auto cfg = build(three("b", c.value));
    EXPECT_EQ(cfg.host, c.host) << c.value;
    EXPECT_EQ(cfg.port, c.port) << c.value;
    EXPECT_EQ(cfg.peers, c.peers) << c.value;
  }

  auto two_peers = rows({{"C", "uuid", "b"}, {"N", "a", "h:1"}, {"N", "b", "h:2"}, {"N", "c", "h:3"}});
  // A stored 0 is raised to 1, while 5 is kept although only three nodes are listed. Without any
  // module N row the setting has no effect and the result is 1.
  two_peers["C.min_cluster_size"] = {.name = "min_cluster_size", .value = "0", .module = "C"};
  EXPECT_EQ(build(two_peers).min_cluster_size, 1);
  two_peers["C.min_cluster_size"].value = "5";
  EXPECT_EQ(build(two_peers).min_cluster_size, 5);
  EXPECT_EQ(build(rows({{"C", "min_cluster_size", "5"}})).min_cluster_size, 1) << "no module N row";
}

TEST(SmCfgFromRows, LogPrefixByLevel) {
  auto at_level = [](std::string level) {
    return build(rows({{"C", "uuid", "b"}, {"C", "cfg_level", level}, {"N", "b", "10.0.0.2:7500"}})).cfg_prefix;
  };
  EXPECT_EQ(at_level("2"), "7500");
  EXPECT_EQ(at_level("3"), "10.0.0.2:7500");
  EXPECT_EQ(at_level("4"), "b");
  EXPECT_EQ(at_level("5"), "b:10.0.0.2:7500");
  // Level 0 and the unlisted level 6 both give the host alone, the same prefix as with no
  // cfg_level row.
  EXPECT_EQ(at_level("0"), "10.0.0.2");
  EXPECT_EQ(at_level("6"), "10.0.0.2");
}

TEST(SmCfgFromRows, VerboseSwitches) {
  Capture log;
  auto cfg = build_sm_cfg(rows({{"C", "verbose", "ping,cfg"}}), log.logger);
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->verbose_vo.get(rmc::VerboseCfg::ping));
  log.logger->flush();
  // Two of the ten switches are on, one for each name in the list.
  EXPECT_EQ(log.text.str(), "debug config verbose: [false, true, false, false, false, false, false, false, false, true]\n");

  // The exclusion clears ping alone; the "all" switch itself still reads as on.
  auto all_but_ping = build(rows({{"C", "verbose", "all,!ping"}})).verbose_vo;
  EXPECT_TRUE(all_but_ping.get(rmc::VerboseCfg::all));
  EXPECT_FALSE(all_but_ping.get(rmc::VerboseCfg::ping));
  EXPECT_TRUE(all_but_ping.get(rmc::VerboseCfg::wal));
  // The word is case-sensitive: "Yes" sets nothing, while "yes" turns on switches such as
  // checkout.
  EXPECT_EQ(build(rows({{"C", "verbose", "Yes"}})).verbose_vo, rmc::VerboseCfg{});
  EXPECT_TRUE(build(rows({{"C", "verbose", "yes"}})).verbose_vo.get(rmc::VerboseCfg::checkout));

  // This logger also lets debug lines through, so the empty text shows that the line above depends
  // on the "cfg" switch and not on the log level.
  Capture quiet;
  ASSERT_TRUE(build_sm_cfg(rows({{"C", "verbose", "ping"}}), quiet.logger));
  quiet.logger->flush();
  EXPECT_EQ(quiet.text.str(), "");
}

}  // namespace
}  // namespace qz::serv

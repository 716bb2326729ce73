// Cluster start up to the state machine's start: the settings from the
// configuration rows, the prepared record, and what a settings error
// releases.

#include <gtest/gtest.h>

#include "qcluster/start.hpp"
#include "support/db_side.hpp"
#include "support/runtime.hpp"

namespace qz::serv::qcluster {
namespace {

using namespace std::chrono_literals;

ParamMap rows(std::vector<std::tuple<std::string, std::string, std::string>> list) {
  ParamMap params;
  for (auto& [module, name, value] : list) params[param_key(module, name)] = ConfigParam{name, value, module, {}};
  return params;
}

struct Ends {
  Channel<rmc::CallKind> calls = make_channel<rmc::CallKind>(100);
  UnboundedChannel<rmc::ClusterShutdown> shutdown = make_unbounded_channel<rmc::ClusterShutdown>();
};

TEST(ClusterStart, PreparedSettings) {
  test::TestLog log;
  Ends ends;
  ServerCfg cfg{.params = rows({{"C", "uuid", "node-a"}, {"C", "term", "0012"}, {"C", "cfg_db", "other"}})};
  cfg.arg_config.config_table = "app.cfg";
  auto prepared = prepare_cluster_start(test::runtime().get_executor(), std::move(cfg),
                                        std::move(ends.calls.receiver), std::move(ends.shutdown.sender), log.logger);
  ASSERT_TRUE(prepared) << prepared.error().text;
  EXPECT_EQ(prepared->cfg.uuid, "node-a");
  EXPECT_EQ(prepared->cfg.term, 12u);
  EXPECT_EQ(prepared->cfg.cfg_table, "app.cfg");
  EXPECT_EQ(prepared->cfg.cfg_db, "postgres");  // the parsed arguments' database, not a row
  EXPECT_TRUE(log.contains("Cluster config prepared: node-a:localhost:7421, pre-configured nodes: 0, term: 0012"));

  EXPECT_EQ(cluster_prepared_text(rmc::SmCfg{}, {}),
            "Cluster config prepared: :localhost:7421, pre-configured nodes: 0, term: NONE");
}

// A bad number ends the start with the parser's text; the process_call
// channel and the cluster_shutdown sender go with it.
TEST(ClusterStart, SettingsErrorReleasesTheChannels) {
  test::TestLog log;
  Ends ends;
  ServerCfg cfg{.params = rows({{"C", "uuid", "node-a"}, {"C", "term", "abc"}})};
  auto prepared = prepare_cluster_start(test::runtime().get_executor(), std::move(cfg),
                                        std::move(ends.calls.receiver), std::move(ends.shutdown.sender), log.logger);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().text, "invalid digit found in string");
  EXPECT_FALSE(log.contains("Cluster config prepared"));
  rmc::CallKind call{rmc::CallKind::Register{}};
  auto sent = ends.calls.sender.try_send(std::move(call));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().reason, TrySendFailure::closed);
  EXPECT_FALSE(test::run(ends.shutdown.receiver.recv(), 10s).has_value());
}

}  // namespace
}  // namespace qz::serv::qcluster

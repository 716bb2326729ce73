#pragma once
// Test support for the database side: the server's globals pointed at a
// throwaway PostgreSQL, a running command loop to send DbCmd over, table
// references read from the real catalogue (as the extension would fill
// them), and a logger whose lines a test can read.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "gen/cluster.hpp"
#include "gen/db.hpp"
#include "pg_harness/pg_harness.hpp"
#include "records/messages.hpp"

namespace qz::serv::test {

// Points ARG_CONFIG at database `db` of `pg` (db_url and database) and sets
// C.def_sql_timeout_sec to `idle_sec` so that open transactions survive slow
// test machines.
void use_database(const qz::testing::PgInstance& pg, const std::string& db, int idle_sec = 60);

// A logger that keeps its last lines in memory, all severities.
struct TestLog {
  TestLog();
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
  std::shared_ptr<spdlog::logger> logger;
  // True when a kept line contains `text`.
  bool contains(const std::string& text) const;
};

// The command channel with cluster_event_loop running on its receiver.
class DbSide {
 public:
  explicit DbSide(std::shared_ptr<spdlog::logger> logger);
  ~DbSide();  // closes the channel, which ends the loop

  rmc::DbReply modify(types::ClusterInput input);
  rmc::DbReply complete(types::PeerUuid node, uint64_t tx, types::EntityKey key, types::CommitAction commit);
  rmc::DbReply sql(std::string text, std::optional<types::DbInputEntity> entity = std::nullopt);
  // The status value (if one was sent) and the answer.
  std::pair<std::optional<std::string>, rmc::DbReply> status(std::string text);
  // The notices in order and the answer.
  std::pair<std::vector<rmc::ApplyNotice>, rmc::DbReply> apply(uint64_t term, types::PeerUuid origin,
                                                               std::vector<types::WalData> data);
  // Sends a command and waits for the answer (nothing: dropped).
  std::optional<rmc::DbReply> send(rmc::DbCmd command, ReplyReceiver<rmc::DbReply> answer);

 private:
  std::optional<Sender<rmc::DbCmd>> commands_;
};

// The table as the extension describes it: oid, database, schema, name and
// every live column (number, type, name, primary-key flag). `qualified` is
// SQL text such as `"My Schema"."T"`.
types::TableRef table_ref(const qz::testing::PgInstance& pg, const std::string& db, const std::string& qualified);

// A change of `table` with transaction id `tx`.
types::DbInputEntity change(const types::TableRef& table, types::Action::Value action, uint64_t tx,
                            std::map<uint32_t, types::VarType> old_data, std::map<uint32_t, types::VarType> new_data);

// The change as a party member receives it, with the key term.subterm.version.
types::ClusterInput party_input(types::DbInputEntity entity, types::PeerUuid origin, types::EntityKey key);

// The column number of `name` in `table` (the test fails when absent).
uint32_t attnum(const types::TableRef& table, const std::string& name);

}  // namespace qz::serv::test

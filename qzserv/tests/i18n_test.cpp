/*
 * Checks the server's message catalogues: the English texts as a caller receives them, the Russian
 * file as parsed, and the lookup rules around both. A hand-written table of keys and expected
 * texts is the reference, and one shared argument set fills the placeholders. The English test
 * sends each table entry through the shared loader and then compares the key order with the
 * embedded file. The Russian test reuses the table's order, minus a short list of keys. The
 * remaining tests cover missing keys and arguments, embedded paths, the process locale and threads
 * that share one loader.
 */
#include "i18n.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace qz::serv {
namespace {

// U+2068 and U+2069 around an inserted argument.
std::string iso(const std::string& s) { return "\xE2\x81\xA8" + s + "\xE2\x81\xA9"; }

// One set of arguments for every message; each message uses some of them.
const fluent::Args kArgs = {
    {"count", fluent::Arg{std::int64_t{3}}},
    {"string", fluent::Arg{std::string("tbl")}},
    {"fileName", fluent::Arg{std::string("/run/pg/.s.QZ.5432.pid")}},
    {"error", fluent::Arg{std::string("Permission denied (os error 13)")}},
    {"table", fluent::Arg{std::string("public.t1")}},
    {"structName", fluent::Arg{std::string("ConstraintType")}},
    {"value", fluent::Arg{std::uint64_t{4294967296}}},
    {"owner", fluent::Arg{std::string("app")}},
    {"uid", fluent::Arg{std::string("65534")}},
    {"pid", fluent::Arg{std::string("4242")}},
    {"object", fluent::Arg{std::string("table app.qz_config")}},
    {"role", fluent::Arg{std::string("postgres")}},
    {"folder", fluent::Arg{std::string("/tmp")}},
    {"mode", fluent::Arg{std::string("1777")}},
};

// One row of the reference table. The row's position matters as well as its content, because the
// tests compare key lists in order.
struct Expected {
  std::string key;
  std::string text;  // formatted with kArgs
};

// Every key of the English catalogue, in file order.
const std::vector<Expected>& english() {
  // Built on the first call and kept for the rest of the process, so the returned reference stays
  // valid. Texts are compared exactly: a change of wording, spelling or line break in the
  // catalogue must be repeated here, odd spellings included. Each inserted argument is wrapped by
  // iso(). For example, "err-cfg-our-of-range" takes value = 4294967296, which is 2^32, so a cut
  // to 32 bits would show 0 instead of the full number.
  static const std::vector<Expected> table = {
    {"qzserver-name",
     "QzServer"},
    {"qzserver-about",
     "QzServer (beta) is a master-master database synchronization solution, i.e. replication for PostgreSQL.\nIt listens to a local QzPgx trigger-based extension for changes and propagates them to other nodes,\nalso receiving and applying the incoming changes from remote QzServer instances."},
    {"qzserver-usage",
     "Usage:\n  qzserv <db_url> <config schema.<table name>>\nor\n  qzserv <config.file>"},
    {"qzserver-default-args",
     "Default parameters:"},
    {"err-too-many-args",
     std::string("Too many command line arguments '") + iso("3") + "'. Please refer to the documentation how to run QzServer properly."},
    {"err-wrong-argument",
     std::string("The command line argument \"") + iso("tbl") + "\" looks incorrect. Expecting a DB connection URL, configuration file or table name, please refer to the documentation how to run QzServer properly."},
    {"error",
     "Error:"},
    {"qzserver-usd-pid-up",
     "Unix socket listen by process id"},
    {"qzserver-usd-pid-down",
     "Unix socket closed listen"},
    {"err-user-action-required",
     std::string("Unable to start QzServer. ") + iso("tbl")},
    {"err-no-socket-dir",
     "PostgreSQL has no socket folder (unix_socket_directories is empty): set one, the server keeps its own socket and PID file there."},
    {"err-prev-pid-remove",
     std::string("Unable to remove PID file \"") + iso("/run/pg/.s.QZ.5432.pid") + "\" found from the previous run, error: " + iso("Permission denied (os error 13)")},
    {"err-read-pid-content",
     std::string("Error while accessing the PID file \"") + iso("/run/pg/.s.QZ.5432.pid") + "\", message: " + iso("Permission denied (os error 13)")},
    {"err-create-pid-file",
     std::string("Error while creating PID file \"") + iso("/run/pg/.s.QZ.5432.pid") + "\", error: " + iso("Permission denied (os error 13)")},
    {"err-started-as-follower",
     "No Unix Socket to Postgres events! Please check PID file at Postgres unix socket dir OR restart this."},
    {"err-no-usd",
     "No More Unix Socket to Postgres events!"},
    {"err-start-unix-server",
     std::string("Can not start Unix Socket Server to Postgres events! error: ") + iso("Permission denied (os error 13)")},
    {"err-socket-name-foreign",
     "\"" + iso("/run/pg/.s.QZ.5432.pid") + "\" belongs to uid " + iso("app") + ", not to this server's account (uid " + iso("65534") + "), and is left alone. Remove it, and let only PostgreSQL's account create files in the socket folder."},
    {"err-socket-folder-open",
     "\"" + iso("/tmp") + "\" may be written by accounts other than PostgreSQL's, this server's and root (mode " + iso("1777") + ", owner uid " + iso("app") + "): any of them could take the server's socket name while the server is down. Keep PostgreSQL's socket in a folder only those accounts may write (such as /var/run/postgresql)."},
    {"err-usd-peer-refused",
     "Refused a caller of the local socket: uid " + iso("65534") + " (process " + iso("4242") + ") is neither PostgreSQL's account, the server's own nor root."},
    {"qzserver-started",
     "Started, running till stopped ..."},
    {"err-cfg-db-connect",
     std::string("Unable to connect to configuration DB, error: ") + iso("Permission denied (os error 13)")},
    {"err-cfg-sql-failed",
     std::string("Unable to query a configuration, error: ") + iso("Permission denied (os error 13)")},
    {"err-cfg-our-of-range",
     std::string("The row ID, '") + iso("4294967296") + "' is out of COID type range"},
    {"err-cfg-foreign-owner",
     iso("table app.qz_config") + " belongs to the role \"" + iso("app") + "\", which is neither a superuser nor the server's role \"" + iso("postgres") + "\": the server writes there as \"" + iso("postgres") + "\" and will not start. Give it to a superuser or to \"" + iso("postgres") + "\" (ALTER ... OWNER TO)."},
    {"err-catalog-unsync-get",
     "Catalog must be initialized before the first use!"},
    {"err-catalog-initialized",
     "Catalog was not initialized"},
    {"err-catalog-sql-failed",
     std::string("Failed to query the Constraints, error: ") + iso("Permission denied (os error 13)")},
    {"err-catalog-db-connection",
     std::string("Failed to connect DB while looking for Constraints, error: ") + iso("Permission denied (os error 13)")},
    {"warn-no-config-tabl",
     std::string("No cluster configuration found for table ") + iso("public.t1") + ". Use default instead (see def_cluster_commit).\nPlease use cluster_commit=\"ignore\" to avoid cluster synchronization."},
    {"unknown-type",
     std::string("Unknown ") + iso("ConstraintType") + " '" + iso("tbl") + "'"},
    {"cm-server",
     "QzServer configuration as loaded from Postgres environment"},
    {"cm-cluster-config",
     "Cluster configuration, as stored in config table"},
    {"cm-node-config",
     "Nodes config. Preconfiguring on cluster initial start, stored in config table"},
    {"cm-node-keys",
     "Nodes public keys"},
    {"cm-help",
     "Help and parameters description"},
    {"cm-defaults",
     "Show default values, as stored in config table"},
    {"cm-qz-runtime",
     "QzServer Runtime information (config table ignored)"},
    {"cm-cluster-rt-info",
     "Cluster Runtime information (config table ignored)"},
    {"cm-cluster-details",
     "Cluster Runtime Details (config table ignored)"},
    {"cm-node-info",
     "Node Runtime Details (config table ignored)"},
    {"cm-trigger",
     "Trigger config parameters. Runtime only. (config table ignored)"},
    {"cm-tables",
     "Tables participated in syncronization. Use qz_ct_decode / qz_ct_encode to convert values in config table."},
    {"cm-functions",
     "Not implemented"},
    {"smcfg-leader_uuid",
     "Cluster Leader"},
    {"smcfg-def_sql_timeout_sec",
     "Default Timeout to Execute SQL in second. Could override for each table."},
    {"smcfg-uuid",
     "Constant! UUID as node name, set in qz.conf file. Set manual or by see: man qz_setup."},
    {"smcfg-cluster",
     "Cluster's UUID (not use yet)"},
    {"smcfg-host",
     "IP Address bind"},
    {"smcfg-port",
     "port, also use in file name"},
    {"smcfg-cfg_level",
     "each log event could include IP, port, uuid as prefix"},
    {"smcfg-cfg_prefix",
     "current log event prefix"},
    {"smcfg-cfg_table",
     "name of table to store configs"},
    {"smcfg-def_cluster_commit",
     "default cluster commit configuration: \"half\" nodes (round up); OR at least exact \"nodes\". Example: \"nodes>=4\" will qurantee transaction on at least 4 nodes incude original node. Empty string means \"nodes>=1\" i.e. original nodes only. The \"nodes>=0\" makes no sence and considered as empty."},
    {"smcfg-cfg_db",
     "name of database to store configs"},
    {"smcfg-peers",
     "initial nodes count loaded from config (exclude this)"},
    {"smcfg-term",
     "the term number, see RAFT algorithm explanation for a term defenition. The term is also limited by max duration transactions cound and wal file size"},
    {"smcfg-ip_v6",
     "binding only to IPv6, otherwise will bind only to IPv4"},
    {"smcfg-min_cluster_size",
     "minimum allowed cluster size to work, otherwise wont get consequence on next election"},
    {"smcfg-ping_tick_sleep_ms",
     "sleep between nodes ping"},
    {"smcfg-ping_err_cnt_off",
     "threshold to swith node OFF after few ping fails"},
    {"smcfg-term_ttl_hour",
     "term maximum age in hours"},
    {"smcfg-term_min_sec",
     "term minimum age in sec"},
    {"smcfg-term_max_log",
     "wal log size, use: fs_max_file_size"},
    {"smcfg-tcp_timeout_ms",
     "timeout basic network operations exclude SQL"},
    {"smcfg-cold_start_sec",
     "initial cluster warm-up time to perfom the whole cluster cold start. Measured in all nodes pings count, includes timeout. All nodes, which preset in config, must start during this period to get first election sucessfull."},
    {"smcfg-verbose",
     "show extensive debug data"},
    {"smcfg-log_level",
     "configure logs details level"},
    {"smcfg-verbose_each",
     "show ping stat in logs after every set of ping"},
    {"smcfg-fs_rm_after_cache_days",
     "remove files after few days after fs_cache_days"},
    {"smcfg-tx_data_cooldown_sec",
     "keep data in memory after cluster commit to speedup node join"},
    {"smcfg-fs_dir",
     "wal storage folder, file format: 'qz_yyyyMMdd_N.wal'"},
    {"smcfg-fs_max_file_size",
     "wal log size"},
    {"smcfg-fs_sync",
     "sync on write, flush i.e. real write to disk"},
    {"smcfg-fs_cache_days",
     "days to keep transactions history in wal file"},
  };
  return table;
}

// The keys the Russian catalogue leaves out.
const std::vector<std::string> kNotInRussian = {"qzserver-usd-pid-up", "qzserver-usd-pid-down",
                                                "err-no-usd",          "warn-no-config-tabl",
                                                "smcfg-def_cluster_commit", "smcfg-cfg_db"};

// Walks the table once for the texts and collects the keys on the way, so that the same order can
// be held against the embedded file afterwards. A message added to the English file fails here
// until it has a row in the same position.
TEST(ServerCatalogue, EnglishTextsInFileOrder) {
  std::vector<std::string> keys;
  for (const auto& e : english()) {
    keys.push_back(e.key);
    // A new list for each message, so a reported problem belongs to the key named in the failure
    // output.
    std::vector<std::string> problems;
    EXPECT_EQ(LANGUAGE_LOADER().lookup(e.key, kArgs, &problems), e.text) << e.key;
    // The streamed part runs only when the check fails, that is when the list has an entry, so
    // front() is not called on an empty list.
    EXPECT_TRUE(problems.empty()) << e.key << ": " << problems.front();
    // The shorthand without a problem list must give the same text as the call on the loader.
    EXPECT_EQ(lookup_args(e.key, kArgs), e.text) << e.key;
  }
  // Reads the raw embedded file and parses it apart from the loader. The ASSERT ends the test if
  // the file is not found, before the dereference below.
  const auto source = Localizations::get("en/qzserv.ftl");
  ASSERT_TRUE(source);
  // Vector equality checks content, order and length together. A key that the file defines twice
  // must appear once in keys(), as it does in the table.
  EXPECT_EQ(fluent::Bundle::parse(*source).keys(), keys);
  // The fixed count catches a message dropped from both the catalogue and the table, which the
  // comparison above would accept.
  EXPECT_EQ(keys.size(), 75u);
}

// The English file defines "smcfg-log_level" twice. The loader reports this as a problem but still
// loads the file, and the first definition stays in force.
TEST(ServerCatalogue, LoaderKeepsFirstOfDuplicateLogLevel) {
  const auto& loader = LANGUAGE_LOADER();
  EXPECT_EQ(loader.domain(), "qzserv");
  EXPECT_EQ(loader.fallback_language(), "en");
  // ASSERT rather than EXPECT, because the next lines index element 0. The exact count also means
  // that any further problem in the loaded catalogue fails the test.
  ASSERT_EQ(loader.problems().size(), 1u);
  // The loader's message carries the path of the file it came from, so a problem can be traced to
  // one language.
  EXPECT_NE(loader.problems()[0].find("en/qzserv.ftl: "), std::string::npos) << loader.problems()[0];
  EXPECT_NE(loader.problems()[0].find("\"smcfg-log_level\""), std::string::npos) << loader.problems()[0];
  EXPECT_EQ(lookup("smcfg-log_level"), "configure logs details level");
  EXPECT_EQ(lookup("cm-node-keys"), "Nodes public keys");
}

// Parses the Russian file directly, since the shared loader answers in English. The file has the
// same duplicate key as the English one, and that must be its only problem.
TEST(ServerCatalogue, RussianFileParsesWithItsKeys) {
  const auto source = Localizations::get("ru/qzserv.ftl");
  ASSERT_TRUE(source);
  std::vector<std::string> problems;
  const auto bundle = fluent::Bundle::parse(*source, &problems);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("duplicate key \"smcfg-log_level\""), std::string::npos) << problems[0];

  std::vector<std::string> expected_keys;
  for (const auto& e : english()) {
    // Keeps the English order and skips the listed keys, so the Russian file must hold its
    // messages in the same sequence. With 75 English keys and 6 left out, 69 remain. A newly
    // translated message must leave the list above, and the count must then be raised.
    if (std::ranges::find(kNotInRussian, e.key) == kNotInRussian.end()) expected_keys.push_back(e.key);
  }
  EXPECT_EQ(bundle.keys(), expected_keys);
  EXPECT_EQ(bundle.keys().size(), 69u);
  // Each Russian message names only arguments that its English one supplies.
  for (const auto& key : bundle.keys()) {
    std::vector<std::string> format_problems;
    const auto text = bundle.format(key, kArgs, &format_problems);
    EXPECT_TRUE(format_problems.empty()) << key << ": " << format_problems.front();
    // An argument that was not supplied stays in the text as its placeholder, such as "{$count}",
    // so finding no "{$" shows that every one was filled in.
    EXPECT_EQ(text->find("{$"), std::string::npos) << key;
  }
}

// Neither kind of miss stops a lookup: an unknown key gives a fixed sentence naming the id, and an
// unknown argument leaves its placeholder in the text. Each adds one problem when the caller
// passes a list.
TEST(ServerCatalogue, MissingKeyAndMissingArgument) {
  std::vector<std::string> problems;
  EXPECT_EQ(LANGUAGE_LOADER().lookup("no-such-key", {}, &problems), "No localization for id: \"no-such-key\"");
  EXPECT_EQ(problems.size(), 1u);
  EXPECT_EQ(lookup_args("no-such-key", kArgs), "No localization for id: \"no-such-key\"");

  // Emptied so that the count below covers only the next call.
  problems.clear();
  // The unfilled placeholder still gets the isolation marks, just as a real value would:
  // "{$count}" stands between them where "3" stands in the table.
  EXPECT_EQ(LANGUAGE_LOADER().lookup("err-too-many-args", {}, &problems),
            "Too many command line arguments '" + iso("{$count}") +
                "'. Please refer to the documentation how to run QzServer properly.");
  EXPECT_EQ(problems.size(), 1u);
  // With no arguments at all, both placeholders of this message remain, each wrapped separately.
  EXPECT_EQ(lookup("err-prev-pid-remove"),
            "Unable to remove PID file \"" + iso("{$fileName}") + "\" found from the previous run, error: " +
                iso("{$error}"));
}

TEST(ServerCatalogue, EmbeddedFilesByPath) {
  auto paths = Localizations::list();
  // Sorted first, so the test does not depend on the order in which list() returns the paths.
  std::ranges::sort(paths);
  EXPECT_EQ(paths, (std::vector<std::string_view>{"en/qzserv.ftl", "ru/qzserv.ftl"}));
  const auto en = Localizations::get("en/qzserv.ftl");
  ASSERT_TRUE(en);
  // A backslash works as a separator and reaches the same content as the forward slash.
  EXPECT_EQ(Localizations::get("en\\qzserv.ftl"), en);
  EXPECT_NE(Localizations::get("ru\\qzserv.ftl"), en);
  // Paths are relative to the catalogue root: a leading slash finds nothing, and neither does a
  // file name that is not embedded.
  EXPECT_FALSE(Localizations::get("/en/qzserv.ftl"));
  EXPECT_FALSE(Localizations::get("en/qzsetup.ftl"));
  EXPECT_FALSE(Localizations::get(""));
}

// The language comes from the loader's options and not from the environment, so Russian settings
// must leave the messages in English.
TEST(ServerCatalogue, EnglishWhateverTheLocale) {
  ::setenv("LANG", "ru_RU.UTF-8", 1);
  ::setenv("LC_ALL", "ru_RU.UTF-8", 1);
  ::setenv("LANGUAGE", "ru", 1);
  // An empty name makes the C library take the locale from the variables set above, so they have
  // to be set first.
  std::setlocale(LC_ALL, "");
  // A new loader, built after the environment has changed. The shared one may already exist from
  // an earlier test and would not show whether construction reads the locale.
  const LanguageLoader loader(LoaderOptions{.domain = "qzserv", .fallback_language = "en"});
  EXPECT_EQ(loader.lookup("error"), "Error:");
  EXPECT_EQ(lookup("qzserver-started"), "Started, running till stopped ...");
  std::setlocale(LC_ALL, "C");
}

// Eight threads ask for the shared loader at once. All must get the same object, and each must be
// able to format a message through it.
TEST(ServerCatalogue, ConcurrentFirstUseSharesOneLoader) {
  std::vector<const LanguageLoader*> seen(8);
  std::vector<std::string> texts(8);
  {
    // The inner block ends the life of the threads: jthread joins in its destructor, so every slot
    // is written before the checks below read it.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      // The index is captured by value because the loop variable moves on while the thread runs.
      // Each thread writes only its own elements, and the vectors were sized beforehand, so no
      // lock is needed.
      threads.emplace_back([&, i] {
        seen[i] = &LANGUAGE_LOADER();
        texts[i] = lookup_args("err-cfg-sql-failed", {{"error", fluent::Arg{std::string("Timeout")}}});
      });
    }
  }
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Comparing addresses shows that there is one object, where equal texts alone could also come
    // from separate loaders.
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ(texts[i], "Unable to query a configuration, error: " + iso("Timeout"));
  }
}

}  // namespace
}  // namespace qz::serv

/*
 * Checks the configuration helpers without a database: values go in as literals, and the results,
 * error texts and SQL strings are compared, mostly word for word. The first group follows a stored
 * value through decoding, switch parsing, the help rows and the parameter map. The second builds
 * the configuration table's SQL from a default ArgConfig and then checks how connection strings
 * are masked for display. Each test makes its own inputs, so they share no state and can run in
 * any order.
 */
#include "qz_config.hpp"

#include <gtest/gtest.h>

#include <set>

#include "config_load.hpp"

namespace qz::serv {
namespace {

using types::CfgTabl;

TEST(ConfigValues, TableSettingsFromRowValues) {
  // An empty value is not an error: it gives the default settings under the row's id.
  EXPECT_EQ(decode_config_value(7, "x", ""), CfgTabl::with_id(7));

  auto generated = decode_config_value(7, "x", "rnd");
  ASSERT_TRUE(generated);
  EXPECT_EQ(generated->coid, types::CfgId{7});
  EXPECT_TRUE(generated->cluster_commit) << "a generated rule, not the empty default";

  // 0a 06 0a 02 08 03 12 00: table settings stored with coid 3 and the rule
  // Half; the row's id wins.
  CfgTabl half = CfgTabl::with_id(9);
  half.cluster_commit = types::ClusterCommit{types::ClusterCommitHalf{}};
  EXPECT_EQ(decode_config_value(9, "x", "CgYKAggDEgA="), half);
  // 10 01: only an unknown field, so no member: the default settings.
  EXPECT_EQ(decode_config_value(4, "x", "EAE="), CfgTabl::with_id(4));

  struct Case {
    std::string value, error;
  };
  // The first two fail as base64: "RND" has 3 characters where 4 make a group, and '*' is byte 42
  // at offset 2. The other two decode to one byte that is no valid message: "AA==" gives 00, a tag
  // of zero, and "/w==" gives ff, whose high bit promises a further varint byte that never comes.
  const Case failures[] = {
      {"RND", "Invalid input length."},  // not the random request
      {"Cg*=", "Invalid byte 42, offset 2."},
      {"AA==", "failed to decode Protobuf message: invalid tag value: 0"},
      {"/w==", "failed to decode Protobuf message: invalid varint"},
  };
  for (const auto& c : failures) {
    auto got = decode_config_value(5, "x", c.value);
    ASSERT_FALSE(got) << c.value;
    EXPECT_EQ(got.error().text, c.error) << c.value;
  }
}

TEST(ConfigValues, Switches) {
  // Case does not matter, but the whole text must match: nothing is trimmed, and "on" and "t",
  // which PostgreSQL itself reads as true, count as false here.
  for (const char* yes : {"y", "1", "ok", "yes", "true", "YES", "True", "Ok"}) EXPECT_TRUE(parse_bool_value(yes)) << yes;
  for (const char* no : {"no", "0", "on", "", " yes", "yes ", "t"}) EXPECT_FALSE(parse_bool_value(no)) << no;
}

TEST(ConfigValues, Descriptions) {
  std::vector<types::InfoRow> rows;
  config_help_map(rows);
  ASSERT_EQ(rows.size(), 31u);
  std::set<std::string> names;
  for (const auto& r : rows) {
    EXPECT_EQ(r.module, "H");
    EXPECT_FALSE(r.value.starts_with("No localization")) << r.name;
    names.insert(r.name);
  }
  // As many distinct names as rows: no setting is described twice.
  EXPECT_EQ(names.size(), 31u);
  auto text_of = [&](std::string_view name) {
    // Returns the first row of that name; the fallback text makes an absent name fail its
    // comparison.
    for (const auto& r : rows)
      if (r.name == name) return r.value;
    return std::string("<missing>");
  };
  EXPECT_EQ(text_of("log_level"), "configure logs details level");  // the first definition
  EXPECT_EQ(text_of("leader_uuid"), "Cluster Leader");
  EXPECT_EQ(text_of("fs_dir"), "wal storage folder, file format: 'qz_yyyyMMdd_N.wal'");

  EXPECT_EQ(module_description(types::InfoRequestType::Server), "QzServer configuration as loaded from Postgres environment");
  EXPECT_EQ(module_description(types::InfoRequestType::Tables),
            "Tables participated in syncronization. Use qz_ct_decode / qz_ct_encode to convert values in config table.");
  for (auto it = types::InfoRequestType::iter(); auto m = types::InfoRequestType::iter_next(it);)
    EXPECT_FALSE(module_description(*m).starts_with("No localization")) << m->letter();
}

TEST(ConfigValues, ParameterLookup) {
  ParamMap params;
  // The map key is the module letter, a dot and the name, so the same name under module C is a
  // different entry and is not found.
  params["S.port"] = {.name = "port", .value = "5432", .module = "S"};
  EXPECT_EQ(param_lookup(params, "port", 'S'), "5432");
  EXPECT_EQ(param_lookup(params, "port", 'C'), std::nullopt);
}

TEST(ConfigQuery, TextsFromTheTableName) {
  ArgConfig cfg = default_args();
  cfg.table_name = cfg.config_table;
  EXPECT_EQ(create_text(cfg),
            "create table if not exists public.qz_config (id serial primary key, name varchar(80), module char not "
            "null default ' ', value varchar(250) not null)");
  EXPECT_EQ(select_text(cfg), "select id, name, value, module from public.qz_config where module::pg_catalog.bpchar <> ' '::pg_catalog.bpchar");
  // The last branch of the union is the text select_text gives above, so a change to that query
  // has to be made in both expectations.
  EXPECT_EQ(settings_query(cfg),
            "\n    SELECT 0 as id, name, setting, 'S'::char as module FROM pg_settings\n"
            "        WHERE name in ('port', 'unix_socket_directories', 'max_prepared_transactions')\n"
            "        union all select 0, 'uuid', current_setting('qz.node'), 'C'\n"
            "        union all select 0, 'current_database', current_database(), 'C'\n"
            "        union all select id, name, value, module from public.qz_config where module::pg_catalog.bpchar <> ' '::pg_catalog.bpchar\n"
            "        ");
}

TEST(ConfigQuery, PasswordsStayOutOfMessages) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"postgresql://alice@postgres?host=/run", "postgresql://alice@postgres?host=/run"},
      {"postgresql://alice:s3cret@db:5432/x", "postgresql://alice:***@db:5432/x"},
      {"postgres://u:p@h/db?password=zz&port=1", "postgres://u:***@h/db?password=***&port=1"},
      {"host=/tmp password=abc user=x", "host=/tmp password=*** user=x"},
      // Forms libpq reads that a search for "password=" misses: written anew.
      {"postgresql://u:pa?ss@/db?host=/run", "user=u password=*** dbname=db host=/run"},
      {"host=/tmp password = 'a b' user=x", "user=x password=*** host=/tmp"},
      {"postgresql:///db?sslpassword=k3y", "postgresql:///db?sslpassword=***"},
      {"postgresql://u:pw@h/db?nosuch=1", "***"},  // libpq reads nothing from it
  };
  for (const auto& c : cases) {
    const std::string shown = redact_conninfo(c.in);
    EXPECT_EQ(shown, c.out) << c.in;
    // A second check that does not depend on the expected texts: none of these passwords may show
    // up in any output. Very short ones such as "p" are left to the exact comparison, since
    // "postgres" contains that letter anyway.
    for (const char* secret : {"pa?s", "a b", "s3cret", "abc", "k3y", "zz"})
      EXPECT_EQ(shown.find(secret), std::string::npos) << c.in;
  }
}

}  // namespace
}  // namespace qz::serv

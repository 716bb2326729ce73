#include <gtest/gtest.h>

#include "actions/psql.hpp"
#include "support/printers.hpp"
#include "support/temp_dir.hpp"

namespace qz::setup {
namespace {

using testing_support::StandInPath;

// A stand-in psql that prints its arguments joined by "|".
class PsqlArguments : public ::testing::Test {
 protected:
  PsqlArguments() { path_.add("psql", "IFS='|'; echo \"$*\""); }
  StandInPath path_;
};

TEST_F(PsqlArguments, SocketFolderAndPortFollowTheBaseArguments) {
  SetupConfig c;
  c.socket_dir = "/var/run/postgresql";
  c.port = 5433;
  EXPECT_EQ(run_psql(c, "select 1", std::nullopt),
            CommandOutcome<std::string>("-t|-U|postgres|-d|postgres|-c|select 1|-h|/var/run/postgresql|-p|5433"));
  EXPECT_EQ(run_psql(SetupConfig{}, "select 1", std::nullopt),
            CommandOutcome<std::string>("-t|-U|postgres|-d|postgres|-c|select 1"));
}

TEST(PsqlStatements, ExtensionStatementAndExactAnswer) {
  StandInPath path;
  path.add("psql", "echo \"$7\"");  // answers with the statement itself
  SetupConfig c;
  EXPECT_EQ(create_extension(c), true);
  path.add("psql", "case \"$7\" in *SCHEMA*) echo \"$7\";; esac");  // prints only when a SCHEMA clause is there
  EXPECT_EQ(create_extension(c), false);                            // public: no clause
  c.schema = "";
  EXPECT_EQ(create_extension(c), false);
  c.schema = "app";
  EXPECT_EQ(create_extension(c), true);

  path.add("psql", "echo ' qzpgxt '");
  EXPECT_EQ(extension_exists(c), true);
  path.add("psql", "echo 'qzpgxt2'");
  EXPECT_EQ(extension_exists(c), false);
  path.add("psql", "echo 'ERROR: boom' >&2; exit 1");
  auto failed = extension_exists(c);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), CommandError::code_failure("psql", 1, "ERROR: boom"));
}

TEST(PsqlStatements, DryRunRunsNoChangingStatementExceptDrop) {
  StandInPath path;
  path.add("psql", "echo \"$7\" >> \"$(dirname \"$0\")/ran\"; echo DONE");
  SetupConfig c;
  c.dry_run = true;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(create_schema(c), true);
  EXPECT_EQ(schema_exists(c), true);
  EXPECT_EQ(drop_extension(c), true);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[Dry run] SQL: \"\u2068CREATE SCHEMA IF NOT EXISTS public;\u2069\"\n");
  auto ran = run_command("sh", {"-c", "cat \"$(dirname \"$(command -v psql)\")/ran\""}, std::nullopt);
  EXPECT_EQ(ran, CommandOutcome<std::string>(
                     "SELECT schema_name FROM information_schema.schemata WHERE schema_name = 'public';\n"
                     "DROP EXTENSION IF EXISTS qzpgxt;"));
}

}  // namespace
}  // namespace qz::setup

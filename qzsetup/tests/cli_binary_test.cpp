// The qzsetup binary's command line, run as a child process with stand-ins.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/setup_host.hpp"

namespace qz::setup {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(CommandLine, HelpAndVersionEndWithStatusZero) {
  FakeHost host;
  auto help = run_qzsetup({"--help"}, {.env = host.env()});
  EXPECT_EQ(help.status, 0) << help.err;
  for (const char* option : {"--user", "--dbname", "--file", "--target", "--uuid", "--binary_dir", "--extension_dir",
                             "--dry_run", "--verbose", "--systemd", "--pgbouncer", "--force", "--purge", "--pg_config",
                             "--docker_bootstrap", "--failfast", "--safe", "--silent", "QZ_DATABASE_USER",
                             "QZ_DATABASE", "QZ_NODE", "Postgres Database Super User name"})
    EXPECT_TRUE(has(help.out, option)) << option;
  EXPECT_FALSE(has(help.out, "--repair"));
  // How to turn on TLS between the nodes, which the tool does not do itself.
  for (const char* setting : {"tls_ca_file", "tls_cert_file", "tls_key_file"})
    EXPECT_TRUE(has(help.out, setting)) << setting;
  // The purge default comes from pg_config.
  EXPECT_TRUE(has(help.out, (host.root() / "pg/lib").string() + ":" + (host.root() / "pg/share").string() + "/extension"));

  auto version = run_qzsetup({"--version"}, {.env = host.env()});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "QZSetup 0.10.1179\n");
}

TEST(CommandLine, UsageErrorsEndWithStatusTwo) {
  FakeHost host;
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--no-such-option"}, {"--user"}, {"--force=yes"}, {"--dry_run=false"}, {"stray"}}) {
    auto r = run_qzsetup(args, {.env = host.env()});
    EXPECT_EQ(r.status, 2) << args.front() << ": " << r.out << r.err;
    EXPECT_FALSE(r.err.empty());
    EXPECT_FALSE(has(r.out, "QZSetup 0.10.1179"));  // before the banner
  }
}

TEST(CommandLine, RootIsRequiredUnlessRepair) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
  FakeHost host;
  const uid_t nobody = 65534;
  // Run from a folder anyone may enter.
  auto refused = run_qzsetup({"--purge", "/x:/y"}, {.env = host.env(), .as_uid = nobody, .cwd = fs::path("/")});
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_TRUE(has(refused.err, "Please run \u2068qzsetup\u2069 as root."));
  EXPECT_TRUE(has(refused.err, "The qzsetup perform a Postgres extention install"));
  EXPECT_TRUE(host.systemctl_calls().empty());  // the purge never started

  // --repair skips the check: the tool goes on (and stops later, at the
  // missing server build in an empty folder).
  auto repair = run_qzsetup({"--repair", "-b", "/nonexistent-qz", "--uuid", kNodeId, "--systemd", "/nonexistent-qz"},
                            {.env = host.env(), .as_uid = nobody, .cwd = fs::path("/")});
  EXPECT_NE(repair.status, 1) << repair.out << repair.err;
  EXPECT_FALSE(has(repair.err, "as root"));
  EXPECT_TRUE(has(repair.out, "Checking requirements..."));
}

TEST(CommandLine, EnvironmentFillsWhatTheCommandLineLeavesOut) {
  FakeHost host;
  const std::vector<std::string> args{"-b", host.bin_dir().string(), "-e", host.ext_dir().string(), "--systemd",
                                      host.unit_dir().string(), "--repair"};
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> extra;
    int status;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // The node id from QZ_NODE is checked like --uuid.
      {{{"QZ_NODE", "not-a-uuid"}}, {}, 23, "=\"\u2068not-a-uuid\u2069\" is not a UUID"},
      // --uuid wins over QZ_NODE; the user then comes from QZ_DATABASE_USER.
      {{{"QZ_NODE", "not-a-uuid"}, {"QZ_DATABASE_USER", "qz_no_such_user"}}, {"--uuid", kNodeId}, 6, "qz_no_such_user"},
      // -U wins over QZ_DATABASE_USER.
      {{{"QZ_DATABASE_USER", "qz_no_such_user"}}, {"--uuid", kNodeId, "-U", "qz_other_missing"}, 6, "qz_other_missing"},
      {{{"QZ_DATABASE", "bad=db"}}, {"--uuid", kNodeId}, 23, "=\"\u2068bad=db\u2069\" may hold only"},
  };
  for (const auto& c : cases) {
    auto env = host.env();
    env.insert(c.env.begin(), c.env.end());
    std::vector<std::string> all = args;
    all.insert(all.end(), c.extra.begin(), c.extra.end());
    auto r = run_qzsetup(all, {.env = env, .cwd = host.root()});
    EXPECT_EQ(r.status, c.status) << c.expected << "\n" << r.out << r.err;
    EXPECT_TRUE(has(r.out + r.err, c.expected)) << r.out << r.err;
  }
}

TEST(CommandLine, PurgeTakesItsFoldersFromPgConfigUnlessGivenAPath) {
  if (geteuid() != 0) GTEST_SKIP() << "purge needs root";
  FakeHost host;
  const fs::path lib = host.root() / "pg/lib", ext = host.root() / "pg/share/extension";
  auto install = [&] {
    for (const fs::path& f : {lib / "qzpgxt.so", ext / "qzpgxt.control", ext / "qzpgxt--1.1.sql"})
      std::ofstream(f) << "x";
  };

  install();
  auto by_default = run_qzsetup({"--purge", "yes", "--dry_run"}, {.env = host.env()});
  EXPECT_EQ(by_default.status, 0) << by_default.out << by_default.err;
  for (const fs::path& f : {lib / "qzpgxt.so", ext / "qzpgxt.control", ext / "qzpgxt--1.1.sql"}) {
    EXPECT_FALSE(fs::exists(f)) << f;  // a dry run does not affect the purge
    EXPECT_TRUE(has(by_default.out, "Deleted extension file \"\u2068" + f.string() + "\u2069\""));
  }

  // A value with "/" is used as it is; parts after the second are ignored.
  install();
  const fs::path other = host.root() / "other";
  fs::create_directories(other);
  std::ofstream(other / "qzpgxt.so") << "x";
  auto given = run_qzsetup({"--purge", other.string() + ":" + ext.string() + ":" + lib.string()}, {.env = host.env()});
  EXPECT_EQ(given.status, 0);
  EXPECT_FALSE(fs::exists(other / "qzpgxt.so"));
  EXPECT_TRUE(fs::exists(lib / "qzpgxt.so"));
  EXPECT_FALSE(fs::exists(ext / "qzpgxt.control"));

  // Without a working pg_config the default is empty: nothing is deleted.
  install();
  host.psql_answers.clear();
  auto env = host.env();
  std::ofstream(host.standins() / "pg_config", std::ios::trunc) << "#!/bin/sh\nexit 1\n";
  auto no_default = run_qzsetup({"--purge", "all"}, {.env = env});
  EXPECT_EQ(no_default.status, 0);
  EXPECT_TRUE(fs::exists(lib / "qzpgxt.so"));
  EXPECT_TRUE(fs::exists(ext / "qzpgxt.control"));
}

TEST(CommandLine, OnlyTheTestBuildTakesTheHostFoldersBelowTheTestRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  FakeHost host;
  // The installed program ignores QZSETUP_TEST_ROOT (a dry run changes
  // nothing, so it is safe to run here): its unit names the real folder.
  auto installed = host.run({"--dry_run"}, {.binary = QZSETUP_INSTALLED_BINARY});
  EXPECT_EQ(installed.status, 0) << installed.out << installed.err;
  EXPECT_TRUE(has(installed.out, "\n WorkingDirectory=/var/vornal\n")) << installed.out;

  auto tested = host.run({"--dry_run"});
  EXPECT_TRUE(has(tested.out, "\n WorkingDirectory=" + host.work_dir().string() + "\n")) << tested.out;

  // The test build checks the root as any other path that reaches a unit.
  auto odd = host.run({"--dry_run"}, {.env = {{"QZSETUP_TEST_ROOT", host.host_root().string() + "\nUser=root"}}});
  EXPECT_EQ(odd.status, 23) << odd.out << odd.err;
  EXPECT_FALSE(has(odd.out, "User=root\n")) << odd.out;
}

TEST(CommandLine, AnExistingServerUnitEndsTheRunUnlessForced) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  FakeHost host;
  std::ofstream(host.unit_dir() / "qzserver.service") << "[Unit]\n";
  auto r = host.run({});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "Setup action cancelled, because \u2068" + (host.unit_dir() / "qzserver.service").string() +
                             "\u2069 found. Use --force flag to override this."));
  EXPECT_TRUE(host.psql_calls().empty());
  EXPECT_FALSE(fs::exists(host.conf_d_dir()));
}

}  // namespace
}  // namespace qz::setup

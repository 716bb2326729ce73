#include <gtest/gtest.h>

#include "pg_config.hpp"
#include "support/printers.hpp"
#include "support/temp_dir.hpp"

namespace qz::setup {
namespace {

using testing_support::StandInPath;
using testing_support::TempDir;

TEST(ParsePgConfig, SplitsAtTheFirstEqualsSign) {
  auto map = parse_pg_config(
      "BINDIR = /usr/lib/postgresql/14/bin\n"
      "PKGLIBDIR = /usr/lib/postgresql/14/lib\r\n"
      "SHAREDIR = /usr/share/postgresql/14\n"
      "CONFIGURE =  '--prefix=/usr' '--with-ssl'\n"
      "KEY=value\n"
      "EMPTY =\n"
      "   \n"
      "LONELY LINE \n"
      "BAD = \xff\n"
      "PKGLIBDIR = /opt/lib\n");
  // The blank line and the line with the invalid byte leave no entry. A key loses the blank before
  // "=", but a line without "=" becomes a key as it stands, trailing blank included, with an empty
  // value.
  const std::map<std::string, std::string> expected = {
      {"BINDIR", "/usr/lib/postgresql/14/bin"},
      {"PKGLIBDIR", "/opt/lib"},  // a repeated key replaces the earlier value
      {"SHAREDIR", "/usr/share/postgresql/14"},
      {"CONFIGURE", "'--prefix=/usr' '--with-ssl'"},
      {"KEY", "alue"},  // the character after "=" is taken for pg_config's blank
      {"EMPTY", ""},
      {"LONELY LINE ", ""},
  };
  EXPECT_EQ(map, expected);
}

TEST(ConfLineValue, CutsCommentsAndOneQuotePair) {
  // The value ends at the comment, and one pair of single quotes around it is removed. A lone
  // quote is no pair and stays, double quotes are kept, and a line without "=" gives an empty
  // text.
  const std::pair<std::string, std::string> cases[] = {
      {"port = 5433    # (change requires restart)", "5433"},
      {"unix_socket_directories = '/var/run/postgresql'", "/var/run/postgresql"},
      {"unix_socket_directories = '/var/run/postgresql, /tmp'  # comma-separated", "/var/run/postgresql, /tmp"},
      {"a = 'x' = y", "x"},
      {"a = '", "'"},
      {"a = ''", ""},
      {"a = \"q\"", "\"q\""},
      {"no value here", ""},
  };
  for (const auto& [line, value] : cases) EXPECT_EQ(conf_line_value(line), value) << line;
}

TEST(ReadPostgresqlConf, FindsTheFileAndKeepsTheLastUsableLines) {
  TempDir dir;
  // Only the second line sets the port: the first is a comment, "abc" is no number and 70000 is
  // above 65535, the highest port. The later bad lines must not wipe out 5433.
  dir.write("postgresql.conf",
            "#port = 5432\n"
            "port = 5433    # (change requires restart)\n"
            "port = abc\n"
            "  unix_socket_directories = '/var/run/postgresql, /tmp'\n"
            "port = 70000\n");
  const PgConfFile expected{.socket_dir = "/var/run/postgresql, /tmp", .port = 5433};
  const std::string folder = dir.path().string();
  // The folder, the folder with a closing slash and the file's own path all lead to the same file.
  // Without a path there is no result.
  EXPECT_EQ(read_postgresql_conf(folder), expected);
  EXPECT_EQ(read_postgresql_conf(folder + "/"), expected);
  EXPECT_EQ(read_postgresql_conf(folder + "/postgresql.conf"), expected);
  EXPECT_EQ(read_postgresql_conf(std::nullopt), std::nullopt);

}

TEST(ReadPostgresqlConf, CommentedPortLeavesZeroAndMissingFileIsReported) {
  TempDir dir;
  dir.write("postgresql.conf", "#port = 5432\n");
  // A file that opens but sets nothing gives a default PgConfFile, whereas a file that can't be
  // opened gives nullopt. Callers can tell the two apart.
  EXPECT_EQ(read_postgresql_conf(dir.path().string()), PgConfFile{});

  testing::internal::CaptureStderr();
  EXPECT_EQ(read_postgresql_conf(dir.path().string() + "/missing"), std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "opening " + dir.path().string() + "/missing/postgresql.conf: No such file or directory");
}

TEST(ReadServerVersion, AcceptsTenAndLaterAndEndsOnTheRest) {
  struct Case {
    CommandOutcome<std::string> answer;
    std::expected<ServerVersion, ToolExit> result;
  };
  const auto refused = [](std::string message, int status) { return std::unexpected(ToolExit{message, status}); };
  // The version text is the first word and the major is the number before its first dot, so "14.5
  // (Ubuntu ...)" gives "14.5" and 14. 9.6.24 can be read but is too old, while 70000.1 gets the
  // same message as text without a number. Both end with status 22; an empty answer or a failed
  // psql ends with 2.
  const Case cases[] = {
      {std::string("14.5 (Ubuntu 14.5-1.pgdg22.04+1)"), ServerVersion{"14.5", 14}},
      {std::string("10.23"), ServerVersion{"10.23", 10}},
      {std::string("15.1"), ServerVersion{"15.1", 15}},
      {std::string("17"), ServerVersion{"17", 17}},
      {std::string("9.6.24"), refused("Unsupported PostgreSQL version: '\u20689.6.24\u2069'", 22)},
      {std::string("devel"), refused("Unable to detect PostgreSQL version: '\u2068devel\u2069'", 22)},
      {std::string("70000.1"), refused("Unable to detect PostgreSQL version: '\u206870000.1\u2069'", 22)},
      {Empty{}, refused("PostgreSQL returns an empty string on version number request.", 2)},
      {CommandError::code_failure("psql", 2, "no server"),
       refused("Unable to connect to local PostgreSQL server. Error: \u2068Code(An external command "
               "\"\u2068psql\u2069\" failed with code: \u20682\u2069, output: \"\u2068no server\u2069\")\u2069",
               2)},
  };
  for (const auto& c : cases) EXPECT_EQ(read_server_version(c.answer), c.result);
}

TEST(ReadGlibcVersion, TakesTheLastWordOfTheFirstLine) {
  struct Case {
    CommandOutcome<std::string> answer;
    std::expected<GlibcVersion, std::string> result;
  };
  const std::string odd = "ldd (GNU libc) unknown\nCopyright";
  // The last word counts, not the package version in the brackets, and a third number is dropped:
  // 2.28.9 gives 2 and 28. For "unknown" the error quotes the whole answer, second line included,
  // while "2.x" passes on the number parser's message alone.
  const Case cases[] = {
      {std::string("ldd (Ubuntu GLIBC 2.35-0ubuntu3.1) 2.35\nCopyright (C) 2022"), GlibcVersion{2, 35}},
      {std::string("ldd (GNU libc) 2.28.9"), GlibcVersion{2, 28}},
      {odd, std::unexpected("An error on reading 'ldd' output to obtain a GLIBC version number: \"\u2068" + odd +
                            "\u2069\"")},
      {std::string("ldd 2.x"), std::unexpected(std::string("invalid digit found in string"))},
      {Empty{}, std::unexpected(std::string(
                    "An error on reading 'ldd' output to obtain a GLIBC version number: \"\u2068EMPTY\u2069\""))},
      {CommandError::from_errno(2),
       std::unexpected(std::string("An error on reading 'ldd' output to obtain a GLIBC version number: "
                                   "\"\u2068No such file or directory\u2069\""))},
  };
  for (const auto& c : cases) EXPECT_EQ(read_glibc_version(c.answer), c.result);
}

TEST(ServiceState, OnlyUnexpectedExitStatusesArePrinted) {
  StandInPath path;
  // The stand-in answers by service name: <state>-<exit status>.service
  path.add("systemctl", "name=${2%.service}; echo \"${name%-*}\"; exit \"${name##*-}\"");
  struct Case {
    std::string service;
    bool active;
    std::string printed;
  };
  const Case cases[] = {
      {"active-0", true, ""},
      {"inactive-3", false, ""},
      {"failed-1", false, ""},
      {"activating-0", false, ""},
      {"broken-4", false,
       "Sysctl command error for checking active/enable service: \u2068broken-4\u2069. Code(An external command "
       "\"\u2068systemctl\u2069\" failed with code: \u20684\u2069, output: \"\u2068broken\u2069\")\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    testing::internal::CaptureStdout();
    EXPECT_EQ(service_is_active(c.service), c.active);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
  }
  // Adding the same name again replaces the script. This one answers only when its first argument
  // is is-enabled.
  path.add("systemctl", "[ \"$1\" = is-enabled ] && echo enabled");
  EXPECT_TRUE(service_is_enabled("qzserver"));
  EXPECT_FALSE(service_is_active("qzserver"));  // exit 1 after the failed test, nothing printed
}

TEST(IsDebianLike, ReadsUnameAndReportsItsFailure) {
  StandInPath path;
  path.add("uname", "echo 'Linux host 5.15.0-1-generic #1 SMP Ubuntu x86_64'");
  EXPECT_TRUE(is_debian_like());
  path.add("uname", "echo 'Linux host 6.1 #1 SMP x86_64 GNU/Linux'");
  EXPECT_FALSE(is_debian_like());
  // An empty answer with status 0 is no error, just not Debian-like.
  path.add("uname", "exit 0");
  EXPECT_FALSE(is_debian_like());
  path.add("uname", "echo boom >&2; exit 9");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(is_debian_like());
  // The text the command wrote to stderr appears as the output in the report.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "System command error: \u2068uname\u2069. Code(An external command \"\u2068uname\u2069\" failed with "
            "code: \u20689\u2069, output: \"\u2068boom\u2069\")\n");
}

}  // namespace
}  // namespace qz::setup

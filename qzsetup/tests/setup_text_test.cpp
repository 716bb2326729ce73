// Checks and escapes of what the setup tool writes into units, URLs, SQL and
// shell scripts, and the texts assembled from them.

#include <gtest/gtest.h>

#include "actions/files.hpp"
#include "actions/mod.hpp"
#include "actions/steps.hpp"
#include "actions/utils.hpp"
#include "safe_text.hpp"

namespace qz::setup {
namespace {

// Each row pairs one check with a text and the expected verdict, so a new rule is covered by
// adding a row. Rejected texts often differ from an accepted one in a single character, which pins
// the exact limit.
TEST(InputChecks, AcceptPlainValuesOnly) {
  // The text is an owned std::string because rows such as std::string(64, 'a') build temporaries
  // that a string_view member would outlive.
  struct Case {
    bool (*check)(std::string_view);
    std::string text;
    bool ok;
  };
  // Length limits are tested on their edge where both sides are listed: an identifier of 63
  // characters passes and one of 64 fails. The file name with a line break would put a User=root
  // line of its own into a unit, and %h is a systemd specifier, so both must be refused.
  const std::vector<Case> cases = {
      {is_uuid, "5b0a8f0e-3c1d-4e2f-9a7b-1c2d3e4f5a6b", true},
      {is_uuid, "5B0A8F0E-3C1D-4E2F-9A7B-1C2D3E4F5A6B", true},
      {is_uuid, "5b0a8f0e3c1d4e2f9a7b1c2d3e4f5a6b", false},
      {is_uuid, "5b0a8f0e-3c1d-4e2f-9a7b-1c2d3e4f5a6g", false},
      {is_uuid, "5b0a8f0e-3c1d-4e2f-9a7b-1c2d3e4f5a6b'", false},
      {is_plain_identifier, "qz_config", true},
      {is_plain_identifier, "_a$1", true},
      {is_plain_identifier, "1abc", false},
      {is_plain_identifier, "a-b", false},
      {is_plain_identifier, "a b", false},
      {is_plain_identifier, std::string(63, 'a'), true},
      {is_plain_identifier, std::string(64, 'a'), false},
      {is_plain_identifier, "", false},
      {is_plain_user_name, "postgres", true},
      {is_plain_user_name, "pg$", false},
      {is_plain_database_name, "app-db.1", true},
      {is_plain_database_name, "a=b", false},
      {is_plain_database_name, "postgresql://x", false},
      {is_safe_path, "/usr/local/bin/vornal folder", true},
      {is_safe_path, "/a'b", false},
      {is_safe_path, "/a\"b", false},
      {is_safe_path, "/a`b", false},
      {is_safe_path, "/a\\b", false},
      {is_safe_path, "/a\nb", false},
      {is_safe_path, "/a\x7f", false},
      {is_plain_file_name, "qzserv-2_36+debug.1", true},
      {is_plain_file_name, "qzserv-2_36-\nUser=root", false},
      {is_plain_file_name, "qzserv-2_36 copy", false},
      {is_plain_file_name, "qzserv-2_36%h", false},
      {is_plain_file_name, "qzserv-2_36/x", false},
      {is_plain_file_name, "..", false},
      {is_plain_file_name, "", false},
      {is_plain_file_name, std::string(256, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.check(c.text), c.ok) << c.text;
}

TEST(InputChecks, TargetSplitsIntoSchemaAndTable) {
  using P = std::pair<std::string, std::string>;
  // A part left empty takes its default: "app." keeps the schema and gets the table qz_config,
  // ".cfg" keeps the table and gets the schema public.
  EXPECT_EQ(split_target("app."), P("app", "qz_config"));
  EXPECT_EQ(split_target(".cfg"), P("public", "cfg"));
  EXPECT_EQ(split_target("cfg"), P("public", "cfg"));
  // With more than one dot neither part is kept; both fall back to their defaults.
  EXPECT_EQ(split_target("a.b.c"), P("public", "qz_config"));
  // Blanks around either part are trimmed, not treated as part of the name.
  EXPECT_EQ(split_target(" app . cfg "), P("app", "cfg"));
  EXPECT_EQ(split_target(""), P("public", "qz_config"));
}

TEST(Escapes, UnitsAndUrlsKeepOddCharactersInert) {
  // Each % and $ is doubled on its own, since systemd expands both in a command line; the existing
  // pair %% therefore becomes four signs.
  EXPECT_EQ(systemd_escape("a%b$c%%"), "a%%b$$c%%%%");
  // Slashes stay as they are, while characters that would end or split a query value, such as &
  // and #, are encoded.
  EXPECT_EQ(percent_encode("/run/my pg&x=1?%'#"), "/run/my%20pg%26x%3D1%3F%25%27%23");

  SetupConfig config;
  config.user = "postgres";
  config.dbname = "postgres";
  config.binary_dir = "/opt/qz bin";
  config.server_file = "qzserv";
  // The blank and the percent sign make this folder pass visibly through both escapes: "/run/pg
  // %x" becomes /run/pg%20%25x in the URL and /run/pg%%20%%25x in the unit.
  config.socket_dir = "/run/pg %x";
  config.port = 5433;
  const std::string command = server_command(config);
  EXPECT_EQ(command, "\"/opt/qz bin/qzserv\" 'postgresql://postgres@/postgres?host=/run/pg%20%25x&port=5433' public.qz_config");
  const std::string unit = unit_text({.name = "qzserver", .start_command = command, .working_dir = "/var/vornal",
                                      .user = "postgres", .group = "postgres"});
  // The search text includes the line's leading blank and both line breaks, so nothing may be
  // added before or after the command.
  EXPECT_NE(unit.find("\n ExecStart=\"/opt/qz bin/qzserv\" 'postgresql://postgres@/postgres?host=/run/pg%%20%%25x"
                      "&port=5433' public.qz_config\n"),
            std::string::npos)
      << unit;
  // The unit text ends without a line break.
  EXPECT_TRUE(unit.ends_with("WantedBy=multi-user.target"));
}

// What bash makes of a quoted word, once and inside `bash -c` (as su -c does).
TEST(Escapes, ShellWordsSurviveOneAndTwoShells) {
  for (const std::string text : {"plain/path-1.0", "two words", "it's", "a'b'c", "$(touch /tmp/qz-pwned)", "`x`",
                                 "semi;colon && more", "back\\slash", "star * and ? ~", "\"double\"", ""}) {
    SCOPED_TRACE(text);
    // The brackets show blanks lost or gained at either end, and keep the output from being empty
    // for the empty word.
    auto once = run_command("bash", {"-c", "printf '[%s]' " + shell_quote(text)}, std::nullopt);
    ASSERT_TRUE(once.has_value());
    EXPECT_EQ(once.value(), "[" + text + "]");
    // The inner quoting serves the second bash; the outer one turns the whole printf command into
    // a single argument for the first.
    auto twice =
        run_command("bash", {"-c", "bash -c " + shell_quote("printf '[%s]' " + shell_quote(text))}, std::nullopt);
    ASSERT_TRUE(twice.has_value());
    EXPECT_EQ(twice.value(), "[" + text + "]");
  }
  // A word without special characters comes back without quotes.
  EXPECT_EQ(shell_quote("/var/vornal"), "/var/vornal");
}

TEST(Texts, IncludeFileAndUnitFileByteForByte) {
  EXPECT_EQ(conf_include_text("5b0a8f0e-3c1d-4e2f-9a7b-1c2d3e4f5a6b"),
            "\nmax_prepared_transactions = 100\nqz.node = '5b0a8f0e-3c1d-4e2f-9a7b-1c2d3e4f5a6b'\n");
  // The name reaches only the log file names; the description stays QZServer for the pooler too.
  // User and group differ here so that swapping them would fail the test.
  EXPECT_EQ(unit_text({.name = "poolvex", .start_command = "/b/poolvex /etc/pgb.ini", .working_dir = "/var/vornal",
                       .user = "pg", .group = "postgres"}),
            "[Unit]\n Description=QZServer\n\n [Service]\n Type=simple\n User=pg\n Group=postgres\n"
            " ExecStart=/b/poolvex /etc/pgb.ini\n WorkingDirectory=/var/vornal\n KillMode=process\n"
            " StandardOutput=append:/var/log/vornal/poolvex.log\n"
            " StandardError=append:/var/log/vornal/poolvex_error.log\n\n [Install]\n WantedBy=multi-user.target");
}

TEST(Texts, UnitFilePathFromStatusAnswers) {
  const std::string status =
      "● qzserver.service - QZServer\n     Loaded: loaded (/lib/systemd/system/qzserver.service; enabled; preset: "
      "enabled)\n     Active: inactive (dead)";
  EXPECT_EQ(unit_file_in_status(status, "qzserver"), "/lib/systemd/system/qzserver.service");
  // The status text describes another unit, so the answer is empty rather than the path it
  // contains.
  EXPECT_EQ(unit_file_in_status(status, "poolvex"), "");
}

}  // namespace
}  // namespace qz::setup

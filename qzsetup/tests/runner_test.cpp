#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "actions/utils.hpp"
#include "support/printers.hpp"
#include "common/text.hpp"

namespace qz::setup {
namespace {

CommandOutcome<std::string> sh(const std::string& script) { return run_command("sh", {"-c", script}, std::nullopt); }

TEST(RunCommand, ValueAndEmptyAnswersAreTrimmed) {
  EXPECT_EQ(sh("printf '  14.5\\n'"), CommandOutcome<std::string>("14.5"));
  EXPECT_EQ(sh("printf ' \\n\\t\\n'"), CommandOutcome<std::string>(Empty{}));
  EXPECT_EQ(sh("printf '\\342\\200\\203ok\\302\\240\\n'"), CommandOutcome<std::string>("ok"));  // Unicode blanks
  EXPECT_EQ(sh("printf 'a\\377b'"), CommandOutcome<std::string>("a\xEF\xBF\xBD" "b"));        // invalid UTF-8
  EXPECT_EQ(sh("echo out; echo err >&2"), CommandOutcome<std::string>("out"));               // stderr ignored
  // Arguments reach the program as they are, no shell in between.
  EXPECT_EQ(run_command("printf", {"%s|%s", "a b", "$HOME;*"}, std::nullopt), CommandOutcome<std::string>("a b|$HOME;*"));
  // Standard input is at its end at once.
  EXPECT_EQ(run_command("cat", {}, std::nullopt), CommandOutcome<std::string>(Empty{}));
}

TEST(RunCommand, FailingExitPrefersStandardError) {
  struct Case {
    std::string script;
    std::optional<int> code;
    std::string output;
  };
  const Case cases[] = {
      {"echo partial; exit 1", 1, "partial"},
      {"echo printed; echo ' why ' >&2; exit 4", 4, "why"},
      {"echo printed; echo >&2; exit 2", 2, ""},  // one line end on stderr still wins
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = sh(c.script);
    ASSERT_TRUE(r.failed());
    EXPECT_EQ(r.error(), CommandError::code_failure("sh", c.code, c.output));
  }
}

TEST(RunCommand, DeathBySignalHasNoCode) {
  auto r = sh("echo dying >&2; kill -9 $$");
  ASSERT_TRUE(r.failed());
  EXPECT_EQ(r.error(), CommandError::code_failure("sh", std::nullopt, "dying"));
  EXPECT_EQ(r.error().text_form(), "An external command \"\u2068sh\u2069\" failed with code: \u2068-1\u2069\ndying");
  EXPECT_EQ(r.error().debug_form(),
            "Code(An external command \"\u2068sh\u2069\" failed with code: \u2068-1\u2069, output: \"\u2068dying\u2069\")");
}

TEST(RunCommand, MissingProgramFailsAtOnceWithIo) {
  for (const std::string program : {"qz-no-such-program", "/nonexistent/dir/prog"}) {
    SCOPED_TRACE(program);
    const auto start = std::chrono::steady_clock::now();
    auto r = run_command(program, {"x"}, std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kCommandLimit);  // no waiting for the time-out
    ASSERT_TRUE(r.failed());
    EXPECT_EQ(r.error().kind, CommandError::Kind::Io);
    EXPECT_EQ(r.error().text_form(), "No such file or directory");
    EXPECT_EQ(r.error().debug_form(), "Io(kind: not found, os error 2: No such file or directory)");
  }
  // A file that is there but may not be executed.
  const std::string plain = "/tmp/qzsetup-runner-" + std::to_string(getpid()) + ".txt";
  std::ofstream(plain) << "not a program";
  std::filesystem::permissions(plain, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto r = run_command(plain, {}, std::nullopt);
  std::filesystem::remove(plain);
  ASSERT_TRUE(r.failed());
  EXPECT_EQ(r.error().io_kind, "permission denied");
}

TEST(RunCommand, TimeOutReturnsAfterTheLimitAndLeavesTheProgramRunning) {
  const std::string pid_file = "/tmp/qzsetup-runner-" + std::to_string(getpid()) + ".pid";
  const auto start = std::chrono::steady_clock::now();
  auto r = sh("echo $$ > " + pid_file + "; exec sleep 60");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, kCommandLimit);
  EXPECT_LT(waited, std::chrono::seconds(50));  // not waiting for the program's end
  ASSERT_TRUE(r.failed());
  EXPECT_EQ(r.error(), CommandError::io("timed out", std::nullopt,
                                        "Timeout while executing the command: \"\u2068sh\u2069\""));
  EXPECT_EQ(r.error().text_form(), "Timeout while executing the command: \"\u2068sh\u2069\"");

  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  std::filesystem::remove(pid_file);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(kill(pid, 0), 0) << "the program should still run";
  kill(pid, SIGKILL);
}

TEST(RunCommand, RunsAsTheGivenUserWithThatUsersGroupsOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  passwd* pw = getpwnam("postgres");
  ASSERT_NE(pw, nullptr);
  auto r = run_command("sh", {"-c", "id -u; id -g; id -G"}, pw->pw_uid);
  ASSERT_TRUE(r.has_value()) << (r.failed() ? r.error().debug_form() : "empty");
  std::istringstream lines(r.value());
  std::string uid, gid, groups;
  std::getline(lines, uid);
  std::getline(lines, gid);
  std::getline(lines, groups);
  EXPECT_EQ(uid, std::to_string(pw->pw_uid));
  EXPECT_EQ(gid, std::to_string(pw->pw_gid));
  std::istringstream each(groups);
  for (std::string g; each >> g;) EXPECT_NE(g, "0") << "root group kept: " << groups;
  EXPECT_NE((" " + groups + " ").find(" " + std::to_string(pw->pw_gid) + " "), std::string::npos);

  // An id that no account has: the program does not run at all.
  auto nobody = run_command("id", {"-u"}, 4000000000u);
  ASSERT_TRUE(nobody.failed());
  EXPECT_EQ(nobody.error().kind, CommandError::Kind::Io);
}

TEST(RunCommandNumber, ReadsUnsignedNumbersWithExactReasons) {
  struct Case {
    std::string printed;
    std::optional<std::uint32_t> number;
    std::string reason;
  };
  const Case cases[] = {
      {"26", 26, ""},
      {"+7", 7, ""},
      {"4294967295", 4294967295u, ""},
      {"-1", std::nullopt, "invalid digit found in string"},
      {"12a", std::nullopt, "invalid digit found in string"},
      {"1 2", std::nullopt, "invalid digit found in string"},
      {"4294967296", std::nullopt, "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed);
    auto r = run_command_number("echo", {c.printed}, std::nullopt);
    if (c.number) {
      EXPECT_EQ(r, CommandOutcome<std::uint32_t>(*c.number));
    } else {
      ASSERT_TRUE(r.failed());
      EXPECT_EQ(r.error(), CommandError::parsing("Failed to parse returned value. Error: " + c.reason));
      EXPECT_EQ(r.error().text_form(), "Failed to parse returned value. Error: " + c.reason);
      EXPECT_EQ(r.error().debug_form(), "Parsing(\"Failed to parse returned value. Error: " + c.reason + "\")");
    }
  }
  EXPECT_TRUE(run_command_number("true", {}, std::nullopt).is_empty());
  EXPECT_EQ(run_command_number("false", {}, std::nullopt).error().kind, CommandError::Kind::Code);
}

TEST(TextHelpers, NumberReasonsAndTrimming) {
  EXPECT_EQ(parse_integer<std::uint16_t>("").error().text, "cannot parse integer from empty string");
  EXPECT_EQ(parse_integer<std::uint16_t>("+").error().text, "invalid digit found in string");
  EXPECT_EQ(parse_integer<std::uint16_t>("65536").error().text, "number too large to fit in target type");
  EXPECT_EQ(parse_integer<std::uint16_t>("65535").value(), 65535);
  EXPECT_EQ(trim("\u3000 a b\u2029\n"), "a b");
  EXPECT_EQ(trim(" \u200b "), "\u200b");  // zero-width space is not white space
}

}  // namespace
}  // namespace qz::setup

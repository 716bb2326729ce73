/*
 * Checks the yes/no prompt with string streams in place of the console, and the printing helpers
 * by capturing stdout and stderr. Expected texts are compared byte for byte, blank lines included.
 * Helpers that end the process run in a child through EXPECT_EXIT.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "input.hpp"
#include "output.hpp"

namespace qz::setup {
namespace {

TEST(AskYesNo, AnswersFollowTheYesNoTable) {
  struct Case {
    std::string input;
    bool yes;
  };
  // Only y or yes right up to the line end, in mixed case too, counts as agreement. A blank, a
  // carriage return, an invalid byte or empty input gives no.
  const Case cases[] = {
      {"Y\n", true},      {"yes\n", true},  {"YeS\nmore\n", true}, {"y", true},
      {"ye\n", false},    {"yess\n", false}, {" y\n", false},       {"y \n", false},
      {"y\r\n", false},   {"\n", false},     {"", false},           {"\xff\n", false},
      {"no\n", false},    {"n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    std::istringstream in(c.input);
    std::ostringstream out;
    EXPECT_EQ(ask_yes_no(in, out, std::nullopt, "Proceed?"), c.yes);
    EXPECT_EQ(out.str(), "\nProceed? [y/n] ");
  }
}

TEST(AskYesNo, ConsumesOneLineAndShowsTheHint) {
  std::istringstream in("y\nno\n");
  std::ostringstream out;
  EXPECT_TRUE(ask_yes_no(in, out, "Schema is missing.", "Create it?"));
  // Reads "no", which proves that the first call took just its own line.
  EXPECT_FALSE(ask_yes_no(in, out, std::nullopt, "Again?"));
  EXPECT_EQ(out.str(), "\nSchema is missing.\nCreate it? [y/n] \nAgain? [y/n] ");
}

TEST(Output, StreamsGetTheirParts) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  print_line("one");
  print_error("bad");
  print_error_hint("cause", "what failed");
  print_error_hint("cause only", "");
  // The cause goes to stderr and the hint to stdout.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "one\n\n\n\nwhat failed\n\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "bad\ncause\ncause only\n");
}

TEST(Output, FailPrintsAndEndsWithTheStatus) {
  EXPECT_EXIT(
      {
        std::cout << "pending";  // buffered output is flushed before the end
        fail("It broke.", 23);
      },
      testing::ExitedWithCode(23), "");
  EXPECT_EXIT(exit_with(0), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qz::setup

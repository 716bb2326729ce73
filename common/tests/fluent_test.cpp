/*
 * Drives Bundle through whole source texts: each test parses a small source, then compares
 * formatted messages, kept keys and reported problems with exact strings. One table holds sources
 * that must parse without problems and gives the text expected for message "a". A second table
 * holds broken sources and checks that parsing names the right line and goes on with the entries
 * that follow. The plain tests at the end cover what is only known at format time, a missing
 * argument or an unknown key. Parsing and formatting report into separate error lists, so a fault
 * in one stage cannot be mistaken for the other.
 */
#include "common/fluent.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace qz::fluent {
namespace {

// U+2068 and U+2069 around an inserted argument.
std::string iso(const std::string& s) { return "\xE2\x81\xA8" + s + "\xE2\x81\xA9"; }

// One well-formed source with the arguments to format it with; it must contain a message called
// "a", since that is the one the test asks for.
struct SyntaxCase {
  const char* name;
  std::string source;
  Args args;
  std::string expected;  // the text of message "a"
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in its
// output instead of dumping the raw bytes of the struct.
void PrintTo(const SyntaxCase& c, std::ostream* os) { *os << c.name; }

class SyntaxTest : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(SyntaxTest, FormatsMessageA) {
  const auto& c = GetParam();
  std::vector<std::string> errors;
  const auto bundle = Bundle::parse(c.source, &errors);
  // The streamed part is evaluated only when the check fails, that is when errors holds an
  // element, so front() is never called on an empty vector.
  EXPECT_TRUE(errors.empty()) << errors.front();
  std::vector<std::string> format_errors;
  // The comparison is byte for byte, so the isolation marks, kept blanks and line breaks all
  // count.
  EXPECT_EQ(bundle.format("a", c.args, &format_errors), c.expected);
  EXPECT_TRUE(format_errors.empty());
}

// Continuation lines lose their smallest common indent, and text on the line of the equals sign
// does not count towards it. In InlineThenContinued the indents are 2 and 6, so 2 is removed and
// "three" keeps 4 blanks; in FirstBlockLineMoreIndented they are 6 and 4, so "one" keeps 2. A
// placeable that is the whole value gives bare "Bob", while next to text or another placeable it
// is wrapped by iso(). LargeUnsignedExact uses a number that fits neither int64_t nor a double
// exactly.
INSTANTIATE_TEST_SUITE_P(
    Fluent, SyntaxTest,
    ::testing::Values(
        SyntaxCase{"Simple", "a = Hello world", {}, "Hello world"},
        SyntaxCase{"BlanksAroundEquals", "a=x\nb   =   y", {}, "x"},
        SyntaxCase{"TrailingBlanksDropped", "a = Hello   \n", {}, "Hello"},
        SyntaxCase{"InlineThenContinued", "a = one\n  two\n      three\n", {}, "one\ntwo\n    three"},
        SyntaxCase{"BlockCommonIndentRemoved",
                   "a =\n    Usage:\n      qz <x>\n    or\n      qz <y>\n", {},
                   "Usage:\n  qz <x>\nor\n  qz <y>"},
        SyntaxCase{"FirstBlockLineMoreIndented", "a =\n      one\n    two", {}, "  one\ntwo"},
        SyntaxCase{"LeadingBlankLinesOfBlockDropped", "a =\n\n   \n   one\n   two", {}, "one\ntwo"},
        SyntaxCase{"BlankLinesInsideKept", "a =\n  one\n\n     \n  two\n", {}, "one\n\n\ntwo"},
        SyntaxCase{"TrailingBlankLinesDropped", "a = one\n  two\n\n  \n\nb = x\n", {}, "one\ntwo"},
        SyntaxCase{"BlanksBeforeLineBreakKept", "a = one  \n  two", {}, "one  \ntwo"},
        SyntaxCase{"CommentsOfEveryLevel", "# c\n## group\n###\n### res\na = x\n#\n", {}, "x"},
        SyntaxCase{"UnindentedLineEndsValue", "a = one\n# c\nb = two", {}, "one"},
        SyntaxCase{"IndentedHashIsText", "a = one\n  # two", {}, "one\n# two"},
        SyntaxCase{"QuotesAndAngles", "a = Use \"x\" <y> 'z' \\path", {}, "Use \"x\" <y> 'z' \\path"},
        SyntaxCase{"CrLfLineEnds", "# c\r\na =\r\n  one\r\n  two\r\n", {}, "one\ntwo"},
        SyntaxCase{"UnicodeText", "a = Привет, {$n}!", {{"n", Arg{std::string("мир")}}},
                   "Привет, " + iso("мир") + "!"},
        SyntaxCase{"PlaceableWithText", "a = Hi { $name }!", {{"name", Arg{std::string("Bob")}}},
                   "Hi " + iso("Bob") + "!"},
        SyntaxCase{"PlaceableAloneNotIsolated", "a = {$name}", {{"name", Arg{std::string("Bob")}}}, "Bob"},
        SyntaxCase{"PlaceableAloneWithTrailingBlanks", "a =   { $name }   \n", {{"name", Arg{std::string("Bob")}}},
                   "Bob"},
        SyntaxCase{"TwoPlaceablesIsolated", "a = {$x}{$y}",
                   {{"x", Arg{std::string("1")}}, {"y", Arg{std::string("2")}}}, iso("1") + iso("2")},
        SyntaxCase{"PlaceableSpanningLines", "a = [{\n   $x\n }]", {{"x", Arg{std::int64_t{7}}}},
                   "[" + iso("7") + "]"},
        SyntaxCase{"PlaceableStartsUnindentedLine", "a = one\n{ $x } two", {{"x", Arg{std::string("X")}}},
                   "one\n" + iso("X") + " two"},
        SyntaxCase{"BlockStartingWithPlaceable", "a =\n    { $x }\n    two", {{"x", Arg{std::string("X")}}},
                   iso("X") + "\ntwo"},
        SyntaxCase{"ArgumentValueNotTrimmed", "a = [{$x}]", {{"x", Arg{std::string(" v \n")}}},
                   "[" + iso(" v \n") + "]"},
        SyntaxCase{"SignedNumber", "a = n={$n}", {{"n", Arg{std::int64_t{-42}}}}, "n=" + iso("-42")},
        SyntaxCase{"LargeUnsignedExact", "a = n={$n}", {{"n", Arg{std::numeric_limits<std::uint64_t>::max()}}},
                   "n=" + iso("18446744073709551615")},
        SyntaxCase{"DoublePlainDecimal", "a = {$x} {$y} {$z} {$w}",
                   {{"x", Arg{1.5}}, {"y", Arg{2.0}}, {"z", Arg{1e21}}, {"w", Arg{0.1}}},
                   iso("1.5") + " " + iso("2") + " " + iso("1000000000000000000000") + " " + iso("0.1")}),
    [](const auto& info) { return std::string(info.param.name); });

// A source with at least one fault, and what must survive it.
struct ProblemCase {
  const char* name;
  std::string source;
  std::vector<std::string> expected_keys;  // in file order
  // Only the position is compared, so the wording of a problem can change without touching the
  // table.
  std::vector<std::string> problem_lines;  // the "line N:" prefix of each problem
};

void PrintTo(const ProblemCase& c, std::ostream* os) { *os << c.name; }

class ProblemTest : public ::testing::TestWithParam<ProblemCase> {};

TEST_P(ProblemTest, ReportsAndRecovers) {
  const auto& c = GetParam();
  std::vector<std::string> errors;
  const auto bundle = Bundle::parse(c.source, &errors);
  // Equality of the whole list checks order as well, and that a broken entry leaves no key behind.
  EXPECT_EQ(bundle.keys(), c.expected_keys);
  // Must be fatal: the loop below indexes problem_lines with positions from errors and would run
  // past its end if there were more errors than expected.
  ASSERT_EQ(errors.size(), c.problem_lines.size());
  for (std::size_t i = 0; i < errors.size(); ++i) {
    EXPECT_TRUE(errors[i].starts_with(c.problem_lines[i] + ": ")) << errors[i];
  }
  for (const auto& key : c.expected_keys) EXPECT_TRUE(bundle.has(key)) << key;
  // Where an entry "b" is kept, its value is "ok" in the table, so this shows that the
  // neighbouring fault neither changed nor extended it. For DuplicateFirstWins it proves that the
  // later value was not taken.
  if (bundle.has("b")) {
    EXPECT_EQ(bundle.format("b"), "ok");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fluent, ProblemTest,
    ::testing::Values(
        ProblemCase{"DuplicateFirstWins", "b = ok\nc = 1\nb = later\n", {"b", "c"}, {"line 3"}},
        ProblemCase{"NoEquals", "a\nb = ok", {"b"}, {"line 1"}},
        ProblemCase{"NoValue", "a =\nb = ok", {"b"}, {"line 1"}},
        ProblemCase{"NoValueAtEnd", "b = ok\na =   ", {"b"}, {"line 2"}},
        ProblemCase{"TermUnsupported", "-brand = Qz\nb = ok", {"b"}, {"line 1"}},
        ProblemCase{"CommentWithoutBlank", "#bad\nb = ok", {"b"}, {"line 1"}},
        ProblemCase{"StrayIndentedLine", "  x = 1\nb = ok", {"b"}, {"line 1"}},
        ProblemCase{"UnbalancedClosingBrace", "a = x } y\n  more\nb = ok", {"b"}, {"line 1"}},
        ProblemCase{"OtherExpression", "a = { other }\nb = ok", {"b"}, {"line 1"}},
        ProblemCase{"StringLiteralUnsupported", "a = {\"{\"}\nb = ok", {"b"}, {"line 1"}},
        ProblemCase{"UnclosedPlaceableResumesAtNextEntry", "a = { $x\nb = ok", {"b"}, {"line 2"}},
        ProblemCase{"AttributeLineReported", "b = ok\n    .title = t\nc = 2", {"b", "c"}, {"line 2"}},
        ProblemCase{"TabIsNoIndentation", "b = ok\n\tmore\nc = 2", {"b", "c"}, {"line 2"}},
        ProblemCase{"JunkSkipsIndentedLines", "a = }\n  x\n  y\nb = ok", {"b"}, {"line 1"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A missing argument does not make the message fail: the placeable's source text stands in for the
// value and follows the same isolation rule, wrapped within text in "a" and bare when alone in
// "b".
TEST(FluentFormat, MissingArgumentWrittenAsSourceAndReported) {
  const auto bundle = Bundle::parse("a = Too many '{$count}'.\nb = {$count}");
  std::vector<std::string> errors;
  EXPECT_EQ(bundle.format("a", {}, &errors), "Too many '" + iso("{$count}") + "'.");
  // An argument that the message does not use is passed here, to show that the lookup goes by name
  // and that the unused one causes no report.
  EXPECT_EQ(bundle.format("b", {{"other", Arg{std::int64_t{1}}}}, &errors), "{$count}");
  // Both calls were given the same vector, so format() has to append to it and not clear it.
  EXPECT_EQ(errors, (std::vector<std::string>{"message \"a\": unknown variable $count",
                                               "message \"b\": unknown variable $count"}));
}

TEST(FluentFormat, UnknownKeyGivesNothing) {
  const auto bundle = Bundle::parse("a = x");
  EXPECT_FALSE(bundle.has("b"));
  // An unknown key yields nullopt, which callers can tell apart from a message whose text is
  // empty.
  EXPECT_EQ(bundle.format("b"), std::nullopt);
  EXPECT_EQ(Bundle::parse("").keys().size(), 0u);
}

}  // namespace
}  // namespace qz::fluent

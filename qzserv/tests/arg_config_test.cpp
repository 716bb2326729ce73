/*
 * Runs parse_args and its helpers over tables of command lines, comparing accepted lines by URL,
 * table and start-up budget and rejected ones by the beginning of their message. The outcome
 * depends on state the whole process shares: the USER variable, standard error and the effective
 * user id. The tests therefore change that state for a short stretch and put it back.
 * Configuration files live in a temporary directory that goes away with its test.
 */
#include "arg_config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace qz::serv {
namespace {

// The longest budget: the largest whole number of seconds that milliseconds
// hold.
constexpr std::chrono::seconds kLongestStartUp{std::chrono::milliseconds::max().count() / 1000};

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "qzargXXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path write(const std::string& name, const std::string& content) const {
    std::ofstream(path_ / name, std::ios::binary) << content;
    return path_ / name;
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Overrides USER for a scope; a null value removes the variable. Objects whose lifetimes overlap
// must end in reverse order, or the wrong value comes back.
struct ScopedUser {
  explicit ScopedUser(const char* value) {
    // Copied into a string because setenv may overwrite the memory getenv points to. An empty
    // saved_ means USER was unset, and the destructor unsets it again.
    if (const char* old = std::getenv("USER")) saved_ = old;
    if (value) ::setenv("USER", value, 1); else ::unsetenv("USER");
  }
  ~ScopedUser() {
    if (saved_) ::setenv("USER", saved_->c_str(), 1); else ::unsetenv("USER");
  }
  std::optional<std::string> saved_;
};

TEST(ArgConfig, DefaultsFollowUser) {
  {
    ScopedUser user("alice");
    auto cfg = parse_args({"qzserv"});
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->db_url, "postgresql://alice@postgres?host=/var/run/postgresql");
    EXPECT_EQ(cfg->config_table, "public.qz_config");
    EXPECT_EQ(cfg->table_name, "public.qz_config");
    EXPECT_EQ(cfg->start_up, std::chrono::seconds(20));
  }
  // The inner block has already put the earlier USER back. With the variable removed, the role in
  // the URL falls back to postgres.
  ScopedUser none(nullptr);
  EXPECT_EQ(default_args().db_url, "postgresql://postgres@postgres?host=/var/run/postgresql");
}

TEST(ArgConfig, TableArgument) {
  struct Case { std::string current, arg, want; };
  // The current name survives only an empty argument. Otherwise the missing half is filled in:
  // "sales." gets the table qz_config, while ".cfg" and a bare "t" get the schema public.
  const Case cases[] = {
      {"public.qz_config", "", "public.qz_config"},
      {"x", "sales.", "sales.qz_config"},
      {"x", ".cfg", "public.cfg"},
      {"x", "s.t", "s.t"},
      {"x", "t", "public.t"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_table_arg(c.current, c.arg), c.want) << c.arg;
}

TEST(ArgConfig, CommandLines) {
  TempDir dir;
  // Expected from this file: the URL of the DB_URL line, with its upper-case key accepted, the
  // first colon as separator and the \r dropped, and the table s.u, since the later config line
  // wins. The commented db_url, the section header and /tmp=x change nothing.
  auto file = dir.write("node.cfg",
                        "[main]\n# db_url=postgresql://ignored/x\n; x=1\n"
                        "DB_URL : postgresql://x/y\r\nconfig = s.t\nconfig = s.u\n/tmp=x\n");
  // Picked up when the argument is the directory itself: its table t becomes public.t.
  dir.write("qz.cfg", "config: t\n");
  auto empty = dir.write("empty.cfg", "nothing to see\n");
  auto blank = dir.write("blank.cfg", "config:\n");

  struct Case {
    std::vector<std::string> args;
    std::string url;    // empty: keep the default
    std::string table;  // expected config_table, or the start of the error text
    bool ok = true;
    std::chrono::seconds start_up{20};
  };
  const std::string def = default_args().db_url;
  // Two --start-up options do not both disappear: of the four arguments --start-up=1 a b
  // --start-up=2, one option is taken out and the message counts 3.
  const Case cases[] = {
      {{"q", "postgresql://h/db"}, "postgresql://h/db", "public.qz_config"},
      {{"q", "postgres://h/db", "sales.cfg"}, "postgres://h/db", "sales.cfg"},
      {{"q", "--start-up=5", "postgresql://h/db", "tbl"}, "postgresql://h/db", "public.tbl", true, std::chrono::seconds(5)},
      {{"q", "postgresql://h/db", "--start-up=0"}, "postgresql://h/db", "public.qz_config", true, std::chrono::seconds(0)},
      {{"q", "--start-up=abc"}, "", "public.qz_config"},
      // Budgets beyond what milliseconds hold are as good as endless, and
      // stay usable as milliseconds (the catalogue's limit is one).
      {{"q", "--start-up=18446744073709551615"}, "", "public.qz_config", true, kLongestStartUp},
      {{"q", "--start-up=9300000000000000"}, "", "public.qz_config", true, kLongestStartUp},
      {{"q", "--start-up=9223372036854775"}, "", "public.qz_config", true, std::chrono::seconds(9223372036854775)},
      {{"q", "--start-up="}, "", "public.qz_config"},
      {{"q", "--start-up=1=2"}, "", "public.qz_config"},
      {{"q", "--start-up"}, "", "public.qz_config"},
      {{"q", "mytable"}, "", "public.mytable"},
      {{"q", file.string()}, "postgresql://x/y", "s.u"},
      {{"q", file.string(), "other.tbl"}, "postgresql://x/y", "other.tbl"},
      {{"q", dir.path().string()}, "", "public.t"},
      {{"q", empty.string(), "tbl"}, "", "The command line argument \"\u2068tbl\u2069\" looks incorrect", false},
      {{"q", "missing.cfg", "tbl"}, "", "The command line argument \"\u2068tbl\u2069\" looks incorrect", false},
      {{"q", "a", "b", "c"}, "", "Too many command line arguments '\u20683\u2069'.", false},
      {{"q", "--start-up=1", "a", "b", "--start-up=2"}, "", "Too many command line arguments '\u20683\u2069'.", false},
      {{"q", "bad;name"}, "", "The configuration table name \"public.bad;name\"", false},
      {{"q", blank.string()}, "", "The configuration table name \"public.\"", false},  // an empty config entry
      {{"q", "postgresql://h/db", "s.t\"; drop table x; --"}, "", "The configuration table name", false},
  };
  for (const auto& c : cases) {
    std::string label = ::testing::PrintToString(c.args);
    auto got = parse_args(c.args);
    if (!c.ok) {
      ASSERT_FALSE(got) << label;
      EXPECT_TRUE(got.error().text.starts_with(c.table)) << label << " -> " << got.error().text;
      continue;
    }
    ASSERT_TRUE(got) << label << " -> " << got.error().text;
    EXPECT_EQ(got->db_url, c.url.empty() ? def : c.url) << label;
    EXPECT_EQ(got->config_table, c.table) << label;
    EXPECT_EQ(got->table_name, got->config_table) << label;
    EXPECT_EQ(got->start_up, c.start_up) << label;
    // Guards the conversion to milliseconds: 9223372036854775 s gives 9223372036854775000 ms, just
    // under the 64-bit maximum of 9223372036854775807; one second more would overflow.
    EXPECT_GE(std::chrono::milliseconds(got->start_up).count(), 0) << label;
  }
}

TEST(ArgConfig, MalformedStartUpOptionIsReportedAndIgnored) {
  struct Case {
    const char* option;
    bool reported;
  };
  // A missing or second equals sign is reported on stderr; a single one followed by a bad or empty
  // number is ignored silently. The default of 20 seconds stays either way.
  const Case cases[] = {{"--start-up", true}, {"--start-up=1=2", true}, {"--start-up=abc", false}, {"--start-up=", false}};
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    auto got = parse_args({"q", c.option});
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(got) << c.option;
    EXPECT_EQ(got->start_up, std::chrono::seconds(20)) << c.option;
    EXPECT_EQ(err, c.reported ? "Startup time has wrong format: " + std::string(c.option) + "\n" : "") << c.option;
  }
}

TEST(ArgConfig, UnreadableSingleFileIsAnError) {
  TempDir dir;
  auto file = dir.write("locked.cfg", "db: x\n");
  fs::permissions(file, fs::perms::none);
  // Root reads any file: read it as an unprivileged user instead.
  fs::permissions(dir.path(), fs::perms(0711));
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    ASSERT_EQ(::seteuid(65534), 0);
  }
  auto got = parse_args({"q", file.string()});
  if (as_root) {
    // Root must be back before the result is asserted: a failing ASSERT leaves the test at once,
    // and later tests would run unprivileged.
    ASSERT_EQ(::seteuid(0), 0);
  }
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, file.string() + ": Permission denied");
}

TEST(ArgConfig, UsageText) {
  // $USER stays literal here, whereas default_args puts the actual name into the URL.
  EXPECT_EQ(usage_text(),
            "Usage:\n  qzserv <db_url> <config schema.<table name>>\nor\n  qzserv <config.file>\n\n"
            "Default parameters:\n  postgresql://$USER@postgres?host=/var/run/postgresql public.qz_config");
}

}  // namespace
}  // namespace qz::serv

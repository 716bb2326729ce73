// Installing a file that a running PostgreSQL may hold, the dry run's account
// of it, creating conf.d/qz.conf, and removing a unit file found through
// systemctl's status answer.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "actions/copy.hpp"
#include "actions/files.hpp"
#include "support/temp_dir.hpp"

namespace qz::setup {
namespace {

namespace fs = std::filesystem;
using testing_support::StandInPath;
using testing_support::TempDir;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

TEST(CopyFile, ReplacesTheOldFileWithoutTouchingWhatHoldersSee) {
  TempDir dir;
  const fs::path source = dir.write("build.so", "new module");
  fs::permissions(source, fs::perms(0600));
  const fs::path destination = dir.write("qzpgxt.so", "old module");
  // Held open as a running server holds the library it loaded.
  const int held = ::open(destination.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  struct stat old_stat {};
  ASSERT_EQ(::fstat(held, &old_stat), 0);

  ASSERT_FALSE(copy_file(false, source, destination));

  EXPECT_EQ(read_file(destination), "new module");
  char seen[32] = {};
  const ssize_t n = ::pread(held, seen, sizeof seen, 0);
  ::close(held);
  EXPECT_EQ(std::string(seen, n > 0 ? static_cast<std::size_t>(n) : 0), "old module") << "rewritten in place";
  struct stat new_stat {};
  ASSERT_EQ(::stat(destination.c_str(), &new_stat), 0);
  EXPECT_NE(new_stat.st_ino, old_stat.st_ino);
  // The source's bits, plus read access for everyone.
  EXPECT_EQ(fs::status(destination).permissions(), fs::perms(0644));
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"build.so", "qzpgxt.so"})) << "a temporary file was left";
}

// PostgreSQL loads the installed module and reads its scripts as its own
// user: nobody else may change them, and they carry no set-id bit.
TEST(CopyFile, TheInstalledFileIsReadableByAllAndWritableOnlyByRoot) {
  struct Case {
    unsigned source, installed;
  };
  const Case cases[] = {{0600, 0644}, {0755, 0755}, {0666, 0644}, {0777, 0755}, {06755, 0755}, {01777, 0755}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "source mode " << std::oct << c.source);
    TempDir dir;
    const fs::path source = dir.write("build.so", "module");
    ASSERT_EQ(::chmod(source.c_str(), c.source), 0);
    ASSERT_FALSE(copy_file(false, source, dir.path() / "qzpgxt.so"));
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "qzpgxt.so").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.installed);
  }
}

TEST(CopyFile, AFailedCopyLeavesTheDestinationAndNoTemporaryFile) {
  TempDir dir;
  const fs::path destination = dir.write("qzpgxt.so", "old module");
  const auto ec = copy_file(false, dir.path() / "missing.so", destination);
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_file(destination), "old module");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"qzpgxt.so"});

  const fs::path source = dir.write("build.so", "new module");
  EXPECT_TRUE(copy_file(false, source, dir.path() / "no-such-folder" / "qzpgxt.so"));
}

// A second name of a file only root may read, left in the source folder,
// must not become a copy that everyone may read.
TEST(CopyFile, AFileWithAnotherNameIsNotCopied) {
  TempDir dir;
  const fs::path secret = dir.write("secret", "root only");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  const fs::path source = dir.path() / "build.so";
  ASSERT_EQ(::link(secret.c_str(), source.c_str()), 0);
  EXPECT_EQ(copy_file(false, source, dir.path() / "qzpgxt.so"), std::errc::too_many_links);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"secret", "build.so"}));
}

TEST(CopyFile, DryRunLineTellsWhatARealRunWouldMeet) {
  struct Case {
    const char* what;
    bool source_exists;
    bool destination_exists;
    std::string ending;  // after the closing quote of the destination
  };
  const Case cases[] = {
      {"plain copy", true, false, " "},
      {"build missing", false, false, " source file absent!"},
      {"destination present", true, true, "  overwrite required!"},
      {"both", false, true, " source file absent! overwrite required!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path source = dir.path() / "build.so", destination = dir.path() / "qzpgxt.so";
    if (c.source_exists) dir.write("build.so", "new module");
    if (c.destination_exists) dir.write("qzpgxt.so", "old module");
    const auto before = names_in(dir.path());

    ::testing::internal::CaptureStdout();
    const auto ec = copy_file(true, source, destination);
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_FALSE(ec);
    EXPECT_EQ(out, "[Dry run]: copy \"\u2068" + source.string() + "\u2069\" into \"\u2068" + destination.string() +
                       "\u2069\"" + c.ending + "\n");
    EXPECT_EQ(names_in(dir.path()), before);
    if (c.destination_exists) {
      EXPECT_EQ(read_file(destination), "old module");
    }
  }
}

// conf.d and the folders above it belong to PostgreSQL's account (Debian's
// /etc/postgresql/15/main/conf.d): whatever that account put there, root
// only ever creates a new plain qz.conf, never writes through a link, and
// follows no link that account could have made or changed. In each case
// <case>/pg is the account's folder (owned by another user).
TEST(WriteConfInclude, CreatesANewFileAndNeverWritesThroughANameFoundThere) {
  const std::string text = conf_include_text("5b0a8f0e-3c1d-4e2f-9a7b-1c2d3e4f5a6b");
  struct Case {
    const char* what;
    std::function<void(const fs::path& root)> plant;
    bool ok;
    std::string include = "pg/conf.d/qz.conf";  // below the case's folder
  };
  const Case cases[] = {
      {"conf.d missing", [](const fs::path&) {}, true},
      {"conf.d and its folder missing", [](const fs::path&) {}, true, "pg/15/main/conf.d/qz.conf"},
      {"conf.d empty", [](const fs::path& root) { fs::create_directory(root / "pg/conf.d"); }, true},
      {"link to a file to be created",
       [](const fs::path& root) {
         fs::create_directory(root / "pg/conf.d");
         fs::create_symlink(root / "ld.so.preload", root / "pg/conf.d/qz.conf");
       },
       false},
      {"link to a file to be overwritten",
       [](const fs::path& root) {
         fs::create_directory(root / "pg/conf.d");
         fs::create_symlink(root / "victim", root / "pg/conf.d/qz.conf");
       },
       false},
      {"a file already there",
       [](const fs::path& root) {
         fs::create_directory(root / "pg/conf.d");
         std::ofstream(root / "pg/conf.d/qz.conf") << "keep";
       },
       false},
      {"conf.d a link to another folder",
       [](const fs::path& root) { fs::create_directory_symlink(root / "elsewhere", root / "pg/conf.d"); }, false},
      {"a folder above conf.d a link",
       [](const fs::path& root) { fs::create_directory_symlink(root / "elsewhere", root / "pg/main"); }, false,
       "pg/main/conf.d/qz.conf"},
      // A link that only root can have made or changed is the host's layout.
      {"a link in a folder only root may change",
       [](const fs::path& root) {
         fs::create_directory(root / "etc");
         fs::create_directory_symlink("../pg", root / "etc/postgresql");
       },
       true, "etc/postgresql/conf.d/qz.conf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;  // root's, mode 0700
    std::ofstream(dir.path() / "victim") << "keep";
    fs::create_directory(dir.path() / "elsewhere");
    fs::create_directory(dir.path() / "pg");
    c.plant(dir.path());
    ASSERT_EQ(::chown((dir.path() / "pg").c_str(), 65534, 65534), 0);
    SetupConfig config;
    config.uuid = "5b0a8f0e-3c1d-4e2f-9a7b-1c2d3e4f5a6b";
    config.conf_include = dir.path() / c.include;

    const auto written = write_conf_include(config);
    EXPECT_EQ(written.has_value(), c.ok) << (written ? "" : written.error());
    EXPECT_FALSE(fs::exists(dir.path() / "ld.so.preload"));
    EXPECT_EQ(read_file(dir.path() / "victim"), "keep");
    EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
    if (c.ok) {
      EXPECT_EQ(read_file(config.conf_include), text);
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(config.conf_include)));
      EXPECT_EQ(fs::status(config.conf_include).permissions(), fs::perms(0644));
      EXPECT_EQ(fs::status(config.conf_include.parent_path()).permissions(), fs::perms(0755));
    }
  }
}

TEST(DeleteServiceUnit, RemovesOnlyTheFileTheStatusAnswerNames) {
  struct Case {
    const char* what;
    std::string answer;  // {unit} stands for the unit file's path
    int exit_status;
    bool ok;
    std::string error;  // start of the error text
    bool removed;
  };
  const Case cases[] = {
      {"running", "qzserver.service - QZServer\n   Loaded: loaded ({unit}; enabled)\n   Active: active", 0, true, "",
       true},
      {"stopped", "qzserver.service - QZServer\n   Loaded: loaded ({unit}; enabled)\n   Active: inactive (dead)", 3,
       true, "", true},
      {"no unit file named", "qzserver.service - QZServer\n   Loaded: loaded", 0, false, "bad response", false},
      {"nothing said", "", 0, false, "empty response", false},
      {"unknown to systemd", "Unit qzserver.service could not be found.", 4, false,
       "An external command \"\u2068systemctl\u2069\" failed with code: \u20684\u2069\nUnit qzserver", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir units;
    const fs::path unit = units.write("qzserver.service", "[Unit]\n");
    std::string answer = c.answer;
    if (auto at = answer.find("{unit}"); at != std::string::npos) answer.replace(at, 6, unit.string());
    StandInPath path;
    path.add("systemctl", "[ \"$1 $2\" = \"status qzserver.service\" ] || exit 99\nprintf '%s' '" + answer +
                              "'\nexit " + std::to_string(c.exit_status) + "\n");

    const auto r = delete_service_unit("qzserver");
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error());
    if (!r) {
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
    }
    EXPECT_EQ(fs::exists(unit), !c.removed);
  }
}

}  // namespace
}  // namespace qz::setup

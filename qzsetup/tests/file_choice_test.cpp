/*
 * Checks which build is picked from a folder when the file names carry the versions they need.
 * Each search test fills a fresh TempDir, runs the search for given version numbers and compares
 * the chosen name or the error text. Server searches mostly go through server_search, which
 * swallows the announcement on stdout; extension searches also match the PostgreSQL major. The
 * last test covers a required companion file, whose absence ends the process.
 */
#include <dirent.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "actions/file_choice.hpp"
#include "support/temp_dir.hpp"

namespace qz::setup {
namespace {

using testing_support::TempDir;
namespace fs = std::filesystem;

// The error when no file fits. A version that can't be read gives another text, so the tables tell
// the two failures apart.
const std::string kNotFound = "Suitable file version is not found";

// Names in the order the system lists the folder.
std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  while (dirent* e = readdir(dir))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
  closedir(dir);
  return names;
}

// One row for both table tests; chosen holds a bare file name without its folder, or the error
// text.
struct Case {
  std::string title;
  std::vector<std::string> files;
  std::expected<std::string, std::string> chosen;
};

// Searches as on a host with GLIBC 2.35 unless told otherwise. GoogleTest allows one stdout
// capture at a time, so a caller must fetch its own capture before calling this.
std::expected<std::string, std::string> server_search(const TempDir& dir, std::uint16_t major = 2,
                                                      std::uint16_t minor = 35) {
  testing::internal::CaptureStdout();
  auto r = find_component_file(dir.path().string(), "qzserv", major, minor);
  testing::internal::GetCapturedStdout();
  return r;
}

TEST(FindComponentFile, PicksTheHighestFittingMinor) {
  // A name reads as base, major, "_", minor. With 2.35 asked for, 36 is too new, and 31 beats 17.
  // The minor ends at a further "-" or "_", so "2_33-static" gives 33, but "31.bak" is no number
  // and fails the whole search although 2_30 would fit.
  const Case cases[] = {
      {"newer minor is refused", {"qzserv-2_17", "qzserv-2_31", "qzserv-2_36"}, "qzserv-2_31"},
      {"equal minor fits", {"qzserv-2_35", "qzserv-2_31"}, "qzserv-2_35"},
      {"other major only", {"qzserv-3_1"}, std::unexpected(kNotFound)},
      {"minor 0 never", {"qzserv-2_0"}, std::unexpected(kNotFound)},
      {"empty folder", {}, std::unexpected(kNotFound)},
      {"longer base name counts", {"qzserver-2_31"}, "qzserver-2_31"},
      {"more text may follow", {"qzserv-2_33-static", "qzserv-2_30_x"}, "qzserv-2_33-static"},
      {"names without versions are skipped", {"qzserv.sh", "qzserv-2", "poolvex-2_31", "qzserv-2_20"}, "qzserv-2_20"},
      {"unreadable minor ends the search", {"qzserv-2_31.bak", "qzserv-2_30"},
       std::unexpected(std::string("invalid digit found in string"))},
      {"unreadable major ends the search", {"qzserv-x_31"}, std::unexpected(std::string("invalid digit found in string"))},
      {"plain build without GLIBC symbols wins at once", {"qzserv-2_31", "qzserv"}, "qzserv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    TempDir dir;
    // The content is a shell script, so the plain qzserv has no GLIBC symbols and may win over
    // versioned names.
    for (const auto& f : c.files) dir.write(f, "#!/bin/sh\n", true);
    EXPECT_EQ(server_search(dir), c.chosen);
  }
}

TEST(FindComponentFile, PlainBuildWithGlibcSymbolsIsSkipped) {
  TempDir dir;
  fs::copy_file("/bin/true", dir.path() / "qzserv");  // a real program: needs versioned GLIBC symbols
  dir.write("qzserv-2_28", "");
  EXPECT_EQ(server_search(dir), "qzserv-2_28");
  // With the versioned file gone, the skipped plain build must not come back as a fallback.
  fs::remove(dir.path() / "qzserv-2_28");
  EXPECT_EQ(server_search(dir), std::unexpected(kNotFound));
}

TEST(FindComponentFile, LinksAndFoldersAreIgnored) {
  TempDir dir;
  // Each link or folder here would beat 2_17 if it counted: 34 and 33 are higher minors, and a
  // plain qzserv can win at once.
  dir.write("target", "");
  fs::create_symlink(dir.path() / "target", dir.path() / "qzserv-2_34");
  fs::create_symlink(dir.path() / "target", dir.path() / "qzserv");
  fs::create_directory(dir.path() / "qzserv-2_33");
  dir.write("qzserv-2_17", "");
  EXPECT_EQ(server_search(dir), "qzserv-2_17");
}

TEST(FindComponentFile, TiesGoToTheFirstListedAndTheSearchIsAnnounced) {
  TempDir dir;
  for (const char* f : {"qzserv-2_31-a", "qzserv-2_31-b", "qzserv-2_31-c", "qzserv-2_30"}) dir.write(f, "");
  std::string first;
  // The order of a folder listing depends on the file system, so the expected winner among the
  // equal minors is looked up, not written down.
  for (const auto& n : listing(dir.path()))
    if (n.starts_with("qzserv-2_31")) {
      first = n;
      break;
    }
  testing::internal::CaptureStdout();
  EXPECT_EQ(find_component_file(dir.path().string(), "qzserv", 2, 35), first);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Searching \u2068qzserv\u2069 in \u2068" + dir.path().string() +
                                                        "\u2069 for GLIBC \u20682\u2069.\u206835\u2069\n");

  EXPECT_EQ(server_search(dir), first);
  // A missing folder comes back as an error value; the wording is left open.
  EXPECT_FALSE(find_component_file((dir.path() / "missing").string(), "qzserv", 2, 35).has_value());
}

TEST(FindExtensionFile, MatchesPostgresAndLibraryVersions) {
  // Here the PostgreSQL major stands before the library version: qzpgxt_14-2_31.so is for
  // PostgreSQL 14 and GLIBC 2.31. It is compared first, so the "x" in qzpgxt_13-x_31.so does no
  // harm, while "2_x" in a file for 14 ends the search.
  const Case cases[] = {
      {"highest fitting minor for this PostgreSQL",
       {"qzpgxt_13-2_31.so", "qzpgxt_14-2_28.so", "qzpgxt_14-2_31.so", "qzpgxt_14-2_36.so"}, "qzpgxt_14-2_31.so"},
      {"other PostgreSQL with unreadable library part is skipped", {"qzpgxt_13-x_31.so", "qzpgxt_14-2_30.so"},
       "qzpgxt_14-2_30.so"},
      {"suffix after so is accepted", {"qzpgxt_14-2_31.so.1"}, "qzpgxt_14-2_31.so.1"},
      {"other extension is skipped", {"qzpgxt_14-2_31.txt", "qzpgxt_14-3_31.so", "qzpgxt.so"},
       std::unexpected(kNotFound)},
      {"minor 0 never", {"qzpgxt_14-2_0.so"}, std::unexpected(kNotFound)},
      {"unreadable minor ends the search", {"qzpgxt_14-2_x.so", "qzpgxt_14-2_30.so"},
       std::unexpected(std::string("invalid digit found in string"))},
      {"unreadable PostgreSQL major ends the search", {"qzpgxt_fourteen-2_30.so"},
       std::unexpected(std::string("invalid digit found in string"))},
      {"other base is skipped", {"other_14-2_31.so", "qzpgxtx_14-2_31.so"}, std::unexpected(kNotFound)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    TempDir dir;
    for (const auto& f : c.files) dir.write(f, "");
    testing::internal::CaptureStdout();
    EXPECT_EQ(find_extension_file(dir.path().string(), "qzpgxt", 14, 2, 35), c.chosen);
    // The announcement is the same in each case, including those where the search fails.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Searching \u2068qzpgxt\u2069 in \u2068" + dir.path().string() +
                  "\u2069 for PostgreSQL \u206814\u2069, GLIBC \u20682\u2069.\u206835\u2069\n");
  }
}

TEST(FindExtensionFile, LinksAreIgnored) {
  TempDir dir;
  dir.write("build", "");
  // Minor 35 would be the best fit, so choosing 2_17 shows that the link was passed over.
  fs::create_symlink(dir.path() / "build", dir.path() / "qzpgxt_14-2_35.so");
  dir.write("qzpgxt_14-2_17.so", "");
  testing::internal::CaptureStdout();
  EXPECT_EQ(find_extension_file(dir.path().string(), "qzpgxt", 14, 2, 35), "qzpgxt_14-2_17.so");
  testing::internal::GetCapturedStdout();
}

TEST(CheckComponentFile, MissingSupportFileEndsTheTool) {
  TempDir dir;
  dir.write("qzpgxt--1.1.sql", "");
  SetupConfig config;
  config.extension_dir = dir.path();
  check_component_file(config, "qzpgxt--1.1.sql", "extension .sql file", 8, "hint");  // present: returns
  // The call runs in a child process whose stderr is searched for this text, so what follows "in
  // folder" is not checked.
  EXPECT_EXIT(check_component_file(config, "qzpgxt.control", "extension .control file", 8, "Install it first."),
              testing::ExitedWithCode(8),
              "Could not find an \u2068extension .control file\u2069 \"\u2068qzpgxt.control\u2069\" in folder");
}

}  // namespace
}  // namespace qz::setup

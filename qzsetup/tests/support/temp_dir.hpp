#pragma once
// A fresh folder below /tmp, removed with everything in it at the end of the
// test; and a PATH with stand-in programs in front.

#include <filesystem>
#include <string>

namespace qz::setup::testing_support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `text` to <dir>/<name> (mode 0755 when `executable`, else 0644).
  std::filesystem::path write(const std::string& name, const std::string& text, bool executable = false) const;

 private:
  std::filesystem::path path_;
};

// Puts a folder of stand-in programs first on PATH for its lifetime.
class StandInPath {
 public:
  StandInPath();
  ~StandInPath();
  // A shell script named `name` with `body` after the "#!/bin/sh" line
  // (replaces an earlier one of that name).
  void add(const std::string& name, const std::string& body) const;

 private:
  TempDir bin_;
  std::string saved_;
};

}  // namespace qz::setup::testing_support

/*
 * Creates a unique folder under /tmp and deletes it on destruction; StandInPath builds on this by
 * putting such a folder first on the process-wide PATH and restoring the saved value afterwards.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace qz::setup::testing_support {
namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so this must be a writable array.
  char tmpl[] = "/tmp/qzsetup-test-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code, a failed removal doesn't throw out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path TempDir::write(const std::string& name, const std::string& text, bool executable) const {
  const auto file = path_ / name;
  // Replace rather than rewrite: a stand-in may still be running.
  std::error_code ec;
  fs::remove(file, ec);
  std::ofstream(file, std::ios::trunc) << text;
  fs::permissions(file, executable ? fs::perms(0755) : fs::perms(0644));
  return file;
}

StandInPath::StandInPath() {
  const char* old = std::getenv("PATH");
  saved_ = old ? old : "";
  setenv("PATH", (bin_.path().string() + ":" + saved_).c_str(), 1);
}

StandInPath::~StandInPath() { setenv("PATH", saved_.c_str(), 1); }

void StandInPath::add(const std::string& name, const std::string& body) const {
  bin_.write(name, "#!/bin/sh\n" + body + "\n", true);
}

}  // namespace qz::setup::testing_support

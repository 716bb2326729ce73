#include "actions/copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "i18n.hpp"
#include "output.hpp"

namespace qz::setup {
namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

std::error_code copy_then_rename(const fs::path& source, const fs::path& destination) {
  // Root reads the source and the copy is readable by all: a link left in
  // the source folder (to a file only root may read, say) is not followed,
  // and only a plain file is copied, the one opened here (a FIFO does not
  // hold the tool up). Nor is a file of several names: where the system
  // lets any account make a hard link to a file it cannot read
  // (fs.protected_hardlinks = 0), a second name in the source folder would
  // otherwise hand that file's content to everyone.
  FdGuard in{::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (in.fd < 0) return last_error();
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return std::make_error_code(std::errc::invalid_argument);
  if (st.st_nlink != 1) return std::make_error_code(std::errc::too_many_links);
  if (::fcntl(in.fd, F_SETFL, 0) != 0) return last_error();

  std::string tmpl = (destination.parent_path() / ("." + destination.filename().string() + ".XXXXXX")).string();
  FdGuard out{::mkostemp(tmpl.data(), O_CLOEXEC)};
  if (out.fd < 0) return last_error();
  auto fail = [&](std::error_code ec) {
    ::unlink(tmpl.c_str());
    return ec;
  };
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(in.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_error());
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.fd, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(last_error());
      done += w;
    }
  }
  // Never writable by group or others and never set-id: PostgreSQL loads and
  // runs what is installed here.
  if (::fchmod(out.fd, (st.st_mode & 0755) | 0444) != 0) return fail(last_error());
  if (::fsync(out.fd) != 0) return fail(last_error());
  const int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) return fail(last_error());
  if (::rename(tmpl.c_str(), destination.c_str()) != 0) return fail(last_error());
  return {};
}

}  // namespace

std::error_code copy_file(bool dry_run, const fs::path& source, const fs::path& destination) {
  if (!dry_run) return copy_then_rename(source, destination);
  std::error_code ec;
  std::string line = lookup_args("dry-run-copy", {{"from", source.string()}, {"to", destination.string()}}) + " ";
  (void)fs::status(source, ec);
  if (ec) line += "source file absent!";
  (void)fs::status(destination, ec);
  if (!ec) line += " overwrite required!";
  print_line(line);
  return {};
}

}  // namespace qz::setup

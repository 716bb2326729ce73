/*
 * Does the log store's blocking disk work: positional file access, log file names, per-date
 * numbering, the folder lock and the creation of new files. create_log_file ties most of it
 * together: it draws a number from WalFileNumbers, builds the name, writes through the FileIo that
 * args.open returns and publishes the result with link(2). The number table is shared between
 * threads behind its own mutex, as is the state of WalDirLock. System failures come back as Result
 * errors carrying the errno text, so errno is saved wherever a later call could overwrite it.
 */
#include "wal/file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

namespace qz::rmc {

namespace fs = std::filesystem;

std::string errno_text(int err) { return std::system_category().message(err); }

namespace {

// Owns its descriptor and closes it on destruction. Copying is deleted because two owners would
// close the same descriptor twice.
class PosixFile final : public FileIo {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override { ::close(fd_); }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  // Resumes at offset + done after each short read, so a result below n means the end of the file.
  // With a 10-byte file, offset 4 and n 10, the first pread gives 6, the second gives 0, and 6 is
  // returned.
  Result<size_t> read_at(uint64_t offset, char* buf, size_t n) override {
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(fd_, buf + done, n - done, static_cast<off_t>(offset + done));
      if (r < 0) {
        // An interrupted call moved no data, so it is repeated with `done` unchanged.
        if (errno == EINTR) continue;
        return fail(errno_text(errno));
      }
      if (r == 0) break;
      done += static_cast<size_t>(r);
    }
    return done;
  }

  // An error part way through leaves the bytes already accepted in the file; nothing is rolled
  // back.
  Result<void> write_at(uint64_t offset, std::string_view bytes) override {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t r = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return fail(errno_text(errno));
      }
      // Without this exit a write that makes no progress would loop forever.
      if (r == 0) return fail("write accepted no byte");
      done += static_cast<size_t>(r);
    }
    return {};
  }

  Result<uint64_t> size() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail(errno_text(errno));
    return static_cast<uint64_t>(st.st_size);
  }

  Result<void> sync_data() override {
    if (::fdatasync(fd_) != 0) return fail(errno_text(errno));
    return {};
  }

  Result<void> sync_all() override {
    if (::fsync(fd_) != 0) return fail(errno_text(errno));
    return {};
  }

  Result<void> truncate(uint64_t size) override {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return fail(errno_text(errno));
    return {};
  }

 private:
  int fd_;
};

// False for empty text and for a sign, so the from_chars calls behind it start on a digit and
// cannot read a negative number.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

Result<std::unique_ptr<FileIo>> open_posix_file(const fs::path& path, OpenMode mode) {
  int flags = O_RDWR | O_CLOEXEC;
  // O_EXCL turns an existing path into an error instead of opening it. The 0644 mode below only
  // matters when O_CREAT is set, and the process umask still applies to it.
  if (mode == OpenMode::CreateExclusive) flags |= O_CREAT | O_EXCL;
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return fail(errno_text(errno));
  return std::unique_ptr<FileIo>(new PosixFile(fd));
}

Result<void> sync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  int rc = ::fsync(fd);
  // Saved before close, which may change errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(errno_text(err));
  return {};
}

std::string wal_file_name(std::string_view date8, uint16_t n) { return fmt::format("qz_{}_{}.wal", date8, n); }

std::string format_date8(std::chrono::year_month_day d) {
  return fmt::format("{:04}{:02}{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

std::chrono::year_month_day utc_day(std::chrono::system_clock::time_point t) {
  // floor rounds towards the earlier day, so time points before 1970 also land on the day that
  // contains them.
  return std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(t)};
}

// For the month field, qz_pos 0, offset 4 and width 2 give from 7 and to 9, that is characters 7
// and 8 of the name.
Result<uint32_t> parse_name_number(std::string_view name, size_t qz_pos, size_t offset, size_t width) {
  size_t from = qz_pos + 3 + offset;
  size_t to = from + width;
  // Demands at least one character behind the field, and keeps substr from throwing on a short
  // name.
  if (to >= name.size()) return fail("wrong string");
  std::string_view field = name.substr(from, width);
  uint32_t v = 0;
  if (!all_digits(field)) return fail(fmt::format("wrong format: {}: not a decimal number", field));
  std::from_chars(field.data(), field.data() + field.size(), v);
  return v;
}

// Looks only at the eight digits behind "qz_"; the separator, the index and the extension are
// checked by parse_wal_file_name instead.
Result<std::chrono::year_month_day> parse_name_date(std::string_view name) {
  size_t pos = name.find("qz_");
  if (pos == std::string_view::npos) return fail("wrong string");
  auto y = parse_name_number(name, pos, 0, 4);
  if (!y) return std::unexpected(y.error());
  auto m = parse_name_number(name, pos, 4, 2);
  if (!m) return std::unexpected(m.error());
  auto d = parse_name_number(name, pos, 6, 2);
  if (!d) return std::unexpected(d.error());
  std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(*y)), std::chrono::month(*m),
                                  std::chrono::day(*d)};
  // The fields are plain numbers up to here; month 13 or day 0 is first refused by ok().
  if (!ymd.ok()) return fail(fmt::format("wrong format: {}: no such date", name.substr(pos + 3, 8)));
  return ymd;
}

// Text before "qz_" and behind the first ".wal" is not examined, so a hidden temporary name parses
// too; is_temp_wal_file_name is what tells the two apart.
Result<WalName> parse_wal_file_name(std::string_view name) {
  auto wrong = [] { return fail("Wrong format! Expected: qz_yearMONTHday_idx.wal"); };
  size_t pos = name.find("qz_");
  if (pos == std::string_view::npos) return wrong();
  size_t end = name.find(".wal", pos);
  if (end == std::string_view::npos) return wrong();
  // Three prefix characters and eight date digits put the separator at pos + 11. Passing this test
  // also proves that all eight date characters exist, which the pointer arithmetic below relies
  // on.
  if (pos + 11 >= name.size() || name[pos + 11] != '_') return wrong();
  std::string_view date = name.substr(pos + 3, 8);
  if (!all_digits(date)) return fail(fmt::format("Wrong date format {}, error: input contains invalid characters", date));
  int y = 0;
  unsigned mo = 0, d = 0;
  std::from_chars(date.data(), date.data() + 4, y);
  std::from_chars(date.data() + 4, date.data() + 6, mo);
  std::from_chars(date.data() + 6, date.data() + 8, d);
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(mo), std::chrono::day(d)};
  if (!ymd.ok()) return fail(fmt::format("Wrong date format {}, error: input is out of range", date));
  if (end < pos + 12) return wrong();
  std::string_view idx = name.substr(pos + 12, end - (pos + 12));
  unsigned n = 0;
  // An empty index fails all_digits. Five digits at most keep n below 100000, so from_chars cannot
  // overflow, and the test below then refuses 65536 to 99999 before the cast to 16 bits.
  if (!all_digits(idx) || idx.size() > 5) return wrong();
  std::from_chars(idx.data(), idx.data() + idx.size(), n);
  if (n > 0xFFFF) return wrong();
  return WalName{.date8 = std::string(date), .day = ymd, .index = static_cast<uint16_t>(n)};
}

// A new date starts at 0 and yields 1; a known date keeps its stored tick. Numbers are not handed
// back, so a failed creation leaves a gap. At 65535 the entry stays as it is and the result is
// none, rather than wrapping to 0.
std::optional<uint16_t> WalFileNumbers::next(const std::string& date8, uint64_t tick) {
  std::lock_guard lk(mu_);
  auto [it, inserted] = by_date_.try_emplace(date8, 0, tick);
  if (it->second.first == 0xFFFF) return std::nullopt;
  return ++it->second.first;
}

// With 7 stored, noting 3 changes nothing, while noting 9 makes the following next() return 10.
// Files can therefore be noted in any order.
void WalFileNumbers::note(const std::string& date8, uint16_t n, uint64_t tick) {
  std::lock_guard lk(mu_);
  auto [it, inserted] = by_date_.try_emplace(date8, n, tick);
  if (!inserted && n > it->second.first) it->second.first = n;
}

std::optional<uint16_t> WalFileNumbers::highest(const std::string& date8) const {
  std::lock_guard lk(mu_);
  auto it = by_date_.find(date8);
  if (it == by_date_.end()) return std::nullopt;
  return it->second.first;
}

std::shared_ptr<WalFileNumbers> wal_file_cache() {
  static const auto cache = std::make_shared<WalFileNumbers>();
  return cache;
}

WalDirLock::~WalDirLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the folder drops its lock
}

// Repeating the call for the held folder succeeds without touching the lock. The paths are
// compared as text, so another spelling of the same folder is refused like a different one.
Result<void> WalDirLock::acquire(const fs::path& dir) {
  std::lock_guard lk(mu_);
  if (fd_ >= 0) {
    if (dir == dir_) return {};
    return fail(fmt::format("WAL-files folder {} cannot be locked: this store holds {}", dir.string(), dir_.string()));
  }
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("Unable to lock WAL-files folder {}, error: {}", dir.string(), errno_text(errno)));
  int rc = 0;
  do {
    // LOCK_NB makes a taken lock fail at once with EWOULDBLOCK instead of waiting; only an
    // interrupted call is repeated.
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK)
      return fail(fmt::format("WAL-files folder {} is locked by another process or store (another server of this "
                              "node, or a node set to the same fs_dir); it is not loaded or written here",
                              dir.string()));
    return fail(fmt::format("Unable to lock WAL-files folder {}, error: {}", dir.string(), errno_text(err)));
  }
  // Set only after the lock is won, so a failed acquire leaves this object empty and it can be
  // called again.
  fd_ = fd;
  dir_ = dir;
  return {};
}

fs::path WalDirLock::held() const {
  std::lock_guard lk(mu_);
  return fd_ >= 0 ? dir_ : fs::path{};
}

std::string temp_wal_file_name(std::string_view name) { return fmt::format(".{}.new", name); }

bool is_temp_wal_file_name(std::string_view name) {
  return name.starts_with(".qz_") && name.ends_with(".wal.new");
}

Result<CreatedLogFile> create_log_file(const CreateLogFileArgs& args) {
  std::error_code ec;
  fs::create_directories(args.dir, ec);
  if (ec) return fail(fmt::format("Can't create dir {}, error: {}", args.dir.string(), ec.message()));
  // Each round draws a fresh number, so the loop ends at the latest when the numbers of the date
  // run out.
  for (;;) {
    auto n = args.numbers->next(args.date8, args.tick);
    if (!n) return fail(fmt::format("Can't create file: no free file number for {}", args.date8));
    std::string name = wal_file_name(args.date8, *n);
    fs::path path = args.dir / name;
    fs::path tmp = args.dir / temp_wal_file_name(name);
    // Only saves the work of writing a file whose name is visibly taken; the link below is what
    // decides.
    if (fs::exists(path, ec)) continue;
    // Exclusive creation keeps two writers out of one temporary file. One left by a crash fails
    // here as well and costs its number. The opener must create a real file at this path, since
    // link(2) works on the path and not on the FileIo.
    auto io = args.open(tmp, OpenMode::CreateExclusive);
    if (!io) {
      // Another writer is creating this very name: take the next number.
      if (fs::exists(tmp, ec)) continue;
      return fail(fmt::format("Can't create file: {}", io.error().text));
    }
    auto cleanup = [&] { fs::remove(tmp, ec); };
    if (auto w = (*io)->write_at(0, args.contents); !w) {
      cleanup();
      return fail(fmt::format("Can't create file: {}", w.error().text));
    }
    // The contents must be durable before the log name exists, or a crash could leave a published
    // name with incomplete contents.
    if (args.sync) {
      if (auto s = (*io)->sync_all(); !s) {
        cleanup();
        return fail(fmt::format("Can't create file: {}", s.error().text));
      }
    }
    if (::link(tmp.c_str(), path.c_str()) != 0) {
      int err = errno;
      cleanup();
      // Someone took the name after the exists test; the next round writes the contents again
      // under a new temporary name.
      if (err == EEXIST) continue;
      return fail(fmt::format("Can't create file: {}", errno_text(err)));
    }
    // Removes only the hidden name. The file lives on under `path`, and the open descriptor still
    // refers to it.
    cleanup();
    // Runs after both the link and the removal, so one folder sync covers both entries.
    if (args.sync) {
      if (auto s = sync_dir(args.dir); !s) return fail(fmt::format("Can't create file: {}", s.error().text));
    }
    return CreatedLogFile{.path = path, .io = std::move(*io), .size = args.contents.size()};
  }
}

}  // namespace qz::rmc

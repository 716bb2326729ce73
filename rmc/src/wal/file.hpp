#pragma once
// File access of the transaction log store: a small positional file
// interface (so that tests can put a failing double in place of the disk),
// its POSIX implementation, the names of log files, the per-date file
// counter and the exclusive creation of a new log file.
//
// All calls here block the calling thread. The log store runs them on its
// own I/O threads (wal/wal_api.hpp), never on the runtime's threads.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace qz::rmc {

// One open file, read and written at explicit offsets (there is no shared
// file position). The owner serialises writes and truncation; reads and
// sync_data may run at the same time as a write (the log store flushes
// while the next writer writes).
class FileIo {
 public:
  virtual ~FileIo() = default;
  // Reads up to `n` bytes at `offset`, repeating short reads; returns fewer
  // only at the end of the file.
  virtual Result<size_t> read_at(uint64_t offset, char* buf, size_t n) = 0;
  // Writes all of `bytes` at `offset`, repeating partial writes; a write
  // that accepts no byte is an error.
  virtual Result<void> write_at(uint64_t offset, std::string_view bytes) = 0;
  virtual Result<uint64_t> size() = 0;
  // Makes the written data durable (fdatasync).
  virtual Result<void> sync_data() = 0;
  // Makes data and metadata durable (fsync); used once on a new file.
  virtual Result<void> sync_all() = 0;
  virtual Result<void> truncate(uint64_t size) = 0;
};

enum class OpenMode {
  ReadWrite,        // the file must exist
  CreateExclusive,  // the file must not exist
};

// Opens a file; errors are the system's text of the failure.
using FileOpener =
    std::function<Result<std::unique_ptr<FileIo>>(const std::filesystem::path& path, OpenMode mode)>;
Result<std::unique_ptr<FileIo>> open_posix_file(const std::filesystem::path& path, OpenMode mode);

// The system's text of an errno value.
std::string errno_text(int err);

// fsync of a directory, so that a new or renamed entry in it survives a
// machine crash.
Result<void> sync_dir(const std::filesystem::path& dir);

// --------------------------------------------------------------- names

// "qz_" + date ("%Y%m%d") + "_" + n + ".wal".
std::string wal_file_name(std::string_view date8, uint16_t n);
// "%Y%m%d" of a calendar day.
std::string format_date8(std::chrono::year_month_day d);
// The UTC calendar day of a time point. Names and the load cut-off both use
// UTC, so a file's name date and its age are counted in the same zone.
std::chrono::year_month_day utc_day(std::chrono::system_clock::time_point t);

// One decimal field of a log file name: the characters from 3 + offset to
// 3 + offset + width behind the "qz_" found at `qz_pos`. Errors: "wrong
// string" when that end does not lie before the end of the name; "wrong
// format: {}: {}" (the field text, the parse error) for a non-number.
Result<uint32_t> parse_name_number(std::string_view name, size_t qz_pos, size_t offset, size_t width);

// The date of a listed name (year, month, day fields, a valid calendar
// date); errors as parse_name_number, "wrong format: {}: {}" for a date that
// does not exist.
Result<std::chrono::year_month_day> parse_name_date(std::string_view name);

// A log file name fully parsed: its date text and index.
struct WalName {
  std::string date8{};
  std::chrono::year_month_day day{};
  uint16_t index = 0;
};
// Errors: "Wrong date format {}, error: {}" and "Wrong format! Expected:
// qz_yearMONTHday_idx.wal".
Result<WalName> parse_wal_file_name(std::string_view name);

// --------------------------------------------------------------- numbers

// The per-date file counter: the highest file number this process knows for
// each date, with the tick (4096-second units since EPOCH) at which the date
// was first registered. Thread-safe; one instance per process in the server
// (`wal_file_cache()`), tests make their own.
class WalFileNumbers {
 public:
  // Raises the date's number by one (1 for a new date) and returns it;
  // none when the 16-bit number space of the date is used up.
  std::optional<uint16_t> next(const std::string& date8, uint64_t tick);
  // Records a number seen on disk; the date's number only grows.
  void note(const std::string& date8, uint16_t n, uint64_t tick);
  std::optional<uint16_t> highest(const std::string& date8) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::pair<uint16_t, uint64_t>> by_date_;
};
std::shared_ptr<WalFileNumbers> wal_file_cache();

// ----------------------------------------------------------- folder lock

// The exclusive lock of a log folder: flock(2) on the folder itself, held
// while the owner lives, so that one folder is never loaded and written by
// two stores at once (a second server of the node, or another node set to
// the same `fs_dir`). The lock belongs to the open folder, not to the
// process, so a second store of the same process is refused as well; the
// kernel drops it when the process ends, however it ends, and a lock left
// by a crash never blocks a restart. Thread-safe. Keeps WAL-5
// (docs/design/wal-store.md).
class WalDirLock {
 public:
  WalDirLock() = default;
  ~WalDirLock();
  WalDirLock(const WalDirLock&) = delete;
  WalDirLock& operator=(const WalDirLock&) = delete;

  // Takes the lock of `dir` without waiting; nothing to do when this lock
  // holds `dir` already. Errors: "WAL-files folder {} is locked by another
  // process or store (another server of this node, or a node set to the same
  // fs_dir); it is not loaded or written here", "Unable to lock WAL-files
  // folder {}, error: {}", "WAL-files folder {} cannot be locked: this store
  // holds {}".
  Result<void> acquire(const std::filesystem::path& dir);
  // The folder held; empty when none.
  std::filesystem::path held() const;

 private:
  mutable std::mutex mu_;
  int fd_ = -1;
  std::filesystem::path dir_;
};

// The hidden name under which a new log file is written before it is
// published (see create_log_file): "." + the log file name + ".new".
std::string temp_wal_file_name(std::string_view name);
// Whether a folder entry is such a file: ".qz_" ... ".wal.new".
bool is_temp_wal_file_name(std::string_view name);

// ---------------------------------------------------------------- create

struct CreateLogFileArgs {
  std::filesystem::path dir{};
  std::string date8{};
  uint64_t tick = 0;
  std::string contents{};  // the header atom
  bool sync = true;      // fsync the file and the folder
  WalFileNumbers* numbers = nullptr;
  FileOpener open{};
};
struct CreatedLogFile {
  std::filesystem::path path;
  std::unique_ptr<FileIo> io;
  uint64_t size = 0;
};

// Creates a new log file that never replaces an existing one: the contents
// are written to a hidden temporary file first (exclusive creation), made
// durable when `sync`, and then published under the next free number of the
// date with link(2), which fails rather than replace a file; on a taken name
// the next number is tried. A crash leaves either no log file or a complete
// one (plus, perhaps, a hidden temporary file, which the next load removes).
// Errors: "Can't create dir {}, error: {}", "Can't create file: {}".
Result<CreatedLogFile> create_log_file(const CreateLogFileArgs& args);

}  // namespace qz::rmc

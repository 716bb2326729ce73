/*
 * Keeps a node's term and vote in a one-line text file and brings them back at start. On the way
 * out, keep_vote copies the values from the node state into a VoteRecord, and write_vote_file
 * merges that with what the file holds before replacing it. On the way back, load_vote raises the
 * values in memory, while node_won_term turns to the file only when neither the settled vote nor a
 * log file has decided. The read, merge and replace take no lock here, so callers must keep writes
 * to one folder apart.
 */
#include "wal/vote_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "wal/wal_api.hpp"

namespace qz::rmc {

namespace fs = std::filesystem;

namespace {

std::string errno_text() { return std::strerror(errno); }

// Writes all of `text` to a new `path` and fsyncs it.
Result<void> write_synced(const fs::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno_text());
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The reason is taken before close, which may overwrite errno.
      const std::string why = errno_text();
      ::close(fd);
      return fail(why);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const std::string why = errno_text();
    ::close(fd);
    return fail(why);
  }
  if (::close(fd) != 0) return fail(errno_text());
  return {};
}

Result<void> sync_folder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text());
  const int r = ::fsync(fd);
  // Syncing the folder is what makes a rename in it durable; errno is again saved before close.
  const std::string why = r != 0 ? errno_text() : std::string();
  ::close(fd);
  if (r != 0) return fail(why);
  return {};
}

// The log folder; none for a handle without a store (it keeps nothing). An
// error when the folder cannot be resolved: a vote that cannot be written
// must not be reported kept.
Result<std::optional<fs::path>> folder_of(const SmHandle& h) {
  if (!h.store) return std::optional<fs::path>{};
  auto dir = resolve_wal_dir(h.store->env.cfg->get().fs_dir);
  if (!dir) return std::unexpected(dir.error());
  return std::optional<fs::path>{*dir};
}

}  // namespace

Result<std::optional<VoteRecord>> read_vote_file(const fs::path& dir) {
  const fs::path path = dir / kVoteFileName;
  std::error_code ec;
  // exists gives false both for a missing file and for a failed check; only the second sets ec, so
  // a failure is not taken for "never voted".
  if (!fs::exists(path, ec)) {
    if (ec) return fail(fmt::format("Unable to read the vote file {}: {}", path.string(), ec.message()));
    return std::optional<VoteRecord>{};
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("Unable to read the vote file {}: {}", path.string(), errno_text()));
  std::string line;
  std::getline(in, line);
  std::istringstream words(line);
  std::string magic, version, term, voted, candidate, extra;
  words >> magic >> version >> term >> voted >> candidate;
  auto damaged = [&] { return fail(fmt::format("The vote file {} is damaged: \"{}\"", path.string(), line)); };
  // Words fill in order, so an empty candidate reveals any line that is too short. An empty file
  // therefore counts as damaged, not as no vote.
  if (magic != "qz-vote" || version != "1" || candidate.empty() || (words >> extra)) return damaged();
  VoteRecord r;
  auto number = [](const std::string& s, uint64_t& out) {
    // strtoull alone would accept a sign or leading blanks and turn "-1" into
    // 18446744073709551615.
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    // strtoull reports overflow only through errno and never clears it, so a stale value would
    // refuse a good number.
    errno = 0;
    char* end = nullptr;
    out = std::strtoull(s.c_str(), &end, 10);
    return errno == 0 && end && *end == '\0';
  };
  if (!number(term, r.term) || !number(voted, r.voted_term)) return damaged();
  auto id = types::PeerUuid::parse(candidate);
  if (!id) return damaged();
  r.candidate = *id;
  return std::optional<VoteRecord>{r};
}

Result<void> write_vote_file(const fs::path& dir, const VoteRecord& record) {
  const fs::path path = dir / kVoteFileName;
  auto failed = [&](const std::string& why) {
    return fail(fmt::format("Unable to store the vote in {}: {}", path.string(), why));
  };
  VoteRecord next = record;
  auto held = read_vote_file(dir);
  if (held && *held) {
    const VoteRecord& old = **held;
    // Term and vote are merged separately. If the file holds term 7 and a vote in 6 for A, a
    // record with term 8 and a vote in 5 is written as 8, 6, A.
    next.term = std::max(next.term, old.term);
    if (old.voted_term > next.voted_term) {
      next.voted_term = old.voted_term;
      next.candidate = old.candidate;
    } else if (old.voted_term == next.voted_term && next.candidate == types::PeerUuid{}) {
      // The caller may know the voted term but not its candidate, as keep_vote does when the held
      // vote is for another term; the known name must not be erased.
      next.candidate = old.candidate;
    }
  }
  const std::string text =
      fmt::format("qz-vote 1 {} {} {}\n", next.term, next.voted_term, next.candidate.fmt());
  const fs::path tmp = dir / (std::string(kVoteFileName) + ".tmp");
  if (auto w = write_synced(tmp, text); !w) return failed(w.error().text);
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) return failed(ec.message());
  // The rename has already happened, so an error here does not mean that the old values still
  // stand.
  if (auto s = sync_folder(dir); !s) return failed(s.error().text);
  return {};
}

boost::asio::awaitable<Result<void>> keep_vote(const SmHandle& h, const NodeState& node) {
  auto resolved = folder_of(h);
  if (!resolved) co_return fail(fmt::format("Unable to store the vote: {}", resolved.error().text));
  const auto& dir = *resolved;
  if (!dir) co_return Result<void>{};
  VoteRecord r{.term = node.term, .voted_term = node.voted_term, .candidate = {}};
  if (node.vote && node.vote->term == node.voted_term) r.candidate = node.vote->candidate;
  // Each value in its own statement (GCC 12 mishandles a lambda's copied
  // path inside one co_return co_await expression).
  const fs::path folder = *dir;
  auto write = [folder, r] { return write_vote_file(folder, r); };
  Result<void> written = co_await h.store->io.run(std::move(write));
  co_return written;
}

boost::asio::awaitable<bool> node_won_term(const SmHandle& h, uint64_t term) {
  types::PeerUuid own;
  {
    auto node = co_await h.node_state->read();
    own = node->id;
    // An unsettled vote for itself proves nothing yet and falls through to the files.
    if (node->vote && node->vote->candidate == own && node->vote->term == term && node->vote->settled) co_return true;
  }
  // The term's log file names the leader it was written for.
  if (auto file = h.wal_files ? h.wal_files->get(term) : nullptr)
    co_return node_id_from_text(file->prefix().leader) == own;
  auto resolved = folder_of(h);
  if (!resolved || !*resolved) co_return false;
  const fs::path folder = **resolved;
  auto reader = [folder] { return read_vote_file(folder); };
  auto read = co_await h.store->io.run(std::move(reader));
  // A missing or unreadable file counts as not won.
  co_return read && *read && (*read)->voted_term == term && (*read)->candidate == own;
}

boost::asio::awaitable<Result<void>> load_vote(const SmHandle& h) {
  auto resolved = folder_of(h);
  if (!resolved) co_return std::unexpected(resolved.error());
  if (!*resolved) co_return Result<void>{};
  const fs::path folder = **resolved;
  auto reader = [folder] { return read_vote_file(folder); };
  auto read = co_await h.store->io.run(std::move(reader));
  if (!read) co_return std::unexpected(read.error());
  if (!*read) co_return Result<void>{};
  const VoteRecord& r = **read;
  auto node = co_await h.node_state->write();
  if (r.term > node->term) {
    node->term = r.term;
    node->since = Clock::now();
  }
  uint64_t seen = h.max_term->load();
  // A failed exchange reloads seen, so the loop also ends when another thread has raised max_term
  // far enough, and never lowers it.
  while (seen < r.term && !h.max_term->compare_exchange_weak(seen, r.term)) {
  }
  node->voted_term = std::max(node->voted_term, r.voted_term);
  // A vote for this node itself is not restored as held, but voted_term above still marks its term
  // as used.
  if (r.voted_term != 0 && r.candidate != types::PeerUuid{} && r.candidate != node->id && !node->vote)
    node->vote = Vote{.term = r.voted_term, .candidate = r.candidate, .time = Clock::now(), .settled = false};
  co_return Result<void>{};
}

}  // namespace qz::rmc

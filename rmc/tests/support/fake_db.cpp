/*
 * Lets a test play the database: the constructor puts its own channel into the handle, and take()
 * and idle() read what is sent there.
 */
#include "support/fake_db.hpp"

#include <variant>

#include "common/timeout.hpp"

namespace qz::rmc::test {

FakeDb::FakeDb(SmHandle& h) {
  auto [tx, rx] = make_channel<DbCmd>(10);
  h.db_cmd_tx = std::move(tx);
  rx_ = std::move(rx);
}

boost::asio::awaitable<std::vector<std::string>> FakeDb::take(std::size_t n, std::chrono::milliseconds limit) {
  std::vector<std::string> out;
  while (out.size() < n) {
    // The limit applies to each wait; a timeout or closed channel returns fewer than n.
    auto next = co_await with_timeout(rx_.recv(), limit);
    if (!next || !*next) break;
    DbCmd cmd = std::move(**next);
    if (auto* sql = std::get_if<DbCmd::Sql>(&cmd.cmd)) {
      out.push_back(sql->sql);
      sql->reply.send(DbResult(1));
    } else {
      out.push_back("<not sql>");
    }
  }
  co_return out;
}

boost::asio::awaitable<bool> FakeDb::idle(std::chrono::milliseconds quiet) {
  auto next = co_await with_timeout(rx_.recv(), quiet);
  // True only on timeout; an arriving command is consumed.
  co_return !next.has_value();
}

}  // namespace qz::rmc::test

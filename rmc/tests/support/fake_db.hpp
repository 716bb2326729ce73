#pragma once
// The database side as the settings rows see it: takes DbCmd::Sql commands
// off the command channel, keeps their texts and answers success.

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/channel.hpp"
#include "records/handle.hpp"

namespace qz::rmc::test {

class FakeDb {
 public:
  // Installs a fresh command channel (capacity 10) as `h.db_cmd_tx`.
  explicit FakeDb(SmHandle& h);

  // Takes the next `n` commands (each within `limit`), answering every one
  // with success; their SQL texts ("<not sql>" for other commands). Fewer
  // when one does not come in time.
  boost::asio::awaitable<std::vector<std::string>> take(std::size_t n,
                                                        std::chrono::milliseconds limit = std::chrono::seconds(5));
  // True when no command arrives within `quiet`.
  boost::asio::awaitable<bool> idle(std::chrono::milliseconds quiet = std::chrono::milliseconds(50));

 private:
  Receiver<DbCmd> rx_;
};

}  // namespace qz::rmc::test

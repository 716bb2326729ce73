#include "pg/blocking.hpp"

#include "common/thread_name.hpp"

namespace qz::serv::pg {

boost::asio::thread_pool& blocking_pool() {
  // Never destroyed: a thread may still be finishing a cancel request while
  // the process exits.
  static auto* pool = [] {
    constexpr std::size_t kThreads = 4;
    auto* p = new boost::asio::thread_pool(kThreads);
    name_pool_threads(*p, kThreads, "qz-blocking");
    return p;
  }();
  return *pool;
}

}  // namespace qz::serv::pg

#include "pg/blocking.hpp"

namespace qz::serv::pg {

boost::asio::thread_pool& blocking_pool() {
  // Never destroyed: a thread may still be finishing a cancel request while
  // the process exits.
  static auto* pool = new boost::asio::thread_pool(4);
  return *pool;
}

}  // namespace qz::serv::pg

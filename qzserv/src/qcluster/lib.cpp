/*
 * Turns node ids and database answers into text; an id text of 12 characters or fewer comes back
 * whole, since the cut counts from the end.
 */
#include "qcluster/lib.hpp"

#include <fmt/format.h>

#include "codec/schema.hpp"

namespace qz::serv::qcluster {

std::string uuid_tail(const types::PeerUuid& node) {
  std::string text = node.fmt();
  return text.size() > 12 ? text.substr(text.size() - 12) : text;
}

std::string db_reply_text(const DbReply& reply) {
  if (reply) return fmt::format("Ok({})", *reply);
  std::string out = "Err(";
  types::wire::append_quoted(out, reply.error().text);
  return out + ")";
}

}  // namespace qz::serv::qcluster

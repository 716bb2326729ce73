#include "qcluster/lib.hpp"

#include <fmt/format.h>

namespace qz::serv::qcluster {

std::string uuid_tail(const types::PeerUuid& node) {
  std::string text = node.fmt();
  return text.size() > 12 ? text.substr(text.size() - 12) : text;
}

std::string db_reply_text(const DbReply& reply) {
  if (reply) return fmt::format("Ok({})", *reply);
  std::string out = "Err(\"";
  for (char c : reply.error().text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\")";
}

}  // namespace qz::serv::qcluster

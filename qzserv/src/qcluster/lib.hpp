#pragma once
// Small pieces shared by the database side: the logger handle, the node form
// of its log lines, and the text of an answer.

#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "gen/base.hpp"
#include "records/messages.hpp"

namespace qz::serv::qcluster {

using Logger = std::shared_ptr<spdlog::logger>;
using rmc::DbReply;

// The last 12 characters of the node's UUID text (its fifth group).
std::string uuid_tail(const types::PeerUuid& node);

// Ok(<count>) or Err("<text>") with the text escaped as a string literal.
std::string db_reply_text(const DbReply& reply);

}  // namespace qz::serv::qcluster

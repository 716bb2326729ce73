/*
 * Reads and writes the commit rule of a table, builds table settings from an id or from the clock,
 * checks a cluster request before use and forms the key of a configuration row. Failures come back
 * as text in std::expected. The node count in a commit rule's text is one higher than the number
 * held, so parsing and serializing must shift it in opposite directions.
 */
#include "gen/cluster.hpp"

#include <chrono>
#include <limits>

#include "lib/status.hpp"

namespace qz::types {

std::string ClusterCommit::serialize() const {
  switch (kind()) {
    case Half: return "half";
    case All: return "all";
    // Widened to 64 bits before adding, so that 4294967295 gives 4294967296 instead of wrapping to
    // 0.
    case Nodes: return "nodes>=" + std::to_string(uint64_t{std::get<Nodes>(value).at_least} + 1);
    case Ignore: return "ignore";
  }
  return {};
}

namespace {

// Unsigned 32-bit decimal with one optional leading "+", as the settings
// reader accepts it; the error is the parser's message.
std::expected<uint32_t, std::string> parse_u32(std::string_view s) {
  if (s.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty()) return std::unexpected(std::string("invalid digit found in string"));
  }
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > std::numeric_limits<uint32_t>::max()) {
      overflow = true;
      // Clamping keeps v * 10 within 64 bits while the scan goes on, so a later bad character wins
      // over the overflow: "99999999999x" reports an invalid digit.
      v = std::numeric_limits<uint32_t>::max();
    }
  }
  if (overflow) return std::unexpected(std::string("number too large to fit in target type"));
  return static_cast<uint32_t>(v);
}

}  // namespace

std::expected<ClusterCommit, std::string> ClusterCommit::parse(std::string_view text) {
  if (text.empty()) return nodes(0);
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "half") return ClusterCommit{ClusterCommitHalf{0}};
  if (lower == "all") return ClusterCommit{ClusterCommitAll{0}};
  constexpr std::string_view kNodes = "nodes>=";
  // A bare "nodes>=" fails the size test and ends as "wrong format", not as a number error.
  if (lower.size() > kNodes.size() && lower.starts_with(kNodes)) {
    auto n = parse_u32(std::string_view(lower).substr(kNodes.size()));
    if (!n) return std::unexpected("wrong nodes format: " + n.error() + " of: " + lower);
    // "nodes>=3" passes 2 on; 0 and 1 both pass 0, which keeps the unsigned subtraction from
    // wrapping.
    return nodes(*n == 0 ? 0 : *n - 1);
  }
  return std::unexpected("wrong format: " + lower);
}

CfgTabl CfgTabl::with_id(uint32_t id) {
  CfgTabl t;
  t.coid = CfgId{id};
  return t;
}

// Deterministic for a given b: 25 gives a 3 second timeout, aggregate_timeout and "half"; 24 gives
// 2 seconds, sequential_consistency and nodes(3).
CfgTabl CfgTabl::random_from_nanos(uint32_t b) {
  CfgTabl t;
  t.timeout_sec = b % 11;
  bool odd = b % 2 == 1;
  t.aggregate_timeout = odd;
  t.sequential_consistency = !odd;
  t.cluster_commit = odd ? ClusterCommit{ClusterCommitHalf{0}} : ClusterCommit::nodes(b % 7);
  return t;
}

CfgTabl CfgTabl::random() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  uint32_t b = ns < 0 ? 0 : static_cast<uint32_t>(ns % 1'000'000'000);
  return random_from_nanos(b);
}

std::expected<ConfigValue, WireDecodeError> ConfigValue::decode(std::string_view bytes) {
  return decode_message<ConfigValue>(bytes);
}

// Overwrites orig, checkin and base in its own copy of the input, then reports the first failed
// check. The missing key returns plain text, while the other refusals are worded through
// status_text. The base test must come before the peer test, which dereferences it.
std::expected<ClusterInput, std::string> validate_cluster_input(ClusterInput input, const PeerUuid& orig,
                                                                 CheckinReply checkin,
                                                                 std::optional<BaseApi> base) {
  if (!checkin.key) return std::unexpected(std::string("invalid request - no key"));
  input.orig = orig;
  input.checkin = std::move(checkin);
  input.base = std::move(base);
  const char* refusal = nullptr;
  if (!input.base) refusal = "invalid request - no api version";
  else if (!input.base->peer) refusal = "no peer in request";
  else if (!input.entity) refusal = "no data in request";
  if (refusal) return std::unexpected(status_text(invalid_argument_status(refusal)));
  return input;
}

// With default_db "main", an empty db, schema "public" and table "t" give "A..main.public.t".
std::string config_key(const TableRef& table, std::string_view default_db) {
  std::string out = "A..";
  out += table.db.empty() ? default_db : std::string_view(table.db);
  out += '.';
  out += table.schema;
  out += '.';
  out += table.table;
  return out;
}

}  // namespace qz::types

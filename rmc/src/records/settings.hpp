#pragma once
// Replication settings: the record SmCfg with its defaults and JSON form,
// the debug switches VerboseCfg, the setting-name set CONFIG_KEYS, the time
// origin EPOCH of the log files, and small display helpers.
//
// SmCfg carries no lock. The live copy sits in the state machine's handle
// (SmHandle::cfg) behind its read-write lock and is replaced as a whole when
// a new configuration is applied.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "gen/cluster.hpp"
#include "rpc/tls.hpp"

namespace qz::rmc {

// Ten debug-log switches, numbered 0 to 9.
struct VerboseCfg {
  enum Switch : unsigned { all = 0, ping, wal, elec, apply, dv, save, commit, checkout, cfg };
  static constexpr std::array<std::string_view, 10> kNames{"all",   "ping", "wal",    "elec",     "apply",
                                                           "dv",    "save", "commit", "checkout", "cfg"};

  std::array<bool, 10> verbose{};

  // Never fails. The whole text exactly "*", "y", "1", "ok", "yes" or "true"
  // (case-sensitive, untrimmed) turns every switch on. Otherwise the text is
  // split at ","; each item is lower-cased, then trimmed; a first item "all"
  // turns every switch on; then, item by item, a switch name turns that
  // switch on and "!" followed by a name turns it off. Other items are
  // ignored; the empty text leaves everything off.
  static VerboseCfg parse(std::string_view text);

  // The switch; false for a number above 9.
  bool get(unsigned n) const { return n < verbose.size() && verbose[n]; }

  // {"verbose": [ten booleans in switch order]}
  nlohmann::json serialize() const;

  friend bool operator==(const VerboseCfg&, const VerboseCfg&) = default;
};

// A big number of a private key: sign and magnitude, most significant byte
// first. The bytes are overwritten with zeros before their memory is
// released (also when a copy is replaced). No text form exists, so a key
// cannot end up in a log line.
class SecretNumber {
 public:
  SecretNumber() = default;
  SecretNumber(bool negative, std::vector<uint8_t> magnitude)
      : negative_(negative), magnitude_(std::move(magnitude)) {}
  SecretNumber(const SecretNumber&) = default;
  SecretNumber(SecretNumber&& other) noexcept;
  SecretNumber& operator=(SecretNumber other) noexcept;
  ~SecretNumber();

  bool negative() const { return negative_; }
  const std::vector<uint8_t>& magnitude() const { return magnitude_; }

  friend bool operator==(const SecretNumber&, const SecretNumber&) = default;

 private:
  void wipe() noexcept;
  bool negative_ = false;
  std::vector<uint8_t> magnitude_;
};

// An RSA private key. Never filled by the system itself (no setting sets
// it); carried so that a node context can hold one.
struct RsaPrivateKey {
  struct CrtValue {
    SecretNumber exponent, coefficient, prime;
    friend bool operator==(const CrtValue&, const CrtValue&) = default;
  };
  struct Precomputed {
    SecretNumber dp, dq, qinv;
    std::vector<CrtValue> others;
    friend bool operator==(const Precomputed&, const Precomputed&) = default;
  };

  SecretNumber n, e, d;
  std::vector<SecretNumber> primes;
  std::optional<Precomputed> precomputed;

  friend bool operator==(const RsaPrivateKey&, const RsaPrivateKey&) = default;
};

// The replication settings. Field order is the declaration order of the
// settings table; every member has its default here.
struct SmCfg {
  std::string uuid{};                      // this node's id; the start refuses an empty one
  std::string cluster{};                   // cluster id
  std::string host = "localhost";          // host of the peer service
  uint16_t port = 7421;                    // port of the peer service
  uint8_t cfg_level = 1;                   // how much the log prefix carries
  std::string cfg_prefix{};                // the node's log prefix
  std::string cfg_table{};                 // configuration table of the cluster settings rows
  std::string cfg_db{};                    // database of the configuration table
  uint16_t peers = 0;                      // peers configured at start, this node excluded
  uint64_t term = 0;                       // term to start in
  types::ClusterCommit def_cluster_commit{};  // default rule: half
  uint16_t def_sql_timeout_sec = 1;        // default SQL time limit; also the database check's wait
  std::string leader_uuid{};               // configured leader id
  uint16_t tx_data_cooldown_sec = 300;     // seconds committed data stay in memory
  bool ip_v6 = false;                      // listen on IPv6 only (false: IPv4 only)
  uint8_t min_cluster_size = 3;            // smallest working cluster
  uint16_t ping_tick_sleep_ms = 1230;      // pause between ping rounds
  uint16_t ping_err_cnt_off = 1;           // failed pings after which a peer is off
  uint16_t term_ttl_hour = 1;              // largest age of a term
  uint16_t term_min_sec = 300;             // smallest age of a term
  uint32_t term_max_log = 0;               // log size of a term
  uint16_t tcp_timeout_ms = 100;           // network time limit; 0 stands for 1000 (tcp_timeout())
  uint16_t cold_start_sec = 30;            // warm-up of a whole-cluster cold start
  std::string log_level = "info";          // log severity name
  std::string verbose{};                   // text form of the debug switches
  VerboseCfg verbose_vo{};                 // always VerboseCfg::parse(verbose)
  uint16_t verbose_each = 100;             // ping statistics line every this many rounds
  std::string fs_dir = "/var/vornal";      // folder of the log files
  uint64_t fs_max_file_size = 2000000000;  // largest log file, bytes
  bool fs_sync = true;                     // flush every log write
  uint8_t fs_cache_days = 3;               // days of history kept in the log files
  std::string fs_rm_after_cache_days{};    // shown only; nothing removes log files
  // Not serialised:
  uint32_t fs_max_transfer_size = 100;
  // Mutual TLS of the peer port and of the channels to the peers (PEM
  // files): all three set, or none (plaintext); see tls_files().
  std::string tls_ca_file{};               // the CA that signs every node's certificate
  std::string tls_cert_file{};             // this node's certificate, naming its id
  std::string tls_key_file{};              // that certificate's private key
  // The commit rules of the tables that have their own (their configuration
  // rows at the start). A node that lacks a change cannot tell its table, so
  // the order rule judges by the loosest of these and the default.
  std::vector<types::ClusterCommit> table_rules{};
  // How long a peer listener start keeps trying a taken port (the server's
  // start-up budget).
  std::chrono::milliseconds listen_budget{20000};
  std::optional<RsaPrivateKey> private_key{};  // empty in every record the system builds

  // Deep copy of every member, the private key included.
  SmCfg clone() const { return *this; }

  // The 32 settings above (not fs_max_transfer_size, not private_key) under
  // their field names; def_cluster_commit as its text ("half", "all",
  // "nodes>=N", "ignore"), verbose_vo as VerboseCfg::serialize. The object
  // keeps its members ordered by name.
  nlohmann::json serialize() const;

  // The TLS files: none when none of the three is set; a failure naming
  // the settings left empty when only some are.
  Result<std::optional<types::rpc::TlsFiles>> tls_files() const;

  // tcp_timeout_ms as a time limit: 0 stands for 1000 milliseconds.
  uint16_t tcp_timeout() const { return tcp_timeout_ms == 0 ? 1000 : tcp_timeout_ms; }

  friend bool operator==(const SmCfg&, const SmCfg&) = default;
};

// `host`, ":", `port`.
std::string fmt_host_port(const SmCfg& cfg);

// A peer's address: IPv4 or IPv6 and a port. Ordered by address, then port.
struct PeerAddr {
  uint16_t port = 0;
  boost::asio::ip::address ip{};

  friend bool operator==(const PeerAddr&, const PeerAddr&) = default;
  friend bool operator<(const PeerAddr& a, const PeerAddr& b) {
    if (a.ip != b.ip) return a.ip < b.ip;
    return a.port < b.port;
  }
};

// The address in its standard text form, ":", the port; IPv6 without
// brackets ("::1:7421").
std::string fmt_ip_port(const PeerAddr& addr);

// True exactly for "y", "1", "ok", "yes" and "true"; no case folding, no
// trimming.
bool parse_bool(std::string_view text);

// The 37 setting names the state machine accepts. Created on first use.
const std::unordered_set<std::string_view>& config_keys();

// EPOCH: Unix seconds of 2020-02-02 00:00:00 local time, fixed at first use.
int64_t epoch();
// EPOCH >> 12: the 4096-second tick that holds EPOCH. A Unix time t lies in
// tick (t >> 12) - epoch_shifted().
int64_t epoch_shifted();

// Unix seconds of local midnight at the start of the given date, by the
// time-zone rules in force now (TZ). Where local midnight occurs twice the
// earlier instant is taken; where it is skipped, the first instant of that
// local day.
int64_t local_midnight(int year, unsigned month, unsigned day);

}  // namespace qz::rmc

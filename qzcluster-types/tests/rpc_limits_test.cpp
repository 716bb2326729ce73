// Hostile callers against the raw transport: bodies far beyond the message
// limit on several connections at once, an endless run of small messages,
// a body that stalls half-way. The caller is a process of its own
// (rpc_h2_flood.py, python3-h2, obeying HTTP/2 flow control); this process is
// the server, and its resident memory is sampled while the caller runs.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rpc/client.hpp"
#include "rpc/server.hpp"
#include "support/runtime.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace qz::types::rpc;
using qz::test::Runtime;

namespace {

constexpr long long kMiB = 1024 * 1024;

long long resident_bytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

// The highest resident size seen while it runs, sampled every 10 ms.
class PeakMemory {
 public:
  PeakMemory() : base_(resident_bytes()), peak_(base_) {
    thread_ = std::thread([this] {
      while (!stop_) {
        long long now = resident_bytes();
        if (now > peak_) peak_ = now;
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  ~PeakMemory() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long long growth() const { return peak_ - base_; }

 private:
  long long base_;
  std::atomic<long long> peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One line of the flood script: the outcome of one call.
struct Answer {
  std::string status;
  long long sent = 0;
  long long ms = 0;
  std::string message;
};

std::vector<Answer> flood(const std::string& args) {
  std::string cmd = std::string("timeout 300 /usr/bin/python3 ") + QZ_H2_FLOOD_SCRIPT + " " + args + " 2>&1";
  std::vector<Answer> out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) {
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    Answer a;
    auto field = [&](const std::string& key) -> std::string {
      auto at = line.find(key + "=");
      if (at == std::string::npos) return "";
      at += key.size() + 1;
      if (key == "message") return line.substr(at);
      return line.substr(at, line.find(' ', at) - at);
    };
    a.status = field("status");
    if (a.status.empty()) a.status = "unparsed: " + line;
    auto sent = field("sent");
    auto ms = field("ms");
    a.sent = sent.empty() || sent == "None" ? 0 : std::stoll(sent);
    a.ms = ms.empty() || ms == "None" ? 0 : std::stoll(ms);
    a.message = field("message");
    out.push_back(a);
  }
  ::pclose(p);
  return out;
}

struct Server {
  Runtime rt;
  std::atomic<int> handled{0};
  std::atomic<long long> later_seen{0};
  std::unique_ptr<GenericServer> server;
  std::string address;

  Server() {
    std::vector<Route> routes{
        {.path = "/t.S/echo",
         .handler = [this](RawRequest r) -> asio::awaitable<Outcome<std::string>> {
           handled++;
           if (r.later_failure) co_return std::unexpected(*r.later_failure);
           co_return r.message;
         },
         .check_later = [this](const std::string& m) -> std::optional<Status> {
           later_seen++;
           if (!m.empty() && m[0] == '\xff') return Status{.code = code::internal, .text = "later message refused"};
           return std::nullopt;
         }}};
    auto s = GenericServer::start(rt.executor(), {.address = "127.0.0.1:0", .max_concurrent_streams = 16},
                                  std::move(routes));
    if (!s) throw std::runtime_error(s.error().text);
    server = std::move(*s);
    address = "127.0.0.1:" + std::to_string(server->port());
  }
  ~Server() { server.reset(); }

  Outcome<std::string> call(std::string body) {
    auto c = rt.run(GenericChannel::connect({.address = address, .connect_timeout = 2000ms}));
    if (!c) return std::unexpected(c.error());
    return rt.run((*c)->call("/t.S/echo", std::move(body), {.timeout = 5000ms}));
  }
};

}  // namespace

// The bound: the server's memory quota, and 512 MiB for the transport's own
// buffers and the sampling's slack, as the fault test of the whole server
// states it. The quota is gRPC's signal to stop reading, not a hard limit:
// bytes already read and not yet given back count on top of it, more the
// longer its reclaimer waits for a processor (peaks of 294 to 387 MiB here,
// the highest with the unit tests running eight at a time). Without the
// quota gRPC takes in all 8 GiB before it refuses a single byte.
TEST(RpcLimits, BodiesFarOverTheLimitAreRefusedWithoutBeingHeld) {
  Server s;
  const long long gib = 1024 * kMiB;
  PeakMemory memory;
  auto answers = flood("big " + s.address + " /t.S/echo 8 " + std::to_string(gib));
  memory.stop();
  ASSERT_EQ(answers.size(), 8u);
  for (const auto& a : answers) {
    // gRPC's own refusal of the length, or the stream reset by the quota.
    EXPECT_TRUE(a.status == "8" || a.status == "reset") << a.status << " " << a.message;
    EXPECT_LT(a.sent, gib) << "the whole body was taken in";
  }
  std::cout << "[ memory   ] 8 bodies of 1 GiB: peak growth " << memory.growth() / kMiB << " MiB\n";
  EXPECT_LT(memory.growth(), static_cast<long long>(kServerMemoryQuota) + 512 * kMiB);
  EXPECT_EQ(s.handled, 0);
  // Serving goes on.
  auto r = s.call("after");
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(*r, "after");
}

TEST(RpcLimits, LaterMessagesAreCheckedAndDroppedAsTheyArrive) {
  Server s;
  const long long count = 200'000;
  PeakMemory memory;
  auto answers = flood("many " + s.address + " /t.S/echo " + std::to_string(count) + " 2048");
  memory.stop();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, "0") << answers[0].message;
  EXPECT_EQ(s.later_seen, count);
  std::cout << "[ memory   ] " << count << " later messages of 2 KiB: peak growth " << memory.growth() / kMiB
            << " MiB\n";
  EXPECT_LT(memory.growth(), 64 * kMiB);
}

TEST(RpcLimits, BodyStalledHalfWayIsAnsweredAtTheDeadline) {
  Server s;
  auto answers = flood("stall " + s.address + " /t.S/echo 300");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, "1");
  EXPECT_EQ(answers[0].message, "Timeout expired");
  EXPECT_EQ(s.handled, 0);
}

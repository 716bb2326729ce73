/*
 * Checks the logger that build_logger installs, from severity names to its behaviour when the
 * queue overflows. Records pass through a queue to a background thread that writes them to the
 * sink, so the tests call flush_and_shutdown_logging() before they look at the output. The
 * overflow test replaces the sink with one that blocks on demand, which fills the queue in a
 * controlled way.
 */
#include "common/logging.hpp"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

namespace {

TEST(Logging, SeverityNames) {
  struct Case {
    std::string name;
    spdlog::level::level_enum level;
  };
  for (const auto& c : std::vector<Case>{{"trace", spdlog::level::trace},
                                         {"debug", spdlog::level::debug},
                                         {"info", spdlog::level::info},
                                         {"warning", spdlog::level::warn},
                                         {"error", spdlog::level::err},
                                         {"critical", spdlog::level::critical}}) {
    // The accepted spelling is "warning" and not spdlog's short "warn", which is among the refused
    // ones below.
    auto r = qz::parse_severity(c.name);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, c.level) << c.name;
  }
  // Other spellings that some logging libraries accept are refused here.
  for (std::string bad : {"warn", "err", "off", "Info", "INFO", " info", "info ", "", "fatal"}) {
    auto r = qz::parse_severity(bad);
    ASSERT_FALSE(r) << '"' << bad << '"';
    // The refused word is repeated unchanged in the message, including case and surrounding
    // blanks.
    EXPECT_EQ(r.error().text, "Undefined severity: " + bad);
    EXPECT_EQ(r.error().grpc_code, std::nullopt);
  }
}

TEST(Logging, WritesFullLinesAboveTheThresholdAndFlushesAtShutdown) {
  std::ostringstream out;
  auto log = qz::build_logger({.level = spdlog::level::info,
                               .sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out)});
  log->debug("not shown");
  spdlog::info("started {}", 1);  // the default logger is this one
  log->warn("careful");
  // The stream may be read only after this call, since until then the background thread can still
  // be writing to it.
  qz::flush_and_shutdown_logging();

  std::istringstream lines(out.str());
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  // Three records were logged, but the debug one lies below the info threshold. The check is fatal
  // because got[0] and got[1] are used next.
  ASSERT_EQ(got.size(), 2u) << out.str();
  const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} )");
  EXPECT_TRUE(std::regex_search(got[0], stamp)) << got[0];
  EXPECT_TRUE(got[0].ends_with(" [info] started 1")) << got[0];
  EXPECT_TRUE(got[1].ends_with(" [warning] careful")) << got[1];
  EXPECT_EQ(out.str().find(".cpp"), std::string::npos) << "no source locations";

  // After shutdown the default logger still exists (a late record must not
  // crash the process).
  spdlog::info("after shutdown");
}

// A sink that holds the background thread until released.
class GateSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Takes gate_ and not the base class's mutex_: the background thread holds mutex_ for as long as
  // it waits in sink_it_, so locking that one here would deadlock.
  void open() {
    std::lock_guard lock(gate_);
    open_ = true;
    cv_.notify_all();
  }
  // Locks the mutex that base_sink holds around sink_it_, so a call made while the gate is shut
  // and a record is being written would block until open().
  std::vector<std::string> written() {
    std::lock_guard lock(this->mutex_);
    return written_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    {
      std::unique_lock lock(gate_);
      // Waiting releases gate_, which lets open() in. The predicate covers a gate opened before
      // the first record arrives, and since open_ is never reset, later records pass straight
      // through.
      cv_.wait(lock, [&] { return open_; });
    }
    written_.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  std::mutex gate_;
  std::condition_variable cv_;
  bool open_ = false;
  std::vector<std::string> written_;
};

TEST(Logging, AFullQueueDropsRecordsInsteadOfBlocking) {
  auto sink = std::make_shared<GateSink>();
  auto log = qz::build_logger({.level = spdlog::level::info, .sink = sink});
  // At most one record sits in the blocked sink while the others compete for the queue, so an
  // excess of 500 is sure to overflow it.
  constexpr int kRecords = static_cast<int>(qz::kLogQueueRecords) + 500;
  // With the sink stuck, a blocking logger would hang here.
  auto writer = std::async(std::launch::async, [&] {
    for (int i = 0; i < kRecords; ++i) log->info("record {}", i);
  });
  // Logging runs on its own thread so that a blocking logger shows up as a timeout here, while the
  // gate is still shut.
  ASSERT_EQ(writer.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "logging blocked";
  sink->open();
  qz::flush_and_shutdown_logging();

  auto written = sink->written();
  EXPECT_LT(written.size(), static_cast<std::size_t>(kRecords)) << "some records must have been dropped";
  EXPECT_GE(written.size(), qz::kLogQueueRecords - 1);
  ASSERT_FALSE(written.empty());
  // Together with the size checks this fixes which records go: the last one logged must be the
  // last one written, so room is made by giving up older ones.
  EXPECT_EQ(written.back(), "record " + std::to_string(kRecords - 1)) << "the newest record is kept";
}

}  // namespace

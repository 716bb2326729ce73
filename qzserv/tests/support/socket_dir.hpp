#pragma once
// Test support: a fresh, short socket folder per test, removed afterwards.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

#include "local_socket.hpp"

namespace qz::serv::test {

// dir_ is /tmp/qz-<pid>-<test name>; paths_ the socket paths for port 5432 in it.
class SocketDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("qz-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    paths_ = socket_paths(dir_.string(), 5432);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  SocketPaths paths_;
};

}  // namespace qz::serv::test

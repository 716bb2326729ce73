#pragma once
// ServerCfg: what the start-up hands to the cluster start once the
// configuration is loaded.

#include <cstdint>
#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "arg_config.hpp"
#include "qz_config.hpp"

namespace qz::serv {

struct ServerCfg {
  ArgConfig arg_config;    // as parsed from the command line (not the global ARG_CONFIG)
  std::string socket_dir;  // the socket folder; empty without S.unix_socket_directories
  ParamMap params;         // every loaded row plus S.config_table_name
  std::shared_ptr<spdlog::logger> logger;
  std::uint16_t port = 0;  // S.port
};

}  // namespace qz::serv

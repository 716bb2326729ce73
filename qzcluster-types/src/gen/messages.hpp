#pragma once
// Every message of both services and of the log records.

#include "gen/base.hpp"
#include "gen/cluster.hpp"
#include "gen/db.hpp"
#include "gen/health.hpp"
#include "gen/wal.hpp"

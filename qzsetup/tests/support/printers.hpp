#pragma once
// Readable test failure output for the runner's result types.

#include <gtest/gtest.h>

#include <ostream>

#include "actions/utils.hpp"

namespace qz::setup {

inline void PrintTo(const CommandError& e, std::ostream* os) { *os << e.debug_form(); }

template <class T>
void PrintTo(const CommandOutcome<T>& o, std::ostream* os) {
  if (o.has_value()) *os << "Value(" << ::testing::PrintToString(o.value()) << ")";
  else if (o.is_empty()) *os << "Empty";
  else *os << "Failed(" << o.error().debug_form() << ")";
}

}  // namespace qz::setup

/*
 * Allocates a node's empty road state where `RoadState` is a complete type, as `make_shared`
 * requires.
 */
#include "road/road_state.hpp"

namespace qz::rmc {

std::shared_ptr<RoadState> make_road_state() { return std::make_shared<RoadState>(); }

}  // namespace qz::rmc

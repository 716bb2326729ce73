#include "state/cluster.hpp"

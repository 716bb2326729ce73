#include "state/data_version.hpp"

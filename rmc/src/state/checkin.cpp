#include "state/checkin.hpp"

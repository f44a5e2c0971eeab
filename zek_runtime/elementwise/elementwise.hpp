// The elementwise operations, as the module's start-up makes them.
#pragma once

#include "core/function.hpp"

namespace zek {}  // namespace zek

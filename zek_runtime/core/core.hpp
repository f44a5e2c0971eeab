// The core runtime's functions and classes, as the module's start-up makes them.
#pragma once

#include "core/function.hpp"

namespace zek {

extern const Signature get_backend_info_sig;

}  // namespace zek

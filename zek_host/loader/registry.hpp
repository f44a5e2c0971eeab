// The table of every kernel the loader can hand out.
#pragma once

#include <span>
#include <string_view>

#include "kernel_layout.hpp"

namespace zek {

// Null when no kernel has this name.
const KernelDef* find_kernel(std::string_view name);

std::span<const KernelDef> all_kernels();

}  // namespace zek

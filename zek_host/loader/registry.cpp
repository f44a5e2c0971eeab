// Adding a kernel: write its function in the family's kernels_<family>.cpp
// (declared in the family header, with the Layout its arguments follow) and
// add one row below.  The name is what get_kernel() looks up.
#include "registry.hpp"

#include <string_view>

#include "kernels_elementwise.hpp"

namespace zek {
namespace {

constexpr KernelDef kKernels[] = {
    {"zek_add_kernel", &elementwise::kWithError, elementwise::add},
    {"zek_sub_kernel", &elementwise::kWithError, elementwise::sub},
    {"zek_mul_kernel", &elementwise::kWithError, elementwise::mul},
    {"zek_div_kernel", &elementwise::kWithError, elementwise::div},
    {"zek_neg_kernel", &elementwise::kUnary, elementwise::neg},
    {"zek_relu_kernel", &elementwise::kUnary, elementwise::relu},
    {"zek_exp_kernel", &elementwise::kUnary, elementwise::exp},
    {"zek_log_kernel", &elementwise::kUnary, elementwise::log},
    {"zek_sqrt_kernel", &elementwise::kUnary, elementwise::sqrt},
    {"zek_tanh_kernel", &elementwise::kUnary, elementwise::tanh},
    {"zek_sigmoid_kernel", &elementwise::kUnary, elementwise::sigmoid},
    {"zek_leaky_relu_kernel", &elementwise::kUnarySlope, elementwise::leaky_relu},
};

// Mistakes in a row that would otherwise surface only at launch time.
constexpr bool rows_are_sound() {
  for (const KernelDef& row : kKernels) {
    if (row.layout->args.size() > kMaxArgs) return false;
  }
  for (const KernelDef& a : kKernels) {
    int same_name = 0;
    for (const KernelDef& b : kKernels) same_name += std::string_view(a.name) == std::string_view(b.name);
    if (same_name != 1) return false;
  }
  return true;
}
static_assert(rows_are_sound(), "a kernel row has a duplicate name or more than kMaxArgs arguments");

}  // namespace

const KernelDef* find_kernel(std::string_view name) {
  for (const KernelDef& row : kKernels) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

std::span<const KernelDef> all_kernels() { return kKernels; }

}  // namespace zek

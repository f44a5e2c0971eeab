// Adding a kernel: write its function in the family's kernels_<family>.cpp
// (declared in the family header, with the Layout its arguments follow) and
// add one row below.  The name is what get_kernel() looks up.
#include "registry.hpp"

#include <string_view>

#include "kernels_elementwise.hpp"
#include "kernels_products.hpp"
#include "kernels_reductions.hpp"

namespace zek {
namespace {

constexpr KernelDef kKernels[] = {
    {"zek_add_kernel", &elementwise::with_error::kLayout, elementwise::add},
    {"zek_sub_kernel", &elementwise::with_error::kLayout, elementwise::sub},
    {"zek_mul_kernel", &elementwise::with_error::kLayout, elementwise::mul},
    {"zek_div_kernel", &elementwise::with_error::kLayout, elementwise::div},
    {"zek_neg_kernel", &elementwise::unary::kLayout, elementwise::neg},
    {"zek_relu_kernel", &elementwise::unary::kLayout, elementwise::relu},
    {"zek_exp_kernel", &elementwise::unary::kLayout, elementwise::exp},
    {"zek_log_kernel", &elementwise::unary::kLayout, elementwise::log},
    {"zek_sqrt_kernel", &elementwise::unary::kLayout, elementwise::sqrt},
    {"zek_tanh_kernel", &elementwise::unary::kLayout, elementwise::tanh},
    {"zek_sigmoid_kernel", &elementwise::unary::kLayout, elementwise::sigmoid},
    {"zek_leaky_relu_kernel", &elementwise::unary_slope::kLayout, elementwise::leaky_relu},
    {"zek_dot_seq_kernel", &products::dot_seq::kLayout, products::dot_seq_kernel},
    {"zek_dot_kernel", &products::dot::kLayout, products::dot_kernel},
    {"zek_matmul_kernel", &products::matmul::kLayout, products::matmul_kernel},
    {"zek_sum_seq_kernel", &reductions::sum_seq::kLayout, reductions::sum_sequential},
    {"zek_sum_kernel", &reductions::sum_par::kLayout, reductions::sum_parallel},
    {"zek_var_kernel", &reductions::var::kLayout, reductions::variance},
    {"zek_norm_kernel", &reductions::scalar::kLayout, reductions::norm},
    {"zek_prod_kernel", &reductions::prod::kLayout, reductions::product},
    {"zek_cumsum_kernel", &reductions::cumsum::kLayout, reductions::cumulative_sum},
    {"zek_logsumexp_kernel", &reductions::scalar::kLayout, reductions::log_sum_exp},
    {"zek_rms_norm_kernel", &reductions::rms_norm::kLayout, reductions::rms_normalise},
};

// A duplicate name would hide the later row from get_kernel().  (Each
// layout checks itself when it is declared.)
constexpr bool rows_are_sound() {
  for (const KernelDef& a : kKernels) {
    int same_name = 0;
    for (const KernelDef& b : kKernels) same_name += std::string_view(a.name) == std::string_view(b.name);
    if (same_name != 1) return false;
  }
  return true;
}
static_assert(rows_are_sound(), "two kernel rows share a name");

}  // namespace

const KernelDef* find_kernel(std::string_view name) {
  for (const KernelDef& row : kKernels) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

std::span<const KernelDef> all_kernels() { return kKernels; }

}  // namespace zek

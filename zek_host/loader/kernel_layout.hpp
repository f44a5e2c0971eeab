// How a kernel declares its arguments and the launch geometry it needs, so
// that one checker (arg_check.cpp) can refuse a bad start before any pointer
// is read.  A kernel family describes its layouts with the helpers below.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zek {

enum class ArgKind {
  input_array,   // HostArray of float64 the kernel only reads
  output_array,  // HostArray of float64 the kernel writes; may overlap no other array
  integer,       // non-negative Python int (anything operator.index accepts)
  real,          // Python number, passed as double
};

// Longest argument list a kernel may declare (registry.cpp checks every row
// at compile time); a fixed array means a launch allocates nothing.
inline constexpr std::size_t kMaxArgs = 16;

// Argument values after checking, by position in the layout.  Arrays are the
// views' data pointers; their element count was checked against min_len.
class ArgValues {
 public:
  const double* in(std::size_t i) const noexcept { return slots_[i].array; }
  double* out(std::size_t i) const noexcept { return slots_[i].array; }
  std::int64_t integer(std::size_t i) const noexcept { return slots_[i].integer; }
  double real(std::size_t i) const noexcept { return slots_[i].real; }

  void set_array(std::size_t i, double* data) noexcept { slots_[i].array = data; }
  void set_integer(std::size_t i, std::int64_t value) noexcept { slots_[i].integer = value; }
  void set_real(std::size_t i, double value) noexcept { slots_[i].real = value; }

 private:
  struct Slot {
    double* array = nullptr;
    std::int64_t integer = 0;
    double real = 0.0;
  };
  std::array<Slot, kMaxArgs> slots_{};
};

// Elements an array argument must hold, computed from the integer arguments
// (n; or M, N, K for a matrix).  Called only after every integer has been
// checked.  A product of sizes must saturate at INT64_MAX (e.g. with
// __builtin_mul_overflow) instead of wrapping, so an absurd size is refused
// as "too short" rather than accepted.
using MinLength = std::int64_t (*)(const ArgValues&);

// Written with the helpers below, which give every array its MinLength.
struct ArgSpec {
  ArgKind kind;
  const char* name;
  MinLength min_len = nullptr;  // arrays only
};

constexpr ArgSpec input(const char* name, MinLength min_len) { return {ArgKind::input_array, name, min_len}; }
constexpr ArgSpec output(const char* name, MinLength min_len) { return {ArgKind::output_array, name, min_len}; }
constexpr ArgSpec integer(const char* name) { return {ArgKind::integer, name}; }
constexpr ArgSpec real(const char* name) { return {ArgKind::real, name}; }

// MinLength that is the integer argument at position I.
template <std::size_t I>
std::int64_t value_of(const ArgValues& args) noexcept {
  return args.integer(I);
}

struct Dim3 {
  std::int64_t x, y, z;
};

// The block size launch(*args, grid=...) uses, as the GPU loader does.
inline constexpr Dim3 kLaunchBlock{256, 1, 1};

// Whether a launch reaches all of a kernel's work.  A launch with a zero
// grid or block extent runs no thread: it is accepted (and does nothing)
// only when `work` is 0, and `covered` is asked only about launches that run
// at least one thread.
struct Coverage {
  std::int64_t (*work)(const ArgValues&);  // items to reach; 0 = nothing to do
  bool (*covered)(const ArgValues&, Dim3 grid, Dim3 block);
  const char* rule;  // for the error message, e.g. "grid.x * block.x >= n"
};

// grid.x * block.x >= count, written so it cannot overflow.
constexpr bool threads_reach(std::int64_t grid, std::int64_t block, std::int64_t count) {
  return grid >= count / block + (count % block != 0);
}

template <std::size_t N>
bool threads_reach_n(const ArgValues& args, Dim3 grid, Dim3 block) noexcept {
  return threads_reach(grid.x, block.x, args.integer(N));
}

// One thread per element along x, n being the integer argument at position N.
template <std::size_t N>
constexpr Coverage one_thread_per_element() {
  return {.work = value_of<N>, .covered = threads_reach_n<N>, .rule = "grid.x * block.x >= n"};
}

struct Layout {
  std::span<const ArgSpec> args;
  Coverage coverage;
};

// Runs with the GIL released on arguments that passed every check.
using KernelFn = void (*)(const ArgValues&) noexcept;

// One row of the registry.
struct KernelDef {
  const char* name;
  const Layout* layout;
  KernelFn run;
};

}  // namespace zek

// How a kernel declares its arguments and the launch geometry it needs, so
// that one checker (arg_check.cpp) can refuse a bad start before any pointer
// is read.  A layout is data: named slots, each array's length rule over the
// integer slots, and a coverage rule over the grid and block.
//
// Example, a matrix kernel (a, b, c, M, N, K) reading row-major M x K and
// K x N matrices and writing M x N, one thread per element of c:
//
//   namespace matmul {
//   inline constexpr Input kA{0};
//   inline constexpr Input kB{1};
//   inline constexpr Output kC{2};
//   inline constexpr Integer kM{3}, kN{4}, kK{5};
//   inline constexpr ArgSpec kArgs[] = {
//       input(kA, "a", len(kM, kK)), input(kB, "b", len(kK, kN)), output(kC, "c", len(kM, kN)),
//       integer(kM, "M"), integer(kN, "N"), integer(kK, "K"),
//   };
//   // grid.x * block.x >= N (columns), grid.y * block.y >= M (rows).
//   inline constexpr Layout kLayout{kArgs, threads_cover(len(kN), len(kM))};
//   }  // namespace matmul
//
//   void run(const ArgValues& args) noexcept {
//     const double* a = args.in(matmul::kA);
//     const std::int64_t m = args.integer(matmul::kM);
//     ...
//   }
//
// and a registry row {"name", &matmul::kLayout, run}.  Other forms:
// len(kBatch, kM, kK) for a batch of matrices, fixed(4) for a buffer of four
// elements, per_element(kN) for one thread per element along x, and
// one_thread(len(kN)) for a kernel that one thread runs over all of its work
// (a launch with grid and block (1, 1, 1)).
//
// Layout's constructor is consteval and checks the declaration: every slot
// sits at the position its handle names, every array has a length rule,
// length and coverage rules name only integer slots of this layout.  A slip
// is a compile error naming the broken rule.  A slot's kind is part of its
// handle's type, so the body cannot read an integer slot as an array, and a
// length rule cannot name an array or a real.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

namespace zek {

enum class ArgKind {
  input_array,   // HostArray of float64 the kernel only reads
  output_array,  // HostArray of float64 the kernel writes; may overlap no other array
  integer,       // non-negative Python int (anything operator.index accepts)
  real,          // Python number, passed as double
};

// Longest argument list a kernel may declare; a fixed array means a launch
// allocates nothing.
inline constexpr std::size_t kMaxArgs = 16;

// Handles of a layout's slots: the position of the argument, with its kind
// in the type.
template <ArgKind Kind>
struct Slot {
  std::size_t position;
};
using Input = Slot<ArgKind::input_array>;
using Output = Slot<ArgKind::output_array>;
using Integer = Slot<ArgKind::integer>;
using Real = Slot<ArgKind::real>;

// Integer slots a length rule may multiply: enough for batch * M * K.
inline constexpr std::size_t kMaxFactors = 4;

// Elements an array must hold, or threads a launch must run along one axis:
// `constant` times the integer slots named in `factors`.  Evaluated with
// saturation at INT64_MAX, so an absurd size is refused as "too short"
// rather than wrapped into an accepted one.
struct Length {
  std::int64_t constant = 0;  // 0 only in an unset rule
  std::array<std::size_t, kMaxFactors> factors{};
  std::size_t count = 0;

  constexpr bool is_set() const { return constant > 0; }
};

// The product of integer slots, e.g. len(kN), len(kM, kK), len(kBatch, kM, kN).
template <class... Slots>
  requires(sizeof...(Slots) >= 1 && sizeof...(Slots) <= kMaxFactors && (std::is_same_v<Slots, Integer> && ...))
constexpr Length len(Slots... slots) {
  return {.constant = 1, .factors = {slots.position...}, .count = sizeof...(Slots)};
}

// A length that depends on no argument, e.g. a four-limb accumulator
// (elements >= 1; fixed(0) counts as no rule at all).
constexpr Length fixed(std::int64_t elements) { return {.constant = elements}; }

struct ArgSpec {
  ArgKind kind;
  std::size_t position;  // where the layout's handle says the slot is
  const char* name;      // in error messages and the kernel's repr
  Length min_len{};      // arrays only
};

constexpr ArgSpec input(Input slot, const char* name, Length min_len) {
  return {ArgKind::input_array, slot.position, name, min_len};
}
constexpr ArgSpec output(Output slot, const char* name, Length min_len) {
  return {ArgKind::output_array, slot.position, name, min_len};
}
constexpr ArgSpec integer(Integer slot, const char* name) { return {ArgKind::integer, slot.position, name}; }
constexpr ArgSpec real(Real slot, const char* name) { return {ArgKind::real, slot.position, name}; }

struct Dim3 {
  std::int64_t x, y, z;
};

// The block size launch(*args, grid=...) uses, as the GPU loader does.
inline constexpr Dim3 kLaunchBlock{256, 1, 1};

// Whether a launch reaches all of a kernel's work.  A launch with a zero
// grid or block extent runs no thread: it is accepted (and does nothing)
// only when the work is 0.
struct Coverage {
  enum class Kind {
    threads,     // grid.x * block.x >= x, and likewise along y and z
    one_thread,  // any launch with a thread runs all of `work`
  };
  Kind kind;
  std::array<Length, 3> extents;  // threads: x, y, z; one_thread: {work, 1, 1}
};

// One thread per element along x.
constexpr Coverage per_element(Integer n) { return {Coverage::Kind::threads, {len(n), fixed(1), fixed(1)}}; }

// Threads along x (and y, z): a matrix kernel over M rows and N columns
// covers threads_cover(len(kN), len(kM)).
constexpr Coverage threads_cover(Length x, Length y = fixed(1), Length z = fixed(1)) {
  return {Coverage::Kind::threads, {x, y, z}};
}

// A kernel whose single thread runs over all of `work` (0 = nothing to do).
constexpr Coverage one_thread(Length work) { return {Coverage::Kind::one_thread, {work, fixed(1), fixed(1)}}; }

namespace layout_errors {
// Never defined: a consteval check that fails calls one of these, and the
// compiler names it in the error.
void slot_position_differs_from_its_place_in_the_argument_list();
void an_array_has_no_length_rule();
void a_scalar_has_a_length_rule();
void a_rule_names_a_slot_that_is_not_an_integer_of_this_layout();
void a_coverage_extent_is_unset();
void more_arguments_than_kMaxArgs();
void two_arguments_share_a_name();
}  // namespace layout_errors

struct Layout {
  std::span<const ArgSpec> args;
  Coverage coverage;

  consteval Layout(std::span<const ArgSpec> args_, Coverage coverage_) : args(args_), coverage(coverage_) {
    if (args.size() > kMaxArgs) layout_errors::more_arguments_than_kMaxArgs();
    for (std::size_t i = 0; i < args.size(); ++i) {
      const ArgSpec& spec = args[i];
      if (spec.position != i) layout_errors::slot_position_differs_from_its_place_in_the_argument_list();
      const bool array = spec.kind == ArgKind::input_array || spec.kind == ArgKind::output_array;
      if (array && !spec.min_len.is_set()) layout_errors::an_array_has_no_length_rule();
      if (!array && (spec.min_len.is_set() || spec.min_len.count != 0)) layout_errors::a_scalar_has_a_length_rule();
      if (array) check_rule(spec.min_len);
      for (std::size_t j = 0; j < i; ++j) {
        if (std::string_view(args[j].name) == spec.name) layout_errors::two_arguments_share_a_name();
      }
    }
    for (const Length& extent : coverage.extents) {
      if (!extent.is_set()) layout_errors::a_coverage_extent_is_unset();
      check_rule(extent);
    }
  }

 private:
  consteval void check_rule(const Length& rule) const {
    for (std::size_t f = 0; f < rule.count; ++f) {
      const std::size_t slot = rule.factors[f];
      if (slot >= args.size() || args[slot].kind != ArgKind::integer) {
        layout_errors::a_rule_names_a_slot_that_is_not_an_integer_of_this_layout();
      }
    }
  }
};

// Argument values after checking, read through the layout's handles.  Arrays
// are the views' data pointers; their element counts were checked against
// the length rules.
class ArgValues {
 public:
  const double* in(Input slot) const noexcept { return slots_[slot.position].array; }
  double* out(Output slot) const noexcept { return slots_[slot.position].array; }
  std::int64_t integer(Integer slot) const noexcept { return slots_[slot.position].integer; }
  double real(Real slot) const noexcept { return slots_[slot.position].real; }

  // A rule's value, saturating at INT64_MAX.  Only after every integer slot
  // has been checked (they are non-negative).
  std::int64_t length(const Length& rule) const noexcept {
    std::int64_t value = rule.constant;
    for (std::size_t f = 0; f < rule.count; ++f) {
      if (__builtin_mul_overflow(value, slots_[rule.factors[f]].integer, &value)) return INT64_MAX;
    }
    return value;
  }

  // For the checker, which fills slots by position.
  void set_array(std::size_t i, double* data) noexcept { slots_[i].array = data; }
  void set_integer(std::size_t i, std::int64_t value) noexcept { slots_[i].integer = value; }
  void set_real(std::size_t i, double value) noexcept { slots_[i].real = value; }

 private:
  struct Value {
    double* array = nullptr;
    std::int64_t integer = 0;
    double real = 0.0;
  };
  std::array<Value, kMaxArgs> slots_{};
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

// Kernels run with subnormal numbers kept, whatever floating-point mode the
// calling thread is in.  TwoSum and TwoProduct are exact only in IEEE
// gradual underflow: with flush-to-zero, an error term (or an operand, with
// denormals-are-zero) below 2^-1022 becomes 0 and value + error is no longer
// the exact result.  torch.set_flush_denormal(True) switches both on for the
// thread that calls it, and a worker thread started afterwards inherits
// them; so every thread that runs a kernel sets the mode itself.
#pragma once

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace zek {

// Clears flush-to-zero (and denormals-are-zero) for its lifetime and puts
// the thread's previous mode back afterwards.  Costs a few cycles: one read
// and at most two writes of the control register per kernel start or chunk.
class SubnormalsKept {
 public:
#if defined(__x86_64__) || defined(__i386__)
  // MXCSR bit 15 is FTZ (results), bit 6 DAZ (operands).
  static constexpr unsigned kFlushBits = (1u << 15) | (1u << 6);
  SubnormalsKept() noexcept : saved_(_mm_getcsr()) {
    if (saved_ & kFlushBits) _mm_setcsr(saved_ & ~kFlushBits);
  }
  ~SubnormalsKept() {
    if (saved_ & kFlushBits) _mm_setcsr(saved_);
  }

 private:
  unsigned saved_;
#elif defined(__aarch64__)
  // FPCR bit 24 is FZ: flush subnormal inputs and results of double and
  // single precision arithmetic.
  static constexpr std::uint64_t kFlushBits = std::uint64_t{1} << 24;
  SubnormalsKept() noexcept {
    asm volatile("mrs %0, fpcr" : "=r"(saved_));
    if (saved_ & kFlushBits) set(saved_ & ~kFlushBits);
  }
  ~SubnormalsKept() {
    if (saved_ & kFlushBits) set(saved_);
  }

 private:
  static void set(std::uint64_t fpcr) noexcept { asm volatile("msr fpcr, %0" : : "r"(fpcr)); }
  std::uint64_t saved_;
#else
  // Other processors: IEEE gradual underflow is their only mode here.
  SubnormalsKept() noexcept = default;
#endif

  SubnormalsKept(const SubnormalsKept&) = delete;
  SubnormalsKept& operator=(const SubnormalsKept&) = delete;
};

}  // namespace zek

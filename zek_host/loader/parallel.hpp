// Splits an index range [0, n) into contiguous chunks run on a pool of
// worker threads.  Every kernel goes through here, so the process-wide thread
// count set from Python governs them all.
#pragma once

#include <cstdint>
#include <type_traits>

namespace zek {

// Smallest chunk worth handing to another thread, in elements, for a kernel
// that spends about a nanosecond per element.  Waking a pooled worker and
// waiting for it costs on the order of 100 microseconds on a virtual machine,
// about what 1<<18 such elements take on one core; a lower value spends more
// time waking threads than it saves, a higher one leaves large arrays on one
// core.  Kernels that spend far longer per element (exp, log, tanh: several
// nanoseconds in libm) pass a smaller grain of their own.
inline constexpr std::int64_t kMinElementsPerThread = std::int64_t{1} << 18;
inline constexpr std::int64_t kMinElementsPerThreadCostly = std::int64_t{1} << 15;

// Upper bound for set_num_threads: past the core count more threads only add
// start-up cost, and the bound keeps a mistyped value from asking the system
// for millions of threads.
inline constexpr int kMaxThreads = 1024;

// Threads a kernel may use; starts at std::thread::hardware_concurrency().
int num_threads() noexcept;
// Values outside [1, kMaxThreads] are the caller's to refuse.
void set_num_threads(int count) noexcept;

using ChunkFn = void (*)(void* context, std::int64_t begin, std::int64_t end);

// Calls fn(context, begin, end) for chunks of at least `grain` elements (but
// the last ones) that tile [0, n) exactly once each.
void run_chunks(std::int64_t n, std::int64_t grain, ChunkFn fn, void* context) noexcept;

// body(begin, end) must only touch indices in [begin, end) and its result
// for an index must not depend on where the chunk borders fall: that is what
// keeps results independent of the thread count.  A kernel that combines
// across indices (a reduction) must therefore fix its own blocking rather
// than sum per chunk of this helper.
template <class Body>
void parallel_for(std::int64_t n, const Body& body, std::int64_t grain = kMinElementsPerThread) noexcept {
  static_assert(std::is_nothrow_invocable_v<const Body&, std::int64_t, std::int64_t>,
                "chunk bodies run on worker threads and must not throw");
  run_chunks(
      n, grain,
      [](void* context, std::int64_t begin, std::int64_t end) { (*static_cast<const Body*>(context))(begin, end); },
      const_cast<void*>(static_cast<const void*>(&body)));
}

}  // namespace zek

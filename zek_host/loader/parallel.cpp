#include "parallel.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace zek {
namespace {

int default_thread_count() noexcept {
  const unsigned hardware = std::thread::hardware_concurrency();  // 0 when unknown
  return static_cast<int>(std::clamp<unsigned>(hardware, 1, kMaxThreads));
}

std::atomic<int> thread_count{default_thread_count()};

// Chunk c of `chunks` near-equal chunks of [0, n); the first n % chunks
// chunks are one element longer.  Written without n * c, which could overflow.
std::int64_t chunk_begin(std::int64_t n, std::int64_t chunks, std::int64_t c) noexcept {
  return c * (n / chunks) + std::min(c, n % chunks);
}

}  // namespace

int num_threads() noexcept { return thread_count.load(std::memory_order_relaxed); }

void set_num_threads(int count) noexcept { thread_count.store(count, std::memory_order_relaxed); }

void run_chunks(std::int64_t n, ChunkFn fn, void* context) noexcept {
  if (n <= 0) return;
  const std::int64_t worth = (n + kMinElementsPerThread - 1) / kMinElementsPerThread;
  const std::int64_t chunks = std::min<std::int64_t>(num_threads(), worth);
  if (chunks <= 1) {
    fn(context, 0, n);
    return;
  }
  auto run = [&](std::int64_t c) { fn(context, chunk_begin(n, chunks, c), chunk_begin(n, chunks, c + 1)); };

  // Chunk 0 stays on the calling thread.  If the system refuses a thread (or
  // the memory to track it), the calling thread runs the chunks nobody took:
  // the same chunks either way, so the same results.
  std::vector<std::thread> workers;
  std::int64_t handed_out = 1;
  try {
    workers.reserve(static_cast<std::size_t>(chunks - 1));
    for (; handed_out < chunks; ++handed_out) workers.emplace_back(run, handed_out);
  } catch (...) {
  }
  run(0);
  for (std::int64_t c = handed_out; c < chunks; ++c) run(c);
  for (std::thread& worker : workers) worker.join();
}

}  // namespace zek

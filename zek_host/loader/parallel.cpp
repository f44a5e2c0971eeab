#include "parallel.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fp_mode.hpp"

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

void run_serially(std::int64_t n, std::int64_t chunks, ChunkFn fn, void* context) noexcept {
  for (std::int64_t c = 0; c < chunks; ++c) fn(context, chunk_begin(n, chunks, c), chunk_begin(n, chunks, c + 1));
}

// One parallel_for in flight: chunks are claimed through `next`, so whoever
// is free takes the next one, and every chunk runs exactly once.
struct Job {
  ChunkFn fn;
  void* context;
  std::int64_t n;
  std::int64_t chunks;
  std::atomic<std::int64_t> next{0};
  std::atomic<std::int64_t> left{0};

  void work() noexcept {
    for (std::int64_t c; (c = next.fetch_add(1)) < chunks;) {
      fn(context, chunk_begin(n, chunks, c), chunk_begin(n, chunks, c + 1));
      left.fetch_sub(1);
    }
  }
};

// Worker threads started once and kept: starting a std::thread per kernel
// costs more than a mid-sized kernel itself.  The caller works on its own
// job too, and waits until every chunk is done and no worker still holds it.
class Pool {
 public:
  void run(std::int64_t n, std::int64_t chunks, ChunkFn fn, void* context) noexcept {
    // Kernels run without the GIL, so two threads may start one at the same
    // time; the second simply runs its chunks itself (same chunks, same bits).
    std::unique_lock<std::mutex> busy(job_mutex_, std::try_to_lock);
    if (!busy.owns_lock()) return run_serially(n, chunks, fn, context);
    add_workers(chunks - 1);

    Job job{fn, context, n, chunks};
    job.left.store(chunks);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = &job;
      ++generation_;
    }
    // Wake only as many workers as there are chunks beyond the caller's own.
    for (std::int64_t i = 1; i < chunks; ++i) wake_.notify_one();
    job.work();
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return job.left.load() == 0 && active_ == 0; });
    job_ = nullptr;
  }

 private:
  // Grows the pool to `wanted` workers.  If the system refuses a thread, the
  // pool stays smaller and the caller and the others take its chunks.
  void add_workers(std::int64_t wanted) noexcept {
    try {
      for (; workers_ < wanted; ++workers_) std::thread([this] { serve(); }).detach();  // kept for the process
    } catch (...) {
    }
  }

  void serve() noexcept {
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return generation_ != seen; });
      seen = generation_;
      Job* job = job_;
      if (job == nullptr) continue;  // woke after that job was finished
      ++active_;
      lock.unlock();
      {
        // The mode this worker inherited is its creator's at that moment,
        // which may have been flushing.
        const SubnormalsKept subnormals;
        job->work();
      }
      lock.lock();
      if (--active_ == 0) done_.notify_all();
    }
  }

  std::mutex job_mutex_;  // held by the thread whose job is in flight
  std::mutex mutex_;      // guards job_, generation_, active_
  std::condition_variable wake_, done_;
  Job* job_ = nullptr;
  std::uint64_t generation_ = 0;
  int active_ = 0;
  std::int64_t workers_ = 0;  // only the thread holding job_mutex_ adds workers
};

// The pool of this process.  A child made by fork() has none of its parent's
// threads, so it starts a pool of its own (the parent's is left untouched).
Pool& pool() noexcept {
  static Pool* current = nullptr;
  static pid_t owner = 0;
  static std::mutex creating;
  std::lock_guard<std::mutex> lock(creating);
  if (current == nullptr || owner != getpid()) {
    current = new Pool;  // never destroyed: its detached workers outlive static destructors
    owner = getpid();
  }
  return *current;
}

}  // namespace

int num_threads() noexcept { return thread_count.load(std::memory_order_relaxed); }

void set_num_threads(int count) noexcept { thread_count.store(count, std::memory_order_relaxed); }

void run_chunks(std::int64_t n, std::int64_t grain, ChunkFn fn, void* context) noexcept {
  if (n <= 0) return;
  grain = std::max<std::int64_t>(grain, 1);
  const std::int64_t worth = n / grain + (n % grain != 0);
  const std::int64_t chunks = std::min<std::int64_t>(num_threads(), worth);
  if (chunks <= 1) return fn(context, 0, n);
  pool().run(n, chunks, fn, context);
}

}  // namespace zek

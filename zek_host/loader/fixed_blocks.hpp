// Reductions and scans over blocks whose borders depend on n alone.
//
// parallel_for's chunks follow the thread count, so a kernel that combined
// values per chunk would give different bits at different thread counts
// whenever its combine is not associative (plain float64 addition is not).
// Here [0, n) is cut into fixed blocks first; each block's partial result is
// computed whole by one thread (any thread), and the partials are combined
// on the calling thread in block order.  The result is then the same
// expression, evaluated in the same order, whatever the thread count.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>

#include "parallel.hpp"

namespace zek {

// Elements per block for small and mid-sized n.  A block must be long
// enough that its per-block cost (an exact accumulator's normalisation and
// merge, ~70 digits) is noise, and short enough that a 1e6-element input
// still splits over several threads.  Past kMaxBlocks blocks the block size
// grows instead, which bounds the partials kept (kMaxBlocks of them).
inline constexpr std::int64_t kBlockElements = std::int64_t{1} << 16;
inline constexpr std::int64_t kMaxBlocks = 1024;

struct BlockGrid {
  std::int64_t n;
  std::int64_t size;   // elements per block (the last one may be shorter)
  std::int64_t count;  // ceil(n / size); 0 for n = 0

  std::int64_t begin(std::int64_t b) const noexcept { return b * size; }
  std::int64_t end(std::int64_t b) const noexcept { return std::min(n, (b + 1) * size); }
};

// The block borders of [0, n): a function of n only.
inline BlockGrid block_grid(std::int64_t n) noexcept {
  const std::int64_t wanted = n / kMaxBlocks + (n % kMaxBlocks != 0);
  const std::int64_t size = std::max(kBlockElements, wanted);
  return {n, size, n / size + (n % size != 0)};
}

namespace blocks_detail {

// Calls fn(b) for every block b on the pool; each block is one unit of work.
template <class Fn>
void for_each_block(const BlockGrid& grid, const Fn& fn) noexcept {
  const std::int64_t grain = std::max<std::int64_t>(1, kMinElementsPerThread / grid.size);
  parallel_for(
      grid.count,
      [&](std::int64_t first, std::int64_t last) noexcept {
        for (std::int64_t b = first; b < last; ++b) fn(b);
      },
      grain);
}

// Storage for one partial per block; null if the allocation fails, and the
// callers then compute the blocks one after another on the calling thread
// (the same blocks in the same order: the same bits, only slower).
template <class Partial>
std::unique_ptr<Partial[]> partials_for(const BlockGrid& grid) noexcept {
  return std::unique_ptr<Partial[]>(new (std::nothrow) Partial[static_cast<std::size_t>(grid.count)]);
}

}  // namespace blocks_detail

// block(begin, end) -> Partial for one block; combine(acc, next) folds the
// next block's partial into acc.  Returns
//   combine(...combine(combine(p0, p1), p2)..., p_last)
// with p_b = block(grid.begin(b), grid.end(b)), or Partial{} for n = 0.
template <class Partial, class BlockFn, class Combine>
Partial reduce_blocks(std::int64_t n, const BlockFn& block, const Combine& combine) noexcept {
  static_assert(std::is_nothrow_invocable_r_v<Partial, const BlockFn&, std::int64_t, std::int64_t>);
  static_assert(std::is_nothrow_invocable_v<const Combine&, Partial&, const Partial&>);
  const BlockGrid grid = block_grid(n);
  if (grid.count == 0) return Partial{};
  std::unique_ptr<Partial[]> partials;
  if (grid.count > 1) partials = blocks_detail::partials_for<Partial>(grid);
  if (!partials) {
    Partial acc = block(grid.begin(0), grid.end(0));
    for (std::int64_t b = 1; b < grid.count; ++b) combine(acc, block(grid.begin(b), grid.end(b)));
    return acc;
  }
  blocks_detail::for_each_block(grid,
                                [&](std::int64_t b) noexcept { partials[b] = block(grid.begin(b), grid.end(b)); });
  Partial acc = partials[0];
  for (std::int64_t b = 1; b < grid.count; ++b) combine(acc, partials[b]);
  return acc;
}

// A scan in three steps: total(begin, end) -> Partial for every block (in
// parallel); on the calling thread, the exclusive prefix of block b, the
// fold of the totals of blocks 0 .. b-1 in order (Partial{} for block 0);
// then scan(begin, end, prefix) for every block (in parallel), which must
// write the block's outputs from its prefix alone.
template <class Partial, class TotalFn, class Combine, class ScanFn>
void scan_blocks(std::int64_t n, const TotalFn& total, const Combine& combine, const ScanFn& scan) noexcept {
  static_assert(std::is_nothrow_invocable_r_v<Partial, const TotalFn&, std::int64_t, std::int64_t>);
  static_assert(std::is_nothrow_invocable_v<const Combine&, Partial&, const Partial&>);
  static_assert(std::is_nothrow_invocable_v<const ScanFn&, std::int64_t, std::int64_t, const Partial&>);
  const BlockGrid grid = block_grid(n);
  if (grid.count == 0) return;
  std::unique_ptr<Partial[]> prefixes;
  if (grid.count > 1) prefixes = blocks_detail::partials_for<Partial>(grid);
  if (!prefixes) {
    Partial prefix{};
    for (std::int64_t b = 0; b < grid.count; ++b) {
      scan(grid.begin(b), grid.end(b), prefix);
      if (b + 1 < grid.count) combine(prefix, total(grid.begin(b), grid.end(b)));
    }
    return;
  }
  // The last block's total is never needed.
  blocks_detail::for_each_block(grid, [&](std::int64_t b) noexcept {
    if (b + 1 < grid.count) prefixes[b + 1] = total(grid.begin(b), grid.end(b));
  });
  prefixes[0] = Partial{};
  for (std::int64_t b = 2; b < grid.count; ++b) {
    Partial prefix = prefixes[b - 1];  // prefix of b - 1, then block b - 1's total
    combine(prefix, prefixes[b]);
    prefixes[b] = prefix;
  }
  blocks_detail::for_each_block(grid, [&](std::int64_t b) noexcept { scan(grid.begin(b), grid.end(b), prefixes[b]); });
}

}  // namespace zek

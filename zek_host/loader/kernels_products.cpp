#include "kernels_products.hpp"

// The window templates (product_window.hpp and below) pass AVX2 vectors by
// value between functions compiled without AVX; they are all inlined into
// the AVX2 entry points (flatten), so no call with that ABI is ever made.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <new>

#include "exact_accumulator.hpp"
#include "fixed_blocks.hpp"
#include "parallel.hpp"
#include "product_window.hpp"

namespace zek::products {
namespace {

// Lowest window of the dot: its unit u_2 = 2^(E - 156) stays above
// kSmallest, so a product too small for an exact p + e (below kSmallest and
// not 0) cannot be a multiple of it and always leaks.  Products up to 2^150
// below the top of the range of doubles in use are never affected.
constexpr int kDotLowestTop = -800;
// Products per block of the dot's fast loop: a block is read twice at most
// (once more when its window has to move), so it should stay in L1
// (2 x 256 doubles = 4 KiB); shorter blocks check and branch more often.
constexpr std::int64_t kDotBlock = 256;
// Matrix tiles: the 16 rows of a tile share each packed group of four
// columns of b (K x 4 doubles, in L1 for K up to ~1000), and its 64 columns
// keep the tile's packed b (K x 64 doubles) and rows of a in L2.
constexpr std::int64_t kTileRows = 16;
constexpr std::int64_t kTileCols = 64;
// Longest inner dimension whose tile of b is packed (K x kTileCols doubles,
// 2 MiB at most per thread: about one L2).
constexpr std::int64_t kMaxPackedK = 4096;
// Smallest share of a matrix product worth another thread, in products.
constexpr std::int64_t kMatmulGrain = std::int64_t{1} << 17;

bool has_avx2() {
#if defined(__x86_64__)
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
#else
  return false;
#endif
}

// ---------------------------------------------------------------------------
// Dot product

template <class Ops>
struct DotWindow {
  Window<Ops> window;
  int top;
  std::int64_t products;  // per lane since opened
};

template <class Ops>
inline void open_window(DotWindow<Ops>& w, int top) {
  w.top = top;
  w.products = 0;
  for (int l = 0; l < kLevels; ++l) w.window.sigma[l] = Ops::splat(window_sigma(top, l));
  clear_counts(w.window);
}

// Adds what the window holds to `sum`.
template <class Ops>
inline void flush_window(const DotWindow<Ops>& w, ExactAccumulator& sum) {
  for (int l = 0; l < kLevels; ++l) {
    std::uint64_t counts[Ops::kLanes];
    Ops::store_counts(counts, w.window.counts[l]);
    const std::uint64_t offset = std::bit_cast<std::uint64_t>(window_sigma(w.top, l)) *
                                 static_cast<std::uint64_t>(w.products * kCountsPerProduct[l]);
    for (std::uint64_t c : counts) sum.add_integer(static_cast<std::int64_t>(c - offset), window_unit(w.top, l));
  }
}

// What a block tells about itself on its way through the window.  A product
// outside the window's reach shows in one of them: one too small for an
// exact p + e leaks (see kDotLowestTop) unless it fell to 0, which
// `underflow` catches; an infinity or NaN leaks (inf - inf is NaN); one
// past kLargest shows in `largest`.
template <class Ops>
struct BlockScan {
  typename Ops::V largest;  // max |p| (a NaN may be missed: it leaks)
  typename Ops::Mask underflow;
  typename Ops::Bits leak;
};

template <class Ops>
inline BlockScan<Ops> scan_block(Window<Ops>& w, const double* x, const double* y) {
  BlockScan<Ops> s{Ops::splat(0.0), Ops::none(), Ops::no_bits()};
  for (std::int64_t i = 0; i < kDotBlock; i += Ops::kLanes) {
    const auto a = Ops::load(x + i);
    const auto b = Ops::load(y + i);
    const auto p = Ops::mul(a, b);
    const auto e = Ops::product_error(a, b, p);
    s.underflow = Ops::either(s.underflow, Ops::underflow(a, b, p));
    s.largest = Ops::max_abs(s.largest, p);
    add_product(w, p, e, s.leak);
  }
  return s;
}

void add_products(const double* x, const double* y, std::int64_t begin, std::int64_t end, ExactAccumulator& sum) {
  for (std::int64_t i = begin; i < end; ++i) sum.add_product(x[i], y[i]);
}

// Adds x[i] y[i] for i in [begin, end) to `sum`.  Each block runs through
// the window speculatively; when it does not fit (a product too large for
// the window, or one that leaks) the block is undone from a copy of the
// window and run again in a window placed for it, and a block that leaks
// even there, or holds a product outside the window's reach, is added by
// ExactAccumulator one product at a time.
template <class Ops>
inline void dot_range(const double* x, const double* y, std::int64_t begin, std::int64_t end, ExactAccumulator& sum) {
  constexpr std::int64_t kPerBlock = kDotBlock / Ops::kLanes;  // products per lane
  DotWindow<Ops> w;
  open_window(w, kDotLowestTop);
  std::int64_t i = begin;
  for (; end - i >= kDotBlock; i += kDotBlock) {
    const Window<Ops> before = w.window;
    const BlockScan<Ops> s = scan_block(w.window, x + i, y + i);
    double largest[Ops::kLanes];
    Ops::store(largest, s.largest);
    const double bound = *std::max_element(largest, largest + Ops::kLanes);
    if (Ops::any(s.underflow) || !(bound <= kLargest)) {
      w.window = before;
      add_products(x, y, i, i + kDotBlock, sum);
      continue;
    }
    const int top = bound == 0.0 ? w.top : window_top(bound, kDotLowestTop);  // zero products suit any window
    if (top > w.top || Ops::leaked_lanes(s.leak) != 0) {
      w.window = before;
      if (top == w.top) {  // products too far below the largest: no window holds them all
        add_products(x, y, i, i + kDotBlock, sum);
        continue;
      }
      flush_window(w, sum);
      open_window(w, top);
      const Window<Ops> opened = w.window;
      if (Ops::leaked_lanes(scan_block(w.window, x + i, y + i).leak) != 0) {
        w.window = opened;
        add_products(x, y, i, i + kDotBlock, sum);
        continue;
      }
    }
    w.products += kPerBlock;
    // Reopen lower when the products have become much smaller (fewer leaks
    // ahead), and before the counts fill up.
    const bool far_below = top < w.top - kLevelBits / 2;
    if (far_below || w.products + kPerBlock > kWindowProducts) {
      flush_window(w, sum);
      open_window(w, far_below ? top : w.top);
    }
  }
  add_products(x, y, i, end, sum);
  flush_window(w, sum);
}

#if defined(__x86_64__)
__attribute__((target("avx2,fma"), flatten)) void dot_range_avx2(const double* x, const double* y, std::int64_t begin,
                                                                 std::int64_t end, ExactAccumulator& sum) {
  dot_range<Avx2Ops>(x, y, begin, end, sum);
}
#endif

void dot_range_scalar(const double* x, const double* y, std::int64_t begin, std::int64_t end, ExactAccumulator& sum) {
  dot_range<ScalarOps>(x, y, begin, end, sum);
}

// The exact dot product of x and y, on every thread (the shared fixed
// blocks; the sum is exact, so the blocks could fall anywhere).
ExactAccumulator exact_dot(const double* x, const double* y, std::int64_t n) {
  const bool avx2 = has_avx2();
  return reduce_blocks<ExactAccumulator>(
      n,
      [&](std::int64_t begin, std::int64_t end) noexcept {
        ExactAccumulator part;
#if defined(__x86_64__)
        if (avx2) {
          dot_range_avx2(x, y, begin, end, part);
          return part;
        }
#else
        (void)avx2;
#endif
        dot_range_scalar(x, y, begin, end, part);
        return part;
      },
      [](ExactAccumulator& total, const ExactAccumulator& part) noexcept { total.merge(part); });
}

// ---------------------------------------------------------------------------
// Matrix product

// Per row of a and per column of b: the largest magnitude (+inf when any
// entry is not finite) and the smallest non-zero one (+inf when all are 0).
// Element (i, j) takes the fast loop when every product of row i and
// column j is 0 or within [kSmallest, kLargest], which these bound.
struct Extent {
  double largest = 0.0;
  double smallest = __builtin_inf();

  void take(double v) {
    const double m = __builtin_fabs(v);
    if (!(m <= __DBL_MAX__)) {
      largest = __builtin_inf();
    } else if (m != 0.0) {
      largest = std::max(largest, m);
      smallest = std::min(smallest, m);
    }
  }
};

struct MatmulArgs {
  const double* a;
  const double* b;
  double* c[3];
  std::int64_t m, n, k;
  const Extent* rows;  // null when there was no memory for them: every element then takes ExactAccumulator
  const Extent* cols;
};

// Elements (i, j .. j + Ops::kLanes) of the product, written to the planes.
// Column j + lane of b, row k, is panel[k * stride + lane]: b itself (stride
// N) or a packed copy of its columns (stride kLanes).  Lanes the window
// cannot take (by the extents, or because they leaked) are summed by `slow`.
template <class Ops>
inline void matmul_group(const MatmulArgs& g, std::int64_t i, std::int64_t j, const double* panel, std::int64_t stride,
                         ExactAccumulator& slow) {
  constexpr int kLanes = Ops::kLanes;
  const double* a_row = g.a + i * g.k;
  bool fast[kLanes];
  int tops[kLanes];
  double sigma[kLevels][kLanes];
  for (int lane = 0; lane < kLanes; ++lane) {
    fast[lane] = false;
    double bound = 0.0;
    if (g.rows != nullptr) {
      const Extent& row = g.rows[i];
      const Extent& col = g.cols[j + lane];
      bound = row.largest * col.largest;  // NaN for inf * 0: not fast
      fast[lane] = bound <= kLargest && row.smallest * col.smallest >= kSmallest;
    }
    tops[lane] = window_top(fast[lane] ? bound : 0.0);
    for (int l = 0; l < kLevels; ++l) sigma[l][lane] = window_sigma(tops[lane], l);
  }
  bool any_fast = false;
  for (bool f : fast) any_fast |= f;
  WindowValue values[kLanes];
  if (any_fast) {
    Window<Ops> w;
    for (int l = 0; l < kLevels; ++l) w.sigma[l] = Ops::load(sigma[l]);
    typename Ops::Bits leak = Ops::no_bits();
    for (std::int64_t k0 = 0; k0 < g.k; k0 += kWindowProducts) {
      clear_counts(w);
      const std::int64_t k1 = std::min(g.k, k0 + kWindowProducts);
      for (std::int64_t k = k0; k < k1; ++k) {
        const auto av = Ops::splat(a_row[k]);
        const auto bv = Ops::load(panel + k * stride);
        const auto p = Ops::mul(av, bv);
        add_product(w, p, Ops::product_error(av, bv, p), leak);
      }
      flush_counts(w, k1 - k0, values);
    }
    const unsigned leaked = Ops::leaked_lanes(leak);
    for (int lane = 0; lane < kLanes; ++lane) fast[lane] = fast[lane] && ((leaked >> lane) & 1) == 0;
  }
  for (int lane = 0; lane < kLanes; ++lane) {
    double limbs[3];
    if (fast[lane]) {
      values[lane].round_into(window_unit(tops[lane], kLevels - 1), limbs, 3);
    } else {
      slow.reset();
      for (std::int64_t k = 0; k < g.k; ++k) slow.add_product(a_row[k], panel[k * stride + lane]);
      slow.limbs(limbs, 3);
    }
    const std::int64_t at = i * g.n + j + lane;
    for (int c = 0; c < 3; ++c) g.c[c][at] = limbs[c];
  }
}

// All elements of rows [i0, i1) and columns [j0, j1).  The tile's groups of
// kLanes columns are first copied into `pack` (K x kTileCols doubles, group
// after group; null when there was no memory): b's rows are N doubles apart,
// and K loads that far apart from the same columns fall into one set of L1
// (and one page each), where a packed group stays in L1 for all the tile's
// rows.  The copy reads b row by row.
template <class Ops>
inline void matmul_tile(const MatmulArgs& g, std::int64_t i0, std::int64_t i1, std::int64_t j0, std::int64_t j1,
                        double* pack) {
  constexpr int kLanes = Ops::kLanes;
  const std::int64_t groups = pack == nullptr ? 0 : (j1 - j0) / kLanes;  // groups copied
  const std::int64_t packed = groups * kLanes;
  for (std::int64_t k = 0; k < g.k; ++k) {
    const double* b_row = g.b + k * g.n + j0;
    for (std::int64_t group = 0; group < groups; ++group) {
      double* to = pack + (group * g.k + k) * kLanes;
      for (int lane = 0; lane < kLanes; ++lane) to[lane] = b_row[group * kLanes + lane];
    }
  }
  ExactAccumulator slow;
  for (std::int64_t j = j0; j < j1;) {
    const bool full = j1 - j >= kLanes;
    const bool in_pack = j - j0 < packed;
    const double* panel = in_pack ? pack + (j - j0) * g.k : g.b + j;
    const std::int64_t stride = in_pack ? kLanes : g.n;
    for (std::int64_t i = i0; i < i1; ++i) {
      if (full) {
        matmul_group<Ops>(g, i, j, panel, stride, slow);
      } else {
        matmul_group<ScalarOps>(g, i, j, panel, stride, slow);
      }
    }
    j += full ? kLanes : 1;
  }
}

#if defined(__x86_64__)
__attribute__((target("avx2,fma"), flatten)) void matmul_tile_avx2(const MatmulArgs& g, std::int64_t i0,
                                                                   std::int64_t i1, std::int64_t j0, std::int64_t j1,
                                                                   double* pack) {
  matmul_tile<Avx2Ops>(g, i0, i1, j0, j1, pack);
}
#endif

void matmul_tile_scalar(const MatmulArgs& g, std::int64_t i0, std::int64_t i1, std::int64_t j0, std::int64_t j1) {
  matmul_tile<ScalarOps>(g, i0, i1, j0, j1, nullptr);
}

// The extents of a's rows and b's columns, on every thread.
void measure_extents(const MatmulArgs& g, Extent* rows, Extent* cols) {
  const std::int64_t per_row = std::max<std::int64_t>(g.k, 1);
  parallel_for(
      g.m,
      [&](std::int64_t i0, std::int64_t i1) noexcept {
        for (std::int64_t i = i0; i < i1; ++i) {
          Extent e;
          for (std::int64_t k = 0; k < g.k; ++k) e.take(g.a[i * g.k + k]);
          rows[i] = e;
        }
      },
      std::max<std::int64_t>(1, kMinElementsPerThread / per_row));
  // Column extents by bands of columns, so that each thread reads b row by row.
  const std::int64_t bands = (g.n + kTileCols - 1) / kTileCols;
  parallel_for(
      bands,
      [&](std::int64_t b0, std::int64_t b1) noexcept {
        const std::int64_t j0 = b0 * kTileCols;
        const std::int64_t j1 = std::min(g.n, b1 * kTileCols);
        for (std::int64_t j = j0; j < j1; ++j) cols[j] = Extent{};
        for (std::int64_t k = 0; k < g.k; ++k) {
          for (std::int64_t j = j0; j < j1; ++j) cols[j].take(g.b[k * g.n + j]);
        }
      },
      std::max<std::int64_t>(1, kMinElementsPerThread / (per_row * kTileCols)));
}

}  // namespace

// Both dot kernels write their limbs over the (zero-filled) outputs.
void dot_seq_kernel(const ArgValues& args) noexcept {
  const ExactAccumulator total = exact_dot(args.in(dot_seq::kX), args.in(dot_seq::kY), args.integer(dot_seq::kN));
  total.limbs(args.out(dot_seq::kOut), 4);
}

void dot_kernel(const ArgValues& args) noexcept {
  const ExactAccumulator total = exact_dot(args.in(dot::kX), args.in(dot::kY), args.integer(dot::kN));
  double limbs[3];
  total.limbs(limbs, 3);
  args.out(dot::kOut)[0] = limbs[0];
  args.out(dot::kOutErr)[0] = limbs[1];
  args.out(dot::kOutErr2)[0] = limbs[2];
}

void matmul_kernel(const ArgValues& args) noexcept {
  MatmulArgs g{
      .a = args.in(matmul::kA),
      .b = args.in(matmul::kB),
      .c = {args.out(matmul::kC0), args.out(matmul::kC1), args.out(matmul::kC2)},
      .m = args.integer(matmul::kM),
      .n = args.integer(matmul::kN),
      .k = args.integer(matmul::kK),
      .rows = nullptr,
      .cols = nullptr,
  };
  if (g.m == 0 || g.n == 0) return;
  // Without memory for the extents every element is still exact, only slower.
  std::unique_ptr<Extent[]> extents(new (std::nothrow) Extent[static_cast<std::size_t>(g.m + g.n)]);
  if (extents) {
    measure_extents(g, extents.get(), extents.get() + g.m);
    g.rows = extents.get();
    g.cols = extents.get() + g.m;
  }
  const std::int64_t row_tiles = (g.m + kTileRows - 1) / kTileRows;
  const std::int64_t col_tiles = (g.n + kTileCols - 1) / kTileCols;
  const std::int64_t per_tile = kTileRows * kTileCols * std::max<std::int64_t>(g.k, 1);
  const bool avx2 = has_avx2();
  parallel_for(
      row_tiles * col_tiles,
      [&](std::int64_t t0, std::int64_t t1) noexcept {
        // One packed copy per chunk, for K up to kMaxPackedK; past that, or
        // without memory for it, the tiles read b in place.
        std::unique_ptr<double[]> pack;
        if (g.k <= kMaxPackedK) pack.reset(new (std::nothrow) double[static_cast<std::size_t>(g.k * kTileCols + 1)]);
        for (std::int64_t t = t0; t < t1; ++t) {
          const std::int64_t i0 = (t / col_tiles) * kTileRows;
          const std::int64_t j0 = (t % col_tiles) * kTileCols;
          const std::int64_t i1 = std::min(g.m, i0 + kTileRows);
          const std::int64_t j1 = std::min(g.n, j0 + kTileCols);
#if defined(__x86_64__)
          if (avx2) {
            matmul_tile_avx2(g, i0, i1, j0, j1, pack.get());
            continue;
          }
#else
          (void)avx2;
#endif
          matmul_tile_scalar(g, i0, i1, j0, j1);
        }
      },
      std::max<std::int64_t>(1, kMatmulGrain / per_tile));
}

}  // namespace zek::products

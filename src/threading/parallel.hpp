// Parallel loops over flat index ranges, as thin layers over `join` and the
// adaptive splitter: a range of m >= 2 elements is cut at its lower half's end,
// floor(m/2); the lower half runs at once, the upper half waits for a thief.
// A piece that is not cut is handed whole to a leaf, which walks it in
// increasing index order on one worker.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>

#include "threading/pool.hpp"

namespace quvo {

// How deep to keep cutting. The budget starts at the pool's worker count and
// halves at each cut; a piece that was stolen renews it, since a thief means
// there are idle workers that could take more.
class Splitter {
public:
    explicit Splitter(std::size_t workers) noexcept : splits_(workers), workers_(workers) {}

    bool try_split(bool migrated) noexcept {
        if (migrated) {
            splits_ = std::max(workers_, splits_ / 2);
            return true;
        }
        if (splits_ > 0) {
            splits_ /= 2;
            return true;
        }
        return false;
    }

private:
    std::size_t splits_;
    std::size_t workers_;
};

// Runs `loop` where a parallel loop of `length` elements belongs: inside the
// current worker's pool, or handed into the default pool while the caller
// blocks. A loop of fewer than two elements has nothing to share and runs on the
// calling thread, but still brings the default pool up.
template <class Loop>
decltype(auto) run_loop(std::size_t length, Loop&& loop) {
    if (WorkerThread::current() != nullptr) return loop();
    ThreadPool& pool = default_pool();
    if (length < 2) return loop();
    return pool.install(loop);
}

namespace detail {

template <class Leaf>
void split_for(std::size_t lo, std::size_t hi, Splitter splitter, bool migrated, Leaf& leaf) {
    const std::size_t m = hi - lo;
    if (m >= 2 && splitter.try_split(migrated)) {
        const std::size_t mid = lo + m / 2;
        join_context([&](bool stolen) { split_for(lo, mid, splitter, stolen, leaf); },
                     [&](bool stolen) { split_for(mid, hi, splitter, stolen, leaf); });
    } else {
        leaf(lo, hi);
    }
}

template <class R, class Reduce>
R split_reduce(std::size_t lo, std::size_t hi, Splitter splitter, bool migrated, const Reduce& reduce) {
    const std::size_t m = hi - lo;
    if (m >= 2 && splitter.try_split(migrated)) {
        const std::size_t mid = lo + m / 2;
        R left = reduce.identity;
        R right = reduce.identity;
        join_context([&](bool stolen) { left = split_reduce<R>(lo, mid, splitter, stolen, reduce); },
                     [&](bool stolen) { right = split_reduce<R>(mid, hi, splitter, stolen, reduce); });
        return reduce.combine(left, right);
    }
    return reduce.fold_piece(reduce.identity, reduce.data.subspan(lo, m));
}

template <class T, class R, class Fold, class Combine>
struct Reduction {
    std::span<T> data;
    R identity;
    Fold fold_piece;
    Combine combine;
};

}  // namespace detail

// For every i below the shorter length, pairs (write[i], read[i]); `body` gets
// the pairs of one piece as two equally long contiguous spans,
// body(std::span<W> write, std::span<R> read), and runs a plain loop over them.
template <class W, class R, class Body>
void parallel_for_zip(std::span<W> write, std::span<R> read, Body body) {
    const std::size_t length = std::min(write.size(), read.size());
    run_loop(length, [&] {
        auto leaf = [&](std::size_t lo, std::size_t hi) {
            body(write.subspan(lo, hi - lo), read.subspan(lo, hi - lo));
        };
        detail::split_for(0, length, Splitter(current_num_threads()), false, leaf);
    });
}

// Folds each piece from `identity` with fold_piece(acc, piece) and combines the
// results of sibling pieces with combine(lower, upper).
template <class T, class R, class Fold, class Combine>
R parallel_map_reduce(std::span<T> data, R identity, Fold fold_piece, Combine combine) {
    const detail::Reduction<T, R, Fold, Combine> reduce{data, identity, fold_piece, combine};
    return run_loop(data.size(), [&] {
        return detail::split_reduce<R>(0, data.size(), Splitter(current_num_threads()), false, reduce);
    });
}

}  // namespace quvo

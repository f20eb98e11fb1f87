// Winding numbers of many points at once: through a WindingTree, or summed
// over every simplex, on the scheduler's pool in ranges of points; and their
// gradients with respect to the points, from the boundary of the whole mesh.
//
// Each function runs on up to `workers` threads (kel/scheduler.h: ranges of
// points taken in order; `poll` may stop the run between ranges, leaving the
// later points of `out` unwritten; a failed range's exception is rethrown).
// Each point is computed alone: its value does not depend on `workers`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "kel/scheduler.h"
#include "kel/winding_tree.h"

namespace kel {

/// Winding numbers of `count` points (#P by Dim `points`) into `out` (#P,
/// overwritten), through the tree.
template <typename T, std::size_t Dim>
RunEnd winding_numbers(const WindingTree<T, Dim>& tree, const T* points, uint64_t count, T* out,
                       unsigned workers, const std::function<bool(size_t)>& poll = {});

/// The same, summed over all `m` simplices (#S by Dim indices into #V by Dim
/// `vertices`) term by term: the reference the tree is measured against.
template <typename T, std::size_t Dim>
RunEnd winding_numbers_direct(const T* vertices, const uint32_t* simplices, uint32_t m,
                              const T* points, uint64_t count, T* out, unsigned workers,
                              const std::function<bool(size_t)>& poll = {});

/// Gradients of the winding numbers with respect to the points (#P by Dim
/// into `out`, overwritten). Away from the simplices the gradient is that of
/// the closure of the whole mesh (its boundary chain from the tree's root):
/// the closed part is locally constant. A closed mesh gives 0; a point on the
/// boundary, where the winding number is not smooth, gets the terms of the
/// other boundary pieces only.
template <typename T, std::size_t Dim>
RunEnd winding_gradients(const WindingTree<T, Dim>& tree, const T* points, uint64_t count, T* out,
                         unsigned workers, const std::function<bool(size_t)>& poll = {});

/// What each query costs (#P by 3: clusters visited, simplex terms, closure
/// terms; see WindingQueryCost), for benchmarks that say where time goes.
template <typename T, std::size_t Dim>
RunEnd winding_query_costs(const WindingTree<T, Dim>& tree, const T* points, uint64_t count,
                           uint32_t* out, unsigned workers,
                           const std::function<bool(size_t)>& poll = {});

}  // namespace kel

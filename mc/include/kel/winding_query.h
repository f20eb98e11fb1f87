// Winding numbers of many points at once: through a WindingTree, or summed
// over every simplex, spread over threads by points; and their gradients with
// respect to the points, from the boundary of the whole mesh.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "kel/winding_tree.h"

namespace kel {

/// Runs task(begin, end) over ranges that cover [0, count) once, on up to
/// `workers` threads (0: every core), the calling thread among them. The one
/// place where queries are split by points: a shared scheduler takes over here.
/// The first exception a task throws is rethrown after every thread ended.
void for_each_point_range(uint64_t count, unsigned workers,
                          const std::function<void(uint64_t, uint64_t)>& task);

/// Winding numbers of `count` points (#P by Dim `points`) into `out` (#P,
/// overwritten), through the tree, on up to `workers` threads. Each point's
/// value does not depend on `workers`.
template <typename T, std::size_t Dim>
void winding_numbers(const WindingTree<T, Dim>& tree, const T* points, uint64_t count, T* out,
                     unsigned workers);

/// The same, summed over all `m` simplices (#S by Dim indices into #V by Dim
/// `vertices`) term by term: the reference the tree is measured against.
template <typename T, std::size_t Dim>
void winding_numbers_direct(const T* vertices, const uint32_t* simplices, uint32_t m,
                            const T* points, uint64_t count, T* out, unsigned workers);

/// Gradients of the winding numbers with respect to the points (#P by Dim
/// into `out`, overwritten). Away from the simplices the gradient is that of
/// the closure of the whole mesh (its boundary chain from the tree's root):
/// the closed part is locally constant. A closed mesh gives 0; a point on the
/// boundary, where the winding number is not smooth, gets the terms of the
/// other boundary pieces only.
template <typename T, std::size_t Dim>
void winding_gradients(const WindingTree<T, Dim>& tree, const T* points, uint64_t count, T* out,
                       unsigned workers);

/// What each query costs (#P by 3: clusters visited, simplex terms, closure
/// terms; see WindingQueryCost), for benchmarks that say where time goes.
template <typename T, std::size_t Dim>
void winding_query_costs(const WindingTree<T, Dim>& tree, const T* points, uint64_t count,
                         uint32_t* out, unsigned workers);

}  // namespace kel

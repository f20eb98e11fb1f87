// Registration of the voxelization functions of one family and precision.
#pragma once

#include <nanobind/nanobind.h>

namespace kel::binding {

/// voxelize_cf_<p>, voxelize_forward_cf_<p>, voxelize_backward_cf_<p>.
template <typename T>
void def_closed_form(nanobind::module_& m);

/// voxelize_mc_<p>, voxelize_forward_mc_<p>, voxelize_backward_mc_<p>.
template <typename T>
void def_monte_carlo(nanobind::module_& m);

}  // namespace kel::binding

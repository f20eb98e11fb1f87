// Closed-form module functions: validate, then run the 2D or 3D kernel once.
#include <string>

#include "arrays.h"
#include "entry_points.h"
#include "kel/cf2d.h"
#include "kel/cf3d.h"

namespace kel::binding {

using namespace nb::literals;

namespace {

template <typename T>
void voxelize_cf(In<T> vertices, In<uint32_t> simplices, Out<T> occupancy) {
    const ArrayView V = view(vertices), S = view(simplices), G = view(occupancy);
    check_mesh_and_grid(V, S, G);
    const ArrayView* grids[] = {&G};
    check_kernel_inputs<T>(V, S, grids, 1, nullptr);

    const uint32_t n = extent(vertices, 0), m = extent(simplices, 0);
    const size_t dim = vertices.shape(1);
    if (dim == 2) {
        voxelize_cf_2d<T>(vertices.data(), n, simplices.data(), m, occupancy.data(),
                          extent(occupancy, 0), extent(occupancy, 1));
    }
    if (dim == 3) {
        voxelize_cf_3d<T>(vertices.data(), n, simplices.data(), m, occupancy.data(),
                          extent(occupancy, 0), extent(occupancy, 1), extent(occupancy, 2));
    }
}

template <typename T>
void voxelize_forward_cf(In<T> vertices, In<uint32_t> simplices, In<T> occupancy,
                         In<T> d_vertices, Out<T> d_occupancy) {
    const ArrayView V = view(vertices), S = view(simplices), O = view(occupancy),
                    dV = view(d_vertices), dO = view(d_occupancy);
    check_derivatives(V, S, O, dV, dO);
    const ArrayView* grids[] = {&O, &dO};
    check_kernel_inputs<T>(V, S, grids, 2, &dV);

    const uint32_t n = extent(vertices, 0), m = extent(simplices, 0);
    const size_t dim = vertices.shape(1);
    if (dim == 2) {
        voxelize_forward_cf_2d<T>(vertices.data(), n, simplices.data(), m, occupancy.data(),
                                  extent(occupancy, 0), extent(occupancy, 1), d_vertices.data(),
                                  d_occupancy.data());
    }
    if (dim == 3) {
        voxelize_forward_cf_3d<T>(vertices.data(), n, simplices.data(), m, occupancy.data(),
                                  extent(occupancy, 0), extent(occupancy, 1),
                                  extent(occupancy, 2), d_vertices.data(), d_occupancy.data());
    }
}

template <typename T>
void voxelize_backward_cf(In<T> vertices, In<uint32_t> simplices, In<T> occupancy,
                          Out<T> d_vertices, In<T> d_occupancy) {
    const ArrayView V = view(vertices), S = view(simplices), O = view(occupancy),
                    dV = view(d_vertices), dO = view(d_occupancy);
    check_derivatives(V, S, O, dV, dO);
    const ArrayView* grids[] = {&O, &dO};
    check_kernel_inputs<T>(V, S, grids, 2, &dV);

    const uint32_t n = extent(vertices, 0), m = extent(simplices, 0);
    const size_t dim = vertices.shape(1);
    if (dim == 2) {
        voxelize_backward_cf_2d<T>(vertices.data(), n, simplices.data(), m, occupancy.data(),
                                   extent(occupancy, 0), extent(occupancy, 1), d_vertices.data(),
                                   d_occupancy.data());
    }
    if (dim == 3) {
        voxelize_backward_cf_3d<T>(vertices.data(), n, simplices.data(), m, occupancy.data(),
                                   extent(occupancy, 0), extent(occupancy, 1),
                                   extent(occupancy, 2), d_vertices.data(), d_occupancy.data());
    }
}

}  // namespace

template <typename T>
void def_closed_form(nb::module_& m) {
    const std::string p = precision_suffix<T>();
    m.def(("voxelize_cf_" + p).c_str(), &voxelize_cf<T>, "vertices"_a, "simplices"_a,
          "occupancy"_a.noconvert());
    m.def(("voxelize_forward_cf_" + p).c_str(), &voxelize_forward_cf<T>, "vertices"_a,
          "simplices"_a, "occupancy"_a, "d_vertices"_a, "d_occupancy"_a.noconvert());
    m.def(("voxelize_backward_cf_" + p).c_str(), &voxelize_backward_cf<T>, "vertices"_a,
          "simplices"_a, "occupancy"_a, "d_vertices"_a.noconvert(), "d_occupancy"_a);
}

template void def_closed_form<float>(nb::module_&);
template void def_closed_form<double>(nb::module_&);

}  // namespace kel::binding

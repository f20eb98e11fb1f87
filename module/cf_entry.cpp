// Closed-form module functions: validate, then run the 2D or 3D kernel once.
#include <string>

#include "arrays.h"
#include "entry_points.h"
#include "kel/cf2d.h"
#include "kel/cf3d.h"

namespace kel::binding {

using namespace nb::literals;

namespace {

// Builds the occupancy call from the arrays over the whole grid in natural axis order and hands
// run_kernel both the 2D and the 3D kernel, so one binding serves either dimension.
template <typename T>
void voxelize_cf(In<T> vertices, In<uint32_t> simplices, Out<T> occupancy) {
    run_kernel(&voxelize_cf_2d<T>, &voxelize_cf_3d<T>,
               occupancy_call<T>(vertices, simplices, occupancy,
                                 FrameArgs::whole(AxisOrder::Natural)));
}

// The forward pass reads the occupancy and the vertex tangents and writes the occupancy tangents
// into d_occupancy.
template <typename T>
void voxelize_forward_cf(In<T> vertices, In<uint32_t> simplices, In<T> occupancy,
                         In<T> d_vertices, Out<T> d_occupancy) {
    run_kernel(&voxelize_forward_cf_2d<T>, &voxelize_forward_cf_3d<T>,
               forward_call<T>(vertices, simplices, occupancy, d_vertices, d_occupancy,
                               FrameArgs::whole(AxisOrder::Natural)));
}

// The arguments keep the forward order even though here d_vertices is the output and d_occupancy
// the input.
template <typename T>
void voxelize_backward_cf(In<T> vertices, In<uint32_t> simplices, In<T> occupancy,
                          Out<T> d_vertices, In<T> d_occupancy) {
    run_kernel(&voxelize_backward_cf_2d<T>, &voxelize_backward_cf_3d<T>,
               backward_call<T>(vertices, simplices, occupancy, d_vertices, d_occupancy,
                                FrameArgs::whole(AxisOrder::Natural)));
}

}  // namespace

// Each output argument is noconvert, so nanobind rejects an array it would have to convert instead
// of writing into a temporary copy the caller never sees.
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

// The template is only declared in entry_points.h, so these explicit instantiations are what
// module.cpp links against for float and double.
template void def_closed_form<float>(nb::module_&);
template void def_closed_form<double>(nb::module_&);

}  // namespace kel::binding

// The extension module kel_ext: attributes, enumerations, log sink and the
// registration of every function, in a fixed order.
#include <nanobind/nanobind.h>

#include "entry_points.h"
#include "kel/logger.h"
#include "kel/types.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Writes one finished log line plus a newline to whatever sys.stdout is now.
// Runs with the interpreter lock held (no module function releases it); a
// failing write raises nb::python_error, which leaves the logging call.
void python_log_sink(const char* line) {
    nb::str text(line);
    nb::object write = nb::module_::import_("sys").attr("stdout").attr("write");
    write(text);
    write(nb::str("\n"));
}

}  // namespace

NB_MODULE(kel_ext, m) {
    m.attr("__version__") = KEL_VERSION;

    m.def("build_type", []() { return KEL_BUILD_TYPE; });

    nb::enum_<kel::SamplingFlagBits>(m, "SamplingFlags", nb::is_arithmetic())
        .value("Empty", kel::SamplingFlagBits::Empty)
        .value("Adaptive", kel::SamplingFlagBits::Adaptive)
        .value("Stratified", kel::SamplingFlagBits::Stratified);

    m.attr("DefaultSamplingFlags") = nb::int_(kel::DefaultSamplingFlags);

    // Registration order: per precision, the Monte-Carlo then the closed-form family.
    kel::binding::def_monte_carlo<float>(m);
    kel::binding::def_closed_form<float>(m);
    kel::binding::def_monte_carlo<double>(m);
    kel::binding::def_closed_form<double>(m);

    nb::enum_<kel::LogLevel> log_level(m, "LogLevel");
    for (uint32_t i = 0; i < 5; ++i)
        log_level.value(kel::level_names[i], static_cast<kel::LogLevel>(i));

    m.def("set_log_level", [](kel::LogLevel level) { kel::set_log_level(level); }, "log_level"_a);

    kel::set_log_callback(python_log_sink);
}

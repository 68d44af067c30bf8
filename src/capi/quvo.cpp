// The six exported C functions over the solver core. Each one checks its pointers
// and lengths itself, works on a private copy of the caller's field, turns a
// KernelError into a status code, and lets nothing unwind into its C caller.
#include "quvo.h"

#include <pthread.h>

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <source_location>
#include <span>
#include <type_traits>
#include <unistd.h>
#include <utility>

#include "grid/buffer.hpp"
#include "grid/complex.hpp"
#include "grid/errors.hpp"
#include "grid/fatal.hpp"
#include "grid/records.hpp"
#include "kernel/kernel.hpp"

static_assert(sizeof(QuvoGridDesc) == 48 && alignof(QuvoGridDesc) == 8);
static_assert(offsetof(QuvoGridDesc, nx) == 0 && offsetof(QuvoGridDesc, ny) == 8 &&
              offsetof(QuvoGridDesc, nz) == 16 && offsetof(QuvoGridDesc, Lx) == 24 &&
              offsetof(QuvoGridDesc, Ly) == 32 && offsetof(QuvoGridDesc, Lz) == 40);
static_assert(sizeof(QuvoConfigDesc) == 32 && alignof(QuvoConfigDesc) == 8);
static_assert(offsetof(QuvoConfigDesc, dt) == 0 && offsetof(QuvoConfigDesc, reserved) == 8 &&
              sizeof(QuvoConfigDesc::reserved) == 8 &&
              offsetof(QuvoConfigDesc, poisson_scale) == 16 &&
              offsetof(QuvoConfigDesc, threads) == 24 && sizeof(QuvoConfigDesc::threads) == 4);
static_assert(sizeof(QuvoDiagnosticsRecord) == 24 && alignof(QuvoDiagnosticsRecord) == 8);
static_assert(offsetof(QuvoDiagnosticsRecord, mass) == 0 &&
              offsetof(QuvoDiagnosticsRecord, max_density) == 8 &&
              offsetof(QuvoDiagnosticsRecord, l2_norm) == 16);
static_assert(sizeof(QuvoSummaryRecord) == 48 && alignof(QuvoSummaryRecord) == 8);
static_assert(offsetof(QuvoSummaryRecord, initial_mass) == 0 &&
              offsetof(QuvoSummaryRecord, final_mass) == 8 &&
              offsetof(QuvoSummaryRecord, min_mass) == 16 &&
              offsetof(QuvoSummaryRecord, max_mass) == 24 &&
              offsetof(QuvoSummaryRecord, max_mass_drift) == 32 &&
              offsetof(QuvoSummaryRecord, steps) == 40);
// psi is copied byte for byte between the caller's values and the core's.
static_assert(sizeof(QuvoComplex128) == sizeof(quvo::complex128));

// The handle is one heap block holding the kernel record.
struct QuvoKernel {
    quvo::Kernel kernel;
};

namespace {

std::int32_t status_of(const quvo::KernelError& error) noexcept {
    using Kind = quvo::KernelError::Kind;
    switch (error.kind()) {
        case Kind::InvalidShape:
        case Kind::InvalidLengths:
        case Kind::IndexOutOfBounds:
            return QUVO_ERR_INVALID;
        default:
            return QUVO_ERR_FAILED;
    }
}

// The status is the last write into the caller's memory.
std::int32_t finish(std::int32_t* status, std::int32_t value) noexcept {
    if (status != nullptr) *status = value;
    return value;
}

[[noreturn]] void end_process_at_boundary() noexcept {
    static constexpr char text[] =
        "fatal error at the quvo C interface boundary; the process ends\n";
    ssize_t ignored = write(STDERR_FILENO, text, sizeof text - 1);
    (void)ignored;
    std::abort();
}

// Runs one call's body; a C caller cannot receive an exception, so every fatal
// error ends the process here, after its report.
//
// A call is never cancelled part-way: its waits for pool workers are
// cancellation points, and workers may still be using its stack. Cancellation
// is held off while the body runs; the caller's setting is restored afterwards,
// outside this noexcept frame (see ending_in_cancellation_point).
template <class Body>
auto at_boundary(int& caller_cancel_state, Body&& body) noexcept -> decltype(body()) {
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &caller_cancel_state);
    try {
        return body();
    } catch (const quvo::FatalError&) {
        // fatal() wrote the report before throwing.
    } catch (const std::bad_alloc&) {
        // Every allocation of the core reports its own size; one that surfaces as
        // bad_alloc carries none.
        quvo::allocation_failed(0);
    } catch (const std::exception& e) {
        quvo::report_fatal(e.what(), std::source_location::current());
    } catch (...) {
        quvo::report_fatal("unknown exception", std::source_location::current());
    }
    end_process_at_boundary();
}

// A call whose results are all stored through pointers: run at the boundary,
// then the caller's cancellation setting restored, and a request that came in
// during the call takes effect here, once everything is stored. A host's loop
// of calls thus stays cancellable; a thread with cancellation disabled is not
// cancelled.
template <class Body>
auto ending_in_cancellation_point(Body&& body) -> decltype(body()) {
    int caller_cancel_state = PTHREAD_CANCEL_ENABLE;
    const auto restore_and_test = [&] {
        pthread_setcancelstate(caller_cancel_state, nullptr);
        pthread_testcancel();
    };
    if constexpr (std::is_void_v<decltype(body())>) {
        at_boundary(caller_cancel_state, body);
        restore_and_test();
    } else {
        const auto result = at_boundary(caller_cancel_state, body);
        restore_and_test();
        return result;
    }
}

quvo::Buffer<quvo::complex128> private_copy(const QuvoComplex128* psi, std::uint64_t len) {
    quvo::Buffer<quvo::complex128> copy(len);
    std::memcpy(static_cast<void*>(copy.data()), psi, len * sizeof(quvo::complex128));
    return copy;
}

void write_back(QuvoComplex128* psi, const quvo::Buffer<quvo::complex128>& copy) noexcept {
    std::memcpy(psi, static_cast<const void*>(copy.data()), copy.size() * sizeof(quvo::complex128));
}

// The step functions' own tests, in their order: the length is tested before
// psi, so a NULL psi with a wrong length is a mismatch.
std::int32_t check_step_arguments(const QuvoKernel* kernel, const QuvoComplex128* psi,
                                  std::uint64_t len) noexcept {
    if (kernel == nullptr) return QUVO_ERR_NULL;
    if (len != kernel->kernel.point_count()) return QUVO_ERR_INVALID;
    if (psi == nullptr) return QUVO_ERR_NULL;
    return QUVO_OK;
}

}  // namespace

extern "C" {

void quvo_version(std::int32_t* major, std::int32_t* minor, std::int32_t* patch) {
    if (major != nullptr) *major = QUVO_VERSION_MAJOR;
    if (minor != nullptr) *minor = QUVO_VERSION_MINOR;
    if (patch != nullptr) *patch = QUVO_VERSION_PATCH;
}

QuvoKernel* quvo_create(QuvoGridDesc grid_desc, QuvoConfigDesc config_desc, std::int32_t* status) {
    int cancel_state = PTHREAD_CANCEL_ENABLE;
    QuvoKernel* const made = at_boundary(cancel_state, [&]() -> QuvoKernel* {
        const quvo::Grid grid{{grid_desc.nx, grid_desc.ny, grid_desc.nz},
                              {grid_desc.Lx, grid_desc.Ly, grid_desc.Lz}};
        if (!quvo::Grid::validate(grid)) {
            finish(status, QUVO_ERR_INVALID);
            return nullptr;
        }
        quvo::Config config;
        config.dt = config_desc.dt;
        config.poisson_scale = config_desc.poisson_scale;
        if (config_desc.threads != 0) config.threads = config_desc.threads;

        quvo::Result<quvo::Kernel> built = quvo::Kernel::create(grid, config);
        if (!built) {
            finish(status, status_of(built.error()));
            return nullptr;
        }
        auto* handle = new (std::nothrow) QuvoKernel{std::move(built).value()};
        if (handle == nullptr) quvo::allocation_failed(sizeof(QuvoKernel));
        finish(status, QUVO_OK);
        return handle;
    });
    // The handle is returned, not stored: a thread ended here would lose it. A
    // request that came in stays pending for the caller's next cancellation point.
    pthread_setcancelstate(cancel_state, nullptr);
    return made;
}

void quvo_destroy(QuvoKernel* kernel) {
    ending_in_cancellation_point([&] { delete kernel; });
}

std::int32_t quvo_diagnostics(const QuvoKernel* kernel, const QuvoComplex128* psi, std::uint64_t len,
                              QuvoDiagnosticsRecord* out, std::int32_t* status) {
    return ending_in_cancellation_point([&]() -> std::int32_t {
        if (kernel == nullptr || psi == nullptr || out == nullptr) {
            return finish(status, QUVO_ERR_NULL);
        }
        const quvo::Kernel& k = kernel->kernel;
        if (len != k.point_count()) return finish(status, QUVO_ERR_FAILED);

        quvo::Result<quvo::Diagnostics> measured = [&] {
            const quvo::Buffer<quvo::complex128> copy = private_copy(psi, len);
            return k.diagnostics(copy.span());
        }();
        if (!measured) return finish(status, status_of(measured.error()));
        const quvo::Diagnostics& d = measured.value();
        out->mass = d.mass;
        out->max_density = d.max_density;
        out->l2_norm = d.l2_norm;
        return finish(status, QUVO_OK);
    });
}

std::int32_t quvo_step(QuvoKernel* kernel, QuvoComplex128* psi, std::uint64_t len,
                       std::int32_t* status) {
    return ending_in_cancellation_point([&]() -> std::int32_t {
        if (const std::int32_t s = check_step_arguments(kernel, psi, len); s != QUVO_OK) {
            return finish(status, s);
        }
        quvo::Kernel& k = kernel->kernel;
        quvo::Buffer<quvo::complex128> copy = private_copy(psi, len);
        const quvo::Result<quvo::Diagnostics> stepped = k.step(copy.span());
        if (!stepped) return finish(status, status_of(stepped.error()));
        write_back(psi, copy);
        return finish(status, QUVO_OK);
    });
}

std::int32_t quvo_step_n(QuvoKernel* kernel, QuvoComplex128* psi, std::uint64_t len,
                         std::uint64_t steps, QuvoSummaryRecord* out, std::int32_t* status) {
    return ending_in_cancellation_point([&]() -> std::int32_t {
        if (const std::int32_t s = check_step_arguments(kernel, psi, len); s != QUVO_OK) {
            return finish(status, s);
        }
        quvo::Kernel& k = kernel->kernel;
        quvo::Buffer<quvo::complex128> copy = private_copy(psi, len);
        const quvo::Result<quvo::DiagnosticsSummary> run = k.step_n(copy.span(), steps);
        if (!run) return finish(status, status_of(run.error()));
        const quvo::DiagnosticsSummary& s = run.value();

        // The drift is reported relative to the initial mass. A NaN initial mass
        // compares unequal to zero and gives a NaN drift.
        double relative_drift;
        if (s.initial_mass != 0.0) {
            relative_drift = s.max_mass_drift / std::fabs(s.initial_mass);
        } else if (s.final_mass == 0.0 && s.min_mass == 0.0 && s.max_mass == 0.0) {
            relative_drift = +0.0;
        } else {
            // Mass appeared from nothing: no relative drift exists, and the run is discarded.
            return finish(status, QUVO_ERR_INVALID);
        }

        write_back(psi, copy);
        if (out != nullptr) {
            out->initial_mass = s.initial_mass;
            out->final_mass = s.final_mass;
            out->min_mass = s.min_mass;
            out->max_mass = s.max_mass;
            out->max_mass_drift = relative_drift;
            out->steps = s.steps;
        }
        return finish(status, QUVO_OK);
    });
}

}  // extern "C"

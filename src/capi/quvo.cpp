// The six exported C functions over the solver core. Each one checks its pointers
// and lengths itself, works on a private copy of the caller's field, turns a
// KernelError into a status code, and lets nothing unwind into its C caller.
#include "quvo.h"

#include <poll.h>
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
// error ends the process here, after its report. The caller holds cancellation
// off around it (see hold_cancellation), so no cancellation unwinds through here.
template <class Body>
auto at_boundary(Body&& body) noexcept -> decltype(body()) {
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

// A call is never cancelled part-way: its waits for pool workers are
// cancellation points, and workers may still be using its stack. Each exported
// function holds cancellation off around its body and puts the caller's
// setting back as it returns, where a request that came in meanwhile acts.
//
// A request may act at any instruction of a thread with asynchronous
// cancellation, so the exported functions and the helpers below keep frames
// that unwind without a handler (nothing with a destructor, no try, no
// noexcept): an unwind that starts in a frame with a handler table but outside
// its call sites ends the process. The bodies run in frames of their own.
// Nor does AddressSanitizer guard these frames' variables: it would not clear
// the guards of a frame that a cancellation unwinds, and would then report the
// thread's own later use of that stack.
#define QUVO_CANCELLABLE_FRAME __attribute__((no_sanitize_address))

struct HeldCancellation {
    int type;
    int state;
};

// The type goes to deferred before cancellation is disabled: while the type is
// asynchronous the C library acts on a request even when cancellation is
// disabled.
QUVO_CANCELLABLE_FRAME
inline HeldCancellation hold_cancellation() {
    int type = PTHREAD_CANCEL_DEFERRED;
    int state = PTHREAD_CANCEL_ENABLE;
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &type);
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
    return {type, state};
}

// For the calls that wait for pool workers. A request made while the thread was
// asynchronous travels as a signal, which may arrive late: after the call has
// begun, or after the host itself went back to deferred (setting the type makes
// no system call) or disabled cancellation before the call. Arriving outside a
// blocking call it is only recorded. But the C library's blocking calls (thread
// joins, condition waits) are asynchronously cancellable while they block,
// whatever the state, so arriving in one of the call's waits it would end the
// thread part-way; and each such call waits, before it returns, for a signal
// that is on its way. So these calls first make one such call that returns at
// once: it either ends the thread here, before the call has done anything, or
// returns with no signal on its way. Requests made later, with cancellation
// disabled, are not sent as signals. The other calls make no blocking call, so
// there a late signal is only recorded, like a request made during the call:
// quvo_destroy then frees the kernel before a deferred request acts, which a
// host's cleanup handler relies on.
QUVO_CANCELLABLE_FRAME
inline HeldCancellation hold_cancellation_for_waits() {
    const HeldCancellation held = hold_cancellation();
    poll(nullptr, 0, 0);
    return held;
}

// Puts the caller's setting back; with the asynchronous type, a request that
// came in during the call ends the thread here, after everything the call
// stored.
QUVO_CANCELLABLE_FRAME
inline void release_cancellation(HeldCancellation held) {
    pthread_setcancelstate(held.state, nullptr);
    pthread_setcanceltype(held.type, nullptr);
}

// As release_cancellation, and a deferred request that came in during the call
// acts here too, once everything is stored: a host's loop of calls whose
// results are all stored through pointers stays cancellable. A thread with
// cancellation disabled is not cancelled.
QUVO_CANCELLABLE_FRAME
inline void release_cancellation_and_test(HeldCancellation held) {
    release_cancellation(held);
    pthread_testcancel();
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

// The bodies of the exported functions, each in a frame of its own (see
// HeldCancellation).

[[gnu::noinline]] QuvoKernel* create(QuvoGridDesc grid_desc, QuvoConfigDesc config_desc,
                                     std::int32_t* status) noexcept {
    return at_boundary([&]() -> QuvoKernel* {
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
}

[[gnu::noinline]] void destroy(QuvoKernel* kernel) noexcept {
    at_boundary([&] { delete kernel; });
}

[[gnu::noinline]] std::int32_t diagnostics(const QuvoKernel* kernel, const QuvoComplex128* psi,
                                           std::uint64_t len, QuvoDiagnosticsRecord* out,
                                           std::int32_t* status) noexcept {
    return at_boundary([&]() -> std::int32_t {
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

[[gnu::noinline]] std::int32_t step(QuvoKernel* kernel, QuvoComplex128* psi, std::uint64_t len,
                                    std::int32_t* status) noexcept {
    return at_boundary([&]() -> std::int32_t {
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

[[gnu::noinline]] std::int32_t step_n(QuvoKernel* kernel, QuvoComplex128* psi, std::uint64_t len,
                                      std::uint64_t steps, QuvoSummaryRecord* out,
                                      std::int32_t* status) noexcept {
    return at_boundary([&]() -> std::int32_t {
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

}  // namespace

extern "C" {

// Held like the others, so that an asynchronous request never leaves only some
// of the three numbers stored.
QUVO_CANCELLABLE_FRAME
void quvo_version(std::int32_t* major, std::int32_t* minor, std::int32_t* patch) {
    const HeldCancellation held = hold_cancellation();
    if (major != nullptr) *major = QUVO_VERSION_MAJOR;
    if (minor != nullptr) *minor = QUVO_VERSION_MINOR;
    if (patch != nullptr) *patch = QUVO_VERSION_PATCH;
    release_cancellation(held);
}

QUVO_CANCELLABLE_FRAME
QuvoKernel* quvo_create(QuvoGridDesc grid, QuvoConfigDesc config, std::int32_t* status) {
    const HeldCancellation held = hold_cancellation();
    QuvoKernel* const made = create(grid, config, status);
    // The handle is returned, not stored, so a deferred request is left pending
    // for the caller's next cancellation point rather than losing it. An
    // asynchronous one acts as the type is put back, and the handle is lost.
    release_cancellation(held);
    return made;
}

QUVO_CANCELLABLE_FRAME
void quvo_destroy(QuvoKernel* kernel) {
    const HeldCancellation held = hold_cancellation();
    destroy(kernel);
    release_cancellation_and_test(held);
}

QUVO_CANCELLABLE_FRAME
std::int32_t quvo_diagnostics(const QuvoKernel* kernel, const QuvoComplex128* psi, std::uint64_t len,
                              QuvoDiagnosticsRecord* out, std::int32_t* status) {
    const HeldCancellation held = hold_cancellation_for_waits();
    const std::int32_t result = diagnostics(kernel, psi, len, out, status);
    release_cancellation_and_test(held);
    return result;
}

QUVO_CANCELLABLE_FRAME
std::int32_t quvo_step(QuvoKernel* kernel, QuvoComplex128* psi, std::uint64_t len,
                       std::int32_t* status) {
    const HeldCancellation held = hold_cancellation_for_waits();
    const std::int32_t result = step(kernel, psi, len, status);
    release_cancellation_and_test(held);
    return result;
}

QUVO_CANCELLABLE_FRAME
std::int32_t quvo_step_n(QuvoKernel* kernel, QuvoComplex128* psi, std::uint64_t len,
                         std::uint64_t steps, QuvoSummaryRecord* out, std::int32_t* status) {
    const HeldCancellation held = hold_cancellation_for_waits();
    const std::int32_t result = step_n(kernel, psi, len, steps, out, status);
    release_cancellation_and_test(held);
    return result;
}

}  // extern "C"

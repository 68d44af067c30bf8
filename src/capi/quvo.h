/*
 * quvo: a split-step solver for the Schroedinger-Poisson system on a periodic
 * three-dimensional grid. This header is the library's C interface; it is valid
 * C99 and C++.
 *
 * Status codes: every call that takes a `status` pointer stores its status there
 * (when the pointer is not NULL) as the last write into the caller's memory, and
 * the calls that return a status return the same value.
 *
 * The field psi is always the caller's: nx*ny*nz complex values in C order
 * (element (i0, i1, i2) at (i0*ny + i1)*nz + i2). The step calls work on a
 * private copy and write it back only when the whole call succeeds.
 *
 * No function takes a lock: one handle must not be stepped from two threads at
 * once, while several quvo_diagnostics calls may share a handle.
 */
#ifndef QUVO_H
#define QUVO_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
#define QUVO_API __attribute__((visibility("default")))
#else
#define QUVO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define QUVO_VERSION_MAJOR 0
#define QUVO_VERSION_MINOR 2
#define QUVO_VERSION_PATCH 1

/* Status codes (int32_t). */
#define QUVO_OK 0          /* success */
#define QUVO_ERR_NULL 1    /* a required pointer argument is NULL */
#define QUVO_ERR_INVALID 2 /* rejected grid, wrong psi length in a step call, zero initial mass */
#define QUVO_ERR_FAILED 3  /* other failure, or a wrong psi length in quvo_diagnostics */

/* The periodic box: point counts and edge lengths. */
typedef struct QuvoGridDesc {
    uint64_t nx;
    uint64_t ny;
    uint64_t nz; /* contiguous in psi */
    double Lx;
    double Ly;
    double Lz;
} QuvoGridDesc;

typedef struct QuvoConfigDesc {
    double dt;
    uint64_t reserved; /* never read: any content is accepted */
    double poisson_scale;
    uint32_t threads;  /* 0: the process-wide default pool; n: a pool of n workers per phase */
    uint32_t padding;  /* completes the record to 32 bytes; never read */
} QuvoConfigDesc;

typedef struct QuvoDiagnosticsRecord {
    double mass;
    double max_density;
    double l2_norm;
} QuvoDiagnosticsRecord;

typedef struct QuvoSummaryRecord {
    double initial_mass;
    double final_mass;
    double min_mass;
    double max_mass;
    double max_mass_drift; /* largest |mass - initial_mass| divided by |initial_mass| */
    uint64_t steps;
} QuvoSummaryRecord;

/* One complex128 value: the layout of C's double _Complex and of NumPy's complex128. */
typedef struct QuvoComplex128 {
    double re;
    double im;
} QuvoComplex128;

/* A kernel: tables, FFT plans and work buffers for one grid. */
typedef struct QuvoKernel QuvoKernel;

/* Stores 0, 2 and 1 through the pointers that are not NULL. */
QUVO_API void quvo_version(int32_t* major, int32_t* minor, int32_t* patch);

/* A new kernel, or NULL with status QUVO_ERR_INVALID for a grid with a zero count or a
 * length that is not finite and positive. dt and poisson_scale are used as given. */
QUVO_API QuvoKernel* quvo_create(QuvoGridDesc grid, QuvoConfigDesc config, int32_t* status);

/* Releases a kernel; NULL is ignored. */
QUVO_API void quvo_destroy(QuvoKernel* kernel);

/* Measures psi (len values) into *out. */
QUVO_API int32_t quvo_diagnostics(const QuvoKernel* kernel, const QuvoComplex128* psi,
                                  uint64_t len, QuvoDiagnosticsRecord* out, int32_t* status);

/* Advances psi (len values) by one step. */
QUVO_API int32_t quvo_step(QuvoKernel* kernel, QuvoComplex128* psi, uint64_t len,
                           int32_t* status);

/* Advances psi by `steps` steps; the summary goes to *out when out is not NULL. */
QUVO_API int32_t quvo_step_n(QuvoKernel* kernel, QuvoComplex128* psi, uint64_t len,
                             uint64_t steps, QuvoSummaryRecord* out, int32_t* status);

#ifdef __cplusplus
} /* extern "C" */
#endif

#ifndef __cplusplus
/* The record layouts are part of the interface. C99 has no _Static_assert, so a
 * failed check makes an array of negative size. */
#define QUVO_LAYOUT_CHECK(name, cond) typedef char quvo_layout_check_##name[(cond) ? 1 : -1]
QUVO_LAYOUT_CHECK(grid_size, sizeof(QuvoGridDesc) == 48);
QUVO_LAYOUT_CHECK(grid_nz, offsetof(QuvoGridDesc, nz) == 16);
QUVO_LAYOUT_CHECK(grid_Lx, offsetof(QuvoGridDesc, Lx) == 24);
QUVO_LAYOUT_CHECK(grid_Lz, offsetof(QuvoGridDesc, Lz) == 40);
QUVO_LAYOUT_CHECK(config_size, sizeof(QuvoConfigDesc) == 32);
QUVO_LAYOUT_CHECK(config_reserved, offsetof(QuvoConfigDesc, reserved) == 8);
QUVO_LAYOUT_CHECK(config_scale, offsetof(QuvoConfigDesc, poisson_scale) == 16);
QUVO_LAYOUT_CHECK(config_threads, offsetof(QuvoConfigDesc, threads) == 24);
QUVO_LAYOUT_CHECK(diagnostics_size, sizeof(QuvoDiagnosticsRecord) == 24);
QUVO_LAYOUT_CHECK(diagnostics_l2, offsetof(QuvoDiagnosticsRecord, l2_norm) == 16);
QUVO_LAYOUT_CHECK(summary_size, sizeof(QuvoSummaryRecord) == 48);
QUVO_LAYOUT_CHECK(summary_drift, offsetof(QuvoSummaryRecord, max_mass_drift) == 32);
QUVO_LAYOUT_CHECK(summary_steps, offsetof(QuvoSummaryRecord, steps) == 40);
QUVO_LAYOUT_CHECK(complex_size, sizeof(QuvoComplex128) == 16);
#undef QUVO_LAYOUT_CHECK
#endif

#endif /* QUVO_H */

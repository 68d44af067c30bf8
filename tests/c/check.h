/* A few checks and fixtures shared by the C tests of libquvo (C99). */
#ifndef QUVO_TEST_CHECK_H
#define QUVO_TEST_CHECK_H

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quvo.h"

/* These counters are shared by every check in one test program; being static in a header, each
   translation unit that includes it gets its own pair. */
static int check_failed;
static int check_run;

/* Each evaluation adds to check_run and each failure to check_failed; the do/while(0) makes the
   macro a single statement after an unbraced if or before an else. */
#define CHECK_AT(cond, file, line, what)                                                       \
    do {                                                                                       \
        check_run++;                                                                           \
        if (!(cond)) {                                                                         \
            check_failed++;                                                                    \
            fprintf(stderr, "%s:%d: check failed: %s (%s)\n", file, line, #cond, what);        \
        }                                                                                      \
    } while (0)

/* `what` names the case of a table that failed. */
#define CHECK_CASE(cond, what) CHECK_AT(cond, __FILE__, __LINE__, what)
/* Plain checks pass an empty case name, so their failure line ends with "()". */
#define CHECK(cond) CHECK_AT(cond, __FILE__, __LINE__, "")

/* Closing line of every test program; its exit code is the verdict. */
static inline int check_summary(void) {
    /* The passed count is derived: with 10 run and 2 failed it prints "8 passed, 2 failed". */
    printf("%d passed, %d failed\n", check_run - check_failed, check_failed);
    return check_failed == 0 ? 0 : 1;
}

static inline QuvoGridDesc grid_desc(uint64_t nx, uint64_t ny, uint64_t nz, double lx, double ly,
                              double lz) {
    QuvoGridDesc g;
    g.nx = nx;
    g.ny = ny;
    g.nz = nz;
    g.Lx = lx;
    g.Ly = ly;
    g.Lz = lz;
    return g;
}

/* The whole record is zeroed first, so the fields not set here, such as reserved and padding, hold
   0 rather than leftover stack bytes. */
static inline QuvoConfigDesc config_desc(double dt, double poisson_scale, uint32_t threads) {
    QuvoConfigDesc c;
    memset(&c, 0, sizeof c);
    c.dt = dt;
    c.poisson_scale = poisson_scale;
    c.threads = threads;
    return c;
}

static inline QuvoKernel* must_create(QuvoGridDesc g, QuvoConfigDesc c) {
    /* Status starts at -1, so a create that returns without writing it still fails the check
       below. */
    int32_t status = -1;
    QuvoKernel* k = quvo_create(g, c, &status);
    if (k == NULL || status != QUVO_OK) {
        fprintf(stderr, "quvo_create failed with status %d\n", (int)status);
        /* Exit code 2 marks a broken setup, apart from the 1 that check_summary returns for failed
           checks. */
        exit(2);
    }
    return k;
}

static inline QuvoComplex128* alloc_field(uint64_t n) {
    /* calloc zeroes the memory, so every point starts as 0+0i. */
    QuvoComplex128* psi = (QuvoComplex128*)calloc((size_t)n, sizeof *psi);
    if (psi == NULL) {
        fputs("out of memory in the test\n", stderr);
        exit(2);
    }
    return psi;
}

static inline QuvoComplex128* copy_field(const QuvoComplex128* psi, uint64_t n) {
    QuvoComplex128* copy = alloc_field(n);
    /* Copies exactly n points, so the source must hold at least n of them. */
    memcpy(copy, psi, (size_t)n * sizeof *psi);
    return copy;
}

/* A smooth periodic field on an nx*ny*nz grid of a box of edge length 1: a
 * Gaussian bump with a travelling phase, so every step changes it. */
static inline void fill_smooth(QuvoComplex128* psi, uint64_t nx, uint64_t ny, uint64_t nz) {
    const double two_pi = 6.283185307179586;
    uint64_t i0, i1, i2;
    for (i0 = 0; i0 < nx; i0++) {
        for (i1 = 0; i1 < ny; i1++) {
            for (i2 = 0; i2 < nz; i2++) {
                /* Coordinates run from -0.5 to just below 0.5, centring the bump on the grid; nx=4
                   gives x = -0.5, -0.25, 0, 0.25. */
                const double x = (double)i0 / (double)nx - 0.5;
                const double y = (double)i1 / (double)ny - 0.5;
                const double z = (double)i2 / (double)nz - 0.5;
                /* The +0.1 floor keeps the amplitude, and so the density, above zero at every
                   point. */
                const double amp = exp(-(x * x + y * y + z * z) / 0.05) + 0.1;
                /* The phase makes whole turns across the box, two along x and one along y, so it
                   joins up at the periodic edges. */
                const double phase = two_pi * (2.0 * x + y);
                /* The index is row-major with i2 fastest: point (1,0,2) of a 4x4x4 grid lands at
                   (1*4+0)*4+2 = 18. */
                QuvoComplex128* v = &psi[(i0 * ny + i1) * nz + i2];
                v->re = amp * cos(phase);
                v->im = amp * sin(phase);
            }
        }
    }
}

/* Compares raw bytes, so -0.0 differs from 0.0 and a NaN matches a NaN with identical bits, as
   bit-for-bit checks need. */
static inline int same_bits(const void* a, const void* b, size_t bytes) {
    return memcmp(a, b, bytes) == 0;
}

#endif /* QUVO_TEST_CHECK_H */

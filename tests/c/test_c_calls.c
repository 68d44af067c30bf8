/* The pointer and length tests of quvo_diagnostics, quvo_step and quvo_step_n, in
 * their order, and what a successful measurement and step produce. */
#include "check.h"

/* A 2 by 3 by 4 grid, so N is 24. Every valid call passes exactly this length, and the length
   cases are built around it (N - 1 = 23, N + 1 = 25). */
enum { NX = 2, NY = 3, NZ = 4, N = NX * NY * NZ };

/* One handle is shared by every test. main creates it on a 1.5 by 2.0 by 0.75 box with dt 0.01 and
   one worker, and destroys it at the end. */
static QuvoKernel* kernel;
/* The buffer each call receives. reset_field refills it from `original` before every call, so a
   call that writes to psi shows up in a bitwise comparison. */
static QuvoComplex128 field[N];
static QuvoComplex128 original[N];

/* Which arguments a case passes: the real ones or NULL. */
enum { REAL = 0, NUL = 1 };

/* One row of a check table. The *_arg fields choose REAL or NUL for each pointer, len is passed
   unchanged, and expected is both the return value and the status the call must report. */
struct CallCase {
    const char* what;
    int kernel_arg;
    int psi_arg;
    uint64_t len;
    int out_arg;
    int32_t expected;
};

static QuvoKernel* pick_kernel(int arg) { return arg == NUL ? NULL : kernel; }
static QuvoComplex128* pick_psi(int arg) { return arg == NUL ? NULL : field; }

static void reset_field(void) { memcpy(field, original, sizeof field); }

/* For quvo_diagnostics, a NULL pointer wins over a bad length: "psi NULL and wrong len" still
   expects QUVO_ERR_NULL. A non-NULL call with any length other than N, including 0 and UINT64_MAX,
   gives QUVO_ERR_FAILED. */
static void test_diagnostics_checks(void) {
    const struct CallCase cases[] = {
        {"kernel NULL", NUL, REAL, N, REAL, QUVO_ERR_NULL},
        {"psi NULL", REAL, NUL, N, REAL, QUVO_ERR_NULL},
        {"out NULL", REAL, REAL, N, NUL, QUVO_ERR_NULL},
        {"psi NULL and wrong len", REAL, NUL, N - 1, REAL, QUVO_ERR_NULL},
        {"out NULL and wrong len", REAL, REAL, 7, NUL, QUVO_ERR_NULL},
        {"len N - 1", REAL, REAL, N - 1, REAL, QUVO_ERR_FAILED},
        {"len N + 1", REAL, REAL, N + 1, REAL, QUVO_ERR_FAILED},
        {"len 0", REAL, REAL, 0, REAL, QUVO_ERR_FAILED},
        {"len UINT64_MAX", REAL, REAL, UINT64_MAX, REAL, QUVO_ERR_FAILED},
        {"valid", REAL, REAL, N, REAL, QUVO_OK},
    };
    size_t i;
    for (i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const struct CallCase* c = &cases[i];
        QuvoDiagnosticsRecord out, sentinel;
        /* -7 is a value no row expects, so status == got afterwards shows that the call wrote the
           status. */
        int32_t status = -7;
        int32_t got;
        /* Filling out with the 0x5C byte pattern before the call lets a failing call be caught if
           it writes even part of the record. */
        memset(&sentinel, 0x5C, sizeof sentinel);
        out = sentinel;
        reset_field();
        got = quvo_diagnostics(pick_kernel(c->kernel_arg), pick_psi(c->psi_arg), c->len,
                               c->out_arg == NUL ? NULL : &out, &status);
        CHECK_CASE(got == c->expected, c->what);
        CHECK_CASE(status == got, c->what);
        /* Checked on success as well, because a measurement only reads psi. */
        CHECK_CASE(same_bits(field, original, sizeof field), c->what);
        /* Only a successful call fills the record, so only failing rows compare it with the
           sentinel. */
        if (c->expected != QUVO_OK) {
            CHECK_CASE(same_bits(&out, &sentinel, sizeof out), c->what);
        }
        /* The same call without a status pointer returns the same status. */
        got = quvo_diagnostics(pick_kernel(c->kernel_arg), pick_psi(c->psi_arg), c->len,
                               c->out_arg == NUL ? NULL : &out, NULL);
        CHECK_CASE(got == c->expected, c->what);
    }
}

/* The step functions test the kernel, then the length, then psi. */
static const struct CallCase step_cases[] = {
    {"kernel NULL", NUL, REAL, N, REAL, QUVO_ERR_NULL},
    {"kernel NULL, psi NULL, wrong len", NUL, NUL, N + 3, REAL, QUVO_ERR_NULL},
    {"psi NULL, len N", REAL, NUL, N, REAL, QUVO_ERR_NULL},
    {"psi NULL, len N - 1", REAL, NUL, N - 1, REAL, QUVO_ERR_INVALID},
    {"len N - 1", REAL, REAL, N - 1, REAL, QUVO_ERR_INVALID},
    {"len N + 1", REAL, REAL, N + 1, REAL, QUVO_ERR_INVALID},
    {"len 0", REAL, REAL, 0, REAL, QUVO_ERR_INVALID},
    {"len UINT64_MAX", REAL, REAL, UINT64_MAX, REAL, QUVO_ERR_INVALID},
};

/* quvo_step and quvo_step_n behind one signature, so that one loop runs the case
 * table through both; quvo_step has no summary, so its `out` stays untouched. */
typedef int32_t (*StepCall)(QuvoKernel* kernel, QuvoComplex128* psi, uint64_t len,
                            QuvoSummaryRecord* out, int32_t* status);

static int32_t call_step(QuvoKernel* k, QuvoComplex128* psi, uint64_t len, QuvoSummaryRecord* out,
                         int32_t* status) {
    (void)out;
    return quvo_step(k, psi, len, status);
}

static int32_t call_step_n(QuvoKernel* k, QuvoComplex128* psi, uint64_t len,
                           QuvoSummaryRecord* out, int32_t* status) {
    /* Asks for 3 steps. Every row in step_cases fails, so no step may run and field must keep its
       bits. */
    return quvo_step_n(k, psi, len, 3, out, status);
}

/* Each row runs through both step functions, with and without a status pointer. "psi NULL, len N -
   1" expects QUVO_ERR_INVALID where diagnostics would give QUVO_ERR_NULL, which shows the length
   is checked before psi here. */
static void test_step_checks(void) {
    const struct {
        const char* name;
        StepCall call;
    } functions[] = {{"quvo_step", call_step}, {"quvo_step_n", call_step_n}};
    size_t f, i;
    for (f = 0; f < sizeof functions / sizeof functions[0]; f++) {
        for (i = 0; i < sizeof step_cases / sizeof step_cases[0]; i++) {
            const struct CallCase* c = &step_cases[i];
            QuvoSummaryRecord out, sentinel;
            int32_t status = -7;
            int32_t got;
            char what[96];
            /* Combines the function name and the row label for the failure message. snprintf cuts
               anything past 95 characters. */
            snprintf(what, sizeof what, "%s: %s", functions[f].name, c->what);
            memset(&sentinel, 0x3E, sizeof sentinel);
            out = sentinel;
            reset_field();
            got = functions[f].call(pick_kernel(c->kernel_arg), pick_psi(c->psi_arg), c->len, &out,
                                    &status);
            CHECK_CASE(got == c->expected && status == got, what);
            CHECK_CASE(same_bits(field, original, sizeof field), what);
            /* For quvo_step the wrapper never passes out on, so this holds trivially. For
               quvo_step_n it shows a failed call writes no summary. */
            CHECK_CASE(same_bits(&out, &sentinel, sizeof out), what);
            /* The same call without a status pointer returns the same status. */
            got = functions[f].call(pick_kernel(c->kernel_arg), pick_psi(c->psi_arg), c->len, &out,
                                    NULL);
            CHECK_CASE(got == c->expected, what);
            CHECK_CASE(same_bits(field, original, sizeof field), what);
            CHECK_CASE(same_bits(&out, &sentinel, sizeof out), what);
        }
    }
}

/* A measurement against sums and maxima written out here. */
static void test_diagnostics_values(void) {
    /* Box volume 1.5 * 2.0 * 0.75 = 2.25, the same lengths main gives the grid. The mass is the
       cell volume 2.25 / 24 times the sum of |psi|^2. */
    const double volume = (1.5 * 2.0) * 0.75;
    double sum = 0.0, max = 0.0, mass;
    QuvoDiagnosticsRecord out;
    int32_t status = -7;
    size_t i;
    reset_field();
    for (i = 0; i < N; i++) {
        const double d = field[i].re * field[i].re + field[i].im * field[i].im;
        sum += d;
        /* Starting max at 0 is enough, because every density is at least 0. */
        if (d > max) max = d;
    }
    mass = volume / N * sum;
    CHECK(quvo_diagnostics(kernel, field, N, &out, &status) == QUVO_OK && status == QUVO_OK);
    /* The mass gets a relative tolerance of 1e-14 since the library may add the terms in a
       different order. The maximum does not depend on order, so it is compared exactly. */
    CHECK(fabs(out.mass - mass) <= 1e-14 * mass);
    CHECK(out.max_density == max);
    /* The norm must be exactly the square root of the mass the call returned. */
    CHECK(out.l2_norm == sqrt(out.mass));
    CHECK(same_bits(field, original, sizeof field));
}

/* One plane wave exp(i k.x) has |psi|^2 = 1 everywhere: its potential is zero and
 * one step multiplies it by exp(-i |k|^2 dt) exactly as the kinetic operator says. */
static void test_step_plane_wave(void) {
    const double two_pi = 6.283185307179586;
    const double lx = 1.5, ly = 2.0, lz = 0.75, dt = 0.01;
    const int m0 = 1, m1 = -1, m2 = 1; /* the wave numbers, in units of 2 pi / L */
    /* k = 2 pi m / L per axis: kx = 4.189, ky = -3.142, kz = 8.378. So |k|^2 = 97.60, and with dt
       0.01 the expected turn is -0.976 rad. */
    const double kx = two_pi * m0 / lx, ky = two_pi * m1 / ly, kz = two_pi * m2 / lz;
    const double turn = -(kx * kx + ky * ky + kz * kz) * dt;
    double worst = 0.0;
    int32_t status = -7;
    int i0, i1, i2;
    for (i0 = 0; i0 < NX; i0++)
        for (i1 = 0; i1 < NY; i1++)
            for (i2 = 0; i2 < NZ; i2++) {
                /* At grid index i the position is i * L / n, so k.x reduces to 2 pi m i / n on
                   each axis, with no lengths involved. */
                const double phase = two_pi * ((double)(m0 * i0) / NX + (double)(m1 * i1) / NY +
                                               (double)(m2 * i2) / NZ);
                /* The flat index puts z fastest, then y, then x. */
                field[(i0 * NY + i1) * NZ + i2].re = cos(phase);
                field[(i0 * NY + i1) * NZ + i2].im = sin(phase);
            }
    /* Overwrites `original` with the wave, so a later reset_field would restore the wave rather
       than the smooth field. */
    memcpy(original, field, sizeof field);
    CHECK(quvo_step(kernel, field, N, &status) == QUVO_OK && status == QUVO_OK);
    for (i0 = 0; i0 < N; i0++) {
        /* Multiplying by exp(i turn) as a complex rotation of the starting value. */
        const double want_re = original[i0].re * cos(turn) - original[i0].im * sin(turn);
        const double want_im = original[i0].re * sin(turn) + original[i0].im * cos(turn);
        const double err = fabs(field[i0].re - want_re) + fabs(field[i0].im - want_im);
        if (err > worst) worst = err;
    }
    /* The largest summed error in the real and imaginary parts over all 24 points. */
    CHECK(worst < 1e-13);
}

int main(void) {
    QuvoConfigDesc config = config_desc(0.01, 1.0, 1);
    kernel = must_create(grid_desc(NX, NY, NZ, 1.5, 2.0, 0.75), config);
    /* Fills only `original`; each test copies it into field through reset_field. */
    fill_smooth(original, NX, NY, NZ);

    test_diagnostics_checks();
    test_step_checks();
    test_diagnostics_values();
    /* Runs last because it replaces `original`. */
    test_step_plane_wave();

    quvo_destroy(kernel);
    return check_summary();
}

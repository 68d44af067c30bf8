/* quvo_step_n: the summary, the relative drift and its zero-mass rule, and mass
 * conservation over a run. */
#include "check.h"

enum { NX = 8, NY = 4, NZ = 6, N = NX * NY * NZ };

static QuvoGridDesc box(void) { return grid_desc(NX, NY, NZ, 1.0, 1.0, 1.0); }

static double measure_mass(QuvoKernel* k, const QuvoComplex128* psi) {
    QuvoDiagnosticsRecord d;
    if (quvo_diagnostics(k, psi, N, &d, NULL) != QUVO_OK) {
        fputs("quvo_diagnostics failed\n", stderr);
        exit(2);
    }
    return d.mass;
}

static void test_zero_steps(void) {
    QuvoKernel* k = must_create(box(), config_desc(0.01, 1.0, 1));
    QuvoComplex128* psi = alloc_field(N);
    QuvoComplex128* before;
    QuvoSummaryRecord out;
    int32_t status = -7;
    double m0;
    fill_smooth(psi, NX, NY, NZ);
    before = copy_field(psi, N);
    m0 = measure_mass(k, psi);

    CHECK(quvo_step_n(k, psi, N, 0, &out, &status) == QUVO_OK && status == QUVO_OK);
    CHECK(out.initial_mass == m0 && out.final_mass == m0);
    CHECK(out.min_mass == m0 && out.max_mass == m0);
    CHECK(out.max_mass_drift == 0.0 && !signbit(out.max_mass_drift));
    CHECK(out.steps == 0);
    CHECK(same_bits(psi, before, N * sizeof *psi));

    quvo_destroy(k);
    free(psi);
    free(before);
}

/* An all-zero field stays zero: every mass is 0 and the drift is +0.0, although
 * the initial mass is zero. */
static void test_zero_field(void) {
    QuvoKernel* k = must_create(box(), config_desc(0.1, 1.0, 2));
    QuvoComplex128* psi = alloc_field(N);
    QuvoSummaryRecord out;
    int32_t status = -7;
    size_t i;
    int all_zero = 1;

    CHECK(quvo_step_n(k, psi, N, 4, &out, &status) == QUVO_OK && status == QUVO_OK);
    CHECK(out.initial_mass == 0.0 && out.final_mass == 0.0);
    CHECK(out.min_mass == 0.0 && out.max_mass == 0.0);
    CHECK(out.max_mass_drift == 0.0 && !signbit(out.max_mass_drift));
    CHECK(out.steps == 4);
    for (i = 0; i < N; i++) all_zero &= psi[i].re == 0.0 && psi[i].im == 0.0;
    CHECK(all_zero);

    quvo_destroy(k);
    free(psi);
}

/* With poisson_scale NaN the zero field turns NaN in the first step: mass appears
 * from a zero initial mass, so no relative drift exists and nothing is written. */
static void test_zero_field_turning_nan(void) {
    QuvoKernel* k = must_create(box(), config_desc(0.1, NAN, 0));
    QuvoComplex128* psi = alloc_field(N);
    QuvoComplex128* before = copy_field(psi, N);
    QuvoSummaryRecord out, sentinel;
    int32_t status = -7;
    memset(&sentinel, 0x77, sizeof sentinel);
    out = sentinel;

    CHECK(quvo_step_n(k, psi, N, 1, &out, &status) == QUVO_ERR_INVALID);
    CHECK(status == QUVO_ERR_INVALID);
    CHECK(same_bits(psi, before, N * sizeof *psi));
    CHECK(same_bits(&out, &sentinel, sizeof out));

    /* The single step on its own does run and spreads NaN. */
    CHECK(quvo_step(k, psi, N, NULL) == QUVO_OK);
    CHECK(isnan(psi[0].re));

    quvo_destroy(k);
    free(psi);
    free(before);
}

static void test_nan_field(void) {
    QuvoKernel* k = must_create(box(), config_desc(0.01, 1.0, 1));
    QuvoComplex128* psi = alloc_field(N);
    QuvoSummaryRecord out;
    int32_t status = -7;
    fill_smooth(psi, NX, NY, NZ);
    psi[5].im = NAN;

    CHECK(quvo_step_n(k, psi, N, 2, &out, &status) == QUVO_OK && status == QUVO_OK);
    CHECK(isnan(out.initial_mass) && isnan(out.final_mass));
    CHECK(isnan(out.max_mass_drift));
    CHECK(out.steps == 2);
    CHECK(isnan(psi[0].re) || isnan(psi[0].im));

    quvo_destroy(k);
    free(psi);
}

/* A NULL out is no error: the field is advanced exactly as with a summary. */
static void test_null_out(void) {
    QuvoKernel* k = must_create(box(), config_desc(0.02, 3.0, 1));
    QuvoComplex128* a = alloc_field(N);
    QuvoComplex128* b;
    QuvoComplex128* before;
    QuvoSummaryRecord out;
    int32_t status = -7;
    fill_smooth(a, NX, NY, NZ);
    b = copy_field(a, N);
    before = copy_field(a, N);

    CHECK(quvo_step_n(k, a, N, 3, NULL, &status) == QUVO_OK && status == QUVO_OK);
    CHECK(!same_bits(a, before, N * sizeof *a));
    CHECK(quvo_step_n(k, b, N, 3, &out, NULL) == QUVO_OK);
    CHECK(same_bits(a, b, N * sizeof *a));

    quvo_destroy(k);
    free(a);
    free(b);
    free(before);
}

/* The drift reported is the absolute drift of the run, measured here from single
 * steps, divided by the initial mass. With one worker every sum is added in the
 * same order, so both ways give the same bits. The field is scaled so that its
 * mass is far from 1, which makes a missing division visible. */
static void test_relative_drift(void) {
    const uint64_t steps = 6;
    QuvoKernel* k = must_create(box(), config_desc(0.05, 40.0, 1));
    QuvoComplex128* a = alloc_field(N);
    QuvoComplex128* b;
    QuvoSummaryRecord out;
    double m0, m, drift = 0.0, lo, hi;
    uint64_t s;
    size_t i;
    fill_smooth(a, NX, NY, NZ);
    for (i = 0; i < N; i++) {
        a[i].re *= 30.0;
        a[i].im *= 30.0;
    }
    b = copy_field(a, N);

    m0 = measure_mass(k, b);
    lo = hi = m0;
    for (s = 0; s < steps; s++) {
        CHECK(quvo_step(k, b, N, NULL) == QUVO_OK);
        m = measure_mass(k, b);
        if (fabs(m - m0) > drift) drift = fabs(m - m0);
        if (m < lo) lo = m;
        if (m > hi) hi = m;
    }

    CHECK(quvo_step_n(k, a, N, steps, &out, NULL) == QUVO_OK);
    CHECK(same_bits(a, b, N * sizeof *a));
    CHECK(out.initial_mass == m0);
    CHECK(out.final_mass == m);
    CHECK(out.min_mass == lo && out.max_mass == hi);
    CHECK(out.max_mass_drift == drift / m0);
    CHECK(out.steps == steps);

    quvo_destroy(k);
    free(a);
    free(b);
}

/* The split-step scheme is unitary: a smooth field keeps its mass through a run,
 * on the default pool as on dedicated ones. */
static void test_mass_conserved(void) {
    const uint32_t threads[] = {0, 2};
    size_t t;
    for (t = 0; t < sizeof threads / sizeof threads[0]; t++) {
        QuvoKernel* k = must_create(grid_desc(NX, NY, NZ, 2.0, 1.0, 1.5),
                                    config_desc(0.01, 25.0, threads[t]));
        QuvoComplex128* psi = alloc_field(N);
        QuvoSummaryRecord out;
        double m0;
        fill_smooth(psi, NX, NY, NZ);
        m0 = measure_mass(k, psi);

        CHECK(quvo_step_n(k, psi, N, 20, &out, NULL) == QUVO_OK);
        CHECK_CASE(fabs(out.initial_mass - m0) <= 1e-14 * m0, "initial mass");
        CHECK_CASE(fabs(out.final_mass - m0) <= 1e-12 * m0, "final mass");
        CHECK_CASE(fabs(out.min_mass - m0) <= 1e-12 * m0, "min mass");
        CHECK_CASE(fabs(out.max_mass - m0) <= 1e-12 * m0, "max mass");
        CHECK_CASE(out.max_mass_drift >= 0.0 && out.max_mass_drift <= 1e-12, "drift");
        CHECK_CASE(fabs(measure_mass(k, psi) - m0) <= 1e-12 * m0, "measured after");

        quvo_destroy(k);
        free(psi);
    }
}

int main(void) {
    test_zero_steps();
    test_zero_field();
    test_zero_field_turning_nan();
    test_nan_field();
    test_null_out();
    test_relative_drift();
    test_mass_conserved();
    return check_summary();
}

/* A host that uses the shared FFTW library itself: quvo plans on its own private
 * copy, so the host's planning on other threads and the host's wisdom are never
 * touched, and the host's wisdom never reaches quvo's plans. Each case runs in a
 * child process with a time limit. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>

#include <fftw3.h>

#include "check.h"
#include "child.h"

struct Shape {
    uint64_t nx, ny, nz;
};

/* Equal and unequal axes, length 1, primes, lengths planned out of place (96,
 * 100) and lines long enough to be gathered a block at a time (1031). */
static const struct Shape shapes[] = {
    {1, 1, 1}, {16, 16, 16}, {3, 4, 5},  {7, 6, 2},     {2, 30, 100}, {96, 2, 3},
    {3, 96, 2}, {5, 1, 9},   {12, 1, 64}, {1031, 1, 3}, {2, 3, 11},   {8, 8, 8},
};
enum { SHAPES = sizeof shapes / sizeof shapes[0] };

static uint64_t shape_points(struct Shape s) { return s.nx * s.ny * s.nz; }

/* Builds a kernel of shape `s`; when `psi` is not NULL, steps it once (one worker). */
static void build_and_step(struct Shape s, uint32_t threads, QuvoComplex128* psi) {
    QuvoKernel* k = must_create(grid_desc(s.nx, s.ny, s.nz, 1.0, 2.0, 3.0),
                                config_desc(0.01, 1.0, threads));
    if (psi != NULL) CHECK(quvo_step(k, psi, shape_points(s), NULL) == QUVO_OK);
    quvo_destroy(k);
}

/* ---- a host thread plans, runs and destroys plans while kernels are built ---- */

struct Host {
    pthread_mutex_t lock;
    int stop;
    long rounds;
    long wrong;
};

static int host_stopped(struct Host* h, long* rounds) {
    int stop;
    pthread_mutex_lock(&h->lock);
    stop = h->stop;
    if (rounds != NULL) *rounds = h->rounds;
    pthread_mutex_unlock(&h->lock);
    return stop;
}

/* Estimated and measured plans of several lengths: an impulse must come out as
 * all ones every time. */
static void* host_planner(void* arg) {
    static const int lengths[] = {64, 12, 97, 128, 30, 7};
    struct Host* h = (struct Host*)arg;
    fftw_complex* in = (fftw_complex*)fftw_malloc(128 * sizeof(fftw_complex));
    fftw_complex* out = (fftw_complex*)fftw_malloc(128 * sizeof(fftw_complex));
    long r = 0;
    while (!host_stopped(h, NULL)) {
        const int n = lengths[r % 6];
        const unsigned flags = r % 7 == 3 ? FFTW_MEASURE : FFTW_ESTIMATE;
        fftw_plan p = fftw_plan_dft_1d(n, in, out, FFTW_FORWARD, flags);
        long wrong = 0;
        int i;
        if (p == NULL) {
            wrong = 1;
        } else {
            memset(in, 0, (size_t)n * sizeof(fftw_complex));
            in[0][0] = 1.0;
            fftw_execute(p);
            for (i = 0; i < n; i++) {
                wrong += fabs(out[i][0] - 1.0) > 1e-12 || fabs(out[i][1]) > 1e-12;
            }
            fftw_destroy_plan(p);
        }
        r++;
        pthread_mutex_lock(&h->lock);
        h->rounds = r;
        h->wrong += wrong;
        pthread_mutex_unlock(&h->lock);
    }
    fftw_free(in);
    fftw_free(out);
    return NULL;
}

static void host_plans_while_kernels_are_built(void) {
    static const uint32_t threads[] = {1, 0, 2};
    static QuvoComplex128 psi[2 * 30 * 100];
    struct Host h;
    pthread_t id;
    long rounds = 0;
    int i;
    memset(&h, 0, sizeof h);
    pthread_mutex_init(&h.lock, NULL);
    CHECK(pthread_create(&id, NULL, host_planner, &h) == 0);
    while (rounds == 0) host_stopped(&h, &rounds);  /* the host is planning */
    for (i = 0; i < 600; i++) {
        const struct Shape s = shapes[i % SHAPES];
        if (i % 10 == 0) fill_smooth(psi, s.nx, s.ny, s.nz);
        build_and_step(s, threads[i % 3], i % 10 == 0 ? psi : NULL);
    }
    pthread_mutex_lock(&h.lock);
    h.stop = 1;
    pthread_mutex_unlock(&h.lock);
    pthread_join(id, NULL);
    CHECK(h.rounds > 1);
    CHECK(h.wrong == 0);
    pthread_mutex_destroy(&h.lock);
}

/* ---- the host's wisdom, and quvo's results, each untouched by the other ---- */

static void wisdom_is_left_alone(void) {
    const struct Shape s = {12, 1, 64};
    const uint64_t n = shape_points(s);
    QuvoComplex128* before_wisdom = alloc_field(n);
    QuvoComplex128* after_wisdom = alloc_field(n);
    fftw_complex* a = (fftw_complex*)fftw_malloc(64 * sizeof(fftw_complex));
    fftw_plan measured;
    char* wisdom;
    char* still;
    int i;

    fill_smooth(before_wisdom, s.nx, s.ny, s.nz);
    memcpy(after_wisdom, before_wisdom, (size_t)n * sizeof *after_wisdom);
    build_and_step(s, 1, before_wisdom);

    /* Measured plans of the lengths quvo plans too. */
    measured = fftw_plan_dft_1d(64, a, a, FFTW_FORWARD, FFTW_MEASURE);
    CHECK(measured != NULL);
    fftw_destroy_plan(fftw_plan_dft_1d(12, a, a, FFTW_BACKWARD, FFTW_PATIENT));
    wisdom = fftw_export_wisdom_to_string();
    CHECK(wisdom != NULL && strlen(wisdom) > 40);

    for (i = 0; i < SHAPES; i++) build_and_step(shapes[i], 1, NULL);
    build_and_step(s, 1, after_wisdom);

    still = fftw_export_wisdom_to_string();
    CHECK(wisdom != NULL && still != NULL && strcmp(wisdom, still) == 0);
    /* The host's wisdom did not steer quvo's plans: the same bits as before it. */
    CHECK(same_bits(after_wisdom, before_wisdom, (size_t)n * sizeof *after_wisdom));
    /* The host's plan still works. */
    if (measured != NULL) {
        memset(a, 0, 64 * sizeof(fftw_complex));
        a[0][0] = 1.0;
        fftw_execute(measured);
        CHECK(fabs(a[63][0] - 1.0) < 1e-12 && fabs(a[63][1]) < 1e-12);
        fftw_destroy_plan(measured);
    }
    free(wisdom);
    free(still);
    fftw_free(a);
    free(before_wisdom);
    free(after_wisdom);
}

int main(void) {
    run_in_child(host_plans_while_kernels_are_built, 120, "host plans while kernels are built");
    run_in_child(wisdom_is_left_alone, 60, "host wisdom left alone");
    return check_summary();
}

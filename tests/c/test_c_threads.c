/* Calls from several threads of the caller: measurements sharing one handle, and
 * steps on separate handles, give what the same calls give one after another. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>

#include "check.h"

enum { NX = 6, NY = 5, NZ = 4, N = NX * NY * NZ, CALLERS = 3, ROUNDS = 10 };

static QuvoComplex128 start[N];

struct MeasureJob {
    const QuvoKernel* kernel;
    QuvoDiagnosticsRecord result[ROUNDS];
    int32_t status[ROUNDS];
};

static void* measure(void* arg) {
    struct MeasureJob* job = (struct MeasureJob*)arg;
    int r;
    for (r = 0; r < ROUNDS; r++) {
        job->status[r] = quvo_diagnostics(job->kernel, start, N, &job->result[r], NULL);
    }
    return NULL;
}

struct StepJob {
    QuvoKernel* kernel;
    QuvoComplex128 psi[N];
    int32_t status;
};

static void* run_steps(void* arg) {
    struct StepJob* job = (struct StepJob*)arg;
    job->status = quvo_step_n(job->kernel, job->psi, N, 3, NULL, NULL);
    return NULL;
}

/* With one worker per call every measurement adds in the same order. */
static void test_shared_measurements(void) {
    QuvoKernel* k = must_create(grid_desc(NX, NY, NZ, 1.0, 2.0, 3.0), config_desc(0.01, 1.0, 1));
    static struct MeasureJob jobs[CALLERS];
    pthread_t ids[CALLERS];
    QuvoDiagnosticsRecord alone;
    int c, r;
    CHECK(quvo_diagnostics(k, start, N, &alone, NULL) == QUVO_OK);
    for (c = 0; c < CALLERS; c++) {
        jobs[c].kernel = k;
        CHECK(pthread_create(&ids[c], NULL, measure, &jobs[c]) == 0);
    }
    for (c = 0; c < CALLERS; c++) pthread_join(ids[c], NULL);
    for (c = 0; c < CALLERS; c++) {
        for (r = 0; r < ROUNDS; r++) {
            CHECK(jobs[c].status[r] == QUVO_OK);
            CHECK(same_bits(&jobs[c].result[r], &alone, sizeof alone));
        }
    }
    quvo_destroy(k);
}

/* Two callers stepping their own handles at once, one of them on the default
 * pool: the fields come out as when each runs alone. */
static void test_separate_handles(void) {
    const uint32_t threads[CALLERS] = {0, 2, 0};
    static struct StepJob jobs[CALLERS];
    static QuvoComplex128 alone[N];
    pthread_t ids[CALLERS];
    int c;
    for (c = 0; c < CALLERS; c++) {
        jobs[c].kernel = must_create(grid_desc(NX, NY, NZ, 1.0, 1.0, 1.0),
                                     config_desc(0.02, 5.0, threads[c]));
        memcpy(jobs[c].psi, start, sizeof start);
    }
    memcpy(alone, start, sizeof start);
    CHECK(quvo_step_n(jobs[0].kernel, alone, N, 3, NULL, NULL) == QUVO_OK);

    for (c = 0; c < CALLERS; c++) {
        CHECK(pthread_create(&ids[c], NULL, run_steps, &jobs[c]) == 0);
    }
    for (c = 0; c < CALLERS; c++) pthread_join(ids[c], NULL);
    for (c = 0; c < CALLERS; c++) {
        CHECK(jobs[c].status == QUVO_OK);
        CHECK(same_bits(jobs[c].psi, alone, sizeof alone));
        quvo_destroy(jobs[c].kernel);
    }
}

int main(void) {
    fill_smooth(start, NX, NY, NZ);
    test_shared_measurements();
    test_separate_handles();
    return check_summary();
}

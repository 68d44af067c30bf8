/* A host thread cancelled while it loops on quvo_step_n. A call is never
 * cancelled part-way: the request takes effect as a call returns, so the
 * thread's buffer holds a whole number of calls' steps, and the process goes on
 * stepping with the same bits. Each attempt runs in a child process, since a
 * call cancelled part-way ends or hangs the process. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <time.h>

#include "check.h"
#include "child.h"

enum { NX = 16, NY = 16, NZ = 16, N = NX * NY * NZ, STEPS_PER_CALL = 2 };

struct host_loop {
    QuvoKernel* kernel;
    QuvoComplex128* psi;
    long calls;          /* calls returned to the loop; read after the join */
    long disabled_calls; /* with cancellation disabled by the host: calls to make */
};

/* Loops until cancelled; its only cancellation points are inside the calls. */
static void* step_until_cancelled(void* arg) {
    struct host_loop* loop = (struct host_loop*)arg;
    for (;;) {
        if (quvo_step_n(loop->kernel, loop->psi, N, STEPS_PER_CALL, NULL, NULL) != QUVO_OK) return NULL;
        loop->calls++;
    }
}

/* Makes its calls with cancellation disabled, then lets a pending request act. */
static void* step_with_cancellation_disabled(void* arg) {
    struct host_loop* loop = (struct host_loop*)arg;
    int old;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    while (loop->calls < loop->disabled_calls) {
        if (quvo_step_n(loop->kernel, loop->psi, N, STEPS_PER_CALL, NULL, NULL) != QUVO_OK) return NULL;
        loop->calls++;
    }
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &old);
    pthread_testcancel();
    return NULL;
}

static void sleep_us(long us) {
    struct timespec t;
    t.tv_sec = us / 1000000;
    t.tv_nsec = (us % 1000000) * 1000;
    while (nanosleep(&t, &t) != 0) {
    }
}

/* The number of steps from `start` after which psi has these bits, found by
 * stepping a copy one step at a time on one worker; -1 when none up to `limit`. */
static long steps_taken(const QuvoComplex128* start, const QuvoComplex128* psi, long limit) {
    QuvoKernel* k = must_create(grid_desc(NX, NY, NZ, 1.0, 1.0, 1.0), config_desc(0.01, 1.0, 1));
    QuvoComplex128* ref = copy_field(start, N);
    long steps = 0;
    while (!same_bits(ref, psi, sizeof *psi * N) && steps <= limit) {
        if (quvo_step(k, ref, N, NULL) != QUVO_OK) steps = limit;
        steps++;
    }
    quvo_destroy(k);
    free(ref);
    return steps <= limit ? steps : -1;
}

static uint32_t current_threads;
static long current_delay_us;

/* Cancels the looping thread after the delay; then this thread steps the same
 * buffer on the same handle, on a fresh handle of the same pool and on the
 * other pool, and each result must be one step further. */
static void cancel_a_loop(void) {
    QuvoComplex128* start = alloc_field(N);
    QuvoComplex128* psi = alloc_field(N);
    struct host_loop loop;
    pthread_t host;
    void* ended = NULL;
    long steps;
    const uint32_t pools[3] = {current_threads, current_threads, current_threads == 0 ? 2 : 0};
    int i;
    fill_smooth(start, NX, NY, NZ);
    memcpy(psi, start, sizeof *psi * N);
    loop.kernel = must_create(grid_desc(NX, NY, NZ, 1.0, 1.0, 1.0), config_desc(0.01, 1.0, current_threads));
    loop.psi = psi;
    loop.calls = 0;
    loop.disabled_calls = 0;

    CHECK(pthread_create(&host, NULL, step_until_cancelled, &loop) == 0);
    sleep_us(current_delay_us);
    CHECK(pthread_cancel(host) == 0);
    CHECK(pthread_join(host, &ended) == 0);
    CHECK(ended == PTHREAD_CANCELED);

    /* The request acts as a call returns: after the last call's write-back,
     * before the loop counted it. */
    steps = steps_taken(start, psi, STEPS_PER_CALL * (loop.calls + 1));
    CHECK(steps == STEPS_PER_CALL * loop.calls || steps == STEPS_PER_CALL * (loop.calls + 1));
    if (steps < 0) fprintf(stderr, "after %ld calls psi holds no whole number of steps\n", loop.calls);

    for (i = 0; i < 3 && steps >= 0; i++) {
        QuvoKernel* k = i == 0 ? loop.kernel
                               : must_create(grid_desc(NX, NY, NZ, 1.0, 1.0, 1.0), config_desc(0.01, 1.0, pools[i]));
        CHECK(quvo_step(k, psi, N, NULL) == QUVO_OK);
        CHECK(steps_taken(start, psi, steps + 1 + i) == steps + 1 + i);
        if (i != 0) quvo_destroy(k);
    }
    quvo_destroy(loop.kernel);
    free(psi);
    free(start);
    if (check_failed != 0) {
        fprintf(stderr, "failed with threads %u, cancelled after %ld us\n", current_threads, current_delay_us);
    }
}

/* A request made at once waits until the thread enables cancellation again. */
static void cancel_a_loop_that_disabled_it(void) {
    QuvoComplex128* psi = alloc_field(N);
    struct host_loop loop;
    pthread_t host;
    void* ended = NULL;
    fill_smooth(psi, NX, NY, NZ);
    loop.kernel = must_create(grid_desc(NX, NY, NZ, 1.0, 1.0, 1.0), config_desc(0.01, 1.0, current_threads));
    loop.psi = psi;
    loop.calls = 0;
    loop.disabled_calls = 5;
    CHECK(pthread_create(&host, NULL, step_with_cancellation_disabled, &loop) == 0);
    CHECK(pthread_cancel(host) == 0);
    CHECK(pthread_join(host, &ended) == 0);
    CHECK(ended == PTHREAD_CANCELED);
    CHECK(loop.calls == loop.disabled_calls);
    quvo_destroy(loop.kernel);
    free(psi);
}

int main(void) {
    static const uint32_t threads[] = {0, 3};
    static const long delays_us[] = {0, 500, 2000, 8000, 20000};
    size_t t, d;
    for (t = 0; t < sizeof threads / sizeof threads[0]; t++) {
        current_threads = threads[t];
        for (d = 0; d < sizeof delays_us / sizeof delays_us[0]; d++) {
            current_delay_us = delays_us[d];
            run_in_child(cancel_a_loop, 60, "cancelled loop");
        }
        run_in_child(cancel_a_loop_that_disabled_it, 60, "cancellation disabled by the host");
    }
    return check_summary();
}

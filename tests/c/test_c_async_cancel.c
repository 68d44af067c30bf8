/* Host threads that run with asynchronous cancellation, cancelled 0 to 200 us
 * after they start while they loop on short calls. The request may land at any
 * instruction, of the host or of the library: the thread must end, either
 * before a call has done anything or as a call returns after everything it
 * stores, and the process must go on stepping with the same bits. Each case
 * runs in a child process of its own. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <time.h>

#include "check.h"
#include "child.h"

enum { NX = 2, NY = 2, NZ = 2, N = NX * NY * NZ };

enum call_kind {
    EARLY_RETURNS,  /* every function's argument tests, nothing allocated */
    REJECTED_GRID,  /* quvo_create of a grid with a zero count */
    STEPS           /* quvo_step, quvo_step_n and quvo_diagnostics on a 2x2x2 grid */
};

struct host_thread {
    enum call_kind kind;
    QuvoKernel* kernel;
    QuvoComplex128* psi;
    volatile long steps; /* steps of psi counted by the loop; read after the join */
};

static void* call_until_cancelled(void* arg) {
    struct host_thread* h = (struct host_thread*)arg;
    QuvoDiagnosticsRecord d;
    QuvoSummaryRecord s;
    int32_t status;
    unsigned i;
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, NULL);
    for (i = 0;; i++) {
        switch (h->kind) {
        case EARLY_RETURNS:
            switch (i % 6) {
            case 0: quvo_step(NULL, h->psi, N, &status); break;
            case 1: quvo_step(h->kernel, h->psi, N + 1, &status); break;
            case 2: quvo_step_n(h->kernel, NULL, N, 3, &s, &status); break;
            case 3: quvo_diagnostics(h->kernel, h->psi, N, NULL, &status); break;
            case 4: quvo_diagnostics(h->kernel, h->psi, N - 1, &d, &status); break;
            default: quvo_destroy(NULL); break;
            }
            break;
        case REJECTED_GRID:
            if (quvo_create(grid_desc(NX, NY, 0, 1.0, 1.0, 1.0), config_desc(0.01, 1.0, 0), &status) != NULL) {
                return NULL;
            }
            break;
        case STEPS:
            switch (i % 3) {
            case 0:
                if (quvo_step(h->kernel, h->psi, N, &status) != QUVO_OK) return NULL;
                h->steps++;
                break;
            case 1:
                if (quvo_step_n(h->kernel, h->psi, N, 1, &s, &status) != QUVO_OK) return NULL;
                h->steps++;
                break;
            default:
                if (quvo_diagnostics(h->kernel, h->psi, N, &d, &status) != QUVO_OK) return NULL;
                break;
            }
            break;
        }
    }
}

static void sleep_ns(long ns) {
    struct timespec t;
    t.tv_sec = 0;
    t.tv_nsec = ns;
    while (nanosleep(&t, &t) != 0) {
    }
}

/* The field after each number of serial steps from the start, on one worker,
 * made as far as it is asked for. */
static QuvoComplex128* trajectory;
static long trajectory_steps = -1;

static const QuvoComplex128* after_steps(const QuvoComplex128* start, long steps) {
    while (trajectory_steps < steps) {
        QuvoComplex128* grown = (QuvoComplex128*)realloc(trajectory, sizeof *grown * N * (size_t)(trajectory_steps + 2));
        QuvoComplex128* next;
        if (grown == NULL) {
            fputs("out of memory in the test\n", stderr);
            exit(2);
        }
        trajectory = grown;
        next = trajectory + N * (trajectory_steps + 1);
        if (trajectory_steps < 0) {
            memcpy(next, start, sizeof *next * N);
        } else {
            QuvoKernel* k = must_create(grid_desc(NX, NY, NZ, 1.0, 1.0, 1.0), config_desc(0.01, 1.0, 1));
            memcpy(next, next - N, sizeof *next * N);
            if (quvo_step(k, next, N, NULL) != QUVO_OK) exit(2);
            quvo_destroy(k);
        }
        trajectory_steps++;
    }
    return trajectory + N * steps;
}

static enum call_kind current_kind;
static uint32_t current_threads;
static int current_host_threads;

/* One case: host threads one after another, each cancelled after a random
 * delay; then one step on the case's handle and on fresh handles of both pools. */
static void cancel_host_threads(void) {
    QuvoComplex128* start = alloc_field(N);
    QuvoComplex128* psi = alloc_field(N);
    QuvoKernel* kernel = must_create(grid_desc(NX, NY, NZ, 1.0, 1.0, 1.0), config_desc(0.01, 1.0, current_threads));
    unsigned seed = 12345u + (unsigned)current_kind * 31u + current_threads;
    int t, ended_cancelled = 0, whole_steps = 0;

    fill_smooth(start, NX, NY, NZ);

    for (t = 0; t < current_host_threads; t++) {
        struct host_thread h;
        pthread_t thread;
        void* ended = NULL;
        memcpy(psi, start, sizeof *psi * N);
        h.kind = current_kind;
        h.kernel = kernel;
        h.psi = psi;
        h.steps = 0;
        if (pthread_create(&thread, NULL, call_until_cancelled, &h) != 0) {
            CHECK(0);
            break;
        }
        seed = seed * 1103515245u + 12345u;
        sleep_ns((long)((seed >> 8) % 200001u));
        CHECK(pthread_cancel(thread) == 0);
        CHECK(pthread_join(thread, &ended) == 0);
        ended_cancelled += ended == PTHREAD_CANCELED;
        if (current_kind == STEPS) {
            /* The request lands after a call's write-back, before or after the
             * loop counted it. */
            whole_steps += same_bits(psi, after_steps(start, h.steps), sizeof *psi * N) ||
                           same_bits(psi, after_steps(start, h.steps + 1), sizeof *psi * N);
        }
    }
    CHECK(ended_cancelled == current_host_threads);
    CHECK(current_kind != STEPS || whole_steps == current_host_threads);

    {
        const uint32_t pools[3] = {current_threads, 0, 1};
        int i;
        for (i = 0; i < 3; i++) {
            QuvoKernel* k = i == 0 ? kernel
                                   : must_create(grid_desc(NX, NY, NZ, 1.0, 1.0, 1.0),
                                                 config_desc(0.01, 1.0, pools[i]));
            memcpy(psi, start, sizeof *psi * N);
            CHECK_CASE(quvo_step(k, psi, N, NULL) == QUVO_OK, "a step after the cancellations");
            CHECK_CASE(same_bits(psi, after_steps(start, 1), sizeof *psi * N), "a step after the cancellations");
            if (i != 0) quvo_destroy(k);
        }
    }
    quvo_destroy(kernel);
    free(psi);
    free(start);
    if (check_failed != 0) {
        fprintf(stderr, "failed: case %d, threads %u; %d of %d threads ended by cancellation, %d with whole steps\n",
                (int)current_kind, current_threads, ended_cancelled, current_host_threads, whole_steps);
    }
}

int main(int argc, char** argv) {
    static const struct {
        enum call_kind kind;
        uint32_t threads;
        const char* what;
    } cases[] = {
        {EARLY_RETURNS, 0, "early error returns"},
        {REJECTED_GRID, 0, "a rejected grid"},
        {STEPS, 0, "2x2x2 calls on the default pool"},
        {STEPS, 1, "2x2x2 calls on one worker"},
    };
    size_t c;
    /* AddressSanitizer keeps the poison of the frames that an asynchronous
     * cancellation unwinds, and reports its own use of that stack as the thread
     * ends: in any instrumented program, with or without the library. */
    if (UNDER_SANITIZER) return CHILD_SKIP;
    current_host_threads = argc > 1 ? atoi(argv[1]) : 400;
    for (c = 0; c < sizeof cases / sizeof cases[0]; c++) {
        current_kind = cases[c].kind;
        current_threads = cases[c].threads;
        run_in_child(cancel_host_threads, 240, cases[c].what);
    }
    return check_summary();
}

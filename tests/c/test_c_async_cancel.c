/* Host threads that use asynchronous cancellation, cancelled 0 to 200 us after
 * they start while they loop on short calls: asynchronous throughout, or only
 * around their own work between calls (back to deferred for each call, also
 * with cancellation disabled for it, or the type alternating from call to
 * call). The request may land at any instruction, of the host or of the
 * library, and its signal may arrive after the host left the asynchronous
 * type: the thread must end, either before a call has done anything or as a
 * call returns after everything it stores, and the process must go on stepping
 * with the same bits. A last case frees a kernel in a cleanup handler around
 * quvo_destroy. Each case runs in a child process of its own. */
#define _GNU_SOURCE /* mallinfo2 */

#include <malloc.h>
#include <pthread.h>
#include <time.h>

#include "check.h"
#include "child.h"

enum { NX = 2, NY = 2, NZ = 2, N = NX * NY * NZ };

enum call_kind {
    EARLY_RETURNS,  /* every function's argument tests, nothing allocated */
    REJECTED_GRID,  /* quvo_create of a grid with a zero count */
    STEPS,          /* quvo_step, quvo_step_n and quvo_diagnostics on a 2x2x2 grid */
    VERSION         /* quvo_version into a fresh record per call */
};

/* How the host thread sets its cancellation around each call. */
enum host_kind {
    ASYNCHRONOUS,      /* asynchronous throughout */
    BACK_TO_DEFERRED,  /* asynchronous for its own work, deferred for the call */
    DISABLED_FOR_CALL, /* as above, and cancellation disabled for the call */
    ALTERNATING        /* asynchronous for every other call, deferred for the rest */
};

enum { VERSION_RECORDS = 1 << 16 };

struct version_record {
    int32_t major, minor, patch;
};

struct host_thread {
    enum call_kind kind;
    enum host_kind host;
    QuvoKernel* kernel;
    QuvoComplex128* psi;
    struct version_record* versions; /* VERSION: one record per call, all -1 at the start */
    volatile long steps;             /* steps of psi counted by the loop; read after the join */
    volatile long calls;             /* calls returned to the loop */
};

/* The host's own work before call number i, of a length that varies from call
 * to call up to about as long as a call, so that requests land in it at every
 * distance from the call. */
static void host_work(unsigned i) {
    volatile double x = 1.0;
    const unsigned rounds = ((i * 2654435761u) >> 12) % 4000u;
    unsigned k;
    for (k = 0; k < rounds; k++) x = x * 1.000001 + 1e-9;
}

/* Sets the thread's cancellation for call number i; returns whether it was
 * disabled for the call. */
static int before_call(enum host_kind host, unsigned i) {
    switch (host) {
    case ASYNCHRONOUS:
        break;
    case BACK_TO_DEFERRED:
    case DISABLED_FOR_CALL:
        pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, NULL);
        host_work(i);
        pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, NULL);
        if (host == DISABLED_FOR_CALL) {
            pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, NULL);
            return 1;
        }
        break;
    case ALTERNATING:
        pthread_setcanceltype(i % 2 == 0 ? PTHREAD_CANCEL_ASYNCHRONOUS : PTHREAD_CANCEL_DEFERRED, NULL);
        host_work(i);
        break;
    }
    return 0;
}

static void* call_until_cancelled(void* arg) {
    struct host_thread* h = (struct host_thread*)arg;
    QuvoDiagnosticsRecord d;
    QuvoSummaryRecord s;
    int32_t status;
    unsigned i;
    if (h->host == ASYNCHRONOUS) pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, NULL);
    for (i = 0;; i++) {
        const int disabled = before_call(h->host, i);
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
        case VERSION:
            if (i < VERSION_RECORDS) {
                struct version_record* v = &h->versions[i];
                quvo_version(&v->major, &v->minor, &v->patch);
            } else {
                pthread_testcancel();
            }
            break;
        }
        h->calls++;
        if (disabled) pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, NULL);
    }
}

/* Whether a version record holds what quvo_version stores, or nothing of it. */
static int version_stored(const struct version_record* v) {
    return v->major == QUVO_VERSION_MAJOR && v->minor == QUVO_VERSION_MINOR && v->patch == QUVO_VERSION_PATCH;
}

static int version_untouched(const struct version_record* v) {
    return v->major == -1 && v->minor == -1 && v->patch == -1;
}

/* Every call the loop counted stored all three numbers, the call in flight all
 * or none, and no later record was touched. */
static int versions_whole(const struct version_record* versions, long calls) {
    long j;
    for (j = 0; j < VERSION_RECORDS; j++) {
        const int whole = j < calls ? version_stored(&versions[j])
                          : j == calls ? version_stored(&versions[j]) || version_untouched(&versions[j])
                                       : version_untouched(&versions[j]);
        if (!whole) return 0;
    }
    return 1;
}

static void sleep_ns(long ns) {
    struct timespec t;
    t.tv_sec = 0;
    t.tv_nsec = ns;
    while (nanosleep(&t, &t) != 0) {
    }
}

/* Runs `body` on a new host thread, cancels it after a random delay of 0 to
 * 200 us and joins it; returns whether it ended by cancellation. */
static int run_cancelled(void* (*body)(void*), void* arg, unsigned* seed) {
    pthread_t thread;
    void* ended = NULL;
    if (pthread_create(&thread, NULL, body, arg) != 0) {
        CHECK(0);
        return 0;
    }
    *seed = *seed * 1103515245u + 12345u;
    sleep_ns((long)((*seed >> 8) % 200001u));
    CHECK(pthread_cancel(thread) == 0);
    CHECK(pthread_join(thread, &ended) == 0);
    return ended == PTHREAD_CANCELED;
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

/* Other threads of the host that keep half the CPUs busy. The canceller and the
 * pool's workers are then often preempted, which widens the time between a
 * request and the arrival of its signal: the late signals these hosts must
 * survive. */
static volatile int busy_threads_on;

static void* keep_busy(void* arg) {
    (void)arg;
    while (busy_threads_on) {
    }
    return NULL;
}

enum { MAX_BUSY_THREADS = 32 };

static int start_busy_threads(pthread_t* threads) {
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    int n = cpus > 2 ? (int)(cpus / 2) : 1, started;
    if (n > MAX_BUSY_THREADS) n = MAX_BUSY_THREADS;
    busy_threads_on = 1;
    for (started = 0; started < n; started++) {
        if (pthread_create(&threads[started], NULL, keep_busy, NULL) != 0) break;
    }
    return started;
}

static void stop_busy_threads(pthread_t* threads, int n) {
    int i;
    busy_threads_on = 0;
    for (i = 0; i < n; i++) pthread_join(threads[i], NULL);
}

static enum call_kind current_kind;
static enum host_kind current_host;
static uint32_t current_threads;
static int current_host_threads;

/* One case: host threads one after another, each cancelled after a random
 * delay; then one step on the case's handle and on fresh handles of both pools. */
static void cancel_host_threads(void) {
    QuvoComplex128* start = alloc_field(N);
    QuvoComplex128* psi = alloc_field(N);
    QuvoKernel* kernel = must_create(grid_desc(NX, NY, NZ, 1.0, 1.0, 1.0), config_desc(0.01, 1.0, current_threads));
    struct version_record* versions = NULL;
    unsigned seed = 12345u + (unsigned)current_kind * 31u + (unsigned)current_host * 7u + current_threads;
    int t, ended_cancelled = 0, whole_results = 0;

    fill_smooth(start, NX, NY, NZ);
    if (current_kind == VERSION) {
        versions = (struct version_record*)malloc(sizeof *versions * VERSION_RECORDS);
        if (versions == NULL) {
            fputs("out of memory in the test\n", stderr);
            exit(2);
        }
    }

    pthread_t busy[MAX_BUSY_THREADS];
    const int busy_count = start_busy_threads(busy);
    for (t = 0; t < current_host_threads; t++) {
        struct host_thread h;
        memcpy(psi, start, sizeof *psi * N);
        if (versions != NULL) memset(versions, 0xff, sizeof *versions * VERSION_RECORDS);
        h.kind = current_kind;
        h.host = current_host;
        h.kernel = kernel;
        h.psi = psi;
        h.versions = versions;
        h.steps = 0;
        h.calls = 0;
        ended_cancelled += run_cancelled(call_until_cancelled, &h, &seed);
        if (current_kind == STEPS) {
            /* The request lands after a call's write-back, before or after the
             * loop counted it. */
            whole_results += same_bits(psi, after_steps(start, h.steps), sizeof *psi * N) ||
                             same_bits(psi, after_steps(start, h.steps + 1), sizeof *psi * N);
        } else if (current_kind == VERSION) {
            whole_results += versions_whole(versions, h.calls);
        } else {
            whole_results++;
        }
    }
    stop_busy_threads(busy, busy_count);
    CHECK(ended_cancelled == current_host_threads);
    CHECK(whole_results == current_host_threads);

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
    free(versions);
    free(psi);
    free(start);
    if (check_failed != 0) {
        fprintf(stderr, "failed: case %d, host %d, threads %u; %d of %d threads ended by cancellation, %d with whole results\n",
                (int)current_kind, (int)current_host, current_threads, ended_cancelled, current_host_threads,
                whole_results);
    }
}

/* A host that would free its kernel in a cleanup handler while it works, and
 * pops the handler (without running it) just before quvo_destroy with deferred
 * cancellation, after an asynchronous section whose request may arrive late:
 * the kernel is freed exactly once, by the handler or by quvo_destroy, so the
 * heap in use comes back to where it was. */
enum { DESTROY_N = 8 };

static QuvoKernel* small_kernel(void) {
    return must_create(grid_desc(DESTROY_N, DESTROY_N, DESTROY_N, 1.0, 1.0, 1.0), config_desc(0.01, 1.0, 1));
}

static void destroy_in_handler(void* kernel) {
    quvo_destroy((QuvoKernel*)kernel);
}

static void* destroy_until_cancelled(void* arg) {
    unsigned i;
    (void)arg;
    for (i = 0;; i++) {
        QuvoKernel* k = small_kernel();
        pthread_cleanup_push(destroy_in_handler, k);
        pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, NULL);
        host_work(i);
        pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, NULL);
        pthread_cleanup_pop(0);
        quvo_destroy(k);
    }
    return NULL;
}

static void cancel_around_destroy(void) {
    /* A kernel's tables alone: k_squared, green and potential, and work. */
    const long kernel_bytes = (long)DESTROY_N * DESTROY_N * DESTROY_N * (8 + 8 + 8 + 16);
    /* A late signal is rare: more threads than the other cases. */
    const int host_threads = 3 * current_host_threads;
    pthread_t busy[MAX_BUSY_THREADS];
    int busy_count, t, ended_cancelled = 0;
    unsigned seed = 777u;
    size_t before;
    long growth;

    quvo_destroy(small_kernel()); /* the first use's lasting allocations */
    before = mallinfo2().uordblks;
    busy_count = start_busy_threads(busy);
    for (t = 0; t < host_threads; t++) ended_cancelled += run_cancelled(destroy_until_cancelled, NULL, &seed);
    stop_busy_threads(busy, busy_count);
    growth = (long)(mallinfo2().uordblks - before);
    CHECK(ended_cancelled == host_threads);
    CHECK(growth < kernel_bytes);
    if (check_failed != 0) {
        fprintf(stderr, "failed: around quvo_destroy; %d of %d threads ended by cancellation, heap grew by %ld bytes\n",
                ended_cancelled, host_threads, growth);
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
        {VERSION, 0, "quvo_version"},
    };
    static const struct {
        enum host_kind host;
        const char* what;
    } hosts[] = {
        {ASYNCHRONOUS, "asynchronous throughout"},
        {BACK_TO_DEFERRED, "back to deferred for each call"},
        {DISABLED_FOR_CALL, "deferred and disabled for each call"},
        {ALTERNATING, "type alternating between calls"},
    };
    size_t c, h;
    /* AddressSanitizer keeps the poison of the frames that an asynchronous
     * cancellation unwinds, and reports its own use of that stack as the thread
     * ends: in any instrumented program, with or without the library. */
    if (UNDER_SANITIZER) return CHILD_SKIP;
    current_host_threads = argc > 1 ? atoi(argv[1]) : 400;
    for (c = 0; c < sizeof cases / sizeof cases[0]; c++) {
        for (h = 0; h < sizeof hosts / sizeof hosts[0]; h++) {
            char what[128];
            snprintf(what, sizeof what, "%s, %s", cases[c].what, hosts[h].what);
            current_kind = cases[c].kind;
            current_host = hosts[h].host;
            current_threads = cases[c].threads;
            run_in_child(cancel_host_threads, 240, what);
        }
    }
    run_in_child(cancel_around_destroy, 240, "a cleanup handler around quvo_destroy");
    return check_summary();
}

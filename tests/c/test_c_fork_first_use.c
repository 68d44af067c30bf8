/* A host thread may fork while another of its threads makes the process's first
 * use of the library: its first kernel, or its first call on the default pool.
 * The child must still build kernels and step, on the default pool and on a
 * dedicated one, to the same bits as the parent. Every attempt runs in a fresh
 * process forked from this one, which never calls the library itself; a heap of
 * touched pages makes each fork's copy of memory take milliseconds. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <time.h>

#include "check.h"
#include "child.h"

enum { NX = 6, NY = 5, NZ = 8, N = NX * NY * NZ };

static QuvoGridDesc grid(void) { return grid_desc(NX, NY, NZ, 1.0, 1.0, 1.0); }

/* The first kernel plans on the FFT planner for the first time. */
static void first_kernel(QuvoKernel* unused) {
    (void)unused;
    quvo_destroy(must_create(grid(), config_desc(0.01, 1.0, 1)));
}

/* The first call on the default pool: a measurement with a kernel of the
 * default pool, made (and so planned) before. */
static void first_default_pool_call(QuvoKernel* kernel) {
    static QuvoComplex128 psi[N];
    QuvoDiagnosticsRecord d;
    quvo_diagnostics(kernel, psi, N, &d, NULL);
}

struct first_use {
    const char* name;
    int kernel_before;
    void (*use)(QuvoKernel* kernel);
};

static const struct first_use first_uses[] = {
    {"a fork at the first kernel", 0, first_kernel},
    {"a fork at the first default-pool call", 1, first_default_pool_call},
};

/* The first use starts from the attempt's own fork handler, the first to run:
 * the fork has begun, and its copy of memory comes after the handlers, so
 * whatever the first use sets up, it meets the fork half-way. A pause there, one
 * per attempt, lets the copy fall at different points of it, from its start to
 * well after its end. */
static const long pauses_us[] = {10, 20, 30, 40, 60, 80, 100, 150, 200, 300, 1000, 3000};
static int go;
static long pause_us;

static void start_first_use(void) {
    struct timespec pause;
    pause.tv_sec = pause_us / 1000000;
    pause.tv_nsec = pause_us % 1000000 * 1000;
    __atomic_store_n(&go, 1, __ATOMIC_SEQ_CST);
    if (pause_us != 0) nanosleep(&pause, NULL);
}

struct user_args {
    const struct first_use* first;
    QuvoKernel* kernel;
};

static void* make_first_use(void* arg) {
    const struct user_args* a = (const struct user_args*)arg;
    free(malloc(64)); /* this thread's allocator cache is set up before the fork */
    while (!__atomic_load_n(&go, __ATOMIC_SEQ_CST)) {
    }
    a->first->use(a->kernel);
    return NULL;
}

/* psi after one step on the default pool, then after one more on two workers. */
static int two_steps(QuvoComplex128 out[2 * N]) {
    static QuvoComplex128 psi[N];
    const uint32_t threads[2] = {0, 2};
    int i;
    fill_smooth(psi, NX, NY, NZ);
    for (i = 0; i < 2; i++) {
        QuvoKernel* k = must_create(grid(), config_desc(0.01, 1.0, threads[i]));
        const int32_t status = quvo_step(k, psi, N, NULL);
        quvo_destroy(k);
        if (status != QUVO_OK) return 0;
        memcpy(out + i * N, psi, sizeof psi);
    }
    return 1;
}

static int write_all(int fd, const void* data, size_t bytes) {
    const char* p = (const char*)data;
    while (bytes > 0) {
        const ssize_t n = write(fd, p, bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        p += n;
        bytes -= (size_t)n;
    }
    return 1;
}

static size_t read_all(int fd, void* data, size_t bytes) {
    char* p = (char*)data;
    size_t got = 0;
    while (got < bytes) {
        const ssize_t n = read(fd, p + got, bytes - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (size_t)n;
    }
    return got;
}

/* One attempt, in a fresh process: a second thread makes the first use while
 * this thread forks. The child steps under an alarm and sends its bits back;
 * they must be the bits of the same steps here. */
static void attempt(const struct first_use* first, long pause) {
    static QuvoComplex128 theirs[2 * N];
    static QuvoComplex128 ours[2 * N];
    struct user_args args;
    pthread_t user;
    int fds[2];
    pid_t pid;
    args.first = first;
    args.kernel = first->kernel_before ? must_create(grid(), config_desc(0.01, 1.0, 0)) : NULL;
    pause_us = pause;
    CHECK(pthread_atfork(start_first_use, NULL, NULL) == 0);
    CHECK(pipe(fds) == 0);
    CHECK(pthread_create(&user, NULL, make_first_use, &args) == 0);
    pid = fork();
    if (pid == 0) {
        alarm(5);
        _exit(two_steps(theirs) && write_all(fds[1], theirs, sizeof theirs) ? 0 : 1);
    }
    pthread_join(user, NULL);
    CHECK(pid > 0);
    if (pid <= 0) return;
    close(fds[1]);
    CHECK_CASE(read_all(fds[0], theirs, sizeof theirs) == sizeof theirs, first->name);
    close(fds[0]);
    check_child_exit(pid, first->name);
    CHECK_CASE(two_steps(ours) && same_bits(theirs, ours, sizeof ours), first->name);
    if (check_failed != 0) fprintf(stderr, "%s: failed with a pause of %ld us\n", first->name, pause);
}

static const struct first_use* current_first;
static long current_pause;
static void current_attempt(void) { attempt(current_first, current_pause); }

int main(void) {
    const size_t touched_heap = (size_t)256 << 20;
    char* heap;
    size_t c, p;
    if (UNDER_SANITIZER) {
        puts("skipped: the sanitizer runtime does not support a fork while other threads run");
        return CHILD_SKIP;
    }
    /* Touched once here; every attempt's fork copies its mappings again. */
    heap = (char*)malloc(touched_heap);
    CHECK(heap != NULL);
    if (heap == NULL) return check_summary();
    memset(heap, 1, touched_heap);
    for (c = 0; c < sizeof first_uses / sizeof first_uses[0]; c++) {
        for (p = 0; p < sizeof pauses_us / sizeof pauses_us[0]; p++) {
            current_first = &first_uses[c];
            current_pause = pauses_us[p];
            run_in_child(current_attempt, 60, first_uses[c].name);
        }
    }
    CHECK(heap[touched_heap - 1] == 1); /* the heap was there for every attempt */
    free(heap);
    return check_summary();
}

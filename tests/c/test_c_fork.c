/* A fork while another thread builds kernels: the child gets a planner that is
 * free (the fork waits for planning to finish), so it builds and steps a kernel
 * of its own. A child that hangs ends by SIGALRM and fails the test. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <time.h>

#include "check.h"
#include "child.h"

enum { FORKS = 40 };

static pthread_mutex_t builder_lock = PTHREAD_MUTEX_INITIALIZER;
static int builder_stop;
static long builder_rounds;

/* Shapes whose planning takes a while, so that forks land in the middle of it. */
static void* build_kernels(void* arg) {
    static const uint64_t shapes[][3] = {{96, 100, 2}, {1031, 3, 2}, {30, 97, 5}, {64, 64, 1}};
    long r = 0;
    int stop = 0;
    (void)arg;
    while (!stop) {
        const uint64_t* s = shapes[r % 4];
        quvo_destroy(must_create(grid_desc(s[0], s[1], s[2], 1.0, 1.0, 1.0), config_desc(0.01, 1.0, 1)));
        r++;
        pthread_mutex_lock(&builder_lock);
        builder_rounds = r;
        stop = builder_stop;
        pthread_mutex_unlock(&builder_lock);
    }
    return NULL;
}

static long rounds_so_far(void) {
    long r;
    pthread_mutex_lock(&builder_lock);
    r = builder_rounds;
    pthread_mutex_unlock(&builder_lock);
    return r;
}

/* The child: one kernel, one step, on the default pool and on one worker. */
static int child_builds_and_steps(void) {
    enum { NX = 6, NY = 5, NZ = 96, N = NX * NY * NZ };
    static QuvoComplex128 psi[N];
    int ok = 1;
    uint32_t threads;
    for (threads = 0; threads < 2; threads++) {
        QuvoKernel* k = must_create(grid_desc(NX, NY, NZ, 1.0, 1.0, 1.0), config_desc(0.01, 1.0, threads));
        fill_smooth(psi, NX, NY, NZ);
        ok = ok && quvo_step(k, psi, N, NULL) == QUVO_OK;
        quvo_destroy(k);
    }
    return ok;
}

int main(void) {
    pthread_t builder;
    int i;
    if (UNDER_SANITIZER) {
        puts("skipped: the sanitizer runtime does not support a fork while other threads run");
        return CHILD_SKIP;
    }
    CHECK(pthread_create(&builder, NULL, build_kernels, NULL) == 0);
    while (rounds_so_far() == 0) {
    }
    for (i = 0; i < FORKS; i++) {
        /* A varying pause, so the forks fall at different points of planning. */
        const struct timespec pause = {0, 100000L * (i % 7)};
        pid_t pid;
        nanosleep(&pause, NULL);
        fflush(NULL);
        pid = fork();
        CHECK(pid >= 0);
        if (pid == 0) {
            alarm(5);
            _exit(child_builds_and_steps() ? 0 : 1);
        }
        if (pid > 0) check_child_exit(pid, "a child forked while kernels are built");
    }
    pthread_mutex_lock(&builder_lock);
    builder_stop = 1;
    pthread_mutex_unlock(&builder_lock);
    pthread_join(builder, NULL);
    return check_summary();
}

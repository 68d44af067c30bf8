/* A host that loads libquvo with dlopen, steps on the default pool and unloads
 * it at once. The pool's workers outlive the call, so the library must stay
 * mapped: for a second afterwards a timer's signals land on those workers, then
 * the host loads the library again and steps to the same bits. Each attempt
 * runs in a fresh process. */
#define _POSIX_C_SOURCE 200809L

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include "check.h"
#include "child.h"

enum { NX = 12, NY = 10, NZ = 8, N = NX * NY * NZ, ATTEMPTS = 3 };

typedef QuvoKernel* (*create_fn)(QuvoGridDesc, QuvoConfigDesc, int32_t*);
typedef int32_t (*step_fn)(QuvoKernel*, QuvoComplex128*, uint64_t, int32_t*);
typedef void (*destroy_fn)(QuvoKernel*);

static volatile sig_atomic_t signals_handled;

static void count_signal(int sig) {
    (void)sig;
    signals_handled++;
}

/* Loads the library, makes one step of `psi` on the default pool, unloads it. */
static int step_in_a_loaded_library(QuvoComplex128* psi) {
    void* lib = dlopen(QUVO_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    create_fn create;
    step_fn step;
    destroy_fn destroy;
    QuvoKernel* k;
    int32_t status = -1;
    if (lib == NULL) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 0;
    }
    /* Object to function pointer through memcpy: strict C99 has no cast for it. */
    {
        void* c = dlsym(lib, "quvo_create");
        void* s = dlsym(lib, "quvo_step");
        void* d = dlsym(lib, "quvo_destroy");
        if (c == NULL || s == NULL || d == NULL) return 0;
        memcpy(&create, &c, sizeof c);
        memcpy(&step, &s, sizeof s);
        memcpy(&destroy, &d, sizeof d);
    }
    k = create(grid_desc(NX, NY, NZ, 1.0, 1.0, 1.0), config_desc(0.01, 1.0, 0), &status);
    if (k == NULL || status != QUVO_OK) return 0;
    status = step(k, psi, N, NULL);
    destroy(k);
    return dlclose(lib) == 0 && status == QUVO_OK;
}

static void unload_then_signal_then_reload(void) {
    static QuvoComplex128 first[N];
    static QuvoComplex128 second[N];
    struct sigaction action;
    struct sigevent event;
    struct itimerspec every_200us;
    struct timespec second_left = {1, 0};
    timer_t timer;
    sigset_t usr1;

    fill_smooth(first, NX, NY, NZ);
    memcpy(second, first, sizeof first);
    CHECK(step_in_a_loaded_library(first));

    /* Blocked here, the timer's signals go to the threads the library left. */
    memset(&action, 0, sizeof action);
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    CHECK(sigaction(SIGUSR1, &action, NULL) == 0);
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    CHECK(pthread_sigmask(SIG_BLOCK, &usr1, NULL) == 0);
    memset(&event, 0, sizeof event);
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGUSR1;
    CHECK(timer_create(CLOCK_MONOTONIC, &event, &timer) == 0);
    every_200us.it_value.tv_sec = 0;
    every_200us.it_value.tv_nsec = 200000;
    every_200us.it_interval = every_200us.it_value;
    CHECK(timer_settime(timer, 0, &every_200us, NULL) == 0);
    while (nanosleep(&second_left, &second_left) != 0) {
    }
    CHECK(timer_delete(timer) == 0);
    CHECK(signals_handled > 0);

    CHECK(step_in_a_loaded_library(second));
    CHECK(same_bits(first, second, sizeof first));
}

int main(void) {
    int i;
    for (i = 0; i < ATTEMPTS; i++) run_in_child(unload_then_signal_then_reload, 30, "dlclose after a call");
    return check_summary();
}

/* The ways a C caller's process ends: running out of memory and a fatal error of
 * the core. Each case runs in a child process whose standard error is read back. */
#define _POSIX_C_SOURCE 200809L

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check.h"

#if defined(__SANITIZE_ADDRESS__)
#define UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_ASAN 1
#endif
#endif
#ifndef UNDER_ASAN
#define UNDER_ASAN 0
#endif

static const char boundary_report[] =
    "fatal error at the quvo C interface boundary; the process ends\n";

typedef void (*ChildBody)(void);

struct Ending {
    int signalled;
    int signal;
    char err[8192];
};

/* Runs `body` in a child with its standard error on a pipe. */
static void run_child(ChildBody body, struct Ending* end) {
    int fds[2];
    pid_t pid;
    size_t used = 0;
    int wstatus = 0;
    memset(end, 0, sizeof *end);
    fflush(NULL);
    if (pipe(fds) != 0) {
        perror("pipe");
        exit(2);
    }
    pid = fork();
    if (pid < 0) {
        perror("fork");
        exit(2);
    }
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDERR_FILENO);
        close(fds[1]);
        body();
        _exit(0); /* the body was expected to end the process */
    }
    close(fds[1]);
    for (;;) {
        const ssize_t got = read(fds[0], end->err + used, sizeof end->err - 1 - used);
        if (got <= 0) break;
        used += (size_t)got;
        if (used == sizeof end->err - 1) break;
    }
    close(fds[0]);
    waitpid(pid, &wstatus, 0);
    end->signalled = WIFSIGNALED(wstatus);
    end->signal = end->signalled ? WTERMSIG(wstatus) : 0;
}

/* 512^3 points need gigabytes of tables; the address space allows one. */
static void create_under_small_address_space(void) {
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = (rlim_t)1 << 30;
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
    quvo_create(grid_desc(512, 512, 512, 1.0, 1.0, 1.0), config_desc(0.1, 1.0, 1), NULL);
}

/* 2^32 * 2^32 * 2 points do not fit in 64 bits (the product wraps to 0). */
static void create_overflowing_grid(void) {
    const uint64_t big = (uint64_t)1 << 32;
    quvo_create(grid_desc(big, big, 2, 1.0, 1.0, 1.0), config_desc(0.1, 1.0, 1), NULL);
}

static void test_out_of_memory(void) {
    struct Ending end;
    const char* at;
    if (UNDER_ASAN) {
        /* The sanitizer's shadow memory does not fit under an address-space limit. */
        puts("skipped: out-of-memory ending under AddressSanitizer");
        return;
    }
    run_child(create_under_small_address_space, &end);
    CHECK(end.signalled && end.signal == SIGABRT);
    at = strstr(end.err, "memory allocation of ");
    CHECK(at != NULL && strstr(at, " bytes failed\n") != NULL);
    CHECK(strstr(end.err, "capacity overflow") == NULL);
    if (check_failed) fprintf(stderr, "child's standard error:\n%s\n", end.err);
}

static void test_capacity_overflow(void) {
    struct Ending end;
    const char* report;
    const char* second;
    run_child(create_overflowing_grid, &end);
    CHECK(end.signalled && end.signal == SIGABRT);
    report = strstr(end.err, "hit a fatal error at ");
    CHECK(report != NULL);
    report = report != NULL ? strstr(report, ":\ncapacity overflow\n") : NULL;
    CHECK(report != NULL);
    /* The message ends the report (no trace was asked for); the boundary's own follows at once. */
    second = report != NULL ? report + strlen(":\ncapacity overflow\n") : NULL;
    CHECK(second != NULL && strncmp(second, boundary_report, strlen(boundary_report)) == 0);
    CHECK(strstr(end.err, "memory allocation of") == NULL);
    if (check_failed) fprintf(stderr, "child's standard error:\n%s\n", end.err);
}

int main(void) {
    test_out_of_memory();
    test_capacity_overflow();
    return check_summary();
}

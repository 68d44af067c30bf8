/* Bounded child processes for the C tests that may crash or hang (POSIX; the
 * including file defines _POSIX_C_SOURCE before any include). */
#ifndef QUVO_TEST_CHILD_H
#define QUVO_TEST_CHILD_H

#include <errno.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check.h"

/* Exit code of a test program whose case this build cannot run (ctest's
 * SKIP_RETURN_CODE). */
enum { CHILD_SKIP = 77 };

/* Whether a sanitizer runtime is in the program: neither runtime of this
 * compiler supports a fork while other threads run (ThreadSanitizer refuses
 * threads afterwards; AddressSanitizer does not lock its allocator around it). */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define UNDER_SANITIZER 1
#else
#define UNDER_SANITIZER 0
#endif

/* Waits for `pid` and checks that it exited with status 0; a child ended by a
 * signal (SIGALRM: it ran out of time) or a nonzero status fails, named `what`. */
static inline void check_child_exit(pid_t pid, const char* what) {
    int wstatus = 0;
    pid_t got;
    do {
        got = waitpid(pid, &wstatus, 0);
    } while (got < 0 && errno == EINTR);
    CHECK_CASE(got == pid, what);
    if (got != pid) return;
    if (WIFSIGNALED(wstatus)) {
        fprintf(stderr, "%s: child ended by signal %d%s\n", what, WTERMSIG(wstatus),
                WTERMSIG(wstatus) == SIGALRM ? " (out of time)" : "");
    }
    CHECK_CASE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0, what);
}

/* Runs `body` in a child process that SIGALRM ends after `seconds`: a crash, a
 * hang or a failed check there fails one check here. The child's own checks
 * print to standard error. */
static inline void run_in_child(void (*body)(void), unsigned seconds, const char* what) {
    pid_t pid;
    fflush(NULL);
    pid = fork();
    if (pid < 0) {
        CHECK_CASE(pid >= 0, what);
        return;
    }
    if (pid == 0) {
        check_failed = 0; /* the child's verdict is its own checks' */
        alarm(seconds);
        body();
        fflush(NULL);
        _exit(check_failed == 0 ? 0 : 1);
    }
    check_child_exit(pid, what);
}

#endif /* QUVO_TEST_CHILD_H */

/*
 * Reports unrecoverable errors on standard error, then either throws FatalError or ends the
 * process. report_fatal writes a report naming the thread, its kernel thread id and the source
 * location, plus a stack trace when the environment asks for one. fatal writes that report and
 * then throws. checked_bytes sends size overflow through fatal. allocation_failed uses no heap and
 * aborts.
 */
#include "grid/fatal.hpp"

#include <execinfo.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quvo {
namespace {

bool backtrace_wanted() {
    const char* v = std::getenv("QUVO_BACKTRACE");
    // Any non-empty value except exactly "0" turns traces on, so "00" or "false" also enable them.
    return v != nullptr && v[0] != '\0' && std::strcmp(v, "0") != 0;
}

std::string thread_label() {
    // A thread id equals the process id only for the thread that started the process.
    const long tid = syscall(SYS_gettid);
    // Only the process's first thread has a name of ours; pool workers are unnamed.
    return tid == static_cast<long>(getpid()) ? "main" : "<unnamed>";
}

}  // namespace

void report_fatal(const std::string& message, std::source_location where) {
    const long tid = syscall(SYS_gettid);
    std::string text = "thread '" + thread_label() + "' (" + std::to_string(tid) +
                       ") hit a fatal error at " + where.file_name() + ":" +
                       std::to_string(where.line()) + ":" + std::to_string(where.column()) +
                       ":\n" + message + "\n";
    // The whole header goes out in one write, so it is not split into pieces.
    std::fwrite(text.data(), 1, text.size(), stderr);
    if (backtrace_wanted()) {
        void* frames[64];
        const int n = backtrace(frames, 64);
        std::fputs("stack backtrace:\n", stderr);
        // backtrace_symbols_fd writes straight to the descriptor, bypassing stdio, so the buffered
        // header must be flushed first or it could appear after the frames.
        std::fflush(stderr);
        backtrace_symbols_fd(frames, n, fileno(stderr));
    }
    std::fflush(stderr);
}

void fatal(std::string message, std::source_location where) {
    // The report is written before the throw, so it appears even if a caller swallows the
    // exception.
    report_fatal(message, where);
    throw FatalError(std::move(message));
}

void allocation_failed(std::size_t bytes) noexcept {
    char text[80];
    // A stack buffer and write(2) avoid allocating after memory has run out. The longest message
    // (a 20-digit count) is 55 bytes, well under 80.
    const int n = std::snprintf(text, sizeof text, "memory allocation of %zu bytes failed\n", bytes);
    if (n > 0) {
        ssize_t ignored = write(STDERR_FILENO, text, static_cast<std::size_t>(n));
        (void)ignored;
    }
    std::abort();
}

std::size_t checked_bytes(std::size_t count, std::size_t elem_size, std::source_location where) {
    constexpr std::size_t limit = (std::size_t{1} << 63) - 8;
    // Dividing the limit avoids overflowing the product itself. For a 16-byte element the largest
    // accepted count is 2^59 - 1, and a zero element size always passes with 0 bytes.
    if (elem_size != 0 && count > limit / elem_size) {
        fatal("capacity overflow", where);
    }
    return count * elem_size;
}

}  // namespace quvo

// Fatal errors: broken invariants, sizes that cannot be represented and worker
// pools that cannot be built. They are not KernelErrors: they write a report to
// standard error and then travel as FatalError, which only the front ends catch.
// Running out of memory is harsher still: it ends the process at once.
#pragma once

#include <cstddef>
#include <exception>
#include <source_location>
#include <string>

namespace quvo {

class FatalError : public std::exception {
public:
    explicit FatalError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

// Writes the report (thread, source location, message and, when QUVO_BACKTRACE
// asks for it, a stack trace) and throws FatalError carrying `message`.
[[noreturn]] void fatal(std::string message,
                        std::source_location where = std::source_location::current());

// Writes only the report; used where a fatal error must not travel further.
void report_fatal(const std::string& message, std::source_location where);

// "memory allocation of {bytes} bytes failed", then the process ends.
[[noreturn]] void allocation_failed(std::size_t bytes) noexcept;

// Byte size of `count` elements of `elem_size` bytes, or the fatal "capacity
// overflow" when it overflows or exceeds 2^63 - 8 (the largest size a buffer may have).
std::size_t checked_bytes(std::size_t count, std::size_t elem_size,
                          std::source_location where = std::source_location::current());

}  // namespace quvo

// KernelError, the one error enumeration of the core, and Result, the value an
// operation that can fail returns. Errors never travel as exceptions in the core.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quvo {

class KernelError {
public:
    // The numbering is part of both front ends' mappings (status codes, exceptions).
    enum class Kind : std::uint8_t {
        InvalidShape = 0,
        InvalidLengths = 1,
        IndexOutOfBounds = 2,
        StateShapeMismatch = 3,
        Message = 4,
        CheckpointMissingField = 5,
        CheckpointMalformedField = 6,
        CheckpointSchemaVersion = 7,
    };

    static KernelError invalid_shape() { return KernelError(Kind::InvalidShape); }
    static KernelError invalid_lengths() { return KernelError(Kind::InvalidLengths); }
    static KernelError index_out_of_bounds() { return KernelError(Kind::IndexOutOfBounds); }
    static KernelError state_shape_mismatch() { return KernelError(Kind::StateShapeMismatch); }
    static KernelError message(std::string text) {
        KernelError e(Kind::Message);
        e.text_ = std::move(text);
        return e;
    }
    // `field` is a constant text the error refers to; it is not owned.
    static KernelError checkpoint_missing_field(const char* field) {
        KernelError e(Kind::CheckpointMissingField);
        e.field_ = field;
        return e;
    }
    static KernelError checkpoint_malformed_field(const char* field) {
        KernelError e(Kind::CheckpointMalformedField);
        e.field_ = field;
        return e;
    }
    static KernelError checkpoint_schema_version(std::string found, std::string expected) {
        KernelError e(Kind::CheckpointSchemaVersion);
        e.text_ = std::move(found);
        e.expected_ = std::move(expected);
        return e;
    }

    Kind kind() const noexcept { return kind_; }
    int number() const noexcept { return static_cast<int>(kind_); }
    std::string message() const;
    // The message, consuming the error: the text of a Message moves out of it.
    std::string into_message() &&;

    // A fixed text of the system for the payload-free variants, else nullptr.
    static const char* fixed_message(Kind kind) noexcept;

    bool operator==(const KernelError&) const = default;

private:
    explicit KernelError(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::string text_;      // Message: the text; CheckpointSchemaVersion: the version found
    std::string expected_;  // CheckpointSchemaVersion: the version expected
    const char* field_ = nullptr;
};

// Either a value or an error; the error is present only on failure. The core's
// Result and the Python layer's PyResult are this one shape with their own error.
template <class T, class E>
class [[nodiscard]] BasicResult {
public:
    BasicResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    BasicResult(E error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    T& value() & { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const T& value() const& { return std::get<0>(v_); }
    E& error() & { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }
    const E& error() const& { return std::get<1>(v_); }

private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] BasicResult<void, E> {
public:
    BasicResult() = default;
    BasicResult(E error) : error_(std::move(error)) {}

    bool ok() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return ok(); }
    E& error() & { return *error_; }
    E&& error() && { return std::move(*error_); }
    const E& error() const& { return *error_; }

private:
    std::optional<E> error_;
};

template <class T>
using Result = BasicResult<T, KernelError>;

}  // namespace quvo

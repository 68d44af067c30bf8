/*
 * Turns a KernelError into its text: the four payload-free kinds map to fixed strings, and the
 * others build one from their stored text, field or expected version.
 */
#include "grid/errors.hpp"

namespace quvo {

const char* KernelError::fixed_message(Kind kind) noexcept {
    switch (kind) {
        case Kind::InvalidShape: return "grid shape must contain only positive dimensions";
        case Kind::InvalidLengths: return "grid lengths must be finite and positive";
        case Kind::IndexOutOfBounds: return "grid index out of bounds";
        case Kind::StateShapeMismatch: return "state shape does not match kernel grid";
        default: return nullptr;
    }
}

std::string KernelError::message() const {
    switch (kind_) {
        case Kind::Message:
            return text_;
        case Kind::CheckpointMissingField:
            return std::string("checkpoint is missing required field `") + field_ + "`";
        case Kind::CheckpointMalformedField:
            return std::string("checkpoint field `") + field_ + "` is malformed";
        case Kind::CheckpointSchemaVersion:
            return "checkpoint schema version \"" + text_ +
                   "\" is not compatible with this version of quvo (expected \"" + expected_ + "\")";
        default:
            // Reached only for the payload-free kinds, since the other four are cased above.
            return fixed_message(kind_);
    }
}

std::string KernelError::into_message() && {
    // Moves the stored text out instead of copying it; every other kind builds a fresh string
    // anyway.
    if (kind_ == Kind::Message) return std::move(text_);
    return message();
}

}  // namespace quvo

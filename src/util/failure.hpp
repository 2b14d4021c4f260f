// Failures of the data rather than of the arguments: the computation is well posed but the
// data leave it without an answer (a direction of zero length, a target with no spread).
// Callers that explain such a case to a person tell them apart by their reason, not by
// their message; the message stays what it always was.
#pragma once

#include <stdexcept>
#include <string>

namespace kova {

enum class FailureReason {
    second_axis_zero_norm,  // the second axis vanishes once the first is projected out
    direction_zero_norm,    // an adjusted fit leaves no direction in the points
    target_zero_variance,   // a continuous target has the same value in every row in use
};

// A stable short name of each reason, for the bindings.
constexpr const char* reason_name(FailureReason reason) {
    switch (reason) {
        case FailureReason::second_axis_zero_norm: return "second_axis_zero_norm";
        case FailureReason::direction_zero_norm: return "direction_zero_norm";
        case FailureReason::target_zero_variance: return "target_zero_variance";
    }
    return "unknown";
}

// A std::runtime_error to everyone who does not know it, so its message and the Python
// exception that carries it are unchanged where no one translates it.
class Failure : public std::runtime_error {
public:
    Failure(FailureReason reason, const std::string& message) : std::runtime_error(message), reason_(reason) {}
    FailureReason reason() const noexcept { return reason_; }

private:
    FailureReason reason_;
};

}  // namespace kova

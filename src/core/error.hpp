// The one error type a command throws to refuse, and the sentence a fault is
// answered with.
#pragma once
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvenora::core {

// What people read when something failed that was not a refusal (a fault):
// the fault's own words go to the application log, never to the page.
inline constexpr std::string_view kFaultText = "Something went wrong; the details are in the application log.";
inline constexpr std::string_view kFaultCode = "INTERNAL";
// An argument the command could not read (a fault of the caller's program).
inline constexpr std::string_view kInvalidArgs = "INVALID_ARGS";
// A refusal in no catalogue: the interface shows its text as the core wrote it.
inline constexpr std::string_view kUncodedRefusal = "REFUSED";

// A refusal: the command did not do what was asked, for a reason the person
// can act on. The text is the exact sentence the interface receives; the code
// (stable, upper case) is what the interface chooses its own words by, with
// the parameters filling them. The code is given where the refusal is raised
// (core::refusal builds a catalogued one from its code, refusals.hpp), so
// there is no refusal without one. Nothing reads a code back out of a text.
//
// Faults are any other exception: they are answered with kFaultText and their
// what() is logged with the command's name.
struct CommandError : std::runtime_error {
    CommandError(std::string code, const std::string& text, std::vector<std::string> params = {})
        : std::runtime_error(text), code_(std::move(code)), params_(std::move(params)) {}

    // Never empty: the code the refusal was raised with.
    const std::string& code() const noexcept { return code_; }
    const std::vector<std::string>& params() const noexcept { return params_; }

private:
    std::string code_;
    std::vector<std::string> params_;
};

}  // namespace talvenora::core

// The one error type a command throws to refuse or fail.
#pragma once
#include <stdexcept>
#include <string>

namespace talvenora::core {

// A command fails by throwing CommandError with the exact text the interface
// receives. Any other exception that escapes a command is also answered as an
// error (its what() text), but only CommandError texts are meant for people.
struct CommandError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace talvenora::core

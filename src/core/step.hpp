// Naming the step a failure happened in.
#pragma once
#include <exception>
#include <stdexcept>
#include <string>

namespace talvenora::core {

// Runs `step` and answers what it answers; its failure is thrown again as
// std::runtime_error "<what>: <error>".
template <class F>
auto in_step(const char* what, F&& step) {
    try {
        return step();
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string(what) + ": " + e.what());
    }
}

}  // namespace talvenora::core

// The error stream of one stretch of a test, captured. A test that fails
// (or throws) before it reads what was captured still ends the capture, so
// the next test of the same program can capture its own: Google Test allows
// one capture at a time and ends the whole program when a second begins.
#pragma once
#include <gtest/gtest.h>

#include <string>

namespace talvenora::testing {

class StderrCapture {
public:
    StderrCapture() { ::testing::internal::CaptureStderr(); }
    ~StderrCapture() {
        if (open_) ::testing::internal::GetCapturedStderr();
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // What was written since the capture began; the capture ends here.
    std::string take() {
        open_ = false;
        return ::testing::internal::GetCapturedStderr();
    }

private:
    bool open_ = true;
};

}  // namespace talvenora::testing

// LAN sync's diagnostic lines: progress on standard output, failures on
// standard error, one whole line per call.
#pragma once
#include <string>

namespace talvenora::lan {
void log_out(const std::string& line);
void log_err(const std::string& line);
}  // namespace talvenora::lan

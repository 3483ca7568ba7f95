// Shared pieces of the Windows PowerShell stand-in's two scripts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pexo::powershell {

// Writes both streams whole and ends the process with `code`.
[[noreturn]] void ExitWith(int code, std::string_view out, std::string_view err);

// The fault switches both scripts share, in this order: crash, hang, sleep,
// flood standard output (exit 0) or standard error (exit 1), fail with a text.
void ApplyFaults(bool crash, bool hang, int64_t delayMs, int64_t stdoutBytes, int64_t stderrBytes,
                 const std::string& fail);

// Standard input up to `limit` bytes; more ends the process as a failure.
std::string ReadInput(size_t limit);

// The desktop task script's run, once the command line shows "-Command".
[[noreturn]] void RunDesktopTask(const std::vector<std::string>& words);

}  // namespace pexo::powershell

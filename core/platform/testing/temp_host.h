// Test helper: a fresh emulated Windows host in a temporary directory.
//
//   #include "core/platform/testing/temp_host.h"
//   TEST(MyTest, Writes) {
//     pexo::win::testing::TempHost host;  // fresh host, current for this process
//     auto f = pexo::win::CreateFile("C:\\ProgramData\\x.json", ...);
//     ...
//   }  // previous host restored, directory removed
//
// The host is exported as PEXO_WINHOST_ROOT, so child processes started by
// the test use the same host. Link the test with pexo_platform_testing.
// One TempHost at a time per process (they nest: the inner one wins until it
// is destroyed).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"

namespace pexo::win::testing {

class TempHost {
 public:
  // Creates the host (operator account "Operator") or aborts the process
  // with a message: a test cannot run without its host.
  TempHost();
  explicit TempHost(std::string operator_name);
  ~TempHost();
  TempHost(const TempHost&) = delete;
  TempHost& operator=(const TempHost&) = delete;

  // The Linux directory of the host.
  const std::string& root() const { return root_; }
  const std::string& operator_name() const { return operator_; }
  // The Linux path where a Windows path of drive C (or another drive) lives,
  // lexically (no lookup): "C:\a\b" -> "<root>/drives/C/a/b".
  std::string HostPath(std::string_view windows_path) const;
  // GetDiskFreeSpaceEx of `drive` answers these numbers until cleared.
  Status SetFreeSpace(char drive, uint64_t free_bytes, std::optional<uint64_t> total_bytes = std::nullopt);
  Status ClearFreeSpace(char drive);
  // Adds a fixed drive (its own volume serial).
  Status AddDrive(char drive);
  // Tells the host to break (or keep again) one file-system semantics:
  // emulated::kBreakSharing, kBreakLinkCounts, kBreakNoReplace or
  // kBreakVolumeFlush.
  Status Break(std::string_view semantics, bool broken = true);

 private:
  std::string root_;
  std::string operator_;
  std::string previous_root_;
};

// The bytes of a file on the host (at most 1 MiB), or "<error>" when it
// cannot be read.
std::string ReadBack(const std::string& path);
// The entry names of a host directory, sorted; empty when it cannot be read.
std::vector<std::string> Names(const std::string& dir);

}  // namespace pexo::win::testing

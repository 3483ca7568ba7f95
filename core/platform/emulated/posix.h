// Small Linux helpers of the emulation: owned descriptors, errno to Win32
// numbers, whole-file reads and atomic writes of host-private files.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/base/status.h"

namespace pexo::win::emulated {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  bool ok() const { return fd_ >= 0; }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void Reset();
  // Closes and reports the close error (errno), 0 on success.
  int Close();

 private:
  int fd_ = -1;
};

// The Win32 number that stands for a Linux errno.
uint32_t Win32FromErrno(int err);
// Win32Error of the errno, with the Linux text kept for diagnosis.
Status PosixError(int err, std::string_view op);

Result<std::string> ReadWholeFile(const std::string& path);
// Writes a host-private file through a temporary name and a rename.
Status WriteFileAtomically(const std::string& path, std::string_view data);
Result<bool> DirectoryIsEmpty(int dir_fd);
// The path a descriptor refers to ("/proc/self/fd/N" resolved).
Result<std::string> FdPath(int fd);

}  // namespace pexo::win::emulated

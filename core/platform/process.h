// The process side of the platform seam: Win32-shaped creation, opening,
// waiting, exit codes, termination and snapshots of processes, and the
// Windows command-line rules both ways.
//
// Errors carry Win32 numbers: 2/3 image or directory not found, 5 access
// denied, 6 invalid handle, 87 invalid parameter (no such process), 193 not
// an executable, 267 the working directory is not a directory, 1314 a token
// the creator may not assign.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"
#include "core/platform/files.h"
#include "core/platform/token.h"
#include "core/platform/wait.h"

namespace pexo::win {

// Process access rights (kSynchronize is in files.h).
inline constexpr uint32_t kProcessTerminate = 0x0001;
inline constexpr uint32_t kProcessVmRead = 0x0010;
inline constexpr uint32_t kProcessQueryInformation = 0x0400;
inline constexpr uint32_t kProcessQueryLimitedInformation = 0x1000;
inline constexpr uint32_t kProcessAllAccess = 0x001FFFFF;

// Creation flags.
inline constexpr uint32_t kDetachedProcess = 0x00000008;
inline constexpr uint32_t kCreateNewConsole = 0x00000010;
inline constexpr uint32_t kCreateNewProcessGroup = 0x00000200;
inline constexpr uint32_t kCreateUnicodeEnvironment = 0x00000400;
inline constexpr uint32_t kCreateNoWindow = 0x08000000;

// Exit codes.
inline constexpr uint32_t kStillActive = 259;
inline constexpr uint32_t kStatusAccessViolation = 0xC0000005;
inline constexpr uint32_t kStatusControlCExit = 0xC000013A;

// One end of an anonymous pipe (CreatePipe). Closes itself when destroyed.
class PipeEnd {
 public:
  PipeEnd() = default;
  explicit PipeEnd(int fd) : fd_(fd) {}
  PipeEnd(PipeEnd&& o) noexcept;
  PipeEnd& operator=(PipeEnd&& o) noexcept;
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;
  ~PipeEnd();

  bool valid() const { return fd_ >= 0; }
  // Reads at most `max` bytes; an empty result means the writer closed (the
  // error 109 of ReadFile on a broken pipe is reported as end of data).
  Result<std::string> Read(size_t max = 65536);
  // Reads until every writer has closed.
  Result<std::string> ReadAll();
  // Writes all of `data` (109 when the reader is gone).
  Status Write(std::string_view data);
  Status Close();

  // The descriptor behind the handle (emulation only).
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

struct AnonymousPipe {
  PipeEnd read;
  PipeEnd write;
};
// CreatePipe: neither end is inherited except as a standard handle.
Result<AnonymousPipe> CreatePipe();

// A standard handle given to a child (STARTUPINFO hStdInput/Output/Error).
class StdHandle {
 public:
  // The creator's own standard handle (the default).
  static StdHandle Inherit() { return StdHandle(Kind::kInherit, -1); }
  // The NUL device.
  static StdHandle Null() { return StdHandle(Kind::kNull, -1); }
  static StdHandle Of(const File& f);
  static StdHandle Of(const PipeEnd& p) { return StdHandle(Kind::kFd, p.fd()); }

  enum class Kind { kInherit, kNull, kFd };
  Kind kind() const { return kind_; }
  int fd() const { return fd_; }

 private:
  StdHandle(Kind k, int fd) : kind_(k), fd_(fd) {}
  Kind kind_;
  int fd_;
};

// A handle in the explicit list of handles a child inherits
// (STARTUPINFOEX with PROC_THREAD_ATTRIBUTE_HANDLE_LIST).
class InheritedHandle {
 public:
  static InheritedHandle Of(const File& f);
  int fd() const { return fd_; }

 private:
  explicit InheritedHandle(int fd) : fd_(fd) {}
  int fd_;
};

// The most handles one child may inherit.
inline constexpr size_t kMaxInheritedHandles = 16;

// CreateProcess / CreateProcessAsUser.
struct ProcessStartup {
  // lpApplicationName: the image to run (not searched, no ".exe" added).
  // Unset: the first word of the command line, searched for.
  std::optional<std::string> application_name;
  // lpCommandLine, exactly as the child will read it back.
  std::string command_line;
  // The exact environment ("NAME=value" entries); unset: the creator's.
  std::optional<std::vector<std::string>> environment;
  // Working directory (Windows path); unset: the creator's.
  std::optional<std::string> current_directory;
  uint32_t creation_flags = 0;
  StdHandle std_input = StdHandle::Inherit();
  StdHandle std_output = StdHandle::Inherit();
  StdHandle std_error = StdHandle::Inherit();
  // The open handles the child inherits besides its standard handles, in
  // order; nothing else is inherited. The child finds them as its
  // descriptors 3, 4, ... in this order. More than kMaxInheritedHandles:
  // 87; an invalid one: 6.
  std::vector<InheritedHandle> inherited_handles;
  // The child's token; null: the creator's. Checked with the token table's
  // assignment rule (1314 when the creator may not assign it).
  const Token* token = nullptr;
};

// An open process. Closes itself when destroyed; a default one is invalid.
// It keeps naming the process it was opened for even after the process id
// has been reused.
class ProcessHandle {
 public:
  struct Impl;

  ProcessHandle();
  explicit ProcessHandle(std::unique_ptr<Impl> impl);
  ProcessHandle(ProcessHandle&&) noexcept;
  ProcessHandle& operator=(ProcessHandle&&) noexcept;
  ~ProcessHandle();

  bool valid() const { return impl_ != nullptr; }
  // The process id (GetProcessId); 0 for an invalid handle.
  uint32_t pid() const;
  uint32_t granted_access() const;
  // A second Close, or Close of an invalid handle, fails with 6.
  Status Close();

  Impl* impl() const { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
};

struct ProcessInformation {
  ProcessHandle process;
  uint32_t process_id = 0;
  uint32_t thread_id = 0;  // the same as the process id here
};

// Starts a process. The child outlives its creator; its exit code is
// recorded on the host, so that any process can read it.
Result<ProcessInformation> CreateProcess(const ProcessStartup& startup);

// OpenProcess. A live process, or an ended one the host started whose id has
// not been reused; 87 when there is none. Query-limited and synchronize
// rights are granted to everyone; other rights to LocalSystem,
// administrators and the process's own user (5 otherwise).
Result<ProcessHandle> OpenProcess(uint32_t desired_access, uint32_t pid);

// WaitForSingleObject: wait::kObject0 when the process has ended (and its
// exit code is recorded), wait::kTimeout when `timeout_ms` passed first
// (0 tests without waiting, wait::kInfinite waits without limit).
Result<uint32_t> WaitForSingleObject(const ProcessHandle& h, uint32_t timeout_ms);

// GetExitCodeProcess: kStillActive while the process runs. The code of an
// ended process is known for processes the host started (50 otherwise).
Result<uint32_t> GetExitCodeProcess(const ProcessHandle& h);

// GetProcessTimes.
struct ProcessTimes {
  FileTime creation_time = 0;
  FileTime exit_time = 0;  // 0 while running
};
Result<ProcessTimes> GetProcessTimes(const ProcessHandle& h);

// QueryFullProcessImageName (Win32 form).
Result<std::string> QueryFullProcessImageName(const ProcessHandle& h);

// The command line of a process, as NtQueryInformationProcess reads it.
Result<std::string> GetProcessCommandLine(const ProcessHandle& h);

// TerminateProcess: the process ends with `exit_code`. An ended process
// gives 5, as on Windows.
Status TerminateProcess(const ProcessHandle& h, uint32_t exit_code);

uint32_t GetCurrentProcessId();
// GetCommandLine of the current process.
std::string GetCommandLine();
// ExitProcess: ends the current process with the full 32-bit exit code.
[[noreturn]] void ExitProcess(uint32_t exit_code);

// CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS) walked with Process32First/
// Next: the processes of this host.
struct ProcessEntry {
  uint32_t pid = 0;
  uint32_t parent_pid = 0;  // the creator
  std::string exe_file;     // the image's file name ("app.exe")
};
Result<std::vector<ProcessEntry>> CreateProcessSnapshot();

// CommandLineToArgvW. An empty line gives the current image path alone.
std::vector<std::string> CommandLineToArgv(std::string_view command_line);
// Quotes one argument so that CommandLineToArgv reads it back unchanged.
std::string QuoteArgument(std::string_view arg);
// The command line of a program and its arguments. The program name follows
// the first-word rule (quoted when needed, never escaped): a name holding '"'
// cannot be written (87).
Result<std::string> BuildCommandLine(const std::vector<std::string>& args);

}  // namespace pexo::win

// Processes on Win32: the current process, opening, waiting, exit codes,
// termination, snapshots and anonymous pipes. Creation is not yet native.
#include <fcntl.h>
#include <io.h>

#include <memory>
#include <utility>

#include "core/platform/process.h"
#include "core/platform/windows/native.h"

#include <tlhelp32.h>

namespace pexo::win {

using native::LastError;
using native::Utf8;
using native::Wide;

// ---------------------------------------------------------------------------
// Anonymous pipes: C runtime descriptors over the pipe handles.

PipeEnd::PipeEnd(PipeEnd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
PipeEnd& PipeEnd::operator=(PipeEnd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) _close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}
PipeEnd::~PipeEnd() {
  if (fd_ >= 0) _close(fd_);
}

Result<std::string> PipeEnd::Read(size_t max) {
  if (fd_ < 0) return Win32Error(win32::kInvalidHandle, "ReadFile");
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd_));
  std::string buf(std::min<size_t>(max, 1u << 30), '\0');
  DWORD got = 0;
  if (!::ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) {
    if (GetLastError() == ERROR_BROKEN_PIPE) return std::string();
    return LastError("ReadFile");
  }
  buf.resize(got);
  return buf;
}

Result<std::string> PipeEnd::ReadAll() {
  std::string out;
  for (;;) {
    PEXO_ASSIGN_OR_RETURN(std::string part, Read());
    if (part.empty()) return out;
    out += part;
  }
}

Status PipeEnd::Write(std::string_view data) {
  if (fd_ < 0) return Win32Error(win32::kInvalidHandle, "WriteFile");
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd_));
  while (!data.empty()) {
    DWORD put = 0;
    if (!::WriteFile(h, data.data(), static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30)), &put, nullptr)) {
      return LastError("WriteFile");
    }
    data.remove_prefix(put);
  }
  return Status::Ok();
}

Status PipeEnd::Close() {
  if (fd_ < 0) return Win32Error(win32::kInvalidHandle, "CloseHandle");
  int fd = std::exchange(fd_, -1);
  if (_close(fd) != 0) return Win32Error(win32::kInvalidHandle, "CloseHandle");
  return Status::Ok();
}

Result<AnonymousPipe> CreatePipe() {
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, nullptr, 0)) return LastError("CreatePipe");
  int rfd = _open_osfhandle(reinterpret_cast<intptr_t>(r), _O_RDONLY | _O_BINARY);
  int wfd = _open_osfhandle(reinterpret_cast<intptr_t>(w), _O_WRONLY | _O_BINARY);
  if (rfd < 0 || wfd < 0) {
    if (rfd >= 0) _close(rfd); else CloseHandle(r);
    if (wfd >= 0) _close(wfd); else CloseHandle(w);
    return Win32Error(win32::kInvalidHandle, "CreatePipe");
  }
  AnonymousPipe out;
  out.read = PipeEnd(rfd);
  out.write = PipeEnd(wfd);
  return out;
}

// A File is no C runtime descriptor; until creation is native the handle
// is carried as none (-1), which creation refuses.
StdHandle StdHandle::Of(const File&) { return StdHandle(Kind::kFd, -1); }
InheritedHandle InheritedHandle::Of(const File&) { return InheritedHandle(-1); }

// ---------------------------------------------------------------------------
// Process handles.

struct ProcessHandle::Impl {
  HANDLE handle = nullptr;
  uint32_t pid = 0;
  uint32_t access = 0;
};

ProcessHandle::ProcessHandle() = default;
ProcessHandle::ProcessHandle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ProcessHandle::ProcessHandle(ProcessHandle&&) noexcept = default;
ProcessHandle& ProcessHandle::operator=(ProcessHandle&& o) noexcept {
  if (this != &o) {
    (void)Close();
    impl_ = std::move(o.impl_);
  }
  return *this;
}
ProcessHandle::~ProcessHandle() { (void)Close(); }

uint32_t ProcessHandle::pid() const { return impl_ ? impl_->pid : 0; }
uint32_t ProcessHandle::granted_access() const { return impl_ ? impl_->access : 0; }

Status ProcessHandle::Close() {
  if (!impl_) return Win32Error(win32::kInvalidHandle, "CloseHandle");
  std::unique_ptr<Impl> impl = std::move(impl_);
  if (!CloseHandle(impl->handle)) return LastError("CloseHandle");
  return Status::Ok();
}

namespace {

Result<HANDLE> ProcessOf(const ProcessHandle& h, std::string_view op) {
  if (!h.valid()) return Win32Error(win32::kInvalidHandle, op);
  return h.impl()->handle;
}

}  // namespace

Result<ProcessInformation> CreateProcess(const ProcessStartup&) { return native::Unimplemented("CreateProcess"); }

Result<ProcessHandle> OpenProcess(uint32_t desired_access, uint32_t pid) {
  HANDLE h = ::OpenProcess(desired_access, FALSE, pid);
  if (h == nullptr) return LastError("OpenProcess " + std::to_string(pid));
  auto impl = std::make_unique<ProcessHandle::Impl>();
  impl->handle = h;
  impl->pid = pid;
  impl->access = desired_access;
  return ProcessHandle(std::move(impl));
}

Result<uint32_t> WaitForSingleObject(const ProcessHandle& h, uint32_t timeout_ms) {
  PEXO_ASSIGN_OR_RETURN(HANDLE p, ProcessOf(h, "WaitForSingleObject"));
  DWORD r = ::WaitForSingleObject(p, timeout_ms);
  if (r == WAIT_FAILED) return LastError("WaitForSingleObject");
  return static_cast<uint32_t>(r);
}

Result<uint32_t> GetExitCodeProcess(const ProcessHandle& h) {
  PEXO_ASSIGN_OR_RETURN(HANDLE p, ProcessOf(h, "GetExitCodeProcess"));
  DWORD code = 0;
  if (!::GetExitCodeProcess(p, &code)) return LastError("GetExitCodeProcess");
  return static_cast<uint32_t>(code);
}

Result<ProcessTimes> GetProcessTimes(const ProcessHandle& h) {
  PEXO_ASSIGN_OR_RETURN(HANDLE p, ProcessOf(h, "GetProcessTimes"));
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(p, &created, &exited, &kernel, &user)) return LastError("GetProcessTimes");
  ProcessTimes out;
  out.creation_time = native::FileTimeOf(created);
  DWORD code = 0;
  if (::GetExitCodeProcess(p, &code) && code != STILL_ACTIVE) out.exit_time = native::FileTimeOf(exited);
  return out;
}

Result<std::string> QueryFullProcessImageName(const ProcessHandle& h) {
  PEXO_ASSIGN_OR_RETURN(HANDLE p, ProcessOf(h, "QueryFullProcessImageName"));
  std::wstring buf(32768, L'\0');
  DWORD n = static_cast<DWORD>(buf.size());
  if (!::QueryFullProcessImageNameW(p, 0, buf.data(), &n)) return LastError("QueryFullProcessImageName");
  buf.resize(n);
  return Utf8(buf);
}

Result<std::string> GetProcessCommandLine(const ProcessHandle&) {
  return native::Unimplemented("GetProcessCommandLine");
}

Status TerminateProcess(const ProcessHandle& h, uint32_t exit_code) {
  PEXO_ASSIGN_OR_RETURN(HANDLE p, ProcessOf(h, "TerminateProcess"));
  if (!::TerminateProcess(p, exit_code)) return LastError("TerminateProcess");
  return Status::Ok();
}

uint32_t GetCurrentProcessId() { return ::GetCurrentProcessId(); }

std::string GetCommandLine() {
  Result<std::string> line = Utf8(::GetCommandLineW());
  return line.ok() ? std::move(*line) : std::string();
}

void ExitProcess(uint32_t exit_code) { ::ExitProcess(exit_code); }

Result<std::vector<ProcessEntry>> CreateProcessSnapshot() {
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return LastError("CreateToolhelp32Snapshot");
  std::vector<ProcessEntry> out;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
    ProcessEntry entry;
    entry.pid = e.th32ProcessID;
    entry.parent_pid = e.th32ParentProcessID;
    Result<std::string> name = Utf8(e.szExeFile);
    if (name.ok()) entry.exe_file = std::move(*name);
    out.push_back(std::move(entry));
  }
  CloseHandle(snap);
  return out;
}

}  // namespace pexo::win

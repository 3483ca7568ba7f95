// Processes on Win32: creation (under another token: the creator's own
// only, see PrimaryToken), the current process, opening, waiting, exit
// codes, termination, snapshots and anonymous pipes.
#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/platform/process.h"
#include "core/platform/windows/native.h"

#include <tlhelp32.h>

namespace pexo::win {

using native::LastError;
using native::Utf8;
using native::Wide;

// ---------------------------------------------------------------------------
// Anonymous pipes. Here a "descriptor" of the seam (PipeEnd, StdHandle,
// InheritedHandle) is a kernel handle value, which Windows keeps within 32
// bits (HandleToLong / LongToHandle).

namespace {

HANDLE HandleOfFd(int fd) { return LongToHandle(fd); }
// INVALID_HANDLE_VALUE narrows to -1, which is also the mark for no descriptor, so the fd < 0
// checks catch it.
int FdOfHandle(HANDLE h) { return HandleToLong(h); }

}  // namespace

// Ownership moves with the value; the source keeps -1, so its destructor closes nothing.
PipeEnd::PipeEnd(PipeEnd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
PipeEnd& PipeEnd::operator=(PipeEnd&& o) noexcept {
  // Without this test a self-move would close the handle and then store the closed value again.
  if (this != &o) {
    if (fd_ >= 0) CloseHandle(HandleOfFd(fd_));
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}
PipeEnd::~PipeEnd() {
  if (fd_ >= 0) CloseHandle(HandleOfFd(fd_));
}

// Makes a single ReadFile call, so the result may be shorter than max. A caller that needs a fixed
// amount has to loop.
Result<std::string> PipeEnd::Read(size_t max) {
  if (fd_ < 0) return Win32Error(win32::kInvalidHandle, "ReadFile");
  // The count must fit a DWORD, so a request is capped at 1 GiB. The whole buffer is allocated up
  // front and cut down to the bytes received.
  std::string buf(std::min<size_t>(max, 1u << 30), '\0');
  DWORD got = 0;
  if (!::ReadFile(HandleOfFd(fd_), buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) {
    // The last write handle is closed and the pipe is drained: this is end of stream, reported as
    // an empty string and not as an error.
    if (GetLastError() == ERROR_BROKEN_PIPE) return std::string();
    return LastError("ReadFile");
  }
  buf.resize(got);
  return buf;
}

Status PipeEnd::Write(std::string_view data) {
  if (fd_ < 0) return Win32Error(win32::kInvalidHandle, "WriteFile");
  // Each pass hands over at most 1 GiB and drops what was accepted, so 2.5 GiB takes at least
  // three passes. Empty data succeeds without a system call. After a failure, the parts already
  // accepted stay in the pipe.
  while (!data.empty()) {
    DWORD put = 0;
    if (!::WriteFile(HandleOfFd(fd_), data.data(), static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30)), &put,
                     nullptr)) {
      return LastError("WriteFile");
    }
    data.remove_prefix(put);
  }
  return Status::Ok();
}

Status PipeEnd::Close() {
  if (fd_ < 0) return Win32Error(win32::kInvalidHandle, "CloseHandle");
  // The member is cleared before the close, so even a failed close is not repeated by the
  // destructor, when the value might already name another object.
  int fd = std::exchange(fd_, -1);
  if (!CloseHandle(HandleOfFd(fd))) return LastError("CloseHandle");
  return Status::Ok();
}

Result<AnonymousPipe> CreatePipe() {
  HANDLE r = nullptr, w = nullptr;
  // Null security attributes make both ends non-inheritable. A child gets one only through the
  // inheritable duplicate that ChildHandles makes.
  if (!::CreatePipe(&r, &w, nullptr, 0)) return LastError("CreatePipe");
  AnonymousPipe out;
  out.read = PipeEnd(FdOfHandle(r));
  out.write = PipeEnd(FdOfHandle(w));
  return out;
}

StdHandle StdHandle::Of(const File& f) {
  // The handle is borrowed, not duplicated: the File has to stay open until CreateProcess has made
  // its own copy. An invalid File becomes -1, which CreateProcess refuses.
  return StdHandle(Kind::kFd, f.valid() ? FdOfHandle(f.impl()->handle) : -1);
}
InheritedHandle InheritedHandle::Of(const File& f) {
  return InheritedHandle(f.valid() ? FdOfHandle(f.impl()->handle) : -1);
}

// ---------------------------------------------------------------------------
// Process handles.

struct ProcessHandle::Impl {
  HANDLE handle = nullptr;
  uint32_t pid = 0;
  // The access that was asked for when the handle was made; it is recorded here and not queried
  // from the system.
  uint32_t access = 0;
};

ProcessHandle::ProcessHandle() = default;
ProcessHandle::ProcessHandle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ProcessHandle::ProcessHandle(ProcessHandle&&) noexcept = default;
ProcessHandle& ProcessHandle::operator=(ProcessHandle&& o) noexcept {
  // The old handle is closed before the new one is taken over. On an empty target Close merely
  // returns an error, which is dropped.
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
  // Taking the Impl out first empties this object whatever CloseHandle returns, so a second Close
  // reports an invalid handle.
  std::unique_ptr<Impl> impl = std::move(impl_);
  if (!CloseHandle(impl->handle)) return LastError("CloseHandle");
  return Status::Ok();
}

namespace {

// Lends the raw handle for one call; ownership stays with the ProcessHandle, so callers must not
// close the result.
Result<HANDLE> ProcessOf(const ProcessHandle& h, std::string_view op) {
  if (!h.valid()) return Win32Error(win32::kInvalidHandle, op);
  return h.impl()->handle;
}

}  // namespace

namespace {

// Inheritable duplicates of the handles a child gets, closed when the
// creation is over; the child inherits exactly these (the handle list).
class ChildHandles {
 public:
  ~ChildHandles() {
    for (HANDLE h : owned_) CloseHandle(h);
  }

  Result<HANDLE> Add(HANDLE h, std::string_view op) {
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return Win32Error(win32::kInvalidHandle, op);
    HANDLE dup = nullptr;
    // The duplicate is inheritable (TRUE) while the caller's handle keeps its own inherit flag.
    // With DUPLICATE_SAME_ACCESS the access argument of 0 is ignored.
    if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
      return LastError(op);
    }
    owned_.push_back(dup);
    return dup;
  }

  Result<HANDLE> Std(const StdHandle& s, DWORD which, std::string_view op) {
    switch (s.kind()) {
      case StdHandle::Kind::kInherit: {
        HANDLE own = GetStdHandle(which);
        // A creator without that standard handle gives none.
        if (own == nullptr || own == INVALID_HANDLE_VALUE) return static_cast<HANDLE>(nullptr);
        return Add(own, op);
      }
      case StdHandle::Kind::kNull: {
        // NUL is opened inheritable from the start, so the handle goes straight into owned_
        // without a duplicate.
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                   OPEN_EXISTING, 0, nullptr);
        if (nul == INVALID_HANDLE_VALUE) return LastError(op);
        owned_.push_back(nul);
        return nul;
      }
      case StdHandle::Kind::kFd:
        if (s.fd() < 0) return Win32Error(win32::kInvalidHandle, op);
        return Add(HandleOfFd(s.fd()), op);
    }
    // Reached only by a kind outside the three enumerators.
    return Win32Error(win32::kInvalidParameter, op);
  }

  std::vector<HANDLE> list() const {
    std::vector<HANDLE> out;
    for (HANDLE h : owned_) {
      if (std::find(out.begin(), out.end(), h) == out.end()) out.push_back(h);
    }
    return out;
  }

 private:
  std::vector<HANDLE> owned_;
};

// "NAME=value" entries as a UTF-16 environment block.
Result<std::wstring> EnvironmentBlock(const std::vector<std::string>& entries) {
  // Each entry ends with a NUL and one more NUL ends the block: "A=1" and "B=2" become A=1, NUL,
  // B=2, NUL, NUL.
  std::wstring block;
  for (const std::string& e : entries) {
    // The search starts at index 1 because Windows keeps per-drive directories in entries such as
    // "=C:=C:\dir", whose name begins with '='. An embedded NUL would split the entry in two.
    if (e.find('=', 1) == std::string::npos || e.find('\0') != std::string::npos) {
      return Win32Error(win32::kInvalidParameter, "CreateProcess environment entry");
    }
    PEXO_ASSIGN_OR_RETURN(std::wstring w, Wide(e));
    block += w;
    block += L'\0';
  }
  // With no entries the block still needs two NULs, one here and one below.
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// A primary token handle for CreateProcessAsUser. The seam's Token is a
// description without a handle: the creator's own token is the one found
// here (a duplicate of the process token, when the description matches it);
// any other is not implemented yet.
Result<HANDLE> PrimaryToken(const Token& token, std::string_view op) {
  HANDLE own = nullptr;
  // TOKEN_QUERY lets TokenOf read the token, and TOKEN_DUPLICATE lets DuplicateTokenEx copy it.
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &own)) return LastError(op);
  Result<Token> described = native::TokenOf(own);
  HANDLE primary = nullptr;
  // The outcome is collected in st instead of being returned at once, so that every branch passes
  // the one CloseHandle(own) below.
  Status st;
  if (!described.ok()) {
    st = described.status();
  } else if (!(*described == token)) {
    st = native::Unimplemented("CreateProcessAsUser under a token other than the creator's");
  } else if (!::DuplicateTokenEx(own, TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY, nullptr,
                                 SecurityImpersonation, TokenPrimary, &primary)) {
    st = LastError(op);
  }
  CloseHandle(own);
  if (!st.ok()) return st;
  // The caller owns this handle and has to close it.
  return primary;
}

}  // namespace

// Runs in stages: token, inheritable handles, attribute list, UTF-16 strings, then the call
// itself. Everything acquired on the way belongs to a local object, so an early return at any
// stage releases it.
Result<ProcessInformation> CreateProcess(const ProcessStartup& startup) {
  const std::string op = (startup.token != nullptr ? "CreateProcessAsUser " : "CreateProcess ") + startup.command_line;
  std::unique_ptr<void, void (*)(void*)> token(nullptr, [](void* h) {
    if (h != nullptr) CloseHandle(h);
  });
  if (startup.token != nullptr) {
    PEXO_ASSIGN_OR_RETURN(HANDLE primary, PrimaryToken(*startup.token, op));
    token.reset(primary);
  }
  if (startup.inherited_handles.size() > kMaxInheritedHandles) return Win32Error(win32::kInvalidParameter, op);
  ChildHandles handles;
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  // With this flag the child takes its three standard handles from si; a null one means it has
  // none.
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  PEXO_ASSIGN_OR_RETURN(si.StartupInfo.hStdInput, handles.Std(startup.std_input, STD_INPUT_HANDLE, op));
  PEXO_ASSIGN_OR_RETURN(si.StartupInfo.hStdOutput, handles.Std(startup.std_output, STD_OUTPUT_HANDLE, op));
  PEXO_ASSIGN_OR_RETURN(si.StartupInfo.hStdError, handles.Std(startup.std_error, STD_ERROR_HANDLE, op));
  for (const InheritedHandle& h : startup.inherited_handles) {
    if (h.fd() < 0) return Win32Error(win32::kInvalidHandle, op);
    PEXO_RETURN_IF_ERROR(handles.Add(HandleOfFd(h.fd()), op).status());
  }
  std::vector<HANDLE> list = handles.list();
  list.erase(std::remove(list.begin(), list.end(), nullptr), list.end());

  SIZE_T size = 0;
  // This call is meant to fail: it only reports in size how many bytes a list with one attribute
  // needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attributes(size);
  auto* attribute_list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
  if (!InitializeProcThreadAttributeList(attribute_list, 1, 0, &size)) return LastError(op);
  // Declared after the attributes buffer and so destroyed before it: the list is torn down while
  // its memory still exists.
  std::unique_ptr<void, void (*)(void*)> cleanup(
      attribute_list, [](void* l) { DeleteProcThreadAttributeList(static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(l)); });
  // The attribute keeps a pointer to list's storage and no copy, so list must stay alive and
  // unchanged until the process is created. An empty list is not set at all; inheritance is then
  // switched off in the call.
  if (!list.empty() && !UpdateProcThreadAttribute(attribute_list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list.data(),
                                                  list.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return LastError(op);
  }
  si.lpAttributeList = attribute_list;

  // An unset optional is passed as a null pointer, which CreateProcess treats differently from an
  // empty string: it then takes the program from the command line. Environment and directory
  // likewise fall back to the creator's.
  std::optional<std::wstring> application;
  if (startup.application_name) {
    PEXO_ASSIGN_OR_RETURN(application, Wide(*startup.application_name));
  }
  // Kept in a non-const string because CreateProcessW may write into the command line buffer.
  PEXO_ASSIGN_OR_RETURN(std::wstring command_line, Wide(startup.command_line));
  std::optional<std::wstring> environment;
  if (startup.environment) {
    PEXO_ASSIGN_OR_RETURN(environment, EnvironmentBlock(*startup.environment));
  }
  std::optional<std::wstring> directory;
  if (startup.current_directory) {
    PEXO_ASSIGN_OR_RETURN(directory, Wide(*startup.current_directory));
  }
  PROCESS_INFORMATION pi{};
  // EXTENDED_STARTUPINFO_PRESENT makes the system read the attribute list behind StartupInfo;
  // without it the handle list would not limit what the child inherits. CREATE_UNICODE_ENVIRONMENT
  // matches the UTF-16 block.
  DWORD flags = startup.creation_flags | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  // Under a token, the child keeps the creator's window station and desktop
  // (lpDesktop unset): the seam names none.
  const BOOL created =
      token ? ::CreateProcessAsUserW(static_cast<HANDLE>(token.get()), application ? application->c_str() : nullptr,
                                     command_line.data(), nullptr, nullptr, list.empty() ? FALSE : TRUE, flags,
                                     environment ? environment->data() : nullptr,
                                     directory ? directory->c_str() : nullptr, &si.StartupInfo, &pi)
            : ::CreateProcessW(application ? application->c_str() : nullptr, command_line.data(), nullptr, nullptr,
                               list.empty() ? FALSE : TRUE, flags, environment ? environment->data() : nullptr,
                               directory ? directory->c_str() : nullptr, &si.StartupInfo, &pi);
  if (!created) return LastError(op);
  // Closing the thread handle does not affect the running thread; callers get only its id.
  CloseHandle(pi.hThread);
  auto impl = std::make_unique<ProcessHandle::Impl>();
  impl->handle = pi.hProcess;
  impl->pid = pi.dwProcessId;
  impl->access = kProcessAllAccess;
  ProcessInformation out;
  out.process = ProcessHandle(std::move(impl));
  out.process_id = pi.dwProcessId;
  out.thread_id = pi.dwThreadId;
  return out;
}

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
  // A timeout is a successful result here: the value is 0 when the process has ended and 258
  // (WAIT_TIMEOUT) when the time ran out first.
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
  // The system call requires all four pointers, though only the creation and exit times are passed
  // on.
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(p, &created, &exited, &kernel, &user)) return LastError("GetProcessTimes");
  ProcessTimes out;
  out.creation_time = native::FileTimeOf(created);
  DWORD code = 0;
  // The system leaves the exit time undefined while a process runs, so it is copied only when the
  // exit code is readable and differs from STILL_ACTIVE (259).
  if (::GetExitCodeProcess(p, &code) && code != STILL_ACTIVE) out.exit_time = native::FileTimeOf(exited);
  return out;
}

Result<std::string> QueryFullProcessImageName(const ProcessHandle& h) {
  PEXO_ASSIGN_OR_RETURN(HANDLE p, ProcessOf(h, "QueryFullProcessImageName"));
  // Room for the longest extended path, 32767 units and a terminator. On input n is the capacity,
  // on output the length without the terminator.
  std::wstring buf(32768, L'\0');
  DWORD n = static_cast<DWORD>(buf.size());
  if (!::QueryFullProcessImageNameW(p, 0, buf.data(), &n)) return LastError("QueryFullProcessImageName");
  buf.resize(n);
  return Utf8(buf);
}

Result<std::string> GetProcessCommandLine(const ProcessHandle& h) {
  PEXO_ASSIGN_OR_RETURN(HANDLE p, ProcessOf(h, "GetProcessCommandLine"));
  // ProcessCommandLineInformation: a UNICODE_STRING followed by its text.
  constexpr auto kProcessCommandLineInformation = static_cast<PROCESSINFOCLASS>(60);
  std::vector<unsigned char> buf(4096);
  for (;;) {
    ULONG n = 0;
    NTSTATUS st = NtQueryInformationProcess(p, kProcessCommandLineInformation, buf.data(),
                                            static_cast<ULONG>(buf.size()), &n);
    constexpr NTSTATUS kInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004);
    // Grows only when the system asks for more than the buffer holds: a reply of 9000 to the first
    // 4096 bytes resizes and retries. Requiring growth keeps the loop from repeating with the same
    // size.
    if (st == kInfoLengthMismatch && n > buf.size()) {
      buf.resize(n);
      continue;
    }
    if (st < 0) return native::NtError(st, "NtQueryInformationProcess (command line)");
    const auto* text = reinterpret_cast<const UNICODE_STRING*>(buf.data());
    // Length counts bytes, so 20 means 10 UTF-16 units. Buffer points into buf, so the text has to
    // be converted before buf goes away.
    return Utf8(std::wstring_view(text->Buffer, text->Length / sizeof(wchar_t)));
  }
}

Status TerminateProcess(const ProcessHandle& h, uint32_t exit_code) {
  PEXO_ASSIGN_OR_RETURN(HANDLE p, ProcessOf(h, "TerminateProcess"));
  // Success means termination has started; wait on the handle to know that the process is gone.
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
  // Process32FirstW fails unless dwSize is set beforehand.
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
    ProcessEntry entry;
    entry.pid = e.th32ProcessID;
    // Windows reuses process ids, so this one may by now belong to a process that is not the
    // parent.
    entry.parent_pid = e.th32ParentProcessID;
    Result<std::string> name = Utf8(e.szExeFile);
    // A name that does not convert leaves exe_file unset, but the process stays in the result.
    if (name.ok()) entry.exe_file = std::move(*name);
    out.push_back(std::move(entry));
  }
  CloseHandle(snap);
  return out;
}

}  // namespace pexo::win

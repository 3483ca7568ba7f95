// Named pipes, named mutexes, loopback sockets and windows on Win32.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <memory>

#include "core/platform/mutex.h"
#include "core/platform/pipe.h"
#include "core/platform/sddl.h"
#include "core/platform/socket.h"
#include "core/platform/window.h"

#include "core/platform/windows/native.h"

namespace pexo::win {

using native::LastError;
using native::Wide;

namespace {
// Pipe::name() and Mutex::name() return references, so an empty handle needs a string that
// outlives the call; this static one lasts for the process.
const std::string& NoName() {
  static const std::string kNone;
  return kNone;
}
}  // namespace

// ---------------------------------------------------------------------------
// Named pipes: overlapped handles, so that a wait ends with its context.

struct Pipe::Impl {
  // Owned by the Impl from creation on; Pipe::Close is where it is given back.
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::string name;
  bool server = false;
  // Set and cleared through a const Pipe& by ConnectNamedPipe and DisconnectNamedPipe. It records
  // what those calls did, not the live state: when a client leaves by itself it stays true until
  // DisconnectNamedPipe. On a client handle from OpenPipe it stays false.
  std::atomic<bool> connected{false};  // a server instance with a client
};

Pipe::Pipe() = default;
Pipe::Pipe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Moving empties the source's unique_ptr, so its destructor finds no Impl and closes nothing.
Pipe::Pipe(Pipe&&) noexcept = default;
Pipe& Pipe::operator=(Pipe&& o) noexcept {
  // Without this test a self-move would close the pipe's own handle.
  if (this != &o) {
    (void)Close();
    impl_ = std::move(o.impl_);
  }
  return *this;
}
Pipe::~Pipe() { (void)Close(); }
// Taking the Impl out first makes the pipe empty whatever CloseHandle answers, so the handle is
// not closed twice. A second Close, or one on a default-made Pipe, returns kInvalidHandle, which
// the destructor and the move assignment ignore.
Status Pipe::Close() {
  if (!impl_) return Win32Error(win32::kInvalidHandle, "CloseHandle");
  std::unique_ptr<Impl> impl = std::move(impl_);
  if (!CloseHandle(impl->handle)) return LastError("CloseHandle " + impl->name);
  return Status::Ok();
}
const std::string& Pipe::name() const { return impl_ ? impl_->name : NoName(); }
bool Pipe::server() const { return impl_ && impl_->server; }

namespace {

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";
// Longest single wait, and so roughly the longest time before a cancelled context is noticed.
constexpr auto kSlice = std::chrono::milliseconds(20);

// Accepts a local pipe name only: the prefix in either letter case, then 1 to 256 characters
// without a backslash. So \\.\PIPE\a passes, while the bare prefix, \\.\pipe\a\b and a name on
// another host give kInvalidName.
Status CheckPipeName(std::string_view name, std::string_view op) {
  bool prefixed = name.size() > kPipePrefix.size();
  for (size_t i = 0; prefixed && i < kPipePrefix.size(); ++i) {
    // Only the name is lowered, as the prefix constant is already lower case. The cast keeps bytes
    // above 127 from reaching tolower as negative values, which is undefined.
    prefixed = std::tolower(static_cast<unsigned char>(name[i])) == kPipePrefix[i];
  }
  std::string_view rest = prefixed ? name.substr(kPipePrefix.size()) : std::string_view();
  if (!prefixed || rest.empty() || rest.size() > 256 || rest.find('\\') != std::string_view::npos) {
    return Win32Error(win32::kInvalidName, op);
  }
  return Status::Ok();
}

Result<HANDLE> PipeHandle(const Pipe& p, std::string_view op) {
  if (!p.valid()) return Win32Error(win32::kInvalidHandle, op);
  return p.impl()->handle;
}

// Waits for `event` in slices until it is set or `ctx` ends.
Status WaitEvent(HANDLE event, const Context& ctx) {
  for (;;) {
    // Looked at before the wait, so an ended context wins even over an event that is already set.
    PEXO_RETURN_IF_ERROR(ctx.Err());
    auto slice = kSlice;
    if (auto deadline = ctx.Deadline()) {
      // Rounded up, so that a remainder below a millisecond does not become 0 and spin. With 5.3
      // ms left the slice is min(20, 6) = 6 ms; with 300 ms left it stays 20.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      // The lower bound matters once the deadline has passed: -1 cast to DWORD would be
      // 0xFFFFFFFF, which is INFINITE.
      slice = std::max(std::chrono::milliseconds(0), std::min(slice, left));
    }
    DWORD r = ::WaitForSingleObject(event, static_cast<DWORD>(slice.count()));
    if (r == WAIT_OBJECT_0) return Status::Ok();
    // The remaining case here, WAIT_TIMEOUT, goes round the loop to look at the context again.
    if (r == WAIT_FAILED) return LastError("WaitForSingleObject");
  }
}

// One overlapped call on `h`: `start(overlapped)` issues it. The bytes it
// moved, and its Win32 error (0 on success; 234 keeps the bytes of a longer
// message). When `ctx` ends first the call is cancelled and its error is
// returned.
struct IoResult {
  DWORD bytes = 0;
  DWORD error = 0;
};
// `start` must hand back the BOOL of the call it makes and do nothing after it, because
// GetLastError is read right behind it.
template <typename Start>
Result<IoResult> Overlapped(HANDLE h, const Context& ctx, std::string_view op, Start start) {
  // Manual-reset, so the wait in WaitEvent does not use up the signal before GetOverlappedResult
  // looks at the operation.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) return LastError("CreateEvent");
  OVERLAPPED ov{};
  ov.hEvent = event;
  IoResult out;
  if (!start(&ov)) {
    DWORD err = GetLastError();
    // An error other than pending means that the call ended at once with no operation left
    // running. It is a result, not a failed Result, so callers can judge codes such as
    // ERROR_PIPE_CONNECTED themselves.
    if (err != ERROR_IO_PENDING) {
      CloseHandle(event);
      out.error = err;
      return out;
    }
    Status waited = WaitEvent(event, ctx);
    if (!waited.ok()) {
      CancelIoEx(h, &ov);
      DWORD n = 0;
      // Cancelling only asks for the end. `ov`, the event and the caller's buffer belong to the
      // kernel until the operation has finished, so this waits for it; returning earlier would let
      // it write into a dead stack frame.
      GetOverlappedResult(h, &ov, &n, TRUE);
      CloseHandle(event);
      return waited;
    }
  }
  // Reached when the call finished at once or its event was set, so the TRUE wait does not block
  // for long.
  if (!GetOverlappedResult(h, &ov, &out.bytes, TRUE)) out.error = GetLastError();
  CloseHandle(event);
  (void)op;
  return out;
}

}  // namespace

Result<Pipe> CreateNamedPipe(std::string_view name, uint32_t open_mode, uint32_t pipe_mode, uint32_t max_instances,
                             uint32_t out_buffer_size, uint32_t in_buffer_size, uint32_t default_timeout_ms,
                             const SecurityAttributes* sa) {
  const std::string op = "CreateNamedPipe " + std::string(name);
  PEXO_RETURN_IF_ERROR(CheckPipeName(name, op));
  // Only blocking message pipes are made: ReadMessage depends on message borders, and Overlapped
  // does the waiting that a no-wait pipe would refuse.
  if (!(pipe_mode & kPipeTypeMessage) || (pipe_mode & kPipeNowait)) return Win32Error(win32::kNotSupported, op);
  // 255 is the value by which Windows means unlimited instances. The access test asks for at least
  // one direction, in or out.
  if (max_instances < 1 || max_instances > 255 || (open_mode & kPipeAccessDuplex) == 0) {
    return Win32Error(win32::kInvalidParameter, op);
  }
  PEXO_ASSIGN_OR_RETURN(std::wstring wname, Wide(name));
  SECURITY_ATTRIBUTES native_sa{};
  // Holds the bytes that native_sa points into, so it must stay in scope until CreateNamedPipeW
  // has returned. With no descriptor the pointer stays null and Windows applies the default
  // security.
  std::string descriptor;
  if (sa != nullptr) {
    native_sa.nLength = sizeof native_sa;
    native_sa.bInheritHandle = sa->inherit_handle ? TRUE : FALSE;
    if (sa->descriptor != nullptr) {
      descriptor = SecurityDescriptorToBinary(*sa->descriptor);
      native_sa.lpSecurityDescriptor = descriptor.data();
    }
  }
  // The overlapped flag is added whatever the caller passed: on a synchronous handle the calls
  // made through Overlapped would block and not see their context end.
  HANDLE h = CreateNamedPipeW(wname.c_str(), open_mode | FILE_FLAG_OVERLAPPED, pipe_mode, max_instances,
                              out_buffer_size, in_buffer_size, default_timeout_ms,
                              sa != nullptr ? &native_sa : nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError(op);
  auto impl = std::make_unique<Pipe::Impl>();
  impl->handle = h;
  impl->name = std::string(name);
  impl->server = true;
  return Pipe(std::move(impl));
}

// Parses the SDDL text and passes on to CreateNamedPipe. `sa` points at the local `sd`, which is
// enough as the descriptor is used only during that call.
Result<Pipe> CreateNamedPipeWithSddl(std::string_view name, uint32_t open_mode, uint32_t pipe_mode,
                                     uint32_t max_instances, uint32_t out_buffer_size, uint32_t in_buffer_size,
                                     uint32_t default_timeout_ms, std::string_view sddl) {
  Result<SecurityDescriptor> sd = SddlToSecurityDescriptor(sddl);
  if (!sd.ok()) return Wrap(sd.status(), "CreateNamedPipe " + std::string(name) + ": bad descriptor");
  SecurityAttributes sa;
  sa.descriptor = &*sd;
  return CreateNamedPipe(name, open_mode, pipe_mode, max_instances, out_buffer_size, in_buffer_size,
                         default_timeout_ms, &sa);
}

// Waits for a client on a server instance. One instance serves one client at a time: after
// success, DisconnectNamedPipe has to come before the next call here, or this returns
// kPipeConnected.
Status ConnectNamedPipe(const Pipe& server, const Context& ctx) {
  const std::string op = "ConnectNamedPipe " + server.name();
  PEXO_ASSIGN_OR_RETURN(HANDLE h, PipeHandle(server, op));
  if (!server.server()) return Win32Error(win32::kInvalidParameter, op);
  if (server.impl()->connected) return Win32Error(win32::kPipeConnected, op);
  PEXO_ASSIGN_OR_RETURN(IoResult r, Overlapped(h, ctx, op, [&](OVERLAPPED* ov) { return ::ConnectNamedPipe(h, ov); }));
  // A client that came before the call is connected too.
  if (r.error != 0 && r.error != ERROR_PIPE_CONNECTED) return Win32Error(r.error, op);
  // Set only after success, so a wait that its context ended can be tried again on the same
  // instance.
  server.impl()->connected = true;
  return Status::Ok();
}

// Drops the client and makes the instance ready for another ConnectNamedPipe. Windows discards
// data the client has not read yet, so call FlushFileBuffers first when the last reply matters.
Status DisconnectNamedPipe(const Pipe& server) {
  const std::string op = "DisconnectNamedPipe " + server.name();
  PEXO_ASSIGN_OR_RETURN(HANDLE h, PipeHandle(server, op));
  if (!server.server()) return Win32Error(win32::kInvalidParameter, op);
  if (!server.impl()->connected) return Win32Error(win32::kPipeNotConnected, op);
  if (!::DisconnectNamedPipe(h)) return LastError(op);
  server.impl()->connected = false;
  return Status::Ok();
}

Result<Pipe> OpenPipe(std::string_view name, uint32_t desired_access, const Context& ctx) {
  const std::string op = "CreateFile " + std::string(name);
  PEXO_RETURN_IF_ERROR(CheckPipeName(name, op));
  PEXO_RETURN_IF_ERROR(ctx.Err());
  PEXO_ASSIGN_OR_RETURN(std::wstring wname, Wide(name));
  // Message reads need the right to set the read mode; a descriptor that
  // refuses it leaves byte reads.
  HANDLE h = ::CreateFileW(wname.c_str(), desired_access | FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
  // Only a refused access is worth the second try with fewer rights; a busy or absent pipe would
  // fail the same way again.
  if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
    h = ::CreateFileW(wname.c_str(), desired_access, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  }
  if (h == INVALID_HANDLE_VALUE) return LastError(op);
  // A client handle starts in byte-read mode even on a message pipe. If the switch is refused the
  // handle is still returned, and ReadMessage then gives whatever bytes one read delivers.
  DWORD mode = PIPE_READMODE_MESSAGE;
  (void)SetNamedPipeHandleState(h, &mode, nullptr, nullptr);
  auto impl = std::make_unique<Pipe::Impl>();
  impl->handle = h;
  impl->name = std::string(name);
  return Pipe(std::move(impl));
}

// Waits until an instance of the pipe is free to open. Success reserves nothing: another client
// may take the instance before OpenPipe, so callers should be ready to wait again.
Status WaitNamedPipe(std::string_view name, uint32_t timeout_ms, const Context& ctx) {
  const std::string op = "WaitNamedPipe " + std::string(name);
  PEXO_RETURN_IF_ERROR(CheckPipeName(name, op));
  PEXO_ASSIGN_OR_RETURN(std::wstring wname, Wide(name));
  if (timeout_ms == kNmpwaitUseDefaultWait) {
    // The default wait is set by the pipe's server, so it is left to Windows in one blocking call
    // that does not look at `ctx`.
    if (!::WaitNamedPipeW(wname.c_str(), NMPWAIT_USE_DEFAULT_WAIT)) return LastError(op);
    return Status::Ok();
  }
  const auto start = Clock::now();
  for (;;) {
    PEXO_RETURN_IF_ERROR(ctx.Err());
    DWORD slice = static_cast<DWORD>(kSlice.count());
    if (timeout_ms != kNmpwaitWaitForever) {
      auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      if (spent >= static_cast<int64_t>(timeout_ms)) return Win32Error(win32::kSemTimeout, op);
      // The last slice is cut to what remains. A timeout of 50 ms gives waits of about 20, 20 and
      // 10 ms, then kSemTimeout at the check above.
      slice = static_cast<DWORD>(std::min<int64_t>(slice, static_cast<int64_t>(timeout_ms) - spent));
    }
    // A 0 passed here would mean the server's default wait instead of no wait, hence the lower
    // bound of 1.
    if (::WaitNamedPipeW(wname.c_str(), std::max<DWORD>(slice, 1))) return Status::Ok();
    // Only the end of a slice continues the loop. Other errors end it at once, such as the one for
    // a pipe that has no instance at all.
    if (GetLastError() != ERROR_SEM_TIMEOUT) return LastError(op);
  }
}

// One read, of at most 1 GiB since the size must fit a DWORD. A message longer than the buffer
// comes back as the error kMoreData, with the buffer filled and the rest left for the next read.
Result<size_t> ReadFile(const Pipe& p, void* buf, size_t n, const Context& ctx) {
  const std::string op = "ReadFile " + p.name();
  PEXO_ASSIGN_OR_RETURN(HANDLE h, PipeHandle(p, op));
  PEXO_ASSIGN_OR_RETURN(IoResult r, Overlapped(h, ctx, op, [&](OVERLAPPED* ov) {
    return ::ReadFile(h, buf, static_cast<DWORD>(std::min<size_t>(n, 1u << 30)), nullptr, ov);
  }));
  if (r.error != 0) return Win32Error(r.error, op);
  return static_cast<size_t>(r.bytes);
}

// Joins the parts of one message, up to `limit` bytes. With a limit of 100000 and a message of
// 70000, the first read fills 65536 and reports kMoreData; the second offers 34464, gets 4464, and
// the string is cut to 70000.
Result<std::string> ReadMessage(const Pipe& p, size_t limit, const Context& ctx) {
  std::string out;
  for (;;) {
    const size_t chunk = std::min<size_t>(limit - out.size(), 65536);
    const size_t at = out.size();
    out.resize(at + chunk);
    Result<size_t> n = ReadFile(p, out.data() + at, chunk, ctx);
    if (n.ok()) {
      out.resize(at + *n);
      return out;
    }
    // A chunk of 0 means that `limit` is used up. More data at that point means the message is too
    // long, so kMoreData goes to the caller and the collected part is dropped.
    if (!IsWin32(n.status(), win32::kMoreData) || chunk == 0) return n.status();
  }
}

Result<size_t> WriteFile(const Pipe& p, const void* buf, size_t n, const Context& ctx) {
  const std::string op = "WriteFile " + p.name();
  PEXO_ASSIGN_OR_RETURN(HANDLE h, PipeHandle(p, op));
  // Refused rather than shortened as in ReadFile: on a message pipe a shortened write would arrive
  // as a complete but truncated message.
  if (n > (1u << 30)) return Win32Error(win32::kInvalidParameter, op);
  PEXO_ASSIGN_OR_RETURN(IoResult r, Overlapped(h, ctx, op, [&](OVERLAPPED* ov) {
    return ::WriteFile(h, buf, static_cast<DWORD>(n), nullptr, ov);
  }));
  if (r.error != 0) return Win32Error(r.error, op);
  return static_cast<size_t>(r.bytes);
}

// FlushFileBuffers of a pipe blocks until the other end has read; the
// context is looked at before it only.
Status FlushFileBuffers(const Pipe& p, const Context& ctx) {
  const std::string op = "FlushFileBuffers " + p.name();
  PEXO_ASSIGN_OR_RETURN(HANDLE h, PipeHandle(p, op));
  // Last chance to stop: once the flush has begun, a reader that does not read holds this thread.
  PEXO_RETURN_IF_ERROR(ctx.Err());
  if (!::FlushFileBuffers(h)) return LastError(op);
  return Status::Ok();
}

Result<uint32_t> GetNamedPipeClientProcessId(const Pipe& p) {
  const std::string op = "GetNamedPipeClientProcessId " + p.name();
  PEXO_ASSIGN_OR_RETURN(HANDLE h, PipeHandle(p, op));
  // Only a server keeps the connected flag, so only a server is tested; a client handle goes
  // straight to Windows.
  if (p.server() && !p.impl()->connected) return Win32Error(win32::kPipeNotConnected, op);
  ULONG pid = 0;
  if (!::GetNamedPipeClientProcessId(h, &pid)) return LastError(op);
  return static_cast<uint32_t>(pid);
}

Result<uint32_t> GetNamedPipeServerProcessId(const Pipe& p) {
  const std::string op = "GetNamedPipeServerProcessId " + p.name();
  PEXO_ASSIGN_OR_RETURN(HANDLE h, PipeHandle(p, op));
  if (p.server() && !p.impl()->connected) return Win32Error(win32::kPipeNotConnected, op);
  ULONG pid = 0;
  if (!::GetNamedPipeServerProcessId(h, &pid)) return LastError(op);
  return static_cast<uint32_t>(pid);
}

// Gets the client's token by taking on its identity for a moment. Impersonation belongs to the
// thread, so all paths after it succeeds must pass RevertToSelf before leaving; otherwise this
// thread would go on running as the client.
Result<Token> GetNamedPipeClientToken(const Pipe& server) {
  const std::string op = "GetNamedPipeClientToken " + server.name();
  PEXO_ASSIGN_OR_RETURN(HANDLE h, PipeHandle(server, op));
  if (!server.server() || !server.impl()->connected) return Win32Error(win32::kPipeNotConnected, op);
  if (!ImpersonateNamedPipeClient(h)) return LastError(op);
  HANDLE token = nullptr;
  // TRUE makes the access check use the process's own identity, as the client's might not be
  // allowed to open the token.
  BOOL opened = ::OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token);
  // The error is saved before RevertToSelf, which may overwrite the thread's last error.
  Status failed = opened ? Status::Ok() : LastError(op);
  ::RevertToSelf();
  PEXO_RETURN_IF_ERROR(failed);
  Result<Token> out = native::TokenOf(token);
  CloseHandle(token);
  return out;
}

Result<SecurityDescriptor> GetSecurityInfo(const Pipe& p, uint32_t info) {
  const std::string op = "GetSecurityInfo " + p.name();
  PEXO_ASSIGN_OR_RETURN(HANDLE h, PipeHandle(p, op));
  PSECURITY_DESCRIPTOR sd = nullptr;
  // This function returns its error code directly, so `rc` is used and not GetLastError. The
  // handle needs READ_CONTROL for owner, group and DACL.
  DWORD rc = ::GetSecurityInfo(h, SE_KERNEL_OBJECT, info, nullptr, nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return Win32Error(rc, op);
  DWORD n = GetSecurityDescriptorLength(sd);
  Result<SecurityDescriptor> out = SecurityDescriptorFromBinary(std::string_view(static_cast<const char*>(sd), n));
  // Windows allocated the descriptor, and it must be freed with LocalFree, after the conversion
  // has read it.
  LocalFree(sd);
  return out;
}

// ---------------------------------------------------------------------------
// Named mutexes: kernel mutexes.

struct Mutex::Impl {
  HANDLE handle = nullptr;
  std::string name;
  uint32_t access = 0;
};

Mutex::Mutex() = default;
Mutex::Mutex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Mutex::Mutex(Mutex&&) noexcept = default;
Mutex& Mutex::operator=(Mutex&& o) noexcept {
  if (this != &o) {
    (void)Close();
    impl_ = std::move(o.impl_);
  }
  return *this;
}
Mutex::~Mutex() { (void)Close(); }
// Closing does not release: a thread that owns the mutex should call ReleaseMutex first. The Impl
// is taken out before CloseHandle, as in Pipe::Close, so a failed close is not repeated.
Status Mutex::Close() {
  if (!impl_) return Win32Error(win32::kInvalidHandle, "CloseHandle");
  std::unique_ptr<Impl> impl = std::move(impl_);
  if (!CloseHandle(impl->handle)) return LastError("CloseHandle " + impl->name);
  return Status::Ok();
}
const std::string& Mutex::name() const { return impl_ ? impl_->name : NoName(); }
uint32_t Mutex::granted_access() const { return impl_ ? impl_->access : 0; }

namespace {

// Takes over `h`; from here the Mutex closes it. The access kept is worked out from the request
// and not read back from the kernel.
Mutex MutexOf(HANDLE h, std::string_view name, uint32_t access) {
  auto impl = std::make_unique<Mutex::Impl>();
  impl->handle = h;
  impl->name = std::string(name);
  impl->access = MapGenericFileAccess(access);
  return Mutex(std::move(impl));
}

Result<HANDLE> MutexHandle(const Mutex& m, std::string_view op) {
  if (!m.valid()) return Win32Error(win32::kInvalidHandle, op);
  return m.impl()->handle;
}

// Only WAIT_FAILED is an error. A timeout and an abandoned mutex are ordinary values that callers
// must tell apart; after WAIT_ABANDONED the thread does own the mutex, but the data it guards may
// be half changed.
Result<uint32_t> WaitResult(DWORD r, std::string_view op) {
  if (r == WAIT_FAILED) return LastError(op);
  return static_cast<uint32_t>(r);
}

}  // namespace

// Creates the mutex or opens the one that already has this name. Both succeed, and `last_error`
// tells them apart. When it is kAlreadyExists, `initial_owner` had no effect, so the caller must
// still wait before it owns the mutex.
Result<CreatedMutex> CreateMutex(std::string_view name, bool initial_owner, const SecurityAttributes* sa,
                                 uint32_t desired_access) {
  const std::string op = "CreateMutex " + std::string(name);
  PEXO_ASSIGN_OR_RETURN(std::wstring wname, Wide(name));
  SECURITY_ATTRIBUTES native_sa{};
  std::string descriptor;
  if (sa != nullptr) {
    native_sa.nLength = sizeof native_sa;
    native_sa.bInheritHandle = sa->inherit_handle ? TRUE : FALSE;
    if (sa->descriptor != nullptr) {
      descriptor = SecurityDescriptorToBinary(*sa->descriptor);
      native_sa.lpSecurityDescriptor = descriptor.data();
    }
  }
  // An empty name becomes null, which makes an unnamed mutex that OpenMutex cannot find.
  HANDLE h = CreateMutexExW(sa != nullptr ? &native_sa : nullptr, wname.empty() ? nullptr : wname.c_str(),
                            initial_owner ? CREATE_MUTEX_INITIAL_OWNER : 0, desired_access);
  if (h == nullptr) return LastError(op);
  CreatedMutex out;
  // Read before MutexOf runs, since its allocations could change the thread's last error.
  out.last_error = GetLastError() == ERROR_ALREADY_EXISTS ? win32::kAlreadyExists : 0;
  out.handle = MutexOf(h, name, desired_access);
  return out;
}

// Opens an existing mutex without owning it. The handle is not inheritable, and `desired_access`
// needs SYNCHRONIZE for the waits to work.
Result<Mutex> OpenMutex(uint32_t desired_access, std::string_view name) {
  const std::string op = "OpenMutex " + std::string(name);
  PEXO_ASSIGN_OR_RETURN(std::wstring wname, Wide(name));
  HANDLE h = OpenMutexW(desired_access, FALSE, wname.c_str());
  if (h == nullptr) return LastError(op);
  return MutexOf(h, name, desired_access);
}

// Passes the time straight on: 0 only tests the mutex, and INFINITE blocks with no way to cancel.
Result<uint32_t> WaitForSingleObject(const Mutex& m, uint32_t milliseconds) {
  PEXO_ASSIGN_OR_RETURN(HANDLE h, MutexHandle(m, "WaitForSingleObject"));
  return WaitResult(::WaitForSingleObject(h, milliseconds), "WaitForSingleObject " + m.name());
}

// The owner is the calling thread, so the wait stays on it: in slices, with
// the context looked at between them (a cancellation is seen within one
// slice; a deadline wakes the wait on time).
Result<uint32_t> WaitForSingleObject(const Mutex& m, const Context& ctx) {
  PEXO_ASSIGN_OR_RETURN(HANDLE h, MutexHandle(m, "WaitForSingleObject"));
  constexpr auto kSlice = std::chrono::milliseconds(20);
  for (;;) {
    // Comes before the first wait, so an ended context does not take even a free mutex.
    PEXO_RETURN_IF_ERROR(ctx.Err());
    auto slice = kSlice;
    if (auto deadline = ctx.Deadline()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      slice = std::max(std::chrono::milliseconds(0), std::min(slice, left));
    }
    DWORD r = ::WaitForSingleObject(h, static_cast<DWORD>(slice.count()));
    // A timeout only ends a slice, so this overload does not return WAIT_TIMEOUT: when time runs
    // out the caller gets the context's error.
    if (r != WAIT_TIMEOUT) return WaitResult(r, "WaitForSingleObject " + m.name());
  }
}

// Must run on the thread that owns the mutex, or Windows refuses it. Ownership is counted, so a
// thread that waited twice with success has to release twice.
Status ReleaseMutex(const Mutex& m) {
  PEXO_ASSIGN_OR_RETURN(HANDLE h, MutexHandle(m, "ReleaseMutex"));
  if (!::ReleaseMutex(h)) return LastError("ReleaseMutex " + m.name());
  return Status::Ok();
}

Result<SecurityDescriptor> GetSecurityInfo(const Mutex& m, uint32_t info) {
  const std::string op = "GetSecurityInfo " + m.name();
  PEXO_ASSIGN_OR_RETURN(HANDLE h, MutexHandle(m, op));
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = ::GetSecurityInfo(h, SE_KERNEL_OBJECT, info, nullptr, nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return Win32Error(rc, op);
  DWORD n = GetSecurityDescriptorLength(sd);
  Result<SecurityDescriptor> out = SecurityDescriptorFromBinary(std::string_view(static_cast<const char*>(sd), n));
  LocalFree(sd);
  return out;
}

// ---------------------------------------------------------------------------
// Loopback sockets: Winsock, started once for the process.

namespace {

// The static runs WSAStartup once, even when threads race here, and keeps its answer, so a failed
// start is reported again on later calls. The code comes from the return value because
// WSAGetLastError cannot be relied on before a successful start.
Status WinsockReady() {
  static const int started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0) return Win32Error(static_cast<uint32_t>(started), "WSAStartup");
  return Status::Ok();
}

Status WsaError(std::string_view op) { return Win32Error(static_cast<uint32_t>(WSAGetLastError()), op); }

SOCKET Native(Socket s) { return static_cast<SOCKET>(s); }

// Address and port go in network byte order. Port 0 asks the system to pick one at bind.
sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<u_short>(port));
  return a;
}

}  // namespace

// Ends both directions but keeps the handle, so CloseSocket is still needed afterwards.
Status ShutdownSocket(Socket s) {
  if (s == kInvalidSocket) return Win32Error(win32::kInvalidHandle, "shutdown");
  if (shutdown(Native(s), SD_BOTH) != 0) return WsaError("shutdown");
  return Status::Ok();
}

// Binds to port 0, reads back the port the system chose and closes the socket. The number is not
// reserved after that, so a later bind to it can still fail.
Result<int> FreeLoopbackPort() {
  PEXO_RETURN_IF_ERROR(WinsockReady());
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return WsaError("socket");
  sockaddr_in a = Loopback(0);
  int len = sizeof a;
  Status failed;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 1) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // Saved before closesocket, which could replace the Winsock error.
    failed = WsaError("bind (loopback port)");
  }
  closesocket(s);
  PEXO_RETURN_IF_ERROR(failed);
  return static_cast<int>(ntohs(a.sin_port));
}

Result<Socket> OpenStreamSocket() {
  PEXO_RETURN_IF_ERROR(WinsockReady());
  // Not inheritable, so a child process cannot hold the connection open after this process has
  // closed it.
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return WsaError("socket");
  // Non-blocking from the start: connect, send and recv report WSAEWOULDBLOCK instead of waiting,
  // and SelectSocket does the waiting with a limit.
  u_long on = 1;
  if (ioctlsocket(s, FIONBIO, &on) != 0) {
    Status st = WsaError("ioctlsocket");
    closesocket(s);
    return st;
  }
  return static_cast<Socket>(s);
}

// On a socket from OpenStreamSocket the usual first answer is the error WSAEWOULDBLOCK, meaning
// under way. The caller then waits with SelectSocket for writing and asks SocketError how the
// attempt ended.
Status ConnectLoopback(Socket s, int port) {
  sockaddr_in a = Loopback(port);
  if (connect(Native(s), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return WsaError("connect");
  return Status::Ok();
}

Result<bool> SelectSocket(Socket s, bool write, std::chrono::microseconds timeout) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(Native(s), &set);
  // A failed connection is reported in the exception set.
  fd_set failed;
  FD_ZERO(&failed);
  FD_SET(Native(s), &failed);
  timeval tv{};
  // timeval splits the time: 1500000 microseconds become 1 second and 500000 microseconds.
  tv.tv_sec = static_cast<long>(timeout.count() / 1000000);
  tv.tv_usec = static_cast<long>(timeout.count() % 1000000);
  // Winsock ignores the first argument. The exception set is passed only for writing, so true
  // there means that the connect has ended, well or badly; false means that the time ran out.
  int n = select(0, write ? nullptr : &set, write ? &set : nullptr, write ? &failed : nullptr, &tv);
  if (n == SOCKET_ERROR) return WsaError("select");
  return n > 0;
}

// Reads the socket's pending error, which also clears it, so the result of a failed connect should
// be kept from the first call.
Status SocketError(Socket s) {
  int err = 0;
  int len = sizeof err;
  if (getsockopt(Native(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) {
    return WsaError("getsockopt");
  }
  if (err != 0) return Win32Error(static_cast<uint32_t>(err), "connect");
  return Status::Ok();
}

// May take fewer bytes than given, so callers go on from the returned count. A full send buffer
// shows as WSAEWOULDBLOCK.
Result<size_t> SendSocket(Socket s, std::string_view data) {
  int n = send(Native(s), data.data(), static_cast<int>(std::min<size_t>(data.size(), 1u << 30)), 0);
  if (n == SOCKET_ERROR) return WsaError("send");
  return static_cast<size_t>(n);
}

// With a buffer that is not empty, 0 means that the peer has closed its side, not that nothing has
// come yet; the latter is the error WSAEWOULDBLOCK.
Result<size_t> RecvSocket(Socket s, char* buffer, size_t size) {
  int n = recv(Native(s), buffer, static_cast<int>(std::min<size_t>(size, 1u << 30)), 0);
  if (n == SOCKET_ERROR) return WsaError("recv");
  return static_cast<size_t>(n);
}

Status CloseSocket(Socket s) {
  if (closesocket(Native(s)) != 0) return WsaError("closesocket");
  return Status::Ok();
}

// ---------------------------------------------------------------------------
// Windows: top-level windows of one class whose posted messages the owner
// reads; a WM_CLOSE sent to one is left to its owner too.

namespace {

constexpr wchar_t kWindowClass[] = L"PexoWindow";

HWND NativeWindow(Hwnd h) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(h)); }
Hwnd FromNative(HWND h) { return static_cast<Hwnd>(reinterpret_cast<uintptr_t>(h)); }

LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // The default handling would destroy the window behind its Window object, leaving the stored
  // handle stale.
  if (message == WM_CLOSE) return 0;  // the owner decides
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

// A class name can be registered once per module, so the static keeps the first outcome for later
// windows.
Status RegisterWindowClass() {
  static const DWORD error = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kWindowClass;
    return RegisterClassExW(&wc) != 0 ? DWORD{0} : GetLastError();
  }();
  if (error != 0) return Win32Error(error, "RegisterClassEx");
  return Status::Ok();
}

}  // namespace

struct Window::Impl {
  HWND hwnd = nullptr;
};

// Makes a hidden top-level window. It belongs to the calling thread, which is therefore the one
// that must call GetMessage and Destroy.
Result<Window> Window::Create(std::string_view title) {
  const std::string op = "CreateWindowEx " + std::string(title);
  PEXO_RETURN_IF_ERROR(RegisterWindowClass());
  PEXO_ASSIGN_OR_RETURN(std::wstring wtitle, Wide(title));
  HWND h = CreateWindowExW(0, kWindowClass, wtitle.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                           CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (h == nullptr) return LastError(op);
  Window w;
  w.impl_ = std::make_unique<Impl>();
  w.impl_->hwnd = h;
  return w;
}

Window::Window() = default;
Window::Window(Window&&) noexcept = default;
Window& Window::operator=(Window&& o) noexcept {
  if (this != &o) {
    // The old window goes first; replacing impl_ alone would lose its handle and leave the window
    // open.
    if (impl_ && impl_->hwnd != nullptr) DestroyWindow(impl_->hwnd);
    impl_ = std::move(o.impl_);
  }
  return *this;
}
Window::~Window() {
  if (impl_ && impl_->hwnd != nullptr) DestroyWindow(impl_->hwnd);
}
Hwnd Window::hwnd() const { return impl_ ? FromNative(impl_->hwnd) : 0; }

// Posted messages are taken from the queue of the window's thread (the
// caller's); the wait looks at the context between slices.
Result<Message> Window::GetMessage(const Context& ctx) {
  if (!impl_ || impl_->hwnd == nullptr) return Win32Error(win32::kInvalidWindowHandle, "GetMessage");
  for (;;) {
    MSG msg;
    // Taken before the context is looked at, so a message already in the queue is delivered even
    // when the context has ended. The message is returned and not dispatched, so it does not reach
    // WindowProc; messages sent by other threads are handled there during this call.
    if (PeekMessageW(&msg, impl_->hwnd, 0, 0, PM_REMOVE)) {
      Message out;
      out.hwnd = FromNative(msg.hwnd);
      out.message = msg.message;
      out.wparam = msg.wParam;
      out.lparam = msg.lParam;
      return out;
    }
    PEXO_RETURN_IF_ERROR(ctx.Err());
    auto slice = std::chrono::milliseconds(20);
    if (auto deadline = ctx.Deadline()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      slice = std::max(std::chrono::milliseconds(0), std::min(slice, left));
    }
    // Sleeps until input arrives or the slice ends. The result does not matter, since the loop
    // looks at the queue and the context either way.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(slice.count()), QS_ALLINPUT);
  }
}

Status Window::Destroy() {
  if (!impl_ || impl_->hwnd == nullptr) return Win32Error(win32::kInvalidWindowHandle, "DestroyWindow");
  // Cleared before the call, so the destructor does not destroy the window again. Afterwards
  // hwnd() gives 0 and GetMessage returns kInvalidWindowHandle.
  HWND h = std::exchange(impl_->hwnd, nullptr);
  if (!DestroyWindow(h)) return LastError("DestroyWindow");
  return Status::Ok();
}

// Calls back for each top-level window until the callback returns false, which counts as success.
// The C callback cannot capture, so a pointer to `walk` travels in the LPARAM; it may live on the
// stack because the walk ends before this returns.
Status EnumWindows(const std::function<bool(Hwnd)>& callback) {
  struct Walk {
    const std::function<bool(Hwnd)>* callback;
  } walk{&callback};
  auto each = [](HWND h, LPARAM p) -> BOOL {
    return (*reinterpret_cast<Walk*>(p)->callback)(FromNative(h)) ? TRUE : FALSE;
  };
  // Clears an older error, which would otherwise make a walk stopped by the callback look like a
  // failure.
  SetLastError(NO_ERROR);
  // A walk the callback stopped also answers FALSE, without an error.
  if (!::EnumWindows(each, reinterpret_cast<LPARAM>(&walk)) && GetLastError() != NO_ERROR) {
    return LastError("EnumWindows");
  }
  return Status::Ok();
}

// Gives the process id. The native call returns the thread id, used here only as a sign of
// success, since 0 means the window is not valid.
Result<uint32_t> GetWindowThreadProcessId(Hwnd hwnd) {
  DWORD pid = 0;
  if (::GetWindowThreadProcessId(NativeWindow(hwnd), &pid) == 0) {
    return Win32Error(win32::kInvalidWindowHandle, "GetWindowThreadProcessId");
  }
  return static_cast<uint32_t>(pid);
}

Result<std::string> GetWindowText(Hwnd hwnd) {
  HWND h = NativeWindow(hwnd);
  if (!IsWindow(h)) return Win32Error(win32::kInvalidWindowHandle, "GetWindowText");
  int n = GetWindowTextLengthW(h);
  // One place more for the terminating zero, which the returned count leaves out. For a title of 4
  // characters the buffer holds 5, `got` is 4 and the text is cut to 4.
  std::wstring text(static_cast<size_t>(n) + 1, L'\0');
  int got = GetWindowTextW(h, text.data(), n + 1);
  text.resize(static_cast<size_t>(std::max(got, 0)));
  return native::Utf8(text);
}

// Returns once the message is queued, not when it is handled. For a window made by Window::Create,
// its owner picks it up with GetMessage.
Status PostMessage(Hwnd hwnd, uint32_t message, uint64_t wparam, int64_t lparam) {
  if (!PostMessageW(NativeWindow(hwnd), message, static_cast<WPARAM>(wparam), static_cast<LPARAM>(lparam))) {
    return LastError("PostMessage");
  }
  return Status::Ok();
}

}  // namespace pexo::win

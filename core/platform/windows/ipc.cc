// Named pipes, named mutexes, loopback sockets and windows on Win32.
// Mutexes and sockets are native; pipes and windows are not yet and answer
// "not implemented on this platform".
#include <algorithm>
#include <chrono>
#include <memory>

#include "core/platform/mutex.h"
#include "core/platform/pipe.h"
#include "core/platform/socket.h"
#include "core/platform/window.h"

#include "core/platform/windows/native.h"

namespace pexo::win {

using native::LastError;
using native::Unimplemented;
using native::Wide;

namespace {
const std::string& NoName() {
  static const std::string kNone;
  return kNone;
}
}  // namespace

// ---------------------------------------------------------------------------
// Named pipes.

struct Pipe::Impl {
  std::string name;
  bool server = false;
};

Pipe::Pipe() = default;
Pipe::Pipe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Pipe::Pipe(Pipe&&) noexcept = default;
Pipe& Pipe::operator=(Pipe&&) noexcept = default;
Pipe::~Pipe() = default;
Status Pipe::Close() {
  if (!impl_) return Win32Error(win32::kInvalidHandle, "CloseHandle");
  impl_.reset();
  return Status::Ok();
}
const std::string& Pipe::name() const { return impl_ ? impl_->name : NoName(); }
bool Pipe::server() const { return impl_ && impl_->server; }

Result<Pipe> CreateNamedPipe(std::string_view, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                             const SecurityAttributes*) {
  return Unimplemented("CreateNamedPipe");
}
Result<Pipe> CreateNamedPipeWithSddl(std::string_view, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                     std::string_view) {
  return Unimplemented("CreateNamedPipe");
}
Status ConnectNamedPipe(const Pipe&, const Context&) { return Unimplemented("ConnectNamedPipe"); }
Status DisconnectNamedPipe(const Pipe&) { return Unimplemented("DisconnectNamedPipe"); }
Result<Pipe> OpenPipe(std::string_view, uint32_t, const Context&) { return Unimplemented("CreateFile (pipe)"); }
Status WaitNamedPipe(std::string_view, uint32_t, const Context&) { return Unimplemented("WaitNamedPipe"); }
Result<size_t> ReadFile(const Pipe&, void*, size_t, const Context&) { return Unimplemented("ReadFile (pipe)"); }
Result<std::string> ReadMessage(const Pipe&, size_t, const Context&) { return Unimplemented("ReadFile (pipe)"); }
Result<size_t> WriteFile(const Pipe&, const void*, size_t, const Context&) { return Unimplemented("WriteFile (pipe)"); }
Status FlushFileBuffers(const Pipe&, const Context&) { return Unimplemented("FlushFileBuffers (pipe)"); }
Result<uint32_t> GetNamedPipeClientProcessId(const Pipe&) { return Unimplemented("GetNamedPipeClientProcessId"); }
Result<uint32_t> GetNamedPipeServerProcessId(const Pipe&) { return Unimplemented("GetNamedPipeServerProcessId"); }
Result<Token> GetNamedPipeClientToken(const Pipe&) { return Unimplemented("GetNamedPipeClientToken"); }
Result<SecurityDescriptor> GetSecurityInfo(const Pipe&, uint32_t) { return Unimplemented("GetSecurityInfo (pipe)"); }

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
Status Mutex::Close() {
  if (!impl_) return Win32Error(win32::kInvalidHandle, "CloseHandle");
  std::unique_ptr<Impl> impl = std::move(impl_);
  if (!CloseHandle(impl->handle)) return LastError("CloseHandle " + impl->name);
  return Status::Ok();
}
const std::string& Mutex::name() const { return impl_ ? impl_->name : NoName(); }
uint32_t Mutex::granted_access() const { return impl_ ? impl_->access : 0; }

namespace {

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

Result<uint32_t> WaitResult(DWORD r, std::string_view op) {
  if (r == WAIT_FAILED) return LastError(op);
  return static_cast<uint32_t>(r);
}

}  // namespace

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
  HANDLE h = CreateMutexExW(sa != nullptr ? &native_sa : nullptr, wname.empty() ? nullptr : wname.c_str(),
                            initial_owner ? CREATE_MUTEX_INITIAL_OWNER : 0, desired_access);
  if (h == nullptr) return LastError(op);
  CreatedMutex out;
  out.last_error = GetLastError() == ERROR_ALREADY_EXISTS ? win32::kAlreadyExists : 0;
  out.handle = MutexOf(h, name, desired_access);
  return out;
}

Result<Mutex> OpenMutex(uint32_t desired_access, std::string_view name) {
  const std::string op = "OpenMutex " + std::string(name);
  PEXO_ASSIGN_OR_RETURN(std::wstring wname, Wide(name));
  HANDLE h = OpenMutexW(desired_access, FALSE, wname.c_str());
  if (h == nullptr) return LastError(op);
  return MutexOf(h, name, desired_access);
}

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
    PEXO_RETURN_IF_ERROR(ctx.Err());
    auto slice = kSlice;
    if (auto deadline = ctx.Deadline()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      slice = std::max(std::chrono::milliseconds(0), std::min(slice, left));
    }
    DWORD r = ::WaitForSingleObject(h, static_cast<DWORD>(slice.count()));
    if (r != WAIT_TIMEOUT) return WaitResult(r, "WaitForSingleObject " + m.name());
  }
}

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

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<u_short>(port));
  return a;
}

}  // namespace

Status ShutdownSocket(Socket s) {
  if (s == kInvalidSocket) return Win32Error(win32::kInvalidHandle, "shutdown");
  if (shutdown(Native(s), SD_BOTH) != 0) return WsaError("shutdown");
  return Status::Ok();
}

Result<int> FreeLoopbackPort() {
  PEXO_RETURN_IF_ERROR(WinsockReady());
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return WsaError("socket");
  sockaddr_in a = Loopback(0);
  int len = sizeof a;
  Status failed;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 1) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    failed = WsaError("bind (loopback port)");
  }
  closesocket(s);
  PEXO_RETURN_IF_ERROR(failed);
  return static_cast<int>(ntohs(a.sin_port));
}

Result<Socket> OpenStreamSocket() {
  PEXO_RETURN_IF_ERROR(WinsockReady());
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return WsaError("socket");
  u_long on = 1;
  if (ioctlsocket(s, FIONBIO, &on) != 0) {
    Status st = WsaError("ioctlsocket");
    closesocket(s);
    return st;
  }
  return static_cast<Socket>(s);
}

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
  tv.tv_sec = static_cast<long>(timeout.count() / 1000000);
  tv.tv_usec = static_cast<long>(timeout.count() % 1000000);
  int n = select(0, write ? nullptr : &set, write ? &set : nullptr, write ? &failed : nullptr, &tv);
  if (n == SOCKET_ERROR) return WsaError("select");
  return n > 0;
}

Status SocketError(Socket s) {
  int err = 0;
  int len = sizeof err;
  if (getsockopt(Native(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) {
    return WsaError("getsockopt");
  }
  if (err != 0) return Win32Error(static_cast<uint32_t>(err), "connect");
  return Status::Ok();
}

Result<size_t> SendSocket(Socket s, std::string_view data) {
  int n = send(Native(s), data.data(), static_cast<int>(std::min<size_t>(data.size(), 1u << 30)), 0);
  if (n == SOCKET_ERROR) return WsaError("send");
  return static_cast<size_t>(n);
}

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
// Windows.

struct Window::Impl {
  Hwnd hwnd = 0;
};

Result<Window> Window::Create(std::string_view) { return Unimplemented("CreateWindow"); }
Window::Window() = default;
Window::Window(Window&&) noexcept = default;
Window& Window::operator=(Window&&) noexcept = default;
Window::~Window() = default;
Hwnd Window::hwnd() const { return impl_ ? impl_->hwnd : 0; }
Result<Message> Window::GetMessage(const Context&) { return Unimplemented("GetMessage"); }
Status Window::Destroy() { return Unimplemented("DestroyWindow"); }

Status EnumWindows(const std::function<bool(Hwnd)>&) { return Unimplemented("EnumWindows"); }
Result<uint32_t> GetWindowThreadProcessId(Hwnd) { return Unimplemented("GetWindowThreadProcessId"); }
Result<std::string> GetWindowText(Hwnd) { return Unimplemented("GetWindowText"); }
Status PostMessage(Hwnd, uint32_t, uint64_t, int64_t) { return Unimplemented("PostMessage"); }

}  // namespace pexo::win

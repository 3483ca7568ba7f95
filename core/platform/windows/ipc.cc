// Named pipes, named mutexes, loopback sockets and windows on Win32: not
// yet native; every call answers "not implemented on this platform".
#include <memory>

#include "core/platform/mutex.h"
#include "core/platform/pipe.h"
#include "core/platform/socket.h"
#include "core/platform/window.h"
#include "core/platform/windows/native.h"

namespace pexo::win {

using native::Unimplemented;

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
// Named mutexes.

struct Mutex::Impl {
  std::string name;
  uint32_t access = 0;
};

Mutex::Mutex() = default;
Mutex::Mutex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Mutex::Mutex(Mutex&&) noexcept = default;
Mutex& Mutex::operator=(Mutex&&) noexcept = default;
Mutex::~Mutex() = default;
Status Mutex::Close() {
  if (!impl_) return Win32Error(win32::kInvalidHandle, "CloseHandle");
  impl_.reset();
  return Status::Ok();
}
const std::string& Mutex::name() const { return impl_ ? impl_->name : NoName(); }
uint32_t Mutex::granted_access() const { return impl_ ? impl_->access : 0; }

Result<CreatedMutex> CreateMutex(std::string_view, bool, const SecurityAttributes*, uint32_t) {
  return Unimplemented("CreateMutex");
}
Result<Mutex> OpenMutex(uint32_t, std::string_view) { return Unimplemented("OpenMutex"); }
Result<uint32_t> WaitForSingleObject(const Mutex&, uint32_t) { return Unimplemented("WaitForSingleObject (mutex)"); }
Result<uint32_t> WaitForSingleObject(const Mutex&, const Context&) {
  return Unimplemented("WaitForSingleObject (mutex)");
}
Status ReleaseMutex(const Mutex&) { return Unimplemented("ReleaseMutex"); }
Result<SecurityDescriptor> GetSecurityInfo(const Mutex&, uint32_t) { return Unimplemented("GetSecurityInfo (mutex)"); }

// ---------------------------------------------------------------------------
// Loopback sockets.

Status ShutdownSocket(Socket) { return Unimplemented("shutdown"); }
Result<int> FreeLoopbackPort() { return Unimplemented("bind (loopback port)"); }
Result<Socket> OpenStreamSocket() { return Unimplemented("socket"); }
Status ConnectLoopback(Socket, int) { return Unimplemented("connect"); }
Result<bool> SelectSocket(Socket, bool, std::chrono::microseconds) { return Unimplemented("select"); }
Status SocketError(Socket) { return Unimplemented("getsockopt"); }
Result<size_t> SendSocket(Socket, std::string_view) { return Unimplemented("send"); }
Result<size_t> RecvSocket(Socket, char*, size_t) { return Unimplemented("recv"); }
Status CloseSocket(Socket) { return Unimplemented("closesocket"); }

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

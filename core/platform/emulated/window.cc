// Windows on the emulated host. Each window has a registry entry
// <root>/windows/<hwnd> ("<pid> <start>\n<title>") and a message queue: a
// datagram socket in the abstract namespace, named after the host and the
// window, which vanishes with its owner.
#include "core/platform/window.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstring>
#include <random>
#include <vector>

#include "core/base/text.h"
#include "core/platform/emulated/host.h"
#include "core/platform/emulated/posix.h"
#include "core/platform/emulated/process_stat.h"
#include "core/platform/emulated/process_table.h"
#include "core/platform/emulated/token_table.h"
#include "core/platform/security_api.h"

namespace pexo::win {

using namespace emulated;  // NOLINT

namespace {

// One datagram carries one Wire of 4 + 4 + 8 + 8 = 24 bytes. GetMessage tells messages from other
// datagrams by this size, so sender and receiver must agree on the layout.
struct Wire {
  uint32_t message;
  // Fills the gap that alignment would leave before wparam, so the bytes sent there are defined.
  uint32_t pad;
  uint64_t wparam;
  int64_t lparam;
};

Result<std::string> WindowDir() {
  PEXO_ASSIGN_OR_RETURN(std::string root, HostRoot());
  std::string dir = root + "/windows";
  // Made on first use. An existing directory is fine, also when another process has just made it.
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return PosixError(errno, "mkdir " + dir);
  return dir;
}

// Owner and sender both derive the name from the host root and the handle, so the entry need not
// store an address.
Result<sockaddr_un> QueueAddress(Hwnd hwnd, socklen_t* len) {
  PEXO_ASSIGN_OR_RETURN(std::string root, HostRoot());
  // 16 hex digits and the terminator.
  char host[17];
  std::snprintf(host, sizeof host, "%016llx", static_cast<unsigned long long>(std::hash<std::string>()(root)));
  std::string name = std::string("pexo-winhost-") + host + "-window-" + std::to_string(hwnd);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A leading zero byte selects the abstract namespace, where each byte up to the given length
  // belongs to the name. The length therefore counts the exact bytes: passing the whole struct
  // would add trailing zeros and name another socket. With a 32-bit handle the name takes at most
  // 13 + 16 + 8 + 10 = 47 bytes, which fits the 108 of sun_path.
  addr.sun_path[0] = '\0';
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return addr;
}

struct Entry {
  uint32_t pid = 0;
  uint64_t start = 0;
  std::string title;
};

// The entry of a window whose owner still runs.
std::optional<Entry> ReadEntry(const std::string& dir, Hwnd hwnd) {
  auto text = ReadWholeFile(dir + "/" + std::to_string(hwnd));
  if (!text.ok()) return std::nullopt;
  Entry e;
  size_t sp = text->find(' '), nl = text->find('\n');
  // A title may hold spaces, so a first space beyond the newline means the first line has no
  // separator. In "412 90321\nMy app" sp is 3, nl is 9 and the title starts at 10.
  if (sp == std::string::npos || nl == std::string::npos || sp > nl) return std::nullopt;
  auto [p1, e1] = std::from_chars(text->data(), text->data() + sp, e.pid);
  auto [p2, e2] = std::from_chars(text->data() + sp + 1, text->data() + nl, e.start);
  if (e1 != std::errc() || e2 != std::errc()) return std::nullopt;
  if (!IsLive(e.pid, e.start)) return std::nullopt;
  // Further newlines stay part of the title.
  e.title = text->substr(nl + 1);
  return e;
}

Status NoWindow(Hwnd hwnd, const char* op) {
  return Annotate(std::string(op) + " " + std::to_string(hwnd), Win32Error(win32::kInvalidWindowHandle, op));
}

}  // namespace

struct Window::Impl {
  Hwnd hwnd = 0;
  // Set once the entry is written. An Impl given up earlier in Create thus unlinks nothing, above
  // all not the entry of another window with the same handle.
  std::string entry_path;
  UniqueFd queue;
  // The body runs before the members are destroyed, so the entry goes before the queue and new
  // senders stop finding the window first.
  ~Impl() {
    if (!entry_path.empty()) unlink(entry_path.c_str());
  }
};

Window::Window() = default;
Window::Window(Window&&) noexcept = default;
Window& Window::operator=(Window&&) noexcept = default;
Window::~Window() = default;
// 0 after Destroy or a move away.
Hwnd Window::hwnd() const { return impl_ ? impl_->hwnd : 0; }

Result<Window> Window::Create(std::string_view title) {
  PEXO_ASSIGN_OR_RETURN(std::string dir, WindowDir());
  PEXO_ASSIGN_OR_RETURN(ProcStat self, ReadProcStat(static_cast<uint32_t>(getpid())));
  std::random_device rd;
  // Each taken handle costs one of 64 random picks. The mask clears bits 0 and 31 and the OR sets
  // bit 16: 0x80000003 becomes 2, then 0x10002.
  for (int attempt = 0; attempt < 64; attempt++) {
    // Window handles are even, non-zero and fit in 32 bits.
    Hwnd hwnd = (static_cast<Hwnd>(rd()) & 0x7FFFFFFEu) | 0x10000u;
    auto impl = std::make_unique<Impl>();
    impl->hwnd = hwnd;
    std::string path = dir + "/" + std::to_string(hwnd);
    // An entry left by a dead owner does not block its handle.
    if (ReadEntry(dir, hwnd)) continue;
    socklen_t len = 0;
    PEXO_ASSIGN_OR_RETURN(sockaddr_un addr, QueueAddress(hwnd, &len));
    impl->queue = UniqueFd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!impl->queue.ok()) return PosixError(errno, "CreateWindowEx");
    // Binding is what claims the handle: of two processes that picked the same number, one gets
    // EADDRINUSE and picks again. The entry is written afterwards, so whoever finds it finds a
    // bound queue.
    if (bind(impl->queue.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      if (errno == EADDRINUSE) continue;
      return PosixError(errno, "CreateWindowEx");
    }
    PEXO_RETURN_IF_ERROR(WriteFileAtomically(
        path, std::to_string(self.pid) + " " + std::to_string(self.start_time) + "\n" + std::string(title)));
    impl->entry_path = path;
    Window w;
    w.impl_ = std::move(impl);
    return w;
  }
  return Error("CreateWindowEx: no free window handle");
}

Result<Message> Window::GetMessage(const Context& ctx) {
  if (!impl_) return Win32Error(win32::kInvalidWindowHandle, "GetMessage");
  while (true) {
    PEXO_RETURN_IF_ERROR(ctx.Err());
    pollfd p{impl_->queue.get(), POLLIN, 0};
    // Waits 50 ms at a time so that a cancelled context is noticed soon. A timeout or a signal
    // goes round to that check.
    int r = poll(&p, 1, 50);
    if (r < 0 && errno != EINTR) return PosixError(errno, "GetMessage");
    if (r <= 0) continue;
    Wire w{};
    // Does not block if the datagram is gone after poll; the failed read goes round again.
    ssize_t n = recv(impl_->queue.get(), &w, sizeof w, MSG_DONTWAIT);
    if (n != static_cast<ssize_t>(sizeof w)) continue;  // not a message of ours
    return Message{impl_->hwnd, w.message, w.wparam, w.lparam};
  }
}

Status Window::Destroy() {
  if (!impl_) return Win32Error(win32::kInvalidWindowHandle, "DestroyWindow");
  // Removes the entry through ~Impl. A second Destroy finds impl_ empty and reports an invalid
  // handle.
  impl_.reset();
  return Status::Ok();
}

Status EnumWindows(const std::function<bool(Hwnd)>& callback) {
  PEXO_ASSIGN_OR_RETURN(std::string dir, WindowDir());
  std::vector<Hwnd> live;
  std::vector<std::string> stale;
  DIR* d = opendir(dir.c_str());
  if (!d) return PosixError(errno, "EnumWindows");
  while (dirent* e = readdir(d)) {
    Hwnd hwnd = 0;
    std::string_view name(e->d_name);
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), hwnd);
    // Skips ".", ".." and other names that are not plain numbers.
    if (ec != std::errc() || p != name.data() + name.size()) continue;
    if (ReadEntry(dir, hwnd)) {
      live.push_back(hwnd);
    } else {
      stale.emplace_back(name);
    }
  }
  closedir(d);
  // Windows of processes that died without destroying them are gone.
  for (const std::string& name : stale) unlink((dir + "/" + name).c_str());
  // Callbacks run on a snapshot, after the directory is closed, so they may create or destroy
  // windows. A handle may be dead by the time it is passed on. A callback that returns false ends
  // the walk, still with Ok.
  for (Hwnd hwnd : live) {
    if (!callback(hwnd)) break;
  }
  return Status::Ok();
}

Result<uint32_t> GetWindowThreadProcessId(Hwnd hwnd) {
  PEXO_ASSIGN_OR_RETURN(std::string dir, WindowDir());
  auto e = ReadEntry(dir, hwnd);
  if (!e) return NoWindow(hwnd, "GetWindowThreadProcessId");
  return e->pid;
}

Result<std::string> GetWindowText(Hwnd hwnd) {
  PEXO_ASSIGN_OR_RETURN(std::string dir, WindowDir());
  auto e = ReadEntry(dir, hwnd);
  if (!e) return NoWindow(hwnd, "GetWindowText");
  return e->title;
}

Status PostMessage(Hwnd hwnd, uint32_t message, uint64_t wparam, int64_t lparam) {
  PEXO_ASSIGN_OR_RETURN(std::string dir, WindowDir());
  auto entry = ReadEntry(dir, hwnd);
  if (!entry) return NoWindow(hwnd, "PostMessage");
  // User interface privilege isolation: no posting to a window of a process
  // of higher integrity.
  PEXO_ASSIGN_OR_RETURN(Token sender, GetEffectiveToken());
  PEXO_ASSIGN_OR_RETURN(Token owner, ResolveProcessToken(entry->pid));
  if (sender.IntegrityLevel() < owner.IntegrityLevel()) {
    return Annotate("the window belongs to a process of higher integrity", Win32Error(win32::kAccessDenied, "PostMessage"));
  }
  socklen_t len = 0;
  PEXO_ASSIGN_OR_RETURN(sockaddr_un addr, QueueAddress(hwnd, &len));
  UniqueFd s(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.ok()) return PosixError(errno, "PostMessage");
  Wire w{message, 0, wparam, lparam};
  while (true) {
    // A full queue gives EAGAIN instead of blocking the sender.
    ssize_t n = sendto(s.get(), &w, sizeof w, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&addr), len);
    if (n == static_cast<ssize_t>(sizeof w)) return Status::Ok();
    if (n < 0 && errno == EINTR) continue;
    // The owner may have gone since its entry was read. Nothing is bound to the name then, and the
    // result is the same as for a missing window.
    if (n < 0 && (errno == ECONNREFUSED || errno == ENOENT)) return NoWindow(hwnd, "PostMessage");
    // ERROR_NOT_ENOUGH_QUOTA: the queue is full.
    if (n < 0 && errno == EAGAIN) return Win32Error(1816, "PostMessage");
    // A short send sets no errno, so EIO stands in for it.
    return PosixError(n < 0 ? errno : EIO, "PostMessage");
  }
}

}  // namespace pexo::win

// Checks of the native seam run as a Windows program (under Wine by
// scripts/windows-smoke.sh): files and names under a held directory, hard
// links, deletion, change notification, mutexes, named pipes, sockets,
// processes (the probe starts itself as a child), services (and as a
// service), windows, tokens, folders and flushes. A call
// the host may lack (the boot identifier, reparse points under Wine) must
// answer natively: a value, or a Win32 error other than "not implemented".
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "core/platform/appcontainer.h"
#include "core/platform/atomic_write.h"
#include "core/platform/authenticode.h"
#include "core/platform/dirhandle.h"
#include "core/platform/files.h"
#include "core/platform/mutex.h"
#include "core/platform/pipe.h"
#include "core/platform/process.h"
#include "core/platform/process_image.h"
#include "core/platform/security_api.h"
#include "core/platform/service.h"
#include "core/platform/socket.h"
#include "core/platform/system.h"
#include "core/platform/window.h"

// Winsock for the peer of the socket checks, without the A/W macros.
#include "core/platform/windows/native.h"

namespace {

using namespace pexo;
using namespace pexo::win;

// Plain integers suffice because Check runs on the main thread alone; the thread started in Pipes
// writes a status and never calls Check. The child and service roles don't touch them.
int passed = 0;
int failed = 0;

// The verdict rests on `ok` alone. `st` merely supplies text for the failure line, so a check can
// fail while `st` is Ok, and then the colon is left out and only the label is printed.
void Check(bool ok, const char* what, const Status& st = Status::Ok()) {
  if (ok) {
    ++passed;
    return;
  }
  ++failed;
  std::printf("FAIL %s%s%s\n", what, st.ok() ? "" : ": ", st.text().c_str());
}

// Served natively: a value, or a Win32 error that is not 120.
template <typename T>
void Native(const Result<T>& r, const char* what) {
  // Three outcomes are told apart: a value passes, an error such as 5 (access denied) passes
  // because the system really answered, and 120 fails. An error that carries no Win32 code fails
  // as well, since it did not come from the system call.
  Check(r.ok() || (Win32Code(r.status()).has_value() && !IsWin32(r.status(), win32::kCallNotImplemented)), what,
        r.status());
}
// The same rule for calls that return no value.
void Native(const Status& st, const char* what) {
  Check(st.ok() || (Win32Code(st).has_value() && !IsWin32(st, win32::kCallNotImplemented)), what, st);
}

// Read-only questions to the system, with no work directory needed. Each answer is checked for its
// shape rather than an exact value, since folders, accounts and tokens differ between hosts.
void Folders() {
  Result<std::string> data = GetKnownFolderPath(KnownFolder::kProgramData);
  // The shape wanted is a drive path such as C:\ProgramData: longer than the three characters of a
  // bare root, with the colon at index 1. The && order keeps the index within the string.
  Check(data.ok() && data->size() > 3 && (*data)[1] == ':', "GetKnownFolderPath(ProgramData)", data.status());
  Result<std::string> temp = GetTempPath();
  Check(temp.ok() && !temp->empty() && temp->back() == '\\', "GetTempPath ends with a separator", temp.status());
  Result<Token> token = win::GetCurrentProcessToken();
  Check(token.ok() && !token->groups.empty(), "GetCurrentProcessToken has groups", token.status());
  if (token.ok()) {
    Result<AccountInfo> account = LookupAccountSid(token->user);
    Check(account.ok() && !account->name.empty(), "LookupAccountSid of the token's user", account.status());
  }
  Native(QueryBootIdentifier(), "QueryBootIdentifier answers natively");
  // Wine exports GetAppContainerFolderPath as a stub that ends the caller.
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr) {
    // This package SID is made up, so both a failure code and a path are accepted. What may not
    // happen is success with a path that lies outside a Packages folder.
    AppContainerFolder folder = GetAppContainerFolderPath("S-1-15-2-1-2-3-4-5-6-7");
    Check(folder.hresult != 0 || folder.path.find("\\Packages\\") != std::string::npos,
          "GetAppContainerFolderPath: a folder under Packages, or a failure");
  }
  // This unsigned probe is never trusted code.
  Result<std::string> self = GetModuleFileName();
  if (self.ok()) {
    WinTrustData data;
    data.file_path = *self;
    // A verify action can leave state behind in `data`, which is why the same object is passed
    // again with the close action after the verdict has been read.
    data.state_action = kWtdStateActionVerify;
    int32_t verdict = WinVerifyTrustEx(TrustAction::kGenericVerifyV2, data);
    std::printf("WinVerifyTrustEx of the unsigned probe: %s\n", TrustResultText(verdict).c_str());
    // 0x80004001 is E_NOTIMPL. Without the second condition a host that does not verify at all
    // would pass, because "not implemented" also differs from success.
    Check(verdict != kTrustSuccess && verdict != static_cast<int32_t>(0x80004001), "an unsigned file is not trusted");
    data.state_action = kWtdStateActionClose;
    (void)WinVerifyTrustEx(TrustAction::kGenericVerifyV2, data);
  }
}

// The steps depend on the ownership count, which is traced here: 1 after creation with initial
// ownership, 2 after the wait, 0 after two releases. Adding or dropping an acquisition shifts
// which release is expected to fail.
void Mutexes() {
  const std::string name = "Local\\pexo-seam-probe";
  Result<CreatedMutex> m = CreateMutex(name, true, nullptr);
  Check(m.ok() && m->last_error == 0, "CreateMutex creates", m.status());
  if (!m.ok()) return;
  // The second argument is false, so this call opens the existing mutex without acquiring it and
  // the count stays at 1.
  Result<CreatedMutex> again = CreateMutex(name, false, nullptr);
  Check(again.ok() && again->already_existed(), "CreateMutex of an existing name answers 183", again.status());
  // A timeout of 0 is enough because a mutex lets the thread that owns it acquire it again at
  // once. Run from another thread, the same wait would time out.
  Result<uint32_t> w = WaitForSingleObject(m->handle, 0);
  Check(w.ok() && *w == wait::kObject0, "the owner acquires again", w.status());
  Check(ReleaseMutex(m->handle).ok() && ReleaseMutex(m->handle).ok(), "two releases for two acquisitions");
  Check(IsWin32(ReleaseMutex(m->handle), win32::kNotOwner), "a third release fails with 288");
  // The mutex is free again at this point, so a wait without a deadline returns immediately. It is
  // released straight afterwards to leave the count at 0.
  Result<uint32_t> ctx_wait = WaitForSingleObject(m->handle, Context::Background());
  Check(ctx_wait.ok() && *ctx_wait == wait::kObject0, "a context wait acquires", ctx_wait.status());
  (void)ReleaseMutex(m->handle);
  // Opening must not create: the suffixed name was never made, so the answer has to be 2 rather
  // than a new mutex.
  Result<Mutex> none = OpenMutex(kSynchronize, name + "-none");
  Check(!none.ok() && IsWin32(none.status(), win32::kFileNotFound), "OpenMutex of no mutex fails with 2", none.status());
  Result<SecurityDescriptor> sd = GetSecurityInfo(m->handle, secinfo::kOwner | secinfo::kDacl);
  Check(sd.ok(), "GetSecurityInfo of a mutex", sd.status());
}

// One thread plays both ends, so the order matters: connect, wait until writable, then accept. The
// accept and recv calls on the peer are blocking, whereas the seam's socket reports 10035 instead
// of waiting.
void Sockets() {
  using std::chrono::seconds;
  Result<int> free_port = FreeLoopbackPort();
  Check(free_port.ok() && *free_port > 0, "FreeLoopbackPort", free_port.status());
  // The peer: a listener on a loopback port of the system's choice.
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // The port is left at 0, so bind picks a free one, and getsockname writes the chosen port back
  // into `a` for the connect below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  if (listener == INVALID_SOCKET || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    Check(false, "a loopback listener for the socket checks");
    return;
  }
  Result<Socket> s = OpenStreamSocket();
  Check(s.ok(), "OpenStreamSocket", s.status());
  if (!s.ok()) return;
  Status connecting = ConnectLoopback(*s, ntohs(a.sin_port));
  // A connect on a non-blocking socket normally answers 10035 while it is still in progress, so
  // that counts as started. Whether it succeeded is decided by the next check.
  Check(connecting.ok() || IsWin32(connecting, kWsaeWouldBlock), "ConnectLoopback starts", connecting);
  // The flag chooses the direction: true waits for writable, false for readable. Writable alone
  // does not prove a connection, hence SocketError is asked too.
  Result<bool> writable = SelectSocket(*s, true, seconds(60));
  Check(writable.ok() && *writable && SocketError(*s).ok(), "the connection is made", writable.status());
  SOCKET peer = accept(listener, nullptr, nullptr);
  Check(peer != INVALID_SOCKET, "the listener accepts");
  Result<size_t> sent = SendSocket(*s, "ping");
  char buf[8] = {};
  Check(sent.ok() && *sent == 4 && recv(peer, buf, sizeof buf, 0) == 4 && std::string(buf, 4) == "ping",
        "SendSocket reaches the peer", sent.status());
  // The peer has sent nothing yet, so this has to run before "pong" goes out; afterwards it would
  // return data instead of 10035.
  Result<size_t> none = RecvSocket(*s, buf, sizeof buf);
  Check(!none.ok() && IsWin32(none.status(), kWsaeWouldBlock), "RecvSocket with nothing there: 10035", none.status());
  // Closing right after the send still delivers the four bytes first. The reader therefore sees 4
  // from one RecvSocket and 0, the end of the stream, from the next.
  send(peer, "pong", 4, 0);
  closesocket(peer);
  // Data sent by the peer may take a moment to arrive, and RecvSocket does not wait, so each read
  // is preceded by a wait for readable.
  Result<bool> readable = SelectSocket(*s, false, seconds(60));
  Result<size_t> got = RecvSocket(*s, buf, sizeof buf);
  Check(readable.ok() && *readable && got.ok() && *got == 4 && std::string(buf, 4) == "pong", "RecvSocket",
        got.status());
  Result<bool> closing = SelectSocket(*s, false, seconds(60));
  Result<size_t> end = RecvSocket(*s, buf, sizeof buf);
  Check(closing.ok() && *closing && end.ok() && *end == 0, "RecvSocket after the peer closed: 0", end.status());
  Check(CloseSocket(*s).ok(), "CloseSocket");
  closesocket(listener);

  // Nothing listens on a port given back: the connection is refused.
  if (free_port.ok()) {
    Result<Socket> r = OpenStreamSocket();
    if (!r.ok()) return;
    Status c = ConnectLoopback(*r, *free_port);
    // The refusal can come at once or later. If the connect is still pending, the wait ends when
    // it is decided and SocketError then yields the final status. A wait that runs out leaves a
    // status other than 10061, which fails the check.
    if (IsWin32(c, kWsaeWouldBlock)) {
      Result<bool> done = SelectSocket(*r, true, seconds(60));
      c = done.ok() && *done ? SocketError(*r) : Status(done.status());
    }
    Check(IsWin32(c, kWsaeConnRefused), "a port nobody listens on refuses: 10061", c);
    (void)CloseSocket(*r);
  }
}

// Both ends live in this process. Messages are left in the pipe on purpose between checks, so each
// read depends on exactly what the earlier reads consumed.
void Pipes() {
  const std::string name = "\\\\.\\pipe\\pexo-seam-probe";
  const uint32_t mode = kPipeTypeMessage | kPipeReadmodeMessage | kPipeWait;
  Check(IsWin32(CreateNamedPipe("\\\\.\\pipe\\a\\b", kPipeAccessDuplex, mode, 1, 0, 0, 0, nullptr).status(),
                win32::kInvalidName),
        "a pipe name with a separator: 123");
  Check(IsWin32(CreateNamedPipe(name, kPipeAccessDuplex, kPipeTypeByte, 1, 0, 0, 0, nullptr).status(),
                win32::kNotSupported),
        "a byte pipe: 50");
  // The limit of 2 instances leaves room for the second one created near the end under the same
  // name. The SDDL is a protected DACL with one entry, generic all for Everyone.
  Result<Pipe> server = CreateNamedPipeWithSddl(name, kPipeAccessDuplex, mode, 2, 4096, 4096, 0, "D:P(A;;GA;;;WD)");
  Check(server.ok() && server->server(), "CreateNamedPipeWithSddl", server.status());
  if (!server.ok()) return;
  Result<Pipe> missing = OpenPipe(name + "-none", kGenericRead | kGenericWrite, Context::Background());
  Check(!missing.ok() && IsWin32(missing.status(), win32::kFileNotFound), "OpenPipe of no pipe: 2", missing.status());

  // Written by the accepting thread and read only after join, which is what makes the
  // unsynchronised access sound. The 60 s deadline keeps join from hanging if no client ever
  // arrives.
  Status connected;
  std::thread accept([&] { connected = ConnectNamedPipe(*server, Context::WithTimeout(Context::Background(),
                                                                                      std::chrono::seconds(60))); });
  // Waits up to 60000 ms for an instance that is ready for a client, since the thread above may
  // not have started listening yet.
  Status waited = WaitNamedPipe(name, 60000);
  Result<Pipe> client = OpenPipe(name, kGenericRead | kGenericWrite, Context::Background());
  accept.join();
  Check(waited.ok() && client.ok() && connected.ok(), "a client connects", client.ok() ? connected : client.status());
  if (!client.ok() || !connected.ok()) return;
  // The instance already has its client, so the call must answer 535 at once. With a background
  // context it would otherwise have nothing to end it.
  Check(IsWin32(ConnectNamedPipe(*server, Context::Background()), win32::kPipeConnected),
        "ConnectNamedPipe with a client there: 535");
  // Both messages are written before either is read, 5 + 6 = 11 bytes against a 4096-byte buffer.
  // That is what lets the reads below show whether the boundary between them survives.
  Result<size_t> w1 = WriteFile(*client, "hello", 5);
  Result<size_t> w2 = WriteFile(*client, "world!", 6);
  Check(w1.ok() && w2.ok() && *w1 == 5 && *w2 == 6, "two messages written", w1.status());
  char buf[8] = {};
  // Reading 3 of the 5 bytes of "hello" fills the buffer with "hel" and reports 234, although data
  // was delivered. The 2 bytes left, "lo", belong to the same message, so the next read stops
  // there and does not run on into "world!".
  Result<size_t> part = ReadFile(*server, buf, 3);
  Check(!part.ok() && IsWin32(part.status(), win32::kMoreData) && std::string(buf, 3) == "hel",
        "a short read of a message: its start and 234", part.status());
  Result<size_t> rest = ReadFile(*server, buf, sizeof buf);
  Check(rest.ok() && *rest == 2 && std::string(buf, 2) == "lo", "the rest of the message", rest.status());
  Result<std::string> whole = ReadMessage(*server, 64);
  Check(whole.ok() && *whole == "world!", "ReadMessage keeps message boundaries", whole.status());
  Result<uint32_t> client_pid = GetNamedPipeClientProcessId(*server);
  Result<uint32_t> server_pid = GetNamedPipeServerProcessId(*client);
  // Client and server are the same process here, so both ids must equal this process's own.
  Check(client_pid.ok() && *client_pid == win::GetCurrentProcessId() && server_pid.ok() &&
            *server_pid == win::GetCurrentProcessId(),
        "the process ids of both ends", client_pid.status());
  Result<Token> peer = GetNamedPipeClientToken(*server);
  Result<Token> self = win::GetCurrentProcessToken();
  Native(peer, "GetNamedPipeClientToken answers natively");
  // Compared only when both tokens were obtained, because the check above also accepts a native
  // error for the peer's token.
  if (peer.ok() && self.ok()) Check(peer->user == self->user, "the client's token is its user's");
  // In message mode a write of zero bytes is a message of its own. The read must return an empty
  // string successfully, not wait for more and not report an end.
  Check(WriteFile(*server, "", 0).ok(), "an empty message");
  Result<std::string> empty = ReadMessage(*client, 64);
  Check(empty.ok() && empty->empty(), "an empty message is read as one", empty.status());
  // The lambda exists so that PEXO_RETURN_IF_ERROR has a function returning a Result to leave; a
  // failed write then shows up as the status of `too_long`.
  Result<std::string> too_long = [&]() -> Result<std::string> {
    PEXO_RETURN_IF_ERROR(WriteFile(*server, "0123456789", 10).status());
    return ReadMessage(*client, 4);
  }();
  Check(!too_long.ok() && IsWin32(too_long.status(), win32::kMoreData), "ReadMessage beyond its limit: 234",
        too_long.status());
  // The limit of 4 consumed "0123" from the ten bytes, so the other six are still queued. Reading
  // them here also empties the pipe for the disconnect check.
  Result<std::string> remainder = ReadMessage(*client, 64);
  Check(remainder.ok() && *remainder == "456789", "the rest of a longer message stays", remainder.status());

  // A wait for a client ends with its context.
  Result<Pipe> second = CreateNamedPipe(name, kPipeAccessDuplex, mode, 2, 0, 0, 0, nullptr);
  Check(second.ok(), "a second instance", second.status());
  if (second.ok()) {
    Context ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
    Status st = ConnectNamedPipe(*second, ctx);
    Check(Is(st, DeadlineExceeded()), "ConnectNamedPipe ends with its context", st);
  }
  // The client handle stays open across the disconnect, so its next read has to fail with a Win32
  // code. The second disconnect answers 233 because the first already detached the client.
  Check(DisconnectNamedPipe(*server).ok(), "DisconnectNamedPipe");
  Result<std::string> after = ReadMessage(*client, 64);
  Check(!after.ok() && Win32Code(after.status()).has_value(), "the client reads a broken pipe", after.status());
  Check(IsWin32(DisconnectNamedPipe(*server), win32::kPipeNotConnected), "a second disconnect: 233");
}

// Creation, message reading and destruction all happen on one thread, as Windows ties a window and
// its message queue to the thread that created it.
void Windows() {
  Result<Window> w = Window::Create("Pexo seam probe");
  Check(w.ok() && w->hwnd() != 0, "Window::Create", w.status());
  if (!w.ok()) return;
  bool found = false;
  // Returning false ends the walk early once the window is found. The check then also requires
  // that such an early stop is reported as success and not as an error.
  Status walked = win::EnumWindows([&](Hwnd h) {
    found = found || h == w->hwnd();
    return !found;
  });
  Check(walked.ok() && found, "EnumWindows finds the window", walked);
  Result<uint32_t> owner = win::GetWindowThreadProcessId(w->hwnd());
  Check(owner.ok() && *owner == win::GetCurrentProcessId(), "the window's owner", owner.status());
  Result<std::string> title = win::GetWindowText(w->hwnd());
  Check(title.ok() && *title == "Pexo seam probe", "GetWindowText", title.status());
  // Must come before the post below: with an empty queue the 100 ms deadline is what ends the
  // call.
  Result<Message> nothing = w->GetMessage(Context::WithTimeout(Context::Background(), std::chrono::milliseconds(100)));
  Check(!nothing.ok() && Is(nothing.status(), DeadlineExceeded()), "GetMessage ends with its context",
        nothing.status());
  Check(win::PostMessage(w->hwnd(), kWmClose, 0, 0).ok(), "PostMessage(WM_CLOSE)");
  // No deadline is needed, as WM_CLOSE was already posted to this window's queue.
  Result<Message> close = w->GetMessage(Context::Background());
  Check(close.ok() && close->message == kWmClose && close->hwnd == w->hwnd(), "the owner reads WM_CLOSE",
        close.status());
  // Copied before Destroy so that the stale handle value is still at hand for the last check.
  const Hwnd gone = w->hwnd();
  Check(w->Destroy().ok(), "Destroy");
  Check(IsWin32(w->Destroy(), win32::kInvalidWindowHandle), "a second Destroy: 1400");
  Check(IsWin32(win::PostMessage(gone, kWmClose, 0, 0), win32::kInvalidWindowHandle),
        "PostMessage to a destroyed window: 1400");
}

// Shared by both roles: Services registers the name and ServiceRole serves it, so the two must
// agree.
constexpr char kServiceName[] = "PexoSeamProbe";

// The probe as a service: running until it is asked to stop.
int ServiceRole() {
  Status st = StartServiceCtrlDispatcher(kServiceName, [](std::vector<std::string>) {
    // Manual reset, initially unsignalled. A stop that arrives before the wait begins therefore
    // stays recorded and the wait returns at once.
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The handler captures the event handle by value and does no more than signal it. Other
    // controls are answered with 0 and ignored.
    Result<win::SERVICE_STATUS_HANDLE> h = RegisterServiceCtrlHandlerEx(kServiceName, [stop](uint32_t control, uint32_t) {
      if (control == SERVICE_CONTROL_STOP) SetEvent(stop);
      return uint32_t{0};
    });
    if (!h.ok()) return;
    win::SERVICE_STATUS status;
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = SERVICE_RUNNING;
    // Without this bit the service manager would refuse SERVICE_CONTROL_STOP and the event would
    // never be set.
    status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
    (void)SetServiceStatus(*h, status);
    ::WaitForSingleObject(stop, INFINITE);
    // Reported last, after the wait has ended, because the process may be ended once the service
    // manager knows the service has stopped. A stopped service accepts no controls, hence the 0
    // below.
    status.dwCurrentState = SERVICE_STOPPED;
    status.dwControlsAccepted = 0;
    (void)SetServiceStatus(*h, status);
  });
  return st.ok() ? 0 : 1;
}

// Polls the service's state until it is `state` (60 s at most).
bool ReachesState(const Service& s, uint32_t state) {
  // 600 rounds with a 100 ms sleep make up the 60 s. A failed query counts as "not yet" and is
  // tried again, so a state reached later is still seen.
  for (int i = 0; i < 600; ++i) {
    Result<win::SERVICE_STATUS_PROCESS> st = QueryServiceStatusEx(s);
    if (st.ok() && st->dwCurrentState == state) return true;
    Sleep(100);
  }
  return false;
}

// Runs one service record through its whole life: create, configure, start, stop, delete. After
// creation there is no early return before DeleteService, so failing checks do not skip the
// removal.
void Services() {
  Result<ServiceManager> scm = OpenSCManager("", "", SC_MANAGER_ALL_ACCESS);
  Check(scm.ok() && scm->valid(), "OpenSCManager", scm.status());
  Result<std::string> self = GetModuleFileName();
  if (!scm.ok() || !self.ok()) return;
  // A record left behind by an interrupted run would make the CreateService below answer 1073.
  // Failure to open it simply means there is nothing to remove.
  if (Result<Service> old = OpenService(*scm, kServiceName, SERVICE_ALL_ACCESS); old.ok()) (void)DeleteService(*old);
  CreateServiceArgs args;
  args.service_name = kServiceName;
  // The path is quoted because it may contain spaces, and the service manager splits this line as
  // a command line. The single extra argument gives argc 2, which main routes to ServiceRole.
  args.binary_path_name = QuoteArgument(*self) + " --service";
  Result<Service> svc = CreateService(*scm, args);
  Check(svc.ok() && svc->name() == kServiceName, "CreateService", svc.status());
  if (!svc.ok()) return;
  Check(IsWin32(CreateService(*scm, args).status(), win32::kServiceExists), "a second CreateService: 1073");
  // The start type was never set in `args`, so this also pins the default of CreateServiceArgs to
  // demand start.
  Result<win::QUERY_SERVICE_CONFIG> cfg = QueryServiceConfig(*svc);
  Check(cfg.ok() && cfg->lpBinaryPathName == args.binary_path_name && cfg->dwStartType == SERVICE_DEMAND_START,
        "QueryServiceConfig reads the record back", cfg.status());
  ChangeServiceConfigArgs change;
  change.start_type = SERVICE_DISABLED;
  change.display_name = "Pexo seam probe";
  Status changed = ChangeServiceConfig(*svc, change);
  cfg = QueryServiceConfig(*svc);
  Check(changed.ok() && cfg.ok() && cfg->dwStartType == SERVICE_DISABLED && cfg->lpDisplayName == "Pexo seam probe",
        "ChangeServiceConfig", changed);
  // Started afresh so that only the start type is requested this time. The step is required: a
  // disabled service cannot be started below.
  change = ChangeServiceConfigArgs();
  change.start_type = SERVICE_DEMAND_START;
  Check(ChangeServiceConfig(*svc, change).ok(), "ChangeServiceConfig back to demand start");
  win::SERVICE_DESCRIPTION description{"checks of the native seam"};
  win::SERVICE_DESCRIPTION read_back;
  Status described = ChangeServiceConfig2(*svc, description);
  Check(described.ok() && QueryServiceConfig2(*svc, &read_back).ok() && read_back.lpDescription == description.lpDescription,
        "the description", described);
  win::SERVICE_FAILURE_ACTIONS failure;
  failure.dwResetPeriod = 3600;
  // The delay is in milliseconds and the reset period in seconds: restart after 5 s, then take no
  // action, and forget earlier failures after an hour.
  failure.lpsaActions = std::vector<win::SC_ACTION>{{win::SC_ACTION_RESTART, 5000}, {win::SC_ACTION_NONE, 0}};
  Status actions = ChangeServiceConfig2(*svc, failure);
  Native(actions, "failure actions answer natively");
  win::SERVICE_FAILURE_ACTIONS failure_back;
  // A native refusal is accepted above, so the values are compared only if they were actually
  // stored.
  if (actions.ok() && QueryServiceConfig2(*svc, &failure_back).ok()) {
    Check(failure_back.dwResetPeriod == 3600 && failure_back.lpsaActions == failure.lpsaActions,
          "the failure actions read back");
  }
  win::SERVICE_SID_INFO sid{SERVICE_SID_TYPE_UNRESTRICTED};
  Native(ChangeServiceConfig2(*svc, sid), "the service SID type answers natively");
  win::SERVICE_DELAYED_AUTO_START_INFO delayed{true};
  Native(ChangeServiceConfig2(*svc, delayed), "delayed auto start answers natively");
  win::SERVICE_PRESHUTDOWN_INFO preshutdown{60000};
  Native(ChangeServiceConfig2(*svc, preshutdown), "the pre-shutdown timeout answers natively");

  Result<win::SERVICE_STATUS_PROCESS> stopped = QueryServiceStatusEx(*svc);
  Check(stopped.ok() && stopped->dwCurrentState == SERVICE_STOPPED, "a new service is stopped", stopped.status());
  Status started = StartService(*svc);
  // StartService returns before the service has reported that it is running, so the state is
  // polled. The checks for a process id and for 1056 below rely on this having been reached.
  Check(started.ok() && ReachesState(*svc, SERVICE_RUNNING), "StartService runs the probe as a service", started);
  Result<win::SERVICE_STATUS_PROCESS> running = QueryServiceStatusEx(*svc);
  Check(running.ok() && running->dwProcessId != 0, "a running service has a process", running.status());
  Check(IsWin32(StartService(*svc), win32::kServiceAlreadyRunning), "a second StartService: 1056");
  Result<win::SERVICE_STATUS> stopping = ControlService(*svc, SERVICE_CONTROL_STOP);
  // The control call returns once the handler has answered; the stopped state follows when the
  // service body wakes, so it is polled too.
  Check(stopping.ok() && ReachesState(*svc, SERVICE_STOPPED), "SERVICE_CONTROL_STOP stops it", stopping.status());
  Check(DeleteService(*svc).ok(), "DeleteService");
  Check(svc->Close().ok() && IsWin32(svc->Close(), win32::kInvalidHandle), "Close, and a second Close: 6");
  Result<Service> gone = OpenService(*scm, kServiceName, SERVICE_QUERY_STATUS);
  // Deletion only marks the record, which disappears when its last handle is closed. Another
  // program may still hold one, so "marked for delete" is accepted next to "does not exist".
  Check(!gone.ok() && (IsWin32(gone.status(), win32::kServiceDoesNotExist) ||
                       IsWin32(gone.status(), win32::kServiceMarkedForDelete)),
        "a deleted service is gone", gone.status());
}

// The child: reads its input to the end, then writes its argument and the
// environment variable PEXO_PROBE, and exits with 7.
int Child(const char* arg) {
  char buf[256];
  while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
  }
  std::optional<std::string> env = GetEnvironmentVariable("PEXO_PROBE");
  std::printf("%s|%s", arg, env.value_or("unset").c_str());
  std::fflush(stdout);
  // A value that main never returns in its other roles (0, 1 or 2), so the parent can tell that
  // this function ran to its end.
  return 7;
}

// Starts the probe as a child, examines it while it is blocked on its input, then lets it finish
// and examines the result. The second half repeats the launch under a token.
void Processes() {
  Result<std::string> self = GetModuleFileName();
  Check(self.ok() && self->size() > 4 && self->compare(self->size() - 4, 4, ".exe") == 0, "GetModuleFileName",
        self.status());
  if (!self.ok()) return;
  Result<AnonymousPipe> in = CreatePipe();
  Result<AnonymousPipe> out = CreatePipe();
  Check(in.ok() && out.ok(), "CreatePipe", in.status());
  if (!in.ok() || !out.ok()) return;
  // The space in "two words" tests the quoting: split wrongly, it would give the child argc 4 and
  // main would print the usage text instead.
  Result<std::string> line = BuildCommandLine({*self, "--child", "two words"});
  Check(line.ok(), "BuildCommandLine", line.status());
  if (!line.ok()) return;
  ProcessStartup startup;
  startup.application_name = *self;
  startup.command_line = *line;
  // This list is the child's environment block, so the variable reaches it only through here.
  // SystemRoot is copied along because parts of Windows rely on it when a process starts.
  std::vector<std::string> env = {"PEXO_PROBE=from the parent"};
  if (std::optional<std::string> root = GetEnvironmentVariable("SystemRoot")) env.push_back("SystemRoot=" + *root);
  startup.environment = env;
  startup.std_input = StdHandle::Of(in->read);
  startup.std_output = StdHandle::Of(out->write);
  startup.std_error = StdHandle::Null();
  Result<ProcessInformation> child = CreateProcess(startup);
  Check(child.ok() && child->process_id != 0, "CreateProcess", child.status());
  (void)in->read.Close();
  (void)out->write.Close();
  if (!child.ok()) return;
  Result<uint32_t> running = GetExitCodeProcess(child->process);
  // Dependable because the parent still holds the write end of the child's input, so the child
  // cannot have exited yet.
  Check(running.ok() && *running == kStillActive, "a running child is still active", running.status());
  Result<std::string> cmd = GetProcessCommandLine(child->process);
  Native(cmd, "GetProcessCommandLine answers natively");
  if (cmd.ok()) Check(*cmd == *line, "GetProcessCommandLine reads the line back");
  Result<std::vector<ProcessEntry>> snapshot = CreateProcessSnapshot();
  bool listed = false;
  if (snapshot.ok()) {
    for (const ProcessEntry& e : *snapshot) {
      // Process ids are reused, so the parent id is compared as well as the child's own.
      listed = listed || (e.pid == child->process_id && e.parent_pid == win::GetCurrentProcessId());
    }
  }
  Check(listed, "the snapshot lists the child under its creator", snapshot.status());
  Result<ProcessHandle> opened = OpenProcess(kProcessQueryLimitedInformation | kSynchronize, child->process_id);
  Check(opened.ok() && opened->pid() == child->process_id, "OpenProcess of the child", opened.status());
  Result<uint32_t> early = WaitForSingleObject(child->process, 0);
  Check(early.ok() && *early == wait::kTimeout, "the child waits for its input", early.status());
  (void)in->write.Close();
  // ReadAll returns when no write handle to the pipe remains. The parent closed its own copy right
  // after CreateProcess, and the child's goes when it exits; had the parent kept its copy, this
  // read would never end.
  Result<std::string> said = out->read.ReadAll();
  Check(said.ok() && *said == "two words|from the parent", "the child's output through the pipe", said.status());
  // Waiting comes after reading: a child blocked on a full output pipe would never exit. The exit
  // code is final only once this wait has returned.
  Result<uint32_t> ended = WaitForSingleObject(child->process, wait::kInfinite);
  Result<uint32_t> code = GetExitCodeProcess(child->process);
  Check(ended.ok() && *ended == wait::kObject0 && code.ok() && *code == 7, "the child's exit code", code.status());
  Result<win::ProcessTimes> times = win::GetProcessTimes(child->process);
  Check(times.ok() && times->creation_time != 0 && times->exit_time >= times->creation_time, "GetProcessTimes",
        times.status());
  Result<std::string> image = QueryFullProcessImageName(child->process);
  // 14 is the length of "seam-probe.exe", so the check holds only if the program file bears that
  // name. The >= 14 test keeps the subtraction from wrapping.
  Check(image.ok() && image->size() >= 14 && image->compare(image->size() - 14, 14, "seam-probe.exe") == 0,
        "QueryFullProcessImageName", image.status());
  ProcessStartup refused = startup;
  // One handle more than the limit, all from an empty File. No child is expected to start.
  refused.inherited_handles.assign(kMaxInheritedHandles + 1, InheritedHandle::Of(File()));
  Check(IsWin32(CreateProcess(refused).status(), win32::kInvalidParameter), "too many inherited handles: 87");

  // Under a token: the creator's own runs the child with the environment
  // given; a token that is not the creator's is not implemented.
  Result<Token> own = win::GetCurrentProcessToken();
  Check(own.ok(), "GetCurrentProcessToken", own.status());
  if (!own.ok()) return;
  Result<AnonymousPipe> asOut = CreatePipe();
  Check(asOut.ok(), "CreatePipe", asOut.status());
  if (!asOut.ok()) return;
  // Application name, environment and null error stream carry over. Input and output have to be
  // replaced, since the pipe handles in `startup` were closed after the first launch.
  ProcessStartup as = startup;
  as.command_line = *BuildCommandLine({*self, "--child", "as user"});
  as.std_input = StdHandle::Null();
  as.std_output = StdHandle::Of(asOut->write);
  // A borrowed pointer: `own` has to stay alive until CreateProcess returns.
  as.token = &*own;
  Result<ProcessInformation> asChild = CreateProcess(as);
  Check(asChild.ok(), "CreateProcessAsUser with the creator's token", asChild.status());
  (void)asOut->write.Close();
  if (asChild.ok()) {
    Result<std::string> asSaid = asOut->read.ReadAll();
    Result<uint32_t> asEnded = WaitForSingleObject(asChild->process, wait::kInfinite);
    Result<uint32_t> asCode = GetExitCodeProcess(asChild->process);
    // With null input the child meets the end of its input at once, so it needs no release from
    // the parent. The environment must be the one given, not one derived from the token's user.
    Check(asSaid.ok() && *asSaid == "as user|from the parent" && asEnded.ok() && asCode.ok() && *asCode == 7,
          "the child under the token: its output and exit code", asSaid.status());
  }
  Token other = *own;
  // Changing the session number is enough to make the copy differ from the creator's token while
  // its user and groups stay the same.
  other.session_id += 1;
  as.token = &other;
  as.std_output = StdHandle::Null();
  Check(IsWin32(CreateProcess(as).status(), win32::kCallNotImplemented), "another token: not implemented");
}

// Creates `base` itself, so the path must not exist beforehand. It leaves base\d with a.txt in it,
// and base\j where junctions work; Flushes runs afterwards on base\d.
void Names(const std::string& base) {
  Check(CreateDirectory(base, nullptr).ok(), "CreateDirectory");
  Check(CreateDirectory(base + "\\d", nullptr).ok(), "CreateDirectory of a child");
  // Backup semantics is what lets CreateFile open a directory. Sharing read, write and delete
  // keeps this long-held handle from blocking the changes made beneath it.
  Result<File> dir = CreateFile(base + "\\d", kFileListDirectory | kSynchronize,
                                kFileShareRead | kFileShareWrite | kFileShareDelete, nullptr, kOpenExisting,
                                kFileFlagBackupSemantics);
  Check(dir.ok() && dir->path() == base + "\\d", "a directory handle names its path", dir.status());
  if (!dir.ok()) return;

  NtCreateOptions create;
  create.desired_access = kGenericRead | kGenericWrite;
  // Create means "fail if the name exists", and the same options are reused below. That is why
  // a.txt succeeds here but A.TXT is answered with 183.
  create.disposition = kFileCreate;
  create.create_options = kFileNonDirectoryFile;
  Result<File> f = NtCreateFile(&*dir, "a.txt", create);
  Check(f.ok(), "NtCreateFile under a held directory", f.status());
  if (!f.ok()) return;
  Result<size_t> wrote = WriteFile(*f, "hello", 5);
  Check(wrote.ok() && *wrote == 5 && FlushFileBuffers(*f).ok(), "write and flush", wrote.status());
  char buf[8] = {};
  // The write left the position at 5, so it is first set back to 0. Reading 8 bytes at offset 1
  // then yields the 4 bytes "ello", and the position must still be 0 afterwards.
  Result<uint64_t> start = SetFilePointerEx(*f, 0, kFileBegin);
  Result<size_t> read = ReadFileAt(*f, buf, sizeof buf, 1);
  Result<uint64_t> pos = SetFilePointerEx(*f, 0, kFileCurrent);
  Check(start.ok() && read.ok() && *read == 4 && std::string(buf, 4) == "ello" && pos.ok() && *pos == 0,
        "a positional read leaves the file position", read.status());
  Check(CreateHardLinkAt(*f, *dir, "b.txt").ok(), "CreateHardLinkAt");
  Check(IsWin32(CreateHardLinkAt(*f, *dir, "b.txt"), win32::kAlreadyExists), "a second link of the name: 183");
  (void)f->Close();

  Result<File> collision = NtCreateFile(&*dir, "A.TXT", create);
  Check(!collision.ok() && IsWin32(collision.status(), win32::kAlreadyExists),
        "NtCreateFile compares names without case: 183", collision.status());
  // Names are refused by their form: x\..\y would lead back into the directory, yet it is rejected
  // like the others. So are a leading separator and a trailing one.
  for (const char* bad : {"..\\x", "x\\..\\y", "\\x", "x\\"}) {
    Result<File> r = NtCreateFile(&*dir, bad, create);
    Check(!r.ok() && IsWin32(r.status(), win32::kInvalidName), "a name leaving the directory: 123", r.status());
  }
  NtCreateOptions self;
  self.desired_access = kFileReadAttributes;
  Check(NtCreateFile(&*dir, "", self).ok(), "an empty name opens the directory again");

  Result<FileStat> st = GetFileInformationByNameAt(*dir, "A.TXT");
  // Asked for as A.TXT but reported as a.txt, the stored spelling. The 5 bytes come from the write
  // above and the 2 links from the hard link b.txt.
  Check(st.ok() && st->name == "a.txt" && st->size == 5 && st->links == 2 && st->IsRegular(),
        "GetFileInformationByNameAt: stored name, size, links", st.status());
  Result<FileStat> id = GetFileIdentityByNameAt(*dir, "a.txt");
  Result<FileStat> byPath = Lstat(base + "\\d\\b.txt");
  // Two names of one file must give the same identity. The size of 0 for a 5-byte file shows that
  // this query does not fill in the size.
  Check(id.ok() && byPath.ok() && id->SameFile(*byPath) && id->size == 0, "the identity by name is the linked file",
        id.status());

  // Added before the changes below and first seen quiet, so a later "changed" can only stem from
  // something done after this point.
  DirectoryChangeWatch watch;
  Check(watch.Add(*dir).ok(), "watch a held directory");
  Result<bool> quiet = watch.Changed();
  Check(quiet.ok() && !*quiet, "no change yet", quiet.status());
  // The attribute belongs to the file and not to the name, so a.txt, the other link, becomes
  // read-only too.
  Check(SetFileAttributes(base + "\\d\\b.txt", kFileAttributeReadonly).ok(), "SetFileAttributes read-only");
  // Has to fail before the next step removes the name: it shows that plain deletion respects
  // read-only and that the flag is what overrides it.
  Check(IsWin32(DeleteFileAt(*dir, "b.txt", 0), win32::kAccessDenied), "DeleteFileAt of a read-only file: 5");
  Check(DeleteFileAt(*dir, "b.txt", kDispositionIgnoreReadonly).ok(), "DeleteFileAt ignoring read-only");
  Check(IsNotFound(GetFileInformationByNameAt(*dir, "b.txt").status()), "the deleted name is gone");
  Check(IsWin32(DeleteFileAt(*dir, "..", 0), win32::kInvalidName), "DeleteFileAt of '..': 123");
  Result<bool> changed = watch.Changed();
  Check(changed.ok() && *changed, "the deletion is noticed", changed.status());
  Check(watch.Reset().ok(), "reset the watch");

  Result<std::vector<std::string>> names = ReadDirectoryNames(base + "\\d");
  // One entry proves two things: b.txt is gone while its file lives on as a.txt, and the "." and
  // ".." entries are not returned.
  Check(names.ok() && names->size() == 1 && names->front() == "a.txt", "ReadDirectoryNames", names.status());
  Check(IsWin32(ReadDirectoryNames(base + "\\d\\a.txt").status(), win32::kDirectory),
        "ReadDirectoryNames of a file: 267");

  Status junction = CreateJunction(base + "\\j", base + "\\d");
  Native(junction, "CreateJunction answers natively");
  if (junction.ok()) {
    Result<ReparseTarget> target = ReadReparsePoint(base + "\\j");
    // The target must read back as the plain path that was given, without the prefix that the
    // reparse data stores in front of it.
    Check(target.ok() && target->tag == kIoReparseTagMountPoint && target->target == base + "\\d",
          "ReadReparsePoint of a junction", target.status());
    Result<FileStat> link = Lstat(base + "\\j");
    // Lstat describes the junction itself; had it followed the link, the type would be that of an
    // ordinary directory.
    Check(link.ok() && link->type == FileType::kJunction, "Lstat of a junction", link.status());
  }
}

// Flushes: a handle that may not write is refused (a directory's too);
// FlushDirectory asks for the right to add; a volume is flushed, or its file
// system answers 1 (the flush group then flushes file by file).
void Flushes(const std::string& base) {
  const std::string dir = base + "\\d";
  // None of these rights permits writing or adding entries, which is why the flush is expected to
  // be refused with 5.
  Result<File> listing = CreateFile(dir, kFileListDirectory | kFileTraverse | kFileReadAttributes,
                                    kFileShareRead | kFileShareWrite, nullptr, kOpenExisting, kFileFlagBackupSemantics);
  Check(listing.ok() && IsWin32(FlushFileBuffers(*listing), win32::kAccessDenied),
        "a directory handle that may not add is not flushed: 5", listing.status());
  Check(atomic::FlushDirectory(dir).ok(), "FlushDirectory", atomic::FlushDirectory(dir));
  // Takes the drive from the path: C:\work\d gives \\.\C:. The work directory therefore has to be
  // an absolute path that begins with a drive letter.
  Result<File> volume = CreateFile("\\\\.\\" + dir.substr(0, 2), kGenericRead | kGenericWrite,
                                   kFileShareRead | kFileShareWrite, nullptr, kOpenExisting, 0);
  Native(volume, "CreateFile of a volume answers natively");
  // Opening a volume normally takes administrator rights, so a refusal is accepted above and the
  // flush is tried only with a handle in hand.
  if (volume.ok()) {
    Status flushed = FlushFileBuffers(*volume);
    Check(flushed.ok() || IsWin32(flushed, win32::kInvalidFunction), "a volume is flushed or answers 1", flushed);
  }
}

}  // namespace

// One program in three roles, chosen by its arguments. The two internal roles are tested first
// because the parent and the service manager launch this same file; anything else needs exactly
// one argument, the work directory.
int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--child") return Child(argv[2]);
  if (argc == 2 && std::string(argv[1]) == "--service") return ServiceRole();
  if (argc != 2) {
    std::printf("usage: seam_probe EMPTY-WORK-DIRECTORY (a Windows path that does not exist yet)\n");
    return 2;
  }
  Folders();
  Mutexes();
  Sockets();
  Pipes();
  Processes();
  Services();
  Windows();
  // Must precede Flushes, which opens the directory base\d made here.
  Names(argv[1]);
  Flushes(argv[1]);
  // A group that loses something it needs returns early, so the passed count can drop by more than
  // the failures shown. The exit code depends on the failures alone.
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}

/*
 * Drives the named pipe calls against a temporary emulated host and checks the Win32 error that
 * each misuse or lost connection yields. Accepting blocks until a client opens the pipe, so the
 * tests run it on a thread, open the client on the main thread and join before looking at the
 * shared status. Two tests also spawn the peer program under a chosen token, because process ids,
 * account checks and sudden death need a second process, and they follow it through its report
 * files and exit code. Every test creates its TempHost before its first pipe call.
 */
#include "core/platform/pipe.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/text.h"
#include "core/platform/emulated/token_table.h"
#include "core/platform/sddl.h"
#include "core/platform/security_api.h"
#include "core/platform/testing/temp_host.h"

namespace pexo::win {
namespace {

constexpr uint32_t kMessageMode = kPipeTypeMessage | kPipeReadmodeMessage | kPipeWait | kPipeRejectRemoteClients;
constexpr uint32_t kReadWrite = kGenericRead | kGenericWrite;
// An account other than SYSTEM, used to show that a descriptor granting access to SY alone turns
// it away.
const Sid kPlainUser = Sid::Parse("S-1-5-21-1-2-3-1005").value();

std::string PeerPath() { return PEXO_PIPE_MUTEX_PEER; }

// A missing file and an empty one both give "", which AwaitReport takes as "not there yet".
std::string ReadReport(const std::string& path) {
  std::ifstream in(path);
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits for a peer's report; "" when the peer ended without one.
std::string AwaitReport(const std::string& path, pid_t pid) {
  // 6000 polls with a 5 ms sleep give the peer at least 30 seconds.
  for (int i = 0; i < 6000; i++) {
    std::string r = ReadReport(path);
    if (!r.empty()) return r;
    int st = 0;
    // The peer may write its report and exit between the read above and this check, so the file is
    // read once more. This call also reaps the child, after which ExitCode on the same pid gives
    // -1.
    if (waitpid(pid, &st, WNOHANG) == pid) return ReadReport(path);
    usleep(5000);
  }
  // Reached when the time runs out with the peer still running, so "" does not prove that it
  // ended.
  return "";
}

// Blocks until the child ends and reaps it, so it works once per pid. A child killed by a signal
// has no exit status and gives -1.
int ExitCode(pid_t pid) {
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Extra open flags, such as the first-instance flag, are added to duplex access. The 0 after the
// buffer sizes is the default time-out that WaitNamedPipe can fall back on.
Result<Pipe> Server(const std::string& name, uint32_t max_instances = kPipeUnlimitedInstances,
                    uint32_t open_flags = 0) {
  return CreateNamedPipe(name, kPipeAccessDuplex | open_flags, kMessageMode, max_instances, 65536, 65536, 0,
                         nullptr);
}

// A connected server instance and client of `name`.
struct Connected {
  // The client stays default-constructed when the open fails, so users of Connect check
  // client.valid() before going on.
  Pipe server;
  Pipe client;
};
Connected Connect(const std::string& name) {
  Connected c;
  c.server = Server(name).value();
  Status accepted;
  // The accept needs its own thread: it returns when a client arrives, and that client is opened
  // by this one. The join comes before the first look at accepted, which the thread writes.
  std::thread t([&] { accepted = ConnectNamedPipe(c.server, Context::Background()); });
  auto client = OpenPipe(name, kReadWrite, Context::Background());
  t.join();
  EXPECT_TRUE(accepted.ok()) << accepted.text();
  EXPECT_TRUE(client.ok()) << client.status().text();
  if (client.ok()) c.client = std::move(client).value();
  return c;
}

Status Send(const Pipe& p, std::string_view text) { return WriteFile(p, text.data(), text.size()).status(); }

TEST(NamedPipe, RefusesBadNamesAndModes) {
  testing::TempHost host;
  // In order: nothing after the prefix, another machine, a separator inside the name, a drive
  // path, 257 characters where 256 is the limit, and an embedded NUL. The explicit length 12 keeps
  // the NUL and the "b"; without it the string would stop at "a" and be a valid name.
  for (std::string name : {std::string("\\\\.\\pipe\\"), std::string("\\\\server\\pipe\\x"),
                           std::string("\\\\.\\pipe\\a\\b"), std::string("C:\\pipe\\x"),
                           "\\\\.\\pipe\\" + std::string(257, 'p'), std::string("\\\\.\\pipe\\a\0b", 12)}) {
    EXPECT_TRUE(IsWin32(Server(name).status(), win32::kInvalidName)) << Quote(name);
    EXPECT_TRUE(IsWin32(OpenPipe(name, kReadWrite, Context::Background()).status(), win32::kInvalidName));
  }
  // The rows expect either an invalid parameter or error 50, not supported. The first five are
  // malformed: no direction, an unknown bit, message reads on a byte pipe, and instance counts of
  // 0 and 256, just outside 1 to 255. The last two, byte pipes and non-blocking mode, are legal in
  // Win32 but refused here.
  struct Case {
    uint32_t open_mode, pipe_mode, max_instances, code;
  } cases[] = {
      {0, kMessageMode, 1, win32::kInvalidParameter},
      {kPipeAccessDuplex | 0x100, kMessageMode, 1, win32::kInvalidParameter},
      {kPipeAccessDuplex, kPipeTypeByte | kPipeReadmodeMessage, 1, win32::kInvalidParameter},
      {kPipeAccessDuplex, kMessageMode, 0, win32::kInvalidParameter},
      {kPipeAccessDuplex, kMessageMode, 256, win32::kInvalidParameter},
      {kPipeAccessDuplex, kPipeTypeByte, 1, 50},
      {kPipeAccessDuplex, kMessageMode | kPipeNowait, 1, 50},
  };
  for (const Case& c : cases) {
    auto p = CreateNamedPipe("\\\\.\\pipe\\modes", c.open_mode, c.pipe_mode, c.max_instances, 0, 0, 0, nullptr);
    EXPECT_TRUE(IsWin32(p.status(), c.code)) << c.open_mode << " " << c.pipe_mode << " " << p.status().text();
  }
}

TEST(NamedPipe, NotFoundBusyAndWaitTimeout) {
  testing::TempHost host;
  const std::string name = "\\\\.\\pipe\\Pexo.Busy";
  // With no instance of the name at all, opening and waiting both report "not found"; the wait
  // does not sit out its 10 ms.
  EXPECT_TRUE(IsWin32(OpenPipe(name, kReadWrite, Context::Background()).status(), win32::kFileNotFound));
  EXPECT_TRUE(IsWin32(WaitNamedPipe(name, 10), win32::kFileNotFound));

  auto server = Server(name, 1, kFileFlagFirstPipeInstance);
  ASSERT_TRUE(server.ok()) << server.status().text();
  // The name is taken: the first-instance flag gets 5, the instance limit 231.
  EXPECT_TRUE(IsWin32(Server(name, 1, kFileFlagFirstPipeInstance).status(), win32::kAccessDenied));
  EXPECT_TRUE(IsWin32(Server(name, 1).status(), win32::kPipeBusy));
  // Nobody has called ConnectNamedPipe yet, but an instance without a client already counts as
  // available.
  EXPECT_TRUE(WaitNamedPipe(name, 10).ok());

  Status accepted;
  std::thread t([&] { accepted = ConnectNamedPipe(*server, Context::Background()); });
  auto client = OpenPipe("\\\\.\\PIPE\\pexo.busy", kReadWrite, Context::Background());  // letter case ignored
  t.join();
  ASSERT_TRUE(client.ok()) << client.status().text();
  ASSERT_TRUE(accepted.ok()) << accepted.text();
  // Accepting again on a connected instance reports that state instead of waiting for another
  // client.
  EXPECT_TRUE(IsWin32(ConnectNamedPipe(*server, Context::Background()), win32::kPipeConnected));

  EXPECT_TRUE(IsWin32(OpenPipe(name, kReadWrite, Context::Background()).status(), win32::kPipeBusy));
  EXPECT_TRUE(IsWin32(WaitNamedPipe(name, 30), win32::kSemTimeout));
  // The default wait takes the time-out given at creation, which Server passes as 0; the call must
  // still end with a time-out.
  EXPECT_TRUE(IsWin32(WaitNamedPipe(name, kNmpwaitUseDefaultWait), win32::kSemTimeout));

  // Disconnecting wakes the server's own blocked read, frees the instance
  // and breaks the client's end.
  char buf[8];
  Result<size_t> blocked = Error("not run");
  // The read may start before or after the disconnect below. Both orders must fail, perhaps with
  // different codes, so the check further down asks just for a failure.
  std::thread reader([&] { blocked = ReadFile(*server, buf, sizeof(buf)); });
  ASSERT_TRUE(DisconnectNamedPipe(*server).ok());
  reader.join();
  EXPECT_FALSE(blocked.ok());
  EXPECT_TRUE(IsWin32(DisconnectNamedPipe(*server), win32::kPipeNotConnected));
  // The two ends see different errors: the client's pipe is broken, while the server's instance
  // still exists and merely has no client.
  EXPECT_TRUE(IsWin32(ReadFile(*client, buf, sizeof(buf)).status(), win32::kBrokenPipe));
  EXPECT_TRUE(IsWin32(ReadFile(*server, buf, sizeof(buf)).status(), win32::kPipeNotConnected));
  // The instance is free again right after the disconnect, before any new accept and with the old
  // client handle still open, so even an endless wait returns.
  EXPECT_TRUE(WaitNamedPipe(name, kNmpwaitWaitForever).ok());
  // The instance serves the next client.
  std::thread again([&] { accepted = ConnectNamedPipe(*server, Context::Background()); });
  auto next = OpenPipe(name, kReadWrite, Context::Background());
  again.join();
  ASSERT_TRUE(next.ok()) << next.status().text();
  EXPECT_TRUE(accepted.ok()) << accepted.text();
  ASSERT_TRUE(Send(*next, "again").ok());
  EXPECT_EQ(ReadMessage(*server, 16).value(), "again");

  // Client handles do not keep a name alive: next is still open here, yet the name is gone once
  // the last server instance closes.
  ASSERT_TRUE(server->Close().ok());
  EXPECT_TRUE(IsWin32(OpenPipe(name, kReadWrite, Context::Background()).status(), win32::kFileNotFound));
  // With the last instance gone the name is free for a new first instance.
  EXPECT_TRUE(Server(name, 1, kFileFlagFirstPipeInstance).ok());
}

TEST(NamedPipe, ManyInstancesServeClientsApart) {
  testing::TempHost host;
  const std::string name = "\\\\.\\pipe\\pexo.many";
  constexpr int kInstances = 3;
  std::vector<Pipe> servers;
  // The limit of 3 is passed with every instance, and the fourth creation below is refused with
  // "busy".
  for (int i = 0; i < kInstances; i++) servers.push_back(Server(name, kInstances).value());
  EXPECT_TRUE(IsWin32(Server(name, kInstances).status(), win32::kPipeBusy));

  std::vector<std::thread> threads;
  for (int i = 0; i < kInstances; i++) {
    // The index is captured by value because the loop goes on changing it. The servers can be
    // captured by reference since that vector no longer grows.
    threads.emplace_back([&, i] {
      if (!ConnectNamedPipe(servers[i], Context::Background()).ok()) return;
      auto request = ReadMessage(servers[i], 64);
      if (request.ok()) (void)Send(servers[i], *request + " by " + std::to_string(i));
    });
  }
  std::vector<Pipe> clients;
  for (int i = 0; i < kInstances; i++) {
    auto c = OpenPipe(name, kReadWrite, Context::Background());
    ASSERT_TRUE(c.ok()) << i << " " << c.status().text();
    clients.push_back(std::move(c).value());
  }
  EXPECT_TRUE(IsWin32(OpenPipe(name, kReadWrite, Context::Background()).status(), win32::kPipeBusy));
  // Which instance a client reaches is not fixed, so client 1 may get "c1 by 2". The last
  // character names the instance, and three different ones prove that no two clients shared a
  // server.
  std::set<std::string> answers;
  for (int i = 0; i < kInstances; i++) {
    ASSERT_TRUE(Send(clients[i], "c" + std::to_string(i)).ok());
    auto answer = ReadMessage(clients[i], 64);
    ASSERT_TRUE(answer.ok()) << answer.status().text();
    answers.insert(answer->substr(answer->size() - 1));
    EXPECT_TRUE(answer->starts_with("c" + std::to_string(i) + " by ")) << *answer;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answers, (std::set<std::string>{"0", "1", "2"}));

  // PIPE_UNLIMITED_INSTANCES limits nothing.
  std::vector<Pipe> unlimited;
  // 300 is above 255, the highest count a creation can name, and the vector keeps all the
  // instances open at once.
  for (int i = 0; i < 300; i++) {
    auto p = Server("\\\\.\\pipe\\pexo.unlimited");
    ASSERT_TRUE(p.ok()) << i << " " << p.status().text();
    unlimited.push_back(std::move(p).value());
  }
}

TEST(NamedPipe, MessagesKeepTheirBoundaries) {
  testing::TempHost host;
  Connected c = Connect("\\\\.\\pipe\\pexo.messages");
  ASSERT_TRUE(c.client.valid());
  // 102407 bytes is more than the 65536-byte buffers asked for and no multiple of them. The
  // repeating alphabet would expose lost or swapped pieces.
  std::string big(100 * 1024 + 7, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
  // All five messages are sent before the first read, so the writes have to finish without a
  // reader.
  for (std::string_view m : {std::string_view("abc"), std::string_view(""), std::string_view("defghij"),
                             std::string_view(big), std::string_view("0123456789abcdefghij")}) {
    ASSERT_TRUE(Send(c.client, m).ok());
  }

  char buf[16];
  // The buffer has room for 16 bytes and more messages are queued, but the read stops at the end
  // of "abc".
  EXPECT_EQ(ReadFile(c.server, buf, sizeof(buf)).value(), 3u);
  EXPECT_EQ(std::string(buf, 3), "abc");
  EXPECT_EQ(ReadFile(c.server, buf, sizeof(buf)).value(), 0u);  // the empty message
  // A short buffer gets the head with 234 and the rest on the next read.
  EXPECT_TRUE(IsWin32(ReadFile(c.server, buf, 4).status(), win32::kMoreData));
  EXPECT_EQ(std::string(buf, 4), "defg");
  EXPECT_EQ(ReadFile(c.server, buf, sizeof(buf)).value(), 3u);
  EXPECT_EQ(std::string(buf, 3), "hij");
  EXPECT_EQ(ReadMessage(c.server, 1 << 20).value(), big);
  // The limit of 10 cuts the 20-byte message: this call uses up "0123456789" and fails with "more
  // data", and the next one returns the remaining ten bytes.
  EXPECT_TRUE(IsWin32(ReadMessage(c.server, 10).status(), win32::kMoreData));
  EXPECT_EQ(ReadMessage(c.server, 64).value(), "abcdefghij");

  // Answers flow back the same way; a closed end breaks the other.
  ASSERT_TRUE(Send(c.server, "done").ok());
  EXPECT_EQ(ReadMessage(c.client, 64).value(), "done");
  ASSERT_TRUE(c.client.Close().ok());
  // A closed peer shows up as a broken pipe when reading and as "no data" when writing.
  EXPECT_TRUE(IsWin32(ReadFile(c.server, buf, sizeof(buf)).status(), win32::kBrokenPipe));
  EXPECT_TRUE(IsWin32(Send(c.server, "late"), win32::kNoData));
}

TEST(NamedPipe, HandlesKeepTheAccessTheyWereGranted) {
  testing::TempHost host;
  const std::string name = "\\\\.\\pipe\\pexo.read-only";
  // Users may only read; the server only takes requests in.
  auto server = CreateNamedPipeWithSddl(name, kPipeAccessInbound, kMessageMode, 1, 0, 0, 0,
                                        "D:P(A;;GA;;;SY)(A;;GR;;;BU)");
  ASSERT_TRUE(server.ok()) << server.status().text();
  Status accepted;
  std::thread t([&] { accepted = ConnectNamedPipe(*server, Context::Background()); });
  // The refused open must neither use up the single instance nor end the waiting accept, because
  // the read-only open below needs both.
  EXPECT_TRUE(IsWin32(OpenPipe(name, kReadWrite, Context::Background()).status(), win32::kAccessDenied));
  auto client = OpenPipe(name, kGenericRead, Context::Background());
  t.join();
  ASSERT_TRUE(client.ok()) << client.status().text();
  ASSERT_TRUE(accepted.ok()) << accepted.text();
  // Each handle is held to its own access: the client opened for reading alone, and the server end
  // was created inbound.
  EXPECT_TRUE(IsWin32(Send(*client, "x"), win32::kAccessDenied));
  EXPECT_TRUE(IsWin32(Send(*server, "y"), win32::kAccessDenied));
  // Reading the descriptor comes with GENERIC_READ.
  EXPECT_TRUE(GetSecurityInfo(*client, secinfo::kDacl).ok());
}

TEST(NamedPipe, ContextStopsAcceptReadAndFlush) {
  testing::TempHost host;
  auto listener = Server("\\\\.\\pipe\\pexo.cancel");
  ASSERT_TRUE(listener.ok());
  Context ctx = Context::WithCancel(Context::Background());
  Status accepted;
  std::thread t([&] { accepted = ConnectNamedPipe(*listener, ctx); });
  // The cancel may land before the accept has begun or while it blocks; both must end as canceled.
  ctx.Cancel();
  t.join();
  EXPECT_TRUE(Is(accepted, Canceled())) << accepted.text();

  Connected c = Connect("\\\\.\\pipe\\pexo.cancel2");
  ASSERT_TRUE(c.client.valid());
  Context read_ctx = Context::WithCancel(Context::Background());
  Result<size_t> read = Error("not run");
  std::thread r([&] {
    char buf[4];
    read = ReadFile(c.server, buf, sizeof(buf), read_ctx);
  });
  read_ctx.Cancel();
  r.join();
  EXPECT_TRUE(Is(read.status(), Canceled())) << read.status().text();

  // A flush returns only once the reader has taken the message.
  std::atomic<bool> reading{false};
  ASSERT_TRUE(Send(c.client, "x").ok());
  std::thread reader([&] {
    usleep(20000);
    // Set before the read, because the flush may return as soon as the message is taken, while
    // ReadMessage is still finishing.
    reading = true;
    (void)ReadMessage(c.server, 8);
  });
  EXPECT_TRUE(FlushFileBuffers(c.client).ok());
  EXPECT_TRUE(reading.load());
  reader.join();
  EXPECT_TRUE(FlushFileBuffers(c.client).ok());  // nothing pending
}

// A flush wakes as the peer takes packets: it must not return before the last
// one is taken, must stop with its context, and must end when the peer goes.
TEST(NamedPipe, FlushWaitsForTheLastPacketAndEnds) {
  testing::TempHost host;
  Connected c = Connect("\\\\.\\pipe\\pexo.flush");
  ASSERT_TRUE(c.client.valid());

  // A packet is taken inside a read, so the flush may return before the
  // reader counts it, but never before the last read has begun.
  std::atomic<int> begun{0};
  std::atomic<int> taken{0};
  for (const char* m : {"one", "two", "three"}) ASSERT_TRUE(Send(c.client, m).ok());
  std::thread reader([&] {
    for (int i = 0; i < 3; ++i) {
      usleep(10000);
      begun++;
      if (ReadMessage(c.server, 8).ok()) taken++;
    }
  });
  EXPECT_TRUE(FlushFileBuffers(c.client).ok());
  // A flush that returned after the first or second message would find 1 or 2 here, since the
  // reader pauses 10 ms before each read.
  EXPECT_EQ(begun.load(), 3);
  reader.join();
  EXPECT_EQ(taken.load(), 3);

  // Nobody reads: the flush ends with its context.
  ASSERT_TRUE(Send(c.client, "left").ok());
  Context ctx = Context::WithCancel(Context::Background());
  std::thread canceler([&] {
    usleep(20000);
    ctx.Cancel();
  });
  // "left" stays queued after this, and the disconnect below relies on it being unread.
  EXPECT_TRUE(Is(FlushFileBuffers(c.client, ctx), Canceled()));
  canceler.join();

  // The server drops the connection with the message unread: the flush ends.
  std::thread dropper([&] {
    usleep(20000);
    (void)DisconnectNamedPipe(c.server);
  });
  // The 30-second limit turns a flush that hangs into a failed check, as running out of time is
  // neither success nor a broken pipe.
  Status dropped = FlushFileBuffers(c.client, Context::WithTimeout(Context::Background(), std::chrono::seconds(30)));
  dropper.join();
  EXPECT_TRUE(dropped.ok() || IsWin32(dropped, win32::kBrokenPipe)) << dropped.text();
}

TEST(NamedPipe, DescriptorAdmitsOnlyTheGrantedAccountAndPidsAreTrue) {
  testing::TempHost host;
  const std::string name = "\\\\.\\pipe\\pexo.system-only";
  auto server = CreateNamedPipeWithSddl(name, kPipeAccessDuplex | kFileFlagFirstPipeInstance, kMessageMode,
                                        kPipeUnlimitedInstances, 65536, 65536, 0, "D:P(A;;GA;;;SY)");
  ASSERT_TRUE(server.ok()) << server.status().text();
  auto sd = GetSecurityInfo(*server, secinfo::kDacl);
  ASSERT_TRUE(sd.ok()) << sd.status().text();
  EXPECT_EQ(SecurityDescriptorToSddl(*sd, secinfo::kDacl), "D:P(A;;GA;;;SY)");
  {
    // Nobody else may add an instance and so stand in for the server.
    ScopedImpersonation as(UserToken(kPlainUser, false, false));
    // Instances are unlimited and the first-instance flag is absent, so "access denied" can come
    // from the descriptor alone.
    EXPECT_TRUE(IsWin32(Server(name).status(), win32::kAccessDenied));
  }

  Context ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(120));
  Status accepted;
  std::thread t([&] { accepted = ConnectNamedPipe(*server, ctx); });

  const std::string user_report = host.root() + "/user-client";
  auto user = emulated::SpawnWithToken({PeerPath(), "pipe-client", name, user_report}, UserToken(kPlainUser, false, false));
  ASSERT_TRUE(user.ok()) << user.status().text();
  // Waiting for the exit first means the report is final when it is read. The peer exits with the
  // Win32 number, here 5.
  EXPECT_EQ(ExitCode(*user), 5);
  EXPECT_EQ(ReadReport(user_report), "error 5\n");

  const std::string system_report = host.root() + "/system-client";
  auto system = emulated::SpawnWithToken({PeerPath(), "pipe-client", name, system_report}, LocalSystemToken());
  ASSERT_TRUE(system.ok()) << system.status().text();
  t.join();
  ASSERT_TRUE(accepted.ok()) << accepted.text();
  // The refused client never reached the server: the one it sees is SYSTEM.
  EXPECT_EQ(GetNamedPipeClientProcessId(*server).value(), static_cast<uint32_t>(*system));
  EXPECT_EQ(GetNamedPipeServerProcessId(*server).value(), static_cast<uint32_t>(getpid()));
  EXPECT_TRUE(GetNamedPipeClientToken(*server)->IsLocalSystem());
  EXPECT_EQ(ReadMessage(*server, 64, ctx).value(), "hello");
  // After "hello" the peer blocks until it gets an answer, so this must be sent before waiting for
  // its exit.
  ASSERT_TRUE(Send(*server, "pong").ok());
  EXPECT_EQ(ExitCode(*system), 0);
  EXPECT_EQ(ReadReport(system_report), "ok " + std::to_string(getpid()) + " pong\n");
}

TEST(NamedPipe, ServerThatDiesBreaksTheClientsPipe) {
  testing::TempHost host;
  const std::string name = "\\\\.\\pipe\\pexo.dying";
  const std::string report = host.root() + "/server";
  // The peer runs under the test's own token, so both ends of the pipe belong to the same account.
  auto pid = emulated::SpawnWithToken({PeerPath(), "pipe-serve", name, report}, GetCurrentProcessToken().value());
  ASSERT_TRUE(pid.ok()) << pid.status().text();
  // The peer writes "ready" after creating the pipe; opening earlier could fail with "not found".
  ASSERT_EQ(AwaitReport(report, *pid), "ready\n");

  auto client = OpenPipe(name, kReadWrite, Context::WithTimeout(Context::Background(), std::chrono::seconds(60)));
  ASSERT_TRUE(client.ok()) << client.status().text();
  EXPECT_EQ(GetNamedPipeServerProcessId(*client).value(), static_cast<uint32_t>(*pid));
  EXPECT_EQ(GetNamedPipeClientProcessId(*client).value(), static_cast<uint32_t>(getpid()));
  // Waiting for this report makes sure the peer has finished its accept before it is killed, so
  // the read below meets a connection that was really established.
  EXPECT_EQ(AwaitReport(report + ".connected", *pid), "connected " + std::to_string(getpid()) + "\n");

  kill(*pid, SIGKILL);
  // Waits until the killed process is really gone, so that the checks below do not race with its
  // end. The -1 it returns for a signal is of no interest.
  ExitCode(*pid);
  char buf[8];
  EXPECT_TRUE(IsWin32(ReadFile(*client, buf, sizeof(buf)).status(), win32::kBrokenPipe));
  // The dead server's instance is gone with it.
  EXPECT_TRUE(IsWin32(OpenPipe(name, kReadWrite, Context::Background()).status(), win32::kFileNotFound));
}

}  // namespace
}  // namespace pexo::win

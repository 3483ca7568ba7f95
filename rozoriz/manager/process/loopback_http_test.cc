/*
 * Checks the answer parser, the request formatter and two exchange functions built on them. The
 * parser tests put raw answers through Parse, and the main table holds feeding in one piece and
 * feeding byte by byte to the same expectation, so a rule that depends on piece boundaries shows
 * up. The exchange tests talk to CannedServer, a thread behind a real listening socket that sends
 * fixed bytes and can hold the connection open to force a wait. Refusals are compared by their
 * code, and timing is compared with bounds well below the deadline that would otherwise end the
 * exchange.
 */
#include "rozoriz/manager/process/loopback_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/socket.h"
#include "rozoriz/manager/process/channel.h"

namespace pexo::manager::process {
namespace {

// Gives an empty string for success and also for an error without an operation code, so tests that
// expect success need to check ok() as well.
std::string CodeOf(const Status& s) {
  const OperationErrorNode* e = FindOperationError(s);
  return e == nullptr ? std::string() : e->code();
}

struct Parsed {
  Status status;
  int http = 0;
  std::string body;
};

// Feeds the whole answer at once, or one byte at a time, then the close.
Parsed Parse(std::string_view bytes, bool byteByByte, size_t limit) {
  HttpAnswerParser p(limit);
  Parsed out;
  if (byteByByte) {
    for (char c : bytes) {
      // The view covers a loop variable that is gone after this turn. That works because Feed
      // copies the bytes it keeps into its own strings before it returns.
      out.status = p.Feed(std::string_view(&c, 1));
      if (!out.status.ok()) break;
    }
  } else {
    out.status = p.Feed(bytes);
  }
  // The close is reported only if every piece was accepted, so the status in `out` is the first
  // refusal.
  if (out.status.ok()) out.status = p.Finish();
  out.http = p.status();
  out.body = p.body();
  return out;
}

TEST(HttpAnswerParser, AnswersAndRefusalsInEveryPieceSize) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string code;  // empty: accepted
    int http = 0;      // expected status (also for refusals after the head)
    std::string body;
  };
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // Some results are not obvious. Bare LF line ends count as truncated, because the CRLF CRLF mark
  // does not arrive before the close. The size `1000000000000000` has 16 digits, one more than
  // allowed. In the chunk of size 2 holding `abc`, the `c` stands where the chunk's CRLF should
  // be. The answer with a NUL in its reason phrase passes its length, 20, because the string would
  // otherwise stop at the NUL. Refusals inside the head leave `http` at 0; later ones expect the
  // status.
  const std::vector<Case> cases = {
      {"content length", ok + "Content-Length: 2\r\n\r\n{}", "", 200, "{}"},
      {"header names in any case, value spaces", ok + "content-LENGTH:   3 \r\nX-A: b c\r\n\r\nabc", "", 200, "abc"},
      {"no reason phrase", "HTTP/1.0 409\r\nContent-Length: 1\r\n\r\nx", "", 409, "x"},
      {"chunked with extension and trailer",
       ok + "Transfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\nA\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n", "", 200,
       "abc0123456789"},
      {"body until the close", ok + "\r\nall of it", "", 200, "all of it"},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", "", 204, ""},
      {"empty body", ok + "Content-Length: 0\r\n\r\n", "", 200, ""},
      {"nothing at all", "", std::string(kHttpTruncated)},
      {"not HTTP", "SSH-2.0-x\r\n\r\n", std::string(kHttpStatusLineInvalid)},
      {"HTTP/2 status line", "HTTP/2 200 OK\r\n\r\n", std::string(kHttpStatusLineInvalid)},
      {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n", std::string(kHttpStatusLineInvalid)},
      {"status without space", "HTTP/1.1 200OK\r\n\r\n", std::string(kHttpStatusLineInvalid)},
      {"interim status", "HTTP/1.1 100 Continue\r\n\r\n", std::string(kHttpStatusLineInvalid)},
      {"status 600", "HTTP/1.1 600 X\r\n\r\n", std::string(kHttpStatusLineInvalid)},
      {"control byte in reason", std::string("HTTP/1.1 200 O\0K\r\n\r\n", 20), std::string(kHttpStatusLineInvalid)},
      {"bare LF line ends", "HTTP/1.1 200 OK\nContent-Length: 0\n\n", std::string(kHttpTruncated)},
      {"bare LF inside the head", ok + "A: b\nC: d\r\n\r\n", std::string(kHttpHeaderInvalid)},
      {"header without colon", ok + "Content-Length 2\r\n\r\n{}", std::string(kHttpHeaderInvalid)},
      {"space before colon", ok + "Content-Length : 2\r\n\r\n{}", std::string(kHttpHeaderInvalid)},
      {"folded header", ok + "A: b\r\n c\r\n\r\n", std::string(kHttpHeaderInvalid)},
      {"negative length", ok + "Content-Length: -1\r\n\r\n", std::string(kHttpFramingInvalid)},
      {"length with sign", ok + "Content-Length: +2\r\n\r\n{}", std::string(kHttpFramingInvalid)},
      {"length list", ok + "Content-Length: 2, 2\r\n\r\n{}", std::string(kHttpFramingInvalid)},
      {"huge length", ok + "Content-Length: 99999999999999999999\r\n\r\n", std::string(kHttpFramingInvalid)},
      {"empty length", ok + "Content-Length:\r\n\r\n", std::string(kHttpFramingInvalid)},
      {"duplicate length", ok + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}", std::string(kHttpFramingInvalid)},
      {"length and chunked", ok + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n{}",
       std::string(kHttpFramingInvalid)},
      {"gzip coding", ok + "Transfer-Encoding: gzip, chunked\r\n\r\n", std::string(kHttpFramingInvalid)},
      {"chunk size not hex", ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", std::string(kHttpChunkInvalid), 200},
      {"chunk size empty", ok + "Transfer-Encoding: chunked\r\n\r\n\r\n", std::string(kHttpChunkInvalid), 200},
      {"chunk size negative", ok + "Transfer-Encoding: chunked\r\n\r\n-1\r\n", std::string(kHttpChunkInvalid), 200},
      {"chunk size too long", ok + "Transfer-Encoding: chunked\r\n\r\n1000000000000000\r\n",
       std::string(kHttpChunkInvalid), 200},
      {"chunk size line endless", ok + "Transfer-Encoding: chunked\r\n\r\n1;" + std::string(2000, 'x'),
       std::string(kHttpChunkInvalid), 200},
      {"chunk longer than its size", ok + "Transfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n",
       std::string(kHttpChunkInvalid), 200},
      {"chunk without its CRLF", ok + "Transfer-Encoding: chunked\r\n\r\n2\r\nab0\r\n\r\n",
       std::string(kHttpChunkInvalid), 200},
      {"chunked without the last chunk", ok + "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n",
       std::string(kHttpTruncated), 200},
      {"truncated body", ok + "Content-Length: 10\r\n\r\n{}", std::string(kHttpTruncated), 200, "{}"},
      {"truncated head", ok + "Content-Length: 10\r\n", std::string(kHttpTruncated)},
      {"garbage after the body", ok + "Content-Length: 2\r\n\r\n{}junk", std::string(kHttpTrailingBytes), 200, "{}"},
      {"second answer after the first", ok + "Content-Length: 0\r\n\r\n" + ok + "\r\n",
       std::string(kHttpTrailingBytes), 200},
      {"bytes after the last chunk", ok + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\nX",
       std::string(kHttpTrailingBytes), 200},
      {"bytes after no content", "HTTP/1.1 204 No Content\r\n\r\nx", std::string(kHttpTrailingBytes), 204},
      {"oversize head", ok + "X: " + std::string(kHttpHeadLimit, 'a') + "\r\n\r\n", std::string(kHttpHeadTooLarge)},
      {"head without end", ok + std::string(kHttpHeadLimit + 10, 'a'), std::string(kHttpHeadTooLarge)},
      {"too many headers", [&] {
         std::string s = ok;
         // The `<=` writes 65 fields, one over the limit of 64. At 6 bytes each they come to 390
         // bytes, far below kHttpHeadLimit, so it is the count that refuses them.
         for (size_t i = 0; i <= kHttpHeaderCountLimit; ++i) s += "X: y\r\n";
         return s + "\r\n";
       }(),
       std::string(kHttpHeadTooLarge)},
      {"oversize trailers", ok + "Transfer-Encoding: chunked\r\n\r\n0\r\nX: " + std::string(kHttpHeadLimit, 'a') +
                                "\r\n\r\n",
       std::string(kHttpHeadTooLarge), 200},
      {"malformed trailer", ok + "Transfer-Encoding: chunked\r\n\r\n0\r\nnot a field\r\n\r\n",
       std::string(kHttpHeaderInvalid), 200},
  };
  for (const Case& c : cases) {
    for (bool byteByByte : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (byteByByte ? " (byte by byte)" : ""));
      // The longest accepted body in the table has 13 bytes, so a limit of 1000 keeps the body
      // limit out of these results.
      const Parsed p = Parse(c.bytes, byteByByte, 1000);
      EXPECT_EQ(CodeOf(p.status), c.code) << p.status.text();
      EXPECT_EQ(p.status.ok(), c.code.empty());
      EXPECT_EQ(p.http, c.http);
      // A refusal may leave body bytes behind: the chunk longer than its size keeps `ab`. For
      // refusals the body is compared only where the row names one.
      if (c.code.empty() || !c.body.empty()) {
        EXPECT_EQ(p.body, c.body);
      }
    }
  }
}

TEST(HttpAnswerParser, BodyThatReachesTheLimitIsRefusedWithTheLimitKept) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // Each answer delivers 10 bytes under a limit of 10, and reaching the limit is already a
  // refusal. The chunked one gets there in its second chunk, 6 + 4. The last one declares
  // 100000000 bytes but is refused when the tenth byte is taken, not at its header, so the status
  // and body are filled there too.
  for (const std::string& answer : {ok + "Content-Length: 10\r\n\r\n0123456789", ok + "\r\n0123456789",
                                    ok + "Transfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n4\r\n6789\r\n0\r\n\r\n",
                                    ok + "Content-Length: 100000000\r\n\r\n0123456789"}) {
    SCOPED_TRACE(answer);
    const Parsed p = Parse(answer, false, 10);
    EXPECT_EQ(CodeOf(p.status), kHttpBodyTooLarge);
    EXPECT_EQ(p.http, 200);
    EXPECT_EQ(p.body, "0123456789");
  }
  // One byte below the limit is an answer.
  const Parsed below = Parse(ok + "Content-Length: 9\r\n\r\n012345678", false, 10);
  EXPECT_TRUE(below.status.ok()) << below.status.text();
  EXPECT_EQ(below.body, "012345678");
}

TEST(LoopbackRequest, HeadIsFramedAndFieldsThatWouldBreakItAreRefused) {
  Result<std::string> post = FormatLoopbackRequest(8080, "POST", "/internal/manager/activate", "PexoManager s3cret",
                                                   "application/json", R"({"a":1})");
  // The value is read right after this, so the test must stop here on failure.
  ASSERT_TRUE(post.ok());
  EXPECT_EQ(*post,
            "POST /internal/manager/activate HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nAuthorization: PexoManager s3cret\r\n"
            "Content-Type: application/json\r\nContent-Length: 7\r\nConnection: close\r\n\r\n{\"a\":1}");
  // Empty authorization and content type leave their lines out, and a GET without a body gets no
  // Content-Length.
  Result<std::string> get = FormatLoopbackRequest(1, "GET", "/s", "", "", "");
  ASSERT_TRUE(get.ok());
  EXPECT_EQ(*get, "GET /s HTTP/1.1\r\nHost: 127.0.0.1:1\r\nConnection: close\r\n\r\n");
  struct Bad {
    int port;
    std::string method, path, authorization;
  };
  // Each row breaks one rule: line break or space in the path, no leading slash, empty method,
  // space in the method, line break or NUL in the authorization, and the ports on either side of 1
  // to 65535. The NUL row gives its length, 2, so that the NUL stays in the string.
  for (const Bad& b : std::vector<Bad>{{80, "GET", "/a\r\nX: y", "k"},
                                       {80, "GET", "/a b", "k"},
                                       {80, "GET", "a", "k"},
                                       {80, "", "/a", "k"},
                                       {80, "G T", "/a", "k"},
                                       {80, "GET", "/a", "k\r\nX-Injected: 1"},
                                       {80, "GET", "/a", std::string("k\0", 2)},
                                       {0, "GET", "/a", "k"},
                                       {65536, "GET", "/a", "k"}}) {
    SCOPED_TRACE(b.method + " " + b.path + " " + b.authorization);
    Result<std::string> r = FormatLoopbackRequest(b.port, b.method, b.path, b.authorization, "", "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(CodeOf(r.status()), kHttpRequestInvalid);
  }
}

// A one-connection server on 127.0.0.1 that reads the request head (and a
// body of its Content-Length), answers with canned bytes, then closes or
// holds the connection.
class CannedServer {
 public:
  // Everything up to listen() runs in the caller's thread. Once the constructor returns, port() is
  // valid and a client can connect even if the server thread has not reached accept() yet.
  CannedServer(std::string answer, bool hold = false, std::chrono::milliseconds delay = {})
      : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in `a` is still 0, so the system picks a free one and getsockname() below reads it
    // back.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, hold, delay] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      // BodyRead() relies on the position of the blank line, so it must come second in this test.
      // Reading the whole request also matters for the close: closing a TCP socket with unread
      // input can reset the connection and lose the answer.
      while (request_.find("\r\n\r\n") == std::string::npos || !BodyRead()) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request_.append(buf, static_cast<size_t>(n));
      }
      std::this_thread::sleep_for(delay);
      for (size_t off = 0; off < answer_.size() && !stop_;) {
        // The client may close early, for example after refusing an answer. MSG_NOSIGNAL turns the
        // resulting SIGPIPE, which would end the test process, into an error that leaves the loop.
        const ssize_t n = ::send(c, answer_.data() + off, answer_.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      while (hold && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ::close(c);
    });
  }
  // The order counts: stop_ ends the sending and holding loops, shutdown() wakes a thread still
  // blocked in accept() when no client came, and the listening descriptor is closed only after the
  // join, when the thread can no longer use it.
  ~CannedServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // Read only after the exchange ended.
  const std::string& request() const { return request_; }

 private:
  // True once the bytes after the blank line reach the announced length. The 16 is the length of
  // `Content-Length: `, and stoul stops at the CR. A match beyond the head belongs to the body and
  // is ignored. For a body `{}` the request must hold head + 4 + 2 bytes.
  bool BodyRead() const {
    const size_t head = request_.find("\r\n\r\n");
    const size_t at = request_.find("Content-Length: ");
    if (at == std::string::npos || at > head) return true;
    return request_.size() >= head + 4 + std::stoul(request_.substr(at + 16));
  }
  std::string answer_;
  std::string request_;
  int fd_ = -1;
  int port_ = 0;
  // Written by the destructor's thread while the server thread polls it, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

LoopbackHttpResult Exchange(int port, const Context& ctx = Context::Background(),
                            std::chrono::milliseconds within = std::chrono::seconds(5), size_t limit = 1000) {
  Result<std::string> request =
      FormatLoopbackRequest(port, "POST", "/internal/manager/status", "PexoManager k", "application/json", "{}");
  // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used in a
  // function that returns a result.
  EXPECT_TRUE(request.ok());
  return loopbackHttpExchange(ctx, Clock::now() + within, port, *request, limit);
}

TEST(LoopbackHttpExchange, SendsOneRequestAndReadsTheAnswer) {
  CannedServer server("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n");
  LoopbackHttpResult r = Exchange(server.port());
  EXPECT_TRUE(r.failure.ok()) << r.failure.text();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{}");
  // Formatting the same fields again gives the exact bytes expected, so anything missing, added or
  // sent twice shows up.
  EXPECT_EQ(server.request(), *FormatLoopbackRequest(server.port(), "POST", "/internal/manager/status",
                                                     "PexoManager k", "application/json", "{}"));
}

TEST(LoopbackHttpExchange, ACompleteAnswerNeedsNoCloseButBytesAfterItAreRefused) {
  {
    // With `hold` set the server does not close after answering, so the exchange has to end by
    // itself once the two announced bytes are in.
    CannedServer held("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", true);
    const auto start = Clock::now();
    LoopbackHttpResult r = Exchange(held.port());
    EXPECT_TRUE(r.failure.ok()) << r.failure.text();
    EXPECT_EQ(r.body, "{}");
    // Waiting for the close would take until the default deadline of 5 seconds and then fail.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  }
  CannedServer extra("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}HTTP/1.1 200 OK\r\n\r\n");
  LoopbackHttpResult r = Exchange(extra.port());
  EXPECT_EQ(CodeOf(r.failure), kHttpTrailingBytes);
  // The first answer's head was accepted before the extra bytes were refused, so its status
  // remains.
  EXPECT_EQ(r.status, 200);
}

TEST(LoopbackHttpExchange, DeadlineCancellationAndClosedPortEndTheExchange) {
  {
    CannedServer silent("", true);
    // Taken before Exchange computes its deadline, so the elapsed time measured below cannot come
    // out shorter than 300 ms unless the exchange gave up early.
    const auto start = Clock::now();
    LoopbackHttpResult r = Exchange(silent.port(), Context::Background(), std::chrono::milliseconds(300));
    EXPECT_TRUE(Is(r.failure, DeadlineExceeded())) << r.failure.text();
    // No byte of an answer arrived, so the status is still 0.
    EXPECT_EQ(r.status, 0);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  }
  {
    // The head arrives, the body never does.
    CannedServer stalled("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{", true);
    const Context ctx = Context::WithCancel(Context::Background());
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ctx.Cancel();
    });
    const auto start = Clock::now();
    // With a deadline 30 seconds away, only the cancellation after 200 ms can explain an end
    // within 2 seconds.
    LoopbackHttpResult r = Exchange(stalled.port(), ctx, std::chrono::seconds(30));
    // The thread refers to `ctx` and must be joined before that leaves the scope.
    canceller.join();
    EXPECT_TRUE(Is(r.failure, Canceled())) << r.failure.text();
    // The head was complete before the stall, so its status survives the cancellation.
    EXPECT_EQ(r.status, 200);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  }
  Result<int> free = win::FreeLoopbackPort();
  ASSERT_TRUE(free.ok());
  LoopbackHttpResult refused = Exchange(*free);
  // The refusal may come from the connect call itself or, after a wait, from the socket's pending
  // error; both paths hand the same code to the caller.
  EXPECT_TRUE(IsWin32(refused.failure, win::kWsaeConnRefused)) << refused.failure.text();
  EXPECT_EQ(refused.status, 0);
  // An ended context never connects.
  const Context done = Context::WithCancel(Context::Background());
  done.Cancel();
  // The same port refused a connection just above, so an attempt to connect would show that error.
  // Getting Canceled() shows that the context is checked first.
  EXPECT_TRUE(Is(Exchange(*free, done).failure, Canceled()));
}

TEST(LoopbackHttpExchange, WorksOnADescriptorPastTheSelectLimit) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  // The filler below runs up to descriptor 1100 and the sockets need a few more, hence 1200. The
  // soft limit can be raised only as far as the hard one, so a lower hard limit skips the test.
  if (lim.rlim_cur < 1200) {
    if (lim.rlim_max < 1200) GTEST_SKIP() << "descriptor limit too low";
    rlimit raised = lim;
    raised.rlim_cur = 1200;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  // Created before the filler, so that its listening socket does not need one of the high
  // descriptors.
  CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  // Every descriptor below 1100 taken, so the client's socket lands above FD_SETSIZE.
  std::vector<int> filler;
  // open() returns the lowest free descriptor, so once it gives 1100 or more, every lower number
  // is in use.
  while (filler.empty() || filler.back() < 1100) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    filler.push_back(fd);
  }
  LoopbackHttpResult r = Exchange(server.port());
  // Descriptors and limit are given back before the checks, so later tests start from the usual
  // state.
  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &lim);
  EXPECT_TRUE(r.failure.ok()) << r.failure.text();
  EXPECT_EQ(r.body, "{}");
}

// Covers loopbackExchange, which is stricter about bodies than the parser: bytes of a broken
// answer are dropped unless the body was refused for reaching the limit.
TEST(LoopbackExchange, KeepsTheStatusOfAnAnswerAndOnlyABodyThatIsWholeOrAtTheLimit) {
  struct Case {
    const char* name;
    std::string answer;
    int status;
    std::string body;
    std::string code;
  };
  // Ten bytes over the limit, so the body kept must be cut to exactly kBackendAnswerLimit bytes.
  const std::string big(kBackendAnswerLimit + 10, 'x');
  // The answer cut short and the one with a bad chunk both deliver `{}` before failing, yet expect
  // an empty body with status 200. The bad head expects status 0, as its repeated length is
  // refused before the status is released. The redirect is an ordinary complete answer: 302 comes
  // back as it is, with no error.
  const std::vector<Case> cases = {
      {"whole", "HTTP/1.1 409 Conflict\r\nContent-Length: 2\r\n\r\n{}", 409, "{}", ""},
      {"redirect", "HTTP/1.1 302 Found\r\nLocation: http://example.invalid/\r\nContent-Length: 0\r\n\r\n", 302, "",
       ""},
      {"at the limit", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big, 200,
       big.substr(0, kBackendAnswerLimit), std::string(kHttpBodyTooLarge)},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{}", 200, "", std::string(kHttpTruncated)},
      {"bad chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}xx\r\n", 200, "",
       std::string(kHttpChunkInvalid)},
      {"bad head", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\n{", 0, "",
       std::string(kHttpFramingInvalid)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CannedServer server(c.answer);
    BackendExchange x = loopbackExchange(Context::Background(), Clock::now() + std::chrono::seconds(5), server.port(),
                                         "GET", "/internal/manager/status", "PexoManager k", "");
    EXPECT_EQ(x.status, c.status);
    EXPECT_EQ(x.body, c.body);
    // For the rows without a code this proves only that no operation error was reported, so the
    // status and body checks above carry the rest.
    EXPECT_EQ(CodeOf(x.failure), c.code) << x.failure.text();
  }
}

}  // namespace
}  // namespace pexo::manager::process

/*
 * Builds an HTTP/1.1 request, sends it over a loopback socket and parses the answer piece by
 * piece. The exchange connects, sends, then hands each received block to Feed; a would-block error
 * leads to a wait in short slices, and a close by the peer leads to Finish. The parser is a state
 * machine: it gathers the head, lets ParseHead choose the body framing, then moves through phases
 * that append to one body buffer until the answer is done or refused. A refusal is stored and
 * returned again by later calls, while the status and body bytes already accepted stay readable.
 */
#include "rozoriz/manager/process/loopback_http.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

#include "core/base/text.h"
#include "core/platform/socket.h"

namespace pexo::manager::process {
namespace {

constexpr size_t kChunkLineLimit = 1024;
// Fifteen digits fit uint64_t in both bases used here: 999999999999999 in decimal, and 16^15 - 1,
// which is below 2^60, in hexadecimal.
constexpr size_t kLengthDigitsLimit = 15;
// The longest single wait, so a cancelled context is seen promptly.
constexpr auto kWaitSlice = std::chrono::milliseconds(20);

bool IsTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
bool IsToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar); }
// Field values and reason phrases: tab, space, visible characters, and bytes from 0x80.
bool IsFieldChar(char c) {
  // The cast matters where char is signed: byte 0x80 would compare as -128 and fail the 0x20 test.
  const auto u = static_cast<unsigned char>(c);
  return u == '\t' || (u >= 0x20 && u != 0x7f);
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Without the optional white space (spaces and tabs) around a field value.
std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One header field line: `name: value`. Empty name/value view on refusal.
bool SplitField(std::string_view line, std::string_view& name, std::string_view& value) {
  // The first colon splits, so `A: b:c` gives `A` and `b:c`. The name is not trimmed, so a space
  // before the colon or at the start of the line makes IsToken refuse it.
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  name = line.substr(0, colon);
  value = TrimOws(line.substr(colon + 1));
  return IsToken(name) && std::all_of(value.begin(), value.end(), IsFieldChar);
}

}  // namespace

// Leaves headDone_, status_ and body_ alone, so a refusal after the head still reports the status
// and the bytes kept so far.
Status HttpAnswerParser::Fail(std::string_view code, std::string text) {
  phase_ = Phase::kFailed;
  failure_ = OperationError(std::string(code), std::move(text));
  return failure_;
}

bool HttpAnswerParser::TakeBody(std::string_view bytes) {
  // The min keeps the subtraction from wrapping. With a limit of 10 and 8 bytes held, room is 2: a
  // piece of 5 adds 2 bytes and returns false, and so does a piece of exactly 2.
  const size_t room = bodyLimit_ - std::min(bodyLimit_, body_.size());
  body_.append(bytes.data(), std::min(room, bytes.size()));
  return body_.size() < bodyLimit_;
}

// False has two meanings, told apart by `failure`: still Ok means more bytes are needed, an error
// means refusal. Callers return `failure` in both cases, so an incomplete line ends Feed with Ok.
// The partial line stays in line_ between calls, and the caller must clear line_ after using a
// finished line that is not empty.
bool HttpAnswerParser::TakeLine(std::string_view& in, size_t limit, std::string_view code, std::string_view what,
                                Status& failure) {
  const size_t lf = in.find('\n');
  const size_t take = lf == std::string_view::npos ? in.size() : lf + 1;
  // Checked before appending, with 2 added for the CRLF. At the end of a chunk the limit is 0, so
  // a waiting `c\r\n` is refused because 3 > 2.
  if (line_.size() + take > limit + 2) {
    failure = Fail(code, std::string(what) + " line too long");
    return false;
  }
  line_.append(in.substr(0, take));
  in.remove_prefix(take);
  if (lf == std::string_view::npos) return false;
  if (line_.size() < 2 || line_[line_.size() - 2] != '\r') {
    failure = Fail(code, std::string(what) + " line not ended by CRLF");
    return false;
  }
  line_.resize(line_.size() - 2);
  if (line_.find('\r') != std::string::npos) {
    failure = Fail(code, std::string(what) + " line holds a bare CR");
    return false;
  }
  return true;
}

// `head` comes without its closing blank line, and the split yields at least one line even when it
// is empty. A lone CR or LF does not split; it stays inside a line and the character checks refuse
// it.
Status HttpAnswerParser::ParseHead(std::string_view head) {
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    const size_t end = head.find("\r\n", start);
    lines.push_back(head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  // HTTP/1.x SP 3DIGIT [SP reason-phrase]
  const std::string_view statusLine = lines.front();
  // Twelve is the 9-byte version prefix plus three digits, and testing the size first keeps the
  // indexing in range. `HTTP/1.0 409` passes without a reason phrase, while a thirteenth byte must
  // be a space, which refuses `200OK`.
  if (statusLine.size() < 12 || (statusLine.substr(0, 9) != "HTTP/1.1 " && statusLine.substr(0, 9) != "HTTP/1.0 ") ||
      !IsDigit(statusLine[9]) || !IsDigit(statusLine[10]) || !IsDigit(statusLine[11]) ||
      (statusLine.size() > 12 && statusLine[12] != ' ') ||
      !std::all_of(statusLine.begin(), statusLine.end(), IsFieldChar)) {
    return Fail(kHttpStatusLineInvalid, "status line is not HTTP/1.x with a three-digit status");
  }
  status_ = (statusLine[9] - '0') * 100 + (statusLine[10] - '0') * 10 + (statusLine[11] - '0');
  // This covers 1xx too: an interim answer such as 100 is refused, not skipped.
  if (status_ < 200 || status_ > 599) return Fail(kHttpStatusLineInvalid, "status outside 200-599");

  if (lines.size() - 1 > kHttpHeaderCountLimit) return Fail(kHttpHeadTooLarge, "too many header fields");
  bool haveLength = false, chunked = false, haveCoding = false;
  uint64_t length = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view name, value;
    if (!SplitField(lines[i], name, value)) return Fail(kHttpHeaderInvalid, "malformed header field");
    if (EqualFoldAscii(name, "Content-Length")) {
      // A repeat is refused even when both values agree, so the framing cannot depend on which
      // field came last.
      if (haveLength) return Fail(kHttpFramingInvalid, "Content-Length repeated");
      if (value.size() > kLengthDigitsLimit || !ParseDecimal(value, length)) {
        return Fail(kHttpFramingInvalid, "Content-Length is not a decimal length");
      }
      haveLength = true;
    } else if (EqualFoldAscii(name, "Transfer-Encoding")) {
      if (haveCoding) return Fail(kHttpFramingInvalid, "Transfer-Encoding repeated");
      if (!EqualFoldAscii(value, "chunked")) return Fail(kHttpFramingInvalid, "transfer coding other than chunked");
      haveCoding = true;
      chunked = true;
    }
  }
  if (haveLength && haveCoding) return Fail(kHttpFramingInvalid, "both Content-Length and Transfer-Encoding");
  // Set after the last head check, so status() stays 0 for a refused head even though status_ was
  // already assigned.
  headDone_ = true;
  // These two statuses have no body whatever the framing fields say: a 304 with `Content-Length:
  // 10` is done at its blank line.
  if (status_ == 204 || status_ == 304) {
    phase_ = Phase::kDone;
  } else if (chunked) {
    phase_ = Phase::kChunkSize;
  } else if (haveLength) {
    remaining_ = length;
    // Length 0 must go straight to kDone. In kLength the phase changes only while bytes are
    // consumed, so an empty body would end as truncated.
    phase_ = length == 0 ? Phase::kDone : Phase::kLength;
  } else {
    phase_ = Phase::kUntilClose;
  }
  return Status::Ok();
}

Status HttpAnswerParser::Feed(std::string_view bytes) {
  if (phase_ == Phase::kFailed) return failure_;
  std::string rest;
  std::string_view in = bytes;
  if (phase_ == Phase::kHead) {
    // The four-byte end mark may straddle two pieces, so the search backs up three bytes instead
    // of scanning the whole head again.
    const size_t from = head_.size() >= 3 ? head_.size() - 3 : 0;
    // Never hold more than the limit and its end mark.
    const size_t room = kHttpHeadLimit + 4 - std::min(head_.size(), kHttpHeadLimit + 4);
    head_.append(in.substr(0, room));
    const size_t end = head_.find("\r\n\r\n", from);
    // With its mark, a head may be exactly kHttpHeadLimit bytes long. Testing `end + 4` as well as
    // the gathered size gives one large piece the same result as single bytes.
    if (end == std::string::npos || end + 4 > kHttpHeadLimit) {
      if (head_.size() >= kHttpHeadLimit) return Fail(kHttpHeadTooLarge, "status line and headers too large");
      return Status::Ok();
    }
    // What came after the head in this piece: the head_ part past the mark, then the bytes not appended.
    rest = head_.substr(end + 4);
    rest.append(in.substr(std::min(room, in.size())));
    head_.resize(end);
    PEXO_RETURN_IF_ERROR(ParseHead(head_));
    head_.clear();
    head_.shrink_to_fit();
    in = rest;
  }
  Status failure;
  while (!in.empty()) {
    switch (phase_) {
      case Phase::kLength:
      case Phase::kChunkData: {
        // remaining_ is above zero in both phases, so each turn takes at least one byte. The
        // minimum is formed in 64 bits and cannot exceed in.size(), so narrowing loses nothing.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(in.size(), remaining_));
        if (!TakeBody(in.substr(0, n))) return Fail(kHttpBodyTooLarge, "body reaches the answer limit");
        remaining_ -= n;
        in.remove_prefix(n);
        if (remaining_ == 0) phase_ = phase_ == Phase::kLength ? Phase::kDone : Phase::kChunkEnd;
        break;
      }
      case Phase::kUntilClose:
        if (!TakeBody(in)) return Fail(kHttpBodyTooLarge, "body reaches the answer limit");
        in = {};
        break;
      case Phase::kChunkSize: {
        if (!TakeLine(in, kChunkLineLimit, kHttpChunkInvalid, "chunk size", failure)) return failure;
        std::string_view line = line_;
        size_t digits = 0;
        uint64_t size = 0;
        while (digits < line.size() && HexValue(line[digits]) >= 0) ++digits;
        // Longer digit runs skip the sum and are refused below, so `size` cannot overflow. `1A;x`
        // gives 1 * 16 + 10 = 26 and leaves `;x` as the extension.
        if (digits <= kLengthDigitsLimit) {
          for (char c : line.substr(0, digits)) size = size * 16 + static_cast<uint64_t>(HexValue(c));
        }
        std::string_view ext = TrimOws(line.substr(digits));
        if (digits == 0 || digits > kLengthDigitsLimit || (!ext.empty() && ext.front() != ';') ||
            !std::all_of(ext.begin(), ext.end(), IsFieldChar)) {
          return Fail(kHttpChunkInvalid, "chunk size is not a hexadecimal length");
        }
        line_.clear();
        remaining_ = size;
        phase_ = size == 0 ? Phase::kTrailers : Phase::kChunkData;
        break;
      }
      case Phase::kChunkEnd:
        if (!TakeLine(in, 0, kHttpChunkInvalid, "chunk end", failure)) return failure;
        line_.clear();
        phase_ = Phase::kChunkSize;
        break;
      case Phase::kTrailers: {
        // All trailer lines share one allowance: each finished line lowers the room for the next
        // by its length plus its CRLF.
        const size_t room = kHttpHeadLimit - std::min(kHttpHeadLimit, trailerBytes_);
        if (!TakeLine(in, room, kHttpHeadTooLarge, "trailer", failure)) return failure;
        trailerBytes_ += line_.size() + 2;
        if (line_.empty()) {
          phase_ = Phase::kDone;
          break;
        }
        std::string_view name, value;
        // Trailers are checked for form and then dropped, so a Content-Length here has no effect
        // on framing.
        if (!SplitField(line_, name, value)) return Fail(kHttpHeaderInvalid, "malformed trailer field");
        line_.clear();
        break;
      }
      case Phase::kDone:
        return Fail(kHttpTrailingBytes, "bytes after the end of the answer");
      case Phase::kHead:
      case Phase::kFailed:
        return failure_;
    }
  }
  return Status::Ok();
}

Status HttpAnswerParser::Finish() {
  switch (phase_) {
    case Phase::kDone: return Status::Ok();
    case Phase::kFailed: return failure_;
    // Without a length or chunks the close is the only end mark, so a body cut off early cannot be
    // told from a whole one.
    case Phase::kUntilClose: phase_ = Phase::kDone; return Status::Ok();
    case Phase::kHead:
      return Fail(kHttpTruncated, head_.empty() ? "connection closed without an answer"
                                                : "connection closed inside the status line or headers");
    default: return Fail(kHttpTruncated, "connection closed inside the body");
  }
}

Result<std::string> FormatLoopbackRequest(int port, std::string_view method, std::string_view path,
                                          std::string_view authorization, std::string_view contentType,
                                          std::string_view body) {
  auto visible = [](std::string_view s, bool spaces) {
    // Bytes from 0x80 fail either way: negative where char is signed, above 0x7e where it is not.
    // CR and LF fail too, since they would end the header line early.
    return std::all_of(s.begin(), s.end(), [&](char c) { return (c > 0x20 && c < 0x7f) || (spaces && c == ' '); });
  };
  if (!IsToken(method) || path.empty() || path.front() != '/' || !visible(path, false) ||
      !visible(authorization, true) || !visible(contentType, true) || port < 1 || port > 65535) {
    return OperationError(std::string(kHttpRequestInvalid), "request field not allowed in an HTTP head");
  }
  std::string out;
  out.reserve(160 + authorization.size() + body.size());
  out.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  out.append("Host: 127.0.0.1:").append(std::to_string(port)).append("\r\n");
  if (!authorization.empty()) out.append("Authorization: ").append(authorization).append("\r\n");
  if (!contentType.empty()) out.append("Content-Type: ").append(contentType).append("\r\n");
  // A GET without a body leaves the field out; other methods send it even for an empty body, as
  // `Content-Length: 0`.
  if (!body.empty() || method != "GET") out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  out.append("Connection: close\r\n\r\n");
  out.append(body);
  return out;
}

LoopbackHttpResult loopbackHttpExchange(const Context& ctx, Clock::time_point deadline, int port,
                                        std::string_view request, size_t bodyLimit) {
  LoopbackHttpResult out;
  auto ended = [&]() -> Status {
    // The context is asked first, so its error wins when the deadline has passed as well.
    if (Status err = ctx.Err(); !err.ok()) return err;
    if (Clock::now() >= deadline) return DeadlineExceeded();
    return Status::Ok();
  };
  // Waits in short slices until the socket is ready, the deadline passes or the context ends.
  auto wait = [&](win::Socket s, bool write) -> Status {
    while (true) {
      PEXO_RETURN_IF_ERROR(ended());
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
      // The deadline can pass between ended() and this call, making `left` zero or negative; the
      // lower bound turns that into a minimal wait, after which ended() reports it.
      PEXO_ASSIGN_OR_RETURN(bool ready,
                            win::SelectSocket(s, write, std::clamp<std::chrono::microseconds>(
                                                            left, std::chrono::microseconds(1), kWaitSlice)));
      if (ready) return Status::Ok();
    }
  };
  if (Status err = ended(); !err.ok()) {
    out.failure = err;
    return out;
  }
  Result<win::Socket> opened = win::OpenStreamSocket();
  if (!opened.ok()) {
    out.failure = opened.status();
    return out;
  }
  const win::Socket s = *opened;
  HttpAnswerParser parser(bodyLimit);
  // Being a lambda, it lets each early return still reach CloseSocket below. The parser lives
  // outside because its status and body are read after a failure too.
  auto run = [&]() -> Status {
    if (Status c = win::ConnectLoopback(s, port); !c.ok()) {
      if (!IsWin32(c, win::kWsaeWouldBlock)) return c;
      // Writable means that the connection attempt is over, not that it worked; SocketError then
      // gives the outcome.
      PEXO_RETURN_IF_ERROR(wait(s, true));
      PEXO_RETURN_IF_ERROR(win::SocketError(s));
    }
    for (std::string_view left = request; !left.empty();) {
      Result<size_t> n = win::SendSocket(s, left);
      if (!n.ok()) {
        if (!IsWin32(n.status(), win::kWsaeWouldBlock)) return n.status();
        PEXO_RETURN_IF_ERROR(wait(s, true));
        continue;
      }
      left.remove_prefix(*n);
    }
    std::array<char, 16384> buffer;
    while (true) {
      Result<size_t> n = win::RecvSocket(s, buffer.data(), buffer.size());
      if (!n.ok()) {
        if (!IsWin32(n.status(), win::kWsaeWouldBlock)) return n.status();
        // A complete answer needs no more waiting; bytes already there after it are refused above.
        if (parser.complete()) return Status::Ok();
        PEXO_RETURN_IF_ERROR(wait(s, false));
        continue;
      }
      if (*n == 0) return parser.Finish();
      PEXO_RETURN_IF_ERROR(parser.Feed(std::string_view(buffer.data(), *n)));
    }
  };
  Status result = run();
  (void)win::CloseSocket(s);
  out.status = parser.status();
  out.body = parser.body();
  out.failure = std::move(result);
  return out;
}

}  // namespace pexo::manager::process

// A small HTTP/1.1 client for 127.0.0.1: one request per connection
// (`Connection: close`), every wait bounded by the caller's deadline and
// context, redirects never followed, and a strict parser of the answer
// (status line, headers, a body framed by Content-Length, chunks or the
// closed connection). The parser is separate so it can be fuzzed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/status.h"

namespace pexo::manager::process {

// Status line and headers (also chunk trailers) together stay below this.
inline constexpr size_t kHttpHeadLimit = 16384;
inline constexpr size_t kHttpHeaderCountLimit = 64;

// Codes of the refused answers (OperationError codes).
inline constexpr std::string_view kHttpStatusLineInvalid = "loopback_http_status_line_invalid";
inline constexpr std::string_view kHttpHeaderInvalid = "loopback_http_header_invalid";
inline constexpr std::string_view kHttpHeadTooLarge = "loopback_http_head_too_large";
inline constexpr std::string_view kHttpFramingInvalid = "loopback_http_framing_invalid";
inline constexpr std::string_view kHttpChunkInvalid = "loopback_http_chunk_invalid";
inline constexpr std::string_view kHttpBodyTooLarge = "loopback_http_body_too_large";
inline constexpr std::string_view kHttpTruncated = "loopback_http_truncated";
inline constexpr std::string_view kHttpTrailingBytes = "loopback_http_trailing_bytes";
inline constexpr std::string_view kHttpRequestInvalid = "loopback_http_request_invalid";

// Reads one answer from the bytes as they arrive. The first refusal sticks.
class HttpAnswerParser {
 public:
  // The body is kept up to `bodyLimit` bytes; a body that reaches it is
  // refused (kHttpBodyTooLarge) with those bytes kept.
  explicit HttpAnswerParser(size_t bodyLimit) : bodyLimit_(bodyLimit) {}

  // The next bytes received.
  Status Feed(std::string_view bytes);
  // The peer closed its side: completes a body framed by the connection,
  // refuses an answer cut short.
  Status Finish();

  bool complete() const { return phase_ == Phase::kDone; }
  bool failed() const { return phase_ == Phase::kFailed; }
  // The status code once the status line and headers are read, else 0.
  int status() const { return headDone_ ? status_ : 0; }
  const std::string& body() const { return body_; }
  const Status& failure() const { return failure_; }

 private:
  enum class Phase { kHead, kLength, kUntilClose, kChunkSize, kChunkData, kChunkEnd, kTrailers, kDone, kFailed };
  Status Fail(std::string_view code, std::string text);
  Status ParseHead(std::string_view head);
  // Appends body bytes within the limit; false once the limit is reached.
  bool TakeBody(std::string_view bytes);
  // Takes one CRLF-ended line out of `in` into line_; false when it is not complete yet.
  bool TakeLine(std::string_view& in, size_t limit, std::string_view code, std::string_view what, Status& failure);

  size_t bodyLimit_;
  Phase phase_ = Phase::kHead;
  bool headDone_ = false;
  int status_ = 0;
  std::string head_;
  std::string line_;
  size_t trailerBytes_ = 0;
  uint64_t remaining_ = 0;
  std::string body_;
  Status failure_;
};

// The request head and body for one exchange; refused (kHttpRequestInvalid)
// when a field would break the head (control characters, spaces in the
// path, an empty method).
Result<std::string> FormatLoopbackRequest(int port, std::string_view method, std::string_view path,
                                          std::string_view authorization, std::string_view contentType,
                                          std::string_view body);

// What one exchange gave: the status once the head was read (0 before),
// the body read so far, and why the exchange did not end with a complete
// answer (success when it did).
struct LoopbackHttpResult {
  int status = 0;
  std::string body;
  Status failure;
};

// Sends `request` to 127.0.0.1:port and reads the answer through
// `bodyLimit`. Connecting, sending and reading end at `deadline` or when
// `ctx` ends (failure DeadlineExceeded() or ctx.Err()).
LoopbackHttpResult loopbackHttpExchange(const Context& ctx, Clock::time_point deadline, int port,
                                        std::string_view request, size_t bodyLimit);

}  // namespace pexo::manager::process

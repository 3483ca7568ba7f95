// Single-member gzip streams (RFC 1952): a reader that stops at the end of
// the first member, and a writer of one member.
#pragma once

#include <memory>

#include "core/archive/io.h"

namespace pexo::archive {

// Decompresses exactly one gzip member. Bytes after the member's trailer are
// left unread in the buffered source, so a caller can tell whether anything
// follows.
class GzipMemberReader final : public Reader {
 public:
  // Reads and checks the member header. Header errors are "gzip: invalid header".
  static Result<std::unique_ptr<GzipMemberReader>> Open(BufferedReader& in);
  ~GzipMemberReader() override;

  // Decompressed bytes; 0 once the trailer's CRC-32 and size were checked.
  Result<size_t> Read(char* buf, size_t n) override;
  // Releases the decompressor; returns the error a read ended with, if any.
  Status Close();

 private:
  struct State;
  explicit GzipMemberReader(BufferedReader& in);
  BufferedReader& in_;
  std::unique_ptr<State> s_;
};

// Writes one gzip member to `out`.
class GzipWriter final : public Writer {
 public:
  explicit GzipWriter(Writer& out, int level = 6);
  ~GzipWriter() override;
  Status Write(std::string_view data) override;
  // Ends the member (trailer included). Further writes fail.
  Status Close();

 private:
  struct State;
  Writer& out_;
  std::unique_ptr<State> s_;
};

}  // namespace pexo::archive

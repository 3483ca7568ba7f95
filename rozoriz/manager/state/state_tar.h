// The tar layer of a state backup file: plain USTAR members, nothing else.
//
// The writer emits regular-file headers (mode 0600, ids 0, no owner names,
// time 0) and the two-block end marker with nothing after it; a name longer
// than 100 bytes is split at a "/" into the prefix and name fields. The
// reader takes only USTAR header blocks (magic, version, checksum, octal
// numbers) and reports every member as written, whatever its type, so that
// its caller decides what to accept; it resolves no pax or GNU extension.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/archive/gzip.h"
#include "core/archive/io.h"
#include "core/base/context.h"
#include "core/base/status.h"

namespace pexo::manager::state {

inline constexpr std::string_view kUnsplittableName = "state member name does not fit a USTAR header";
inline constexpr std::string_view kTarOverrun = "state member longer than its header";
inline constexpr std::string_view kTarShort = "state member shorter than its header";
inline constexpr size_t kUstarBlock = 512;

// The prefix and name fields for `name`: ("", name) up to 100 bytes, else the
// split at the last "/" that leaves at most 155 bytes before it and 1..100
// after it. None when there is no such split or `name` holds a NUL.
std::optional<std::pair<std::string, std::string>> splitUstarName(std::string_view name);

// One USTAR header block of a regular file member.
Result<std::string> stateTarHeader(std::string_view name, uint64_t size);

class StateTarWriter {
 public:
  explicit StateTarWriter(archive::Writer& out) : out_(out) {}
  // Starts a member of exactly `size` bytes; the previous one must be full.
  Status WriteHeader(std::string_view name, uint64_t size);
  // Member bytes; more than the header announced fail.
  Status Write(std::string_view data);
  // Pads the last member and writes the end marker.
  Status Close();

 private:
  Status finishMember();
  archive::Writer& out_;
  uint64_t remaining_ = 0;
  uint64_t written_ = 0;  // of the current member
  bool open_ = false;
  bool closed_ = false;
};

struct StateTarMember {
  std::string name;  // prefix "/" name when a prefix is present
  char typeflag = '0';
  std::string linkName;
  uint64_t size = 0;
  // Type '0' or the legacy NUL.
  bool Regular() const { return typeflag == '0' || typeflag == '\0'; }
};

class StateTarReader final : public archive::Reader {
 public:
  explicit StateTarReader(archive::Reader& src) : src_(src) {}
  // The next member, skipping what is left of the current one; none at the
  // end marker. A stream that ends without the marker is an unexpected end.
  Result<std::optional<StateTarMember>> Next();
  // The current member's bytes; 0 at its end.
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  Status skip(uint64_t n);
  archive::Reader& src_;
  uint64_t remaining_ = 0;
  uint64_t padding_ = 0;
  bool end_ = false;
  Status err_;
};

// A state tar read from a raw stream: at most rawLimit + 1 raw bytes through
// a context check and a 256 KiB buffer, one gzip member when the stream begins
// with 1f 8b, and a budget on the tar bytes ("archive uncompressed size limit
// exceeded").
class StateTarInput {
 public:
  ~StateTarInput();
  StateTarReader& tar() { return *tar_; }
  bool compressed() const { return gzip_ != nullptr; }
  // After the end marker: at most 1 MiB of zero bytes, and nothing after a
  // gzip member.
  Status Finish();
  void Close();

 private:
  friend Result<std::unique_ptr<StateTarInput>> openStateTar(const Context&, archive::Reader&, uint64_t,
                                                             uint64_t);
  StateTarInput() = default;
  std::unique_ptr<archive::LimitReader> limit_;
  std::unique_ptr<archive::ContextReader> context_;
  std::unique_ptr<archive::BufferedReader> buffered_;
  std::unique_ptr<archive::GzipMemberReader> gzip_;
  std::unique_ptr<archive::Reader> budget_;
  std::unique_ptr<StateTarReader> tar_;
};

Result<std::unique_ptr<StateTarInput>> openStateTar(const Context& ctx, archive::Reader& raw, uint64_t rawLimit,
                                                    uint64_t budget);

}  // namespace pexo::manager::state

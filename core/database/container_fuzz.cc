// Fuzzes the container's frame reader. The key is derived once for a fixed
// header (scrypt per input would starve the fuzzer). Two modes, by the first
// byte:
//   0x00  the input is the frame stream after the header (a valid stream
//         starts with a zero length byte), as an attacker would write it;
//   other authentic frames: the rest of the input, grown by whole KiB to
//         span several frames, is sealed with the right key, then the stream
//         is cut, flipped or extended at a chosen place and the plaintext
//         limit chosen, so the reader's checks past authentication (order,
//         end frame, trailing bytes, limit) are reached.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/database/container.h"

using namespace pexo::database;

namespace {

const char kPass[] = "fuzzing pass phrase";
const char kSalt[] = "0123456789abcdef";

// Discards the plaintext but counts it.
class CountingSink final : public pexo::archive::Writer {
 public:
  pexo::Status Write(std::string_view data) override {
    total += data.size();
    return pexo::Status();
  }
  uint64_t total = 0;
};

// The authentic stream of the control bytes and plaintext, then damaged.
std::string Authentic(const std::string& header, const std::shared_ptr<BackupCipher>& cipher, const uint8_t* data,
                      size_t size, uint64_t* limit, bool* intact, uint64_t* plain_size) {
  if (size < 5) return std::string();
  const uint8_t grow = data[0], action = data[1], at_hi = data[2], at_lo = data[3], limit_bits = data[4];
  std::string plain(reinterpret_cast<const char*>(data + 5), size - 5);
  const size_t want = plain.size() + size_t{grow} * 1024;
  while (plain.size() < want) plain += static_cast<char>(plain.size() * 131 + grow);
  pexo::archive::StringWriter out;
  EncryptedWriter writer(&out, cipher, header);
  if (!writer.Write(plain).ok() || !writer.Close().ok()) __builtin_trap();
  std::string stream = std::move(out.out);
  *plain_size = plain.size();
  *intact = action % 4 == 0;
  const size_t at = stream.empty() ? 0 : ((size_t{at_hi} << 8 | at_lo) * stream.size()) >> 16;
  switch (action % 4) {
    case 1: stream.resize(at); break;
    case 2:
      if (!stream.empty()) stream[at] = static_cast<char>(stream[at] ^ (action | 1));
      break;
    case 3: stream.push_back(static_cast<char>(action)); break;
    default: break;
  }
  *limit = (limit_bits & 0x80) ? uint64_t{1} << (limit_bits % 21) : uint64_t{1} << 20;
  return stream;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string header = std::string(kContainerMagic) + kSalt;
  static const std::shared_ptr<BackupCipher> cipher = backupCipher(kPass, kSalt).value();
  uint64_t limit = 1 << 20;
  bool intact = false;
  uint64_t plain_size = 0;
  std::string authentic;
  std::string_view stream(reinterpret_cast<const char*>(data), size);
  if (size > 0 && data[0] != 0) {
    authentic = Authentic(header, cipher, data + 1, size - 1, &limit, &intact, &plain_size);
    stream = authentic;
  }
  pexo::archive::MemoryReader src(stream);
  CountingSink sink;
  pexo::Status st = decryptFrames(src, header, *cipher, sink, limit);
  if (sink.total > limit) __builtin_trap();
  // An undamaged authentic stream within the limit opens whole.
  if (intact && plain_size <= limit && (!st.ok() || sink.total != plain_size)) __builtin_trap();
  return 0;
}

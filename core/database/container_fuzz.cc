// Fuzzes the container's frame reader. The key is derived once for a fixed
// header (scrypt per input would starve the fuzzer); the input is everything
// after the header.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string header = std::string(kContainerMagic) + kSalt;
  static const std::shared_ptr<BackupCipher> cipher = backupCipher(kPass, kSalt).value();
  pexo::archive::MemoryReader src(std::string_view(reinterpret_cast<const char*>(data), size));
  CountingSink sink;
  const uint64_t limit = 1 << 20;
  pexo::Status st = decryptFrames(src, header, *cipher, sink, limit);
  if (sink.total > limit) __builtin_trap();
  (void)st;
  return 0;
}

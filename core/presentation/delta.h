// Binary deltas "zstd-raw-dictionary-v1": one Zstandard frame decoded with
// the whole base object as a raw-content dictionary.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/archive/io.h"
#include "core/base/context.h"
#include "core/base/status.h"
#include "core/json/json.h"

namespace pexo::presentation {

inline constexpr std::string_view kDeltaAlgorithm = "zstd-raw-dictionary-v1";
inline constexpr int64_t kMaxDeltaObjectBytes = 67108864;  // 64 MiB
inline constexpr int64_t kMaxPatchBytes = 8388608;         // 8 MiB
inline constexpr uint64_t kMaxDeltaWindow = 67108864;

// The error that asks the sender for the full object; compare by identity.
const Status& DeltaUnavailable();

struct BinaryDelta {
  int64_t formatVersion = 0;
  std::string algorithm;
  std::string baseSha256;
  int64_t baseBytes = 0;
  std::string outputSha256;
  int64_t outputBytes = 0;
  std::string patchSha256;
  int64_t patchBytes = 0;
  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &BinaryDelta::formatVersion), json::Field("algorithm", &BinaryDelta::algorithm),
      json::Field("baseSha256", &BinaryDelta::baseSha256), json::Field("baseBytes", &BinaryDelta::baseBytes),
      json::Field("outputSha256", &BinaryDelta::outputSha256), json::Field("outputBytes", &BinaryDelta::outputBytes),
      json::Field("patchSha256", &BinaryDelta::patchSha256), json::Field("patchBytes", &BinaryDelta::patchBytes));

  Status Validate() const;
};

// What the Zstandard frame header says.
struct FrameHeader {
  bool skippable = false;
  bool single_segment = false;
  bool checksum = false;
  bool has_content_size = false;
  uint64_t content_size = 0;
  uint32_t dictionary_id = 0;
  uint64_t window_size = 0;  // 0 for a single-segment frame
  size_t header_size = 0;
};
// Parses the frame header at the start of `bytes` (RFC 8878).
Result<FrameHeader> ParseFrameHeader(std::string_view bytes);

// Reads the base object (at most size + 1 bytes) and checks its size and
// digest.
Result<std::string> readDeltaDictionary(const Context& ctx, archive::Reader& base, int64_t size,
                                        std::string_view digest);

}  // namespace pexo::presentation

// Binary deltas "zstd-raw-dictionary-v1": one Zstandard frame decoded with
// the whole base object as a raw-content dictionary.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/archive/io.h"
#include "core/base/context.h"
#include "core/base/status.h"
#include "core/managerwire/presentation.h"

namespace pexo::presentation {

inline constexpr std::string_view kDeltaAlgorithm = "zstd-raw-dictionary-v1";
using managerwire::kMaxDeltaObjectBytes;
inline constexpr int64_t kMaxPatchBytes = managerwire::kMaxDeltaPatchBytes;
inline constexpr uint64_t kMaxDeltaWindow = 67108864;

// The descriptor travels in the transfer request; both validate it alike,
// and the delta-unavailable error is one value for both.
using BinaryDelta = managerwire::BinaryDelta;
using managerwire::DeltaUnavailable;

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

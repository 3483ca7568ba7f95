// Taking secrets out of text bound for a log or a record.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"

namespace pexo {

inline constexpr std::string_view kRedacted = "[redacted]";
// Secrets shorter than this are common words; they are left in.
inline constexpr size_t kMinimumSecretBytes = 8;

// `text` with every occurrence of each secret of at least
// kMinimumSecretBytes replaced by "[redacted]", the longest secrets first.
std::string RedactSecrets(std::string text, std::vector<std::string> secrets);

// The error's text followed by the text of each cause not already part of
// it, joined by ": ", on one line (line breaks become spaces).
std::string ErrorChainText(const Status& error);

}  // namespace pexo

/*
 * Cleans text by replacing known secrets, and flattens an error chain into one line by walking its
 * causes depth first.
 */
#include "core/base/redact.h"

#include <algorithm>

namespace pexo {

std::string RedactSecrets(std::string text, std::vector<std::string> secrets) {
  // Replacing a short secret first would break up a longer one containing it, which would then no
  // longer match.
  std::stable_sort(secrets.begin(), secrets.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& secret : secrets) {
    // Also keeps out an empty secret, whose match would never advance the loop below.
    if (secret.size() < kMinimumSecretBytes) continue;
    std::string out;
    size_t from = 0;
    for (size_t at; (at = text.find(secret, from)) != std::string::npos; from = at + secret.size()) {
      out.append(text, from, at - from);
      out += kRedacted;
    }
    out.append(text, from, std::string::npos);
    text = std::move(out);
  }
  return text;
}

namespace {

void appendChain(const Status& error, std::string& out) {
  const std::string text = error.text();
  // A cause already contained in the text is skipped, but its own causes are still visited.
  if (out.find(text) == std::string::npos) {
    if (!out.empty()) out += ": ";
    out += text;
  }
  if (error.node() == nullptr) return;
  for (const Status& cause : error.node()->Causes()) {
    if (!cause.ok()) appendChain(cause, out);
  }
}

}  // namespace

std::string ErrorChainText(const Status& error) {
  std::string out;
  if (!error.ok()) appendChain(error, out);
  // Done last, so the containment test above compares unaltered texts.
  std::replace(out.begin(), out.end(), '\n', ' ');
  std::replace(out.begin(), out.end(), '\r', ' ');
  return out;
}

}  // namespace pexo

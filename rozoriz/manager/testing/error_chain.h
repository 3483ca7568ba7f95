// An error with all its causes, for the failure messages of tests.
#pragma once

#include <string>

#include "core/base/status.h"

namespace pexo::manager::testing {

// The error's text, then each cause's after " <- ".
inline std::string ErrorChain(const Status& st) {
  if (st.ok()) return "";
  std::string out = st.text();
  for (const Status& c : st.node()->Causes()) out += " <- " + ErrorChain(c);
  return out;
}

}  // namespace pexo::manager::testing

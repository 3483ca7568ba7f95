// The Rozoriz archive catalog: the production lines and machines a compiled
// build carries for a new project, and the bounded display-text test that
// request records and the user store share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"

namespace pexo::runtimecatalog {

// Whether `s` is valid UTF-8 of at most `maxChars` code points holding no NUL,
// CR or LF, and, when `required`, not empty once white space is trimmed.
bool Text(std::string_view s, size_t maxChars, bool required);

// 1 to 36 characters: an ASCII letter or digit, then letters, digits, "_", "." or "-".
bool CatalogIdentifier(std::string_view s);

struct Line {
  std::string id;
  std::string name;
  std::string description;
};

struct Machine {
  std::string id;
  std::string lineId;
  std::string name;
  std::string moduleType;
  uint32_t position = 0;
  uint32_t revision = 0;
  bool enabled = false;
};

struct Catalog {
  int64_t formatVersion = 0;
  std::vector<Line> lines;
  std::vector<Machine> machines;

  Status Validate() const;
};

inline constexpr size_t kMaxCatalogLines = 256;
inline constexpr size_t kMaxCatalogMachines = 4096;

}  // namespace pexo::runtimecatalog

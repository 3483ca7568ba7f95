// The Rozoriz archive catalog: the production lines and machines a compiled
// build carries for a new project, and the bounded display-text test that
// request records and the user store share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"
#include "core/json/json.h"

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

  static constexpr auto kJsonFields = json::Fields(json::Field("id", &Line::id), json::Field("name", &Line::name),
                                                   json::Field("description", &Line::description));
};

struct Machine {
  std::string id;
  std::string lineId;
  std::string name;
  std::string moduleType;
  uint32_t position = 0;
  uint32_t revision = 0;
  bool enabled = false;

  static constexpr auto kJsonFields =
      json::Fields(json::Field("id", &Machine::id), json::Field("lineId", &Machine::lineId),
                   json::Field("name", &Machine::name), json::Field("moduleType", &Machine::moduleType),
                   json::Field("position", &Machine::position), json::Field("revision", &Machine::revision),
                   json::Field("enabled", &Machine::enabled));
};

struct Catalog {
  int64_t formatVersion = 0;
  std::vector<Line> lines;
  std::vector<Machine> machines;

  Status Validate() const;

  static constexpr auto kJsonFields =
      json::Fields(json::Field("formatVersion", &Catalog::formatVersion), json::Field("lines", &Catalog::lines),
                   json::Field("machines", &Catalog::machines));
};

inline constexpr size_t kMaxCatalogLines = 256;
inline constexpr size_t kMaxCatalogMachines = 4096;

}  // namespace pexo::runtimecatalog

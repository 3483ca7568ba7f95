// Option sets of the command words: -name value, --name value, -name=value,
// --name=value; switches take no separate value; parsing stops at the first
// argument without a leading dash, at a lone dash, or after "--".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"

namespace pexo::cli {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void Text(std::string name, std::string help) { Define(std::move(name), Kind::kText, std::move(help)); }
  void Switch(std::string name, std::string help) { Define(std::move(name), Kind::kSwitch, std::move(help)); }
  void Integer(std::string name, std::string help) { Define(std::move(name), Kind::kInteger, std::move(help)); }

  // Parses `args` (the arguments after the command word). On failure the
  // diagnostic line and the usage are appended to `diagnostics` and the
  // error's text is the diagnostic ("flag: help requested" for -h/-help).
  Status Parse(const std::vector<std::string>& args, std::string& diagnostics);

  // Values after Parse; empty, false or 0 unless given.
  const std::string& text(std::string_view name) const;
  bool on(std::string_view name) const;
  int64_t integer(std::string_view name) const;
  // Whether the option appeared on the command line (even with an empty value).
  bool given(std::string_view name) const;
  const std::vector<std::string>& positional() const { return positional_; }

  // "Usage of <name>:" and one entry per option in name order.
  std::string Usage() const;

 private:
  enum class Kind { kText, kSwitch, kInteger };
  struct Option {
    Kind kind;
    std::string help;
    std::string text;
    bool on = false;
    int64_t integer = 0;
    bool given = false;
  };
  void Define(std::string name, Kind kind, std::string help);
  const Option& Find(std::string_view name) const;

  std::string name_;
  std::map<std::string, Option, std::less<>> options_;
  std::vector<std::string> positional_;
};

// Integer text as options accept it: optional sign, then decimal, or the
// prefixes 0x, 0o, 0b or a leading 0 (octal). Errors: "parse error" or
// "value out of range".
Result<int64_t> ParseOptionInteger(std::string_view text);
// Switch values: 1 t T TRUE true True / 0 f F FALSE false False.
Result<bool> ParseOptionSwitch(std::string_view text);

}  // namespace pexo::cli

/*
 * Turns a command word's arguments into typed option values. Options are declared first, which
 * fills a map keyed by name. Parse then walks the arguments once, converts each value by the kind
 * of its option and stores it in that map, where the accessors find it. ParseOptionInteger and
 * ParseOptionSwitch do the conversions and share the error statuses whose texts Parse puts at the
 * end of its diagnostic.
 */
#include "rozoriz/cmd/pexo-runtime-manager/flags.h"

#include <cstdlib>
#include <limits>

#include "core/base/text.h"

namespace pexo::cli {
namespace {

const Status& ParseFailure() {
  static const Status s = Error("parse error");
  return s;
}
const Status& RangeFailure() {
  static const Status s = Error("value out of range");
  return s;
}

// 99 is above any base used below, so the single test d >= base rejects foreign characters as well
// as digits too large for the base: 'g' gives 16 and fails even in hexadecimal.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

}  // namespace

Result<int64_t> ParseOptionInteger(std::string_view s) {
  if (s.empty()) return ParseFailure();
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return ParseFailure();
  }
  int base = 10;
  // A lone "0" stays decimal. "0x1F" drops two characters and reads 1F in base 16, while "010"
  // drops one and reads 10 in base 8, giving 8. "0x" is too short to be a prefix, so it is taken
  // as octal and fails on the x.
  if (s[0] == '0' && s.size() > 1) {
    char p = AsciiLower(s[1]);
    if (s.size() >= 3 && (p == 'x' || p == 'o' || p == 'b')) {
      base = p == 'x' ? 16 : (p == 'o' ? 8 : 2);
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t value = 0;
  for (char c : s) {
    int d = DigitValue(c);
    if (d >= base) return ParseFailure();
    // Checked before multiplying because unsigned arithmetic wraps silently: value * base + d fits
    // in 64 bits exactly when value <= (max - d) / base.
    if (value > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      return RangeFailure();
    }
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  // The magnitude 2^63 is valid only with a minus sign. Negating it as an int64_t would overflow,
  // so it maps straight to the minimum.
  if ((!negative && value >= kLimit) || (negative && value > kLimit)) return RangeFailure();
  if (negative) return value == kLimit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(value);
  return static_cast<int64_t>(value);
}

Result<bool> ParseOptionSwitch(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return ParseFailure();
}

void FlagSet::Define(std::string name, Kind kind, std::string help) {
  Option o;
  o.kind = kind;
  o.help = std::move(help);
  // Declaring a name again replaces the whole option, including any value already parsed.
  options_[std::move(name)] = std::move(o);
}

const FlagSet::Option& FlagSet::Find(std::string_view name) const {
  auto it = options_.find(name);
  if (it == options_.end()) std::abort();  // asking for an undeclared option is a programming error
  return it->second;
}

const std::string& FlagSet::text(std::string_view name) const { return Find(name).text; }
bool FlagSet::on(std::string_view name) const { return Find(name).on; }
int64_t FlagSet::integer(std::string_view name) const { return Find(name).integer; }
bool FlagSet::given(std::string_view name) const { return Find(name).given; }

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, o] : options_) {
    out += "  -" + name;
    if (o.kind == Kind::kText) out += " string";
    if (o.kind == Kind::kInteger) out += " int";
    out += "\n    \t" + o.help + "\n";
  }
  return out;
}

Status FlagSet::Parse(const std::vector<std::string>& args, std::string& diagnostics) {
  auto fail = [&](std::string message) {
    diagnostics += message + "\n" + Usage();
    return Error(std::move(message));
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // The index has not moved yet, so the argument that stops the loop, even an empty one, becomes
    // the first positional.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    ++i;
    bool has_value = false;
    std::string value;
    // Only the first '=' splits, so "-request=a=b" sets request to "a=b".
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    // Declared options are looked up before the help words, so a set may define its own -h.
    auto it = options_.find(name);
    if (it == options_.end()) {
      if (name == "help" || name == "h") {
        diagnostics += Usage();
        return Error("flag: help requested");
      }
      return fail("flag provided but not defined: -" + name);
    }
    Option& o = it->second;
    if (o.kind == Kind::kSwitch) {
      if (has_value) {
        auto v = ParseOptionSwitch(value);
        if (!v.ok()) return fail("invalid boolean value " + Quote(value) + " for -" + name + ": " + v.status().text());
        o.on = *v;
      } else {
        o.on = true;
      }
    } else {
      // The next argument is taken whatever it looks like, so "-level -7" works and "-request --"
      // stores "--".
      if (!has_value && i < args.size()) {
        value = args[i++];
        has_value = true;
      }
      if (!has_value) return fail("flag needs an argument: -" + name);
      if (o.kind == Kind::kInteger) {
        auto v = ParseOptionInteger(value);
        if (!v.ok()) return fail("invalid value " + Quote(value) + " for flag -" + name + ": " + v.status().text());
        o.integer = *v;
      } else {
        o.text = value;
      }
    }
    o.given = true;
  }
  // Reached only on success. After a failure the positionals are untouched, but options handled
  // before the bad argument keep their new values.
  positional_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Status();
}

}  // namespace pexo::cli

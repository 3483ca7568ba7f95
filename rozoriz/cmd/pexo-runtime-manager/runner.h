// Internal to the dispatcher: one run of one command word.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/writer.h"
#include "rozoriz/cmd/pexo-runtime-manager/dispatcher.h"
#include "rozoriz/cmd/pexo-runtime-manager/flags.h"

namespace pexo::cli {

inline constexpr auto kLongLimit = std::chrono::seconds(600);

class Runner {
 public:
  Runner(const Context& ctx, const Invocation& inv, const Neighbours& n) : ctx_(ctx), inv_(inv), n_(n) {}

  Status Run();

  // Words with option sets of their own, the Linux refusals and `version`;
  // false in `handled` when `word` is none of them.
  Status RunTableWord(const std::string& word, const std::vector<std::string>& rest, bool& handled);
  // Every other word: the common enrolled option set.
  Status RunEnrolledWord(const std::string& word, const std::vector<std::string>& rest);

  // Parses `set`; on failure the diagnostic and usage go to standard error.
  Status Parse(FlagSet& set, const std::vector<std::string>& args);

  // Writes `text` and a line feed as one write on standard output.
  Status WriteLine(std::string_view text);
  // Writes `text` unchanged.
  Status WriteText(std::string_view text);
  // Writes a document (one compact JSON line).
  Status WriteDocument(std::string_view json);
  // A callback that writes each status it gets as one line on standard error.
  std::function<void(std::string_view)> StatusLines();
  // Lays a received document out as one compact JSON text.
  static Result<std::string> Compact(std::string_view json);

  // Standard input up to `limit` + 1 bytes; `tooLong` when more than `limit`.
  Result<std::string> ReadInput(size_t limit, bool& too_long);

  const Context& ctx() const { return ctx_; }
  const Invocation& inv() const { return inv_; }
  const Neighbours& n() const { return n_; }
  std::function<void()> ReadyCallback() const;

 private:
  const Context& ctx_;
  const Invocation& inv_;
  const Neighbours& n_;
  std::mutex out_mu_;
};

// A small document whose members print sorted by name.
class SortedDocument {
 public:
  SortedDocument& Bool(std::string name, bool v);
  SortedDocument& Int(std::string name, int64_t v);
  SortedDocument& String(std::string name, std::string v);
  SortedDocument& Strings(std::string name, const std::vector<std::string>& v);
  SortedDocument& Null(std::string name);
  // A member whose value is a JSON document given as text.
  SortedDocument& Raw(std::string name, std::string json);
  Result<std::string> Encode() const;

 private:
  struct Member {
    enum class Kind { kBool, kInt, kString, kStrings, kNull, kRaw } kind;
    bool b = false;
    int64_t i = 0;
    std::string s;
    std::vector<std::string> list;
  };
  std::map<std::string, Member> members_;
};

}  // namespace pexo::cli

// The Windows command-line rules (CommandLineToArgvW and its inverse).
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/process.h"
#include "core/platform/process_image.h"

namespace pexo::win {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<std::string> CommandLineToArgv(std::string_view line) {
  std::vector<std::string> out;
  if (line.empty()) {
    auto self = GetModuleFileName();
    out.push_back(self.ok() ? *self : std::string());
    return out;
  }
  size_t i = 0;
  // The program name: up to the closing quote, or up to the first blank;
  // backslashes and quotes inside are plain characters.
  std::string first;
  if (line[0] == '"') {
    size_t close = line.find('"', 1);
    if (close == std::string_view::npos) {
      first = std::string(line.substr(1));
      i = line.size();
    } else {
      first = std::string(line.substr(1, close - 1));
      i = close + 1;
    }
  } else {
    while (i < line.size() && !IsBlank(line[i])) first += line[i++];
  }
  out.push_back(std::move(first));

  // The other words.
  while (true) {
    while (i < line.size() && IsBlank(line[i])) i++;
    if (i >= line.size()) break;
    std::string word;
    bool quoted = false;
    while (i < line.size()) {
      char c = line[i];
      if (!quoted && IsBlank(c)) break;
      if (c == '\\') {
        size_t n = 0;
        while (i < line.size() && line[i] == '\\') {
          n++;
          i++;
        }
        if (i < line.size() && line[i] == '"') {
          word.append(n / 2, '\\');
          if (n % 2 == 1) {
            word += '"';
            i++;
          }
          // An even count leaves the quote to be read as a delimiter.
        } else {
          word.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        i++;
        if (!quoted) {
          quoted = true;
        } else if (i < line.size() && line[i] == '"') {
          // "" inside quotes: a literal quote, and the quoted part ends.
          word += '"';
          i++;
          quoted = false;
        } else {
          quoted = false;
        }
        continue;
      }
      word += c;
      i++;
    }
    out.push_back(std::move(word));
  }
  return out;
}

std::string QuoteArgument(std::string_view arg) {
  bool plain = !arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos;
  if (plain) return std::string(arg);
  std::string out = "\"";
  size_t i = 0;
  while (i < arg.size()) {
    size_t n = 0;
    while (i < arg.size() && arg[i] == '\\') {
      n++;
      i++;
    }
    if (i == arg.size()) {
      // Doubled so that the closing quote stays a delimiter.
      out.append(2 * n, '\\');
      break;
    }
    if (arg[i] == '"') {
      out.append(2 * n + 1, '\\');
      out += '"';
    } else {
      out.append(n, '\\');
      out += arg[i];
    }
    i++;
  }
  out += '"';
  return out;
}

Result<std::string> BuildCommandLine(const std::vector<std::string>& args) {
  if (args.empty()) return Win32Error(win32::kInvalidParameter, "BuildCommandLine: no program name");
  const std::string& program = args[0];
  if (program.find('"') != std::string::npos) {
    return Annotate("program name holds a quote", Win32Error(win32::kInvalidParameter, "BuildCommandLine"));
  }
  std::string out;
  if (program.empty() || program.find_first_of(" \t") != std::string::npos) {
    out = "\"" + program + "\"";
  } else {
    out = program;
  }
  for (size_t k = 1; k < args.size(); k++) {
    out += ' ';
    out += QuoteArgument(args[k]);
  }
  return out;
}

}  // namespace pexo::win

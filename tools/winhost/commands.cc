/*
 * Keeps the process-wide command table, which registrations fill before main runs and main then
 * reads, along with the commands' shared error output, exit codes and choice of host.
 */
#include "tools/winhost/commands.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "core/platform/emulated/host.h"

namespace pexo::winhost {
namespace {

// A function-local static is built on first use, so registrations from other files work whatever
// order their static initialisers run in.
std::vector<Command>& Table() {
  static std::vector<Command> table;
  return table;
}

}  // namespace

bool Register(Command command) {
  Table().push_back(std::move(command));
  return true;
}

std::vector<Command> Commands() {
  std::vector<Command> out = Table();
  std::sort(out.begin(), out.end(), [](const Command& a, const Command& b) { return a.name < b.name; });
  return out;
}

int Fail(const std::string& command, const std::string& message) {
  std::fprintf(stderr, "pexo-winhost %s: %s\n", command.c_str(), message.c_str());
  return 1;
}

int Fail(const std::string& command, const Status& status) { return Fail(command, status.text()); }

int Usage(const std::string& command) {
  for (const Command& c : Table()) {
    if (c.name == command) std::fprintf(stderr, "usage: pexo-winhost %s\n", c.usage.c_str());
  }
  return 2;
}

Result<std::string> UseHost(const std::string& root) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(root, ec);
  if (ec) return Error("host root " + root + ": " + ec.message());
  std::string r = abs.lexically_normal().string();
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  win::emulated::SetHostRoot(r);
  // Loaded only as a check: a directory without readable settings is refused here, before a
  // command acts on it.
  auto settings = win::emulated::LoadSettings();
  if (!settings.ok()) return settings.status();
  return r;
}

}  // namespace pexo::winhost

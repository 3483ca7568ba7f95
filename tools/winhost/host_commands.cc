// The basic commands: create a host, run a program in it, inspect it.
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/text.h"
#include "core/platform/emulated/host.h"
#include "core/platform/system.h"
#include "core/platform/winpath.h"
#include "tools/winhost/commands.h"

namespace pexo::winhost {
namespace {

namespace emu = win::emulated;

// Splits "--name value" options off the front of `args`.
bool TakeOption(std::vector<std::string>& args, const std::string& name, std::string* value) {
  // Removes the option and its value wherever they stand before a "--": {"h", "--operator", "Ann"}
  // becomes {"h"} with *value "Ann". When the option is absent, *value keeps what it had.
  for (size_t i = 0; i < args.size(); ++i) {
    // What follows "--" belongs to the program being run, so an option of the same name there is
    // left alone.
    if (args[i] == "--") return false;
    // An option in last place has no value and stays in the list, where create's count check then
    // refuses it.
    if (args[i] == name && i + 1 < args.size()) {
      *value = args[i + 1];
      args.erase(args.begin() + i, args.begin() + i + 2);
      return true;
    }
  }
  return false;
}

// Does its own path clean-up instead of calling UseHost, because UseHost loads the settings of a
// host that must already exist.
int RunCreate(const std::vector<std::string>& in) {
  std::vector<std::string> args = in;
  emu::CreateHostOptions options;
  TakeOption(args, "--operator", &options.operator_name);
  TakeOption(args, "--computer", &options.computer_name);
  // Exactly the root may remain once the known options are taken out, so a misspelt option ends in
  // the usage line.
  if (args.size() != 1) return Usage("create");
  std::error_code ec;
  std::string root = std::filesystem::absolute(args[0], ec).lexically_normal().string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (ec) return Fail("create", ec.message());
  Status st = emu::CreateHost(root, options);
  if (!st.ok()) return Fail("create", st);
  std::printf("%s\n", root.c_str());
  return 0;
}

// Turns this process into the program: there is no child to wait for, and the program's exit
// status reaches the caller directly.
int RunRun(const std::vector<std::string>& in) {
  std::vector<std::string> args = in;
  std::string cwd;
  TakeOption(args, "--cwd", &cwd);
  if (args.size() < 2) return Usage("run");
  // Must come before the path lookups below, which resolve against the current host. It also makes
  // a relative root absolute, so the later chdir can't change what it refers to.
  auto root = UseHost(args[0]);
  if (!root.ok()) return Fail("run", root.status());
  args.erase(args.begin());
  if (!args.empty() && args[0] == "--") args.erase(args.begin());
  // Checked again because "run h --" passes the first count check but names no program.
  if (args.empty()) return Usage("run");
  if (!cwd.empty()) {
    auto host_cwd = emu::HostPathOf(cwd, true);
    if (!host_cwd.ok()) return Fail("run", host_cwd.status());
    // From here on, a relative Linux program path is looked up from the new directory.
    if (chdir(host_cwd->c_str()) != 0) return Fail("run", "chdir " + *host_cwd + ": " + std::strerror(errno));
  }
  // A program named by a Windows path runs from where it lives on the host.
  if (winpath::DriveLetter(args[0]) != 0) {
    auto host_program = emu::HostPathOf(args[0], true);
    if (!host_program.ok()) return Fail("run", host_program.status());
    args[0] = *host_program;
  }
  // The pointers borrow the strings in `args`, so `args` must not change between here and execvp.
  // The closing null marks the end of the list for execvp.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  // Reached only when execvp fails, since on success it does not return. The status 127 is what
  // shells use for a command that could not be started.
  Fail("run", args[0] + ": " + std::strerror(errno));
  return 127;
}

int RunPath(const std::vector<std::string>& args) {
  if (args.size() != 2) return Usage("path");
  auto root = UseHost(args[0]);
  if (!root.ok()) return Fail("path", root.status());
  auto p = emu::HostPathOf(args[1], false);
  if (!p.ok()) return Fail("path", p.status());
  std::printf("%s\n", p->c_str());
  return 0;
}

int RunAddDrive(const std::vector<std::string>& args) {
  // One or two characters pass, so both "D" and "D:" work; only the first is used.
  if (args.size() != 2 || args[1].empty() || args[1].size() > 2) return Usage("add-drive");
  auto root = UseHost(args[0]);
  if (!root.ok()) return Fail("add-drive", root.status());
  Status st = emu::AddFixedDrive(args[1][0]);
  if (!st.ok()) return Fail("add-drive", st);
  return 0;
}

int RunFreeSpace(const std::vector<std::string>& args) {
  if (args.size() < 3 || args.size() > 4 || args[1].size() > 2 || args[1].empty()) return Usage("free-space");
  auto root = UseHost(args[0]);
  if (!root.ok()) return Fail("free-space", root.status());
  // Both left empty means "clear". "h D 1000 5000" sets 1000 free of 5000, while "h D 1000" leaves
  // the total empty.
  std::optional<uint64_t> free_bytes, total_bytes;
  if (args[2] != "clear") {
    uint64_t v = 0;
    if (!ParseDecimal(args[2], v)) return Usage("free-space");
    free_bytes = v;
    if (args.size() == 4) {
      if (!ParseDecimal(args[3], v)) return Usage("free-space");
      total_bytes = v;
    }
  } else if (args.size() == 4) {
    // "clear" takes no total, so a fourth argument is refused rather than ignored.
    return Usage("free-space");
  }
  Status st = emu::SetFreeSpace(args[1][0], free_bytes, total_bytes);
  if (!st.ok()) return Fail("free-space", st);
  return 0;
}

// A drive becomes a volume of a fixed size that writes cannot pass: a size,
// "room N" (what its files hold now plus N bytes) or "clear".
int RunCapacity(const std::vector<std::string>& args) {
  if (args.size() < 3 || args.size() > 4 || args[1].size() > 2 || args[1].empty()) return Usage("capacity");
  auto root = UseHost(args[0]);
  if (!root.ok()) return Fail("capacity", root.status());
  const char letter = args[1][0];
  if (args[2] == "clear") {
    if (args.size() != 3) return Usage("capacity");
    Status st = emu::SetCapacity(letter, std::nullopt);
    return st.ok() ? 0 : Fail("capacity", st);
  }
  const bool room = args[2] == "room";
  // The word "room" and a fourth argument must come together: "h D 5000" and "h D room 5000" pass,
  // "h D room" and "h D 5000 9" don't.
  if (room != (args.size() == 4)) return Usage("capacity");
  uint64_t bytes = 0;
  // The number is the last argument in both forms.
  if (!ParseDecimal(args.back(), bytes)) return Usage("capacity");
  if (room) {
    // What the drive's files hold: a huge volume's size less what it leaves free.
    constexpr uint64_t kLarge = uint64_t{1} << 50;
    // Set only to measure, and replaced by the final size below. If the files hold 300 bytes, the
    // drive reports 2^50 - 300 free, so the subtraction gives 300 and "room 100" ends with a
    // capacity of 400.
    Status st = emu::SetCapacity(letter, kLarge);
    if (!st.ok()) return Fail("capacity", st);
    Result<win::DiskFreeSpace> space = win::GetDiskFreeSpaceEx(std::string(1, letter) + ":\\");
    if (!space.ok()) return Fail("capacity", space.status());
    bytes += kLarge - space->free_bytes_available;
  }
  Status st = emu::SetCapacity(letter, bytes);
  return st.ok() ? 0 : Fail("capacity", st);
}

int RunInfo(const std::vector<std::string>& args) {
  if (args.size() != 1) return Usage("info");
  auto root = UseHost(args[0]);
  if (!root.ok()) return Fail("info", root.status());
  // UseHost loads the settings too but returns only the root, so they are read again for printing.
  auto settings = emu::LoadSettings();
  if (!settings.ok()) return Fail("info", settings.status());
  std::printf("root %s\n%s", root->c_str(), emu::FormatSettings(*settings).c_str());
  return 0;
}

PEXO_WINHOST_COMMAND(kCreate, {"create", "create <root> [--operator NAME] [--computer NAME]",
                               "create a fresh host in an empty or new directory", &RunCreate});
PEXO_WINHOST_COMMAND(kRun, {"run", "run <root> [--cwd WINPATH] [--] <program> [args...]",
                            "run a program inside the host (PEXO_WINHOST_ROOT set)", &RunRun});
PEXO_WINHOST_COMMAND(kPath, {"path", "path <root> <windows-path>", "print the Linux path of a Windows path",
                             &RunPath});
PEXO_WINHOST_COMMAND(kAddDrive, {"add-drive", "add-drive <root> <letter>", "add a fixed drive", &RunAddDrive});
PEXO_WINHOST_COMMAND(kFreeSpace, {"free-space", "free-space <root> <letter> <bytes> [total] | clear",
                                  "override or clear the free space a drive reports", &RunFreeSpace});
PEXO_WINHOST_COMMAND(kCapacity, {"capacity", "capacity <root> <letter> <bytes> | room <bytes> | clear",
                                 "make a drive a volume of that size (room: what it holds plus that many bytes)",
                                 &RunCapacity});
PEXO_WINHOST_COMMAND(kInfo, {"info", "info <root>", "print the host settings", &RunInfo});

}  // namespace
}  // namespace pexo::winhost

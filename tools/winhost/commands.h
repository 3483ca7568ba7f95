// The subcommand table of pexo-winhost. Each source file of the tool adds its
// commands with PEXO_WINHOST_COMMAND; main dispatches on the first argument.
//
//   PEXO_WINHOST_COMMAND(kReboot, {"reboot", "reboot <root>", "kill the host's processes and boot again",
//                                  &RunReboot});
#pragma once

#include <string>
#include <vector>

#include "core/base/status.h"

namespace pexo::winhost {

struct Command {
  std::string name;     // the word after the program name
  std::string usage;    // one line: "create <root> [--operator NAME]"
  std::string summary;  // one short sentence
  // Runs with the arguments after the command word; returns the exit status.
  int (*run)(const std::vector<std::string>& args) = nullptr;
};

// Adds a command (at static initialisation); returns true.
bool Register(Command command);
// Every command, sorted by name.
std::vector<Command> Commands();

// Prints "pexo-winhost <command>: <message>" on standard error; returns 1.
int Fail(const std::string& command, const std::string& message);
int Fail(const std::string& command, const Status& status);
// Prints the usage line of a command on standard error; returns 2.
int Usage(const std::string& command);

// Makes an existing host the current one of this process (and of the
// processes it starts); `root` may be relative. Returns the absolute root.
Result<std::string> UseHost(const std::string& root);

}  // namespace pexo::winhost

#define PEXO_WINHOST_COMMAND(var, ...) \
  [[maybe_unused]] static const bool var = ::pexo::winhost::Register(::pexo::winhost::Command __VA_ARGS__)

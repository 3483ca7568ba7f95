// Runs the host tool as a developer does, for the tool's tests.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <string>

struct ToolRun {
  int status;
  std::string out;
};

// Runs `pexo-winhost <args>`; standard error is dropped.
inline ToolRun RunTool(const std::string& args) {
  std::string cmd = std::string(PEXO_WINHOST_TOOL) + " " + args + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

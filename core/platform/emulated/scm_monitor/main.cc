// pexo-scm-monitor <service name>: the emulated host's service monitor.
#include <string>
#include <vector>

#include "core/platform/emulated/scm_monitor.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return pexo::win::emulated::RunServiceMonitor(args);
}

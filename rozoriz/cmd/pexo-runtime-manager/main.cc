// pexo-runtime-manager.exe: one command word per run, or one service role.
#include <iostream>
#include <string>
#include <vector>

#include "rozoriz/cmd/pexo-runtime-manager/dispatcher.h"
#include "rozoriz/cmd/pexo-runtime-manager/service_entry.h"
#include "rozoriz/manager/runtime/neighbours.h"

// Passes the process arguments, program name included, and the standard streams to the entry point
// along with the default neighbours. A failure is written to standard error as an error document
// and gives exit code 1.
int main(int argc, char** argv) {
  pexo::cli::Invocation invocation;
  invocation.args.assign(argv, argv + argc);
  invocation.in = &std::cin;
  invocation.out = &std::cout;
  invocation.err = &std::cerr;
  pexo::Status st = pexo::cli::nativeServiceEntrypoint(invocation, pexo::manager::runtime::DefaultNeighbours());
  if (!st.ok()) {
    std::cerr << pexo::cli::ErrorDocument(st) << '\n' << std::flush;
    return 1;
  }
  return 0;
}

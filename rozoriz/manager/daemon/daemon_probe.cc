// A raw control pipe client for the tests: connects to a pipe, writes the
// bytes of a file as one message, ends its input (unless --no-end) and
// records what came back in a report file:
//   pexo_daemon_probe REPORT PIPE REQUEST_FILE [--no-end]
// The report is "answer\n<text>", "closed" when the server closed without
// answering, or "error <text>" when a call failed.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "core/platform/pipe.h"
#include "rozoriz/manager/control/control.h"
#include "rozoriz/manager/control/pipe.h"

namespace {

void Report(const std::string& path, const std::string& text) {
  std::ofstream out(path + ".tmp", std::ios::binary);
  out << text;
  out.close();
  std::rename((path + ".tmp").c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pexo;
  if (argc < 4) {
    std::cerr << "usage: pexo_daemon_probe REPORT PIPE REQUEST_FILE [--no-end]\n";
    return 2;
  }
  const std::string report = argv[1];
  std::ifstream in(argv[3], std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  const std::string request = bytes.str();
  const bool end = !(argc > 4 && std::string(argv[4]) == "--no-end");

  Result<win::Pipe> pipe = win::OpenPipe(argv[2], win::kGenericRead | win::kGenericWrite, Context::Background());
  if (!pipe.ok()) {
    Report(report, "error " + pipe.status().text());
    return 1;
  }
  Result<size_t> wrote = win::WriteFile(*pipe, request.data(), request.size());
  if (wrote.ok() && end) wrote = win::WriteFile(*pipe, "", 0);
  Result<std::string> answer = control::readControlInput(*pipe, control::kControlMessageLimit, Context::Background());
  if (!answer.ok()) {
    Report(report, "error " + answer.status().text());
    return 1;
  }
  Report(report, answer->empty() ? std::string("closed") : "answer\n" + *answer);
  return 0;
}

// pexo-control: sends one control request to the enrollment's running
// Manager daemon and prints its answer. For development: the words the
// command line lacks (first initialization, the endpoint report).
//
//   echo '{"command":"status"}' | pexo-control --config 'C:\...\enrollment.json'
//
// The request is the pipe's own JSON record; an empty requestId gets a fresh
// one. Exit status: 0 answered, 1 answered with an error, 2 no answer.
#include <chrono>
#include <iostream>
#include <iterator>
#include <string>

#include "core/base/context.h"
#include "core/base/uuid.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/control/client.h"
#include "rozoriz/manager/control/control.h"

namespace {

using namespace pexo;

int usage() {
  std::cerr << "usage: pexo-control --config ENROLLMENT [--timeout SECONDS] < request.json\n";
  return 2;
}

int fail(const std::string& what, const Status& st) {
  std::cerr << "pexo-control: " << what << ": " << st.text() << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string config_path;
  long timeout = 300;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--config" && i + 1 < argc) {
      config_path = argv[++i];
    } else if (arg == "--timeout" && i + 1 < argc) {
      char* end = nullptr;
      timeout = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || timeout <= 0 || timeout > 3600) return usage();
    } else {
      return usage();
    }
  }
  if (config_path.empty()) return usage();

  std::string bytes;
  bytes.reserve(4096);
  char buf[4096];
  while (std::cin.read(buf, sizeof buf) || std::cin.gcount() > 0) {
    bytes.append(buf, static_cast<size_t>(std::cin.gcount()));
    if (bytes.size() > control::kControlMessageLimit) {
      std::cerr << "pexo-control: request larger than " << control::kControlMessageLimit << " bytes\n";
      return 2;
    }
  }
  while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r' || bytes.back() == ' ')) bytes.pop_back();

  Result<control::ControlRequest> request = control::DecodeControlRequest(bytes);
  if (!request.ok()) return fail("request", request.status());
  if (request->requestId.empty()) {
    Result<std::string> id = NewUuidString();
    if (!id.ok()) return fail("request id", id.status());
    request->requestId = *id;
  }
  Result<manager::config::Config> config = manager::config::LoadConfig(config_path);
  if (!config.ok()) return fail("enrollment", config.status());

  Result<control::ControlResponse> answer = control::remoteControl(
      Context::WithTimeout(Context::Background(), std::chrono::seconds(timeout)), 0, *config, *request);
  if (!answer.ok()) return fail(request->command, answer.status());
  Result<std::string> text = control::EncodeControlResponse(*answer);
  if (!text.ok()) return fail("answer", text.status());
  std::cout << *text << "\n";
  return answer->error ? 1 : 0;
}

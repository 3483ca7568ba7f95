#include "tools/shutdown/power.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/platform/emulated/host.h"

namespace pexo::shutdown {
namespace {

Result<std::string> PowerDir() {
  PEXO_ASSIGN_OR_RETURN(std::string root, win::emulated::HostRoot());
  const std::string dir = root + "/power";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error("power directory: " + ec.message());
  return dir;
}

}  // namespace

Result<std::vector<std::string>> PowerLog() {
  PEXO_ASSIGN_OR_RETURN(std::string dir, PowerDir());
  // A log that was never written fails to open, the loop ends at once, and the caller gets an
  // empty list.
  std::ifstream in(dir + "/log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

Status AppendPowerLog(const std::string& line) {
  PEXO_ASSIGN_OR_RETURN(std::string dir, PowerDir());
  const std::string path = dir + "/log";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return Error("opening the power log");
  const std::string text = line + "\n";
  // Line and newline go out in one appending write, and a short write counts as failure. The line
  // must not contain a newline itself, or PowerLog returns it as two entries.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  return ok ? Status() : Error("writing the power log");
}

Result<PowerFaults> LoadPowerFaults() {
  PEXO_ASSIGN_OR_RETURN(std::string dir, PowerDir());
  std::ifstream in(dir + "/faults.json", std::ios::binary);
  if (!in) return PowerFaults{};
  std::stringstream text;
  text << in.rdbuf();
  return json::strictJSON<PowerFaults>(text.str());
}

Status SavePowerFaults(const PowerFaults& faults) {
  PEXO_ASSIGN_OR_RETURN(std::string dir, PowerDir());
  PEXO_ASSIGN_OR_RETURN(std::string text, json::EncodeCompact(faults));
  std::ofstream out(dir + "/faults.json", std::ios::binary | std::ios::trunc);
  out << text;
  // Flushing before the test lets a failed buffered write show in the stream state that decides
  // the result.
  out.flush();
  return out ? Status() : Error("writing the power faults");
}

Status InstallStandIn(const std::string& program) {
  PEXO_ASSIGN_OR_RETURN(std::string system, win::emulated::HostPathOf("C:\\Windows\\System32", true));
  std::error_code ec;
  // Without overwrite_existing, installing a second time would fail on the copy already there.
  std::filesystem::copy_file(program, std::filesystem::path(system) / "shutdown.exe",
                             std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return Error("installing the shutdown stand-in: " + ec.message());
  return Status();
}

}  // namespace pexo::shutdown

#include "tools/powershell/model.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/base/text.h"
#include "core/platform/emulated/host.h"

namespace pexo::powershell {
namespace {

Result<std::string> NetworkDir() {
  PEXO_ASSIGN_OR_RETURN(std::string root, win::emulated::HostRoot());
  std::string dir = root + "/network";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error("creating " + dir + ": " + ec.message());
  return dir;
}

}  // namespace

Result<std::string> ReadText(const std::string& path, bool* missing) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *missing = true;
    return std::string();
  }
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The process id keeps two writers from sharing one temporary file. The copy lies beside the
// target, so the rename stays in one directory and a reader sees either the old text or the new
// one.
Status ReplaceText(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp." + std::to_string(getpid());
  {
    // The inner scope closes the stream before the rename, and the explicit flush makes a failed
    // write show while it can still be reported.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) return Error("writing " + tmp);
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) return Error("renaming " + tmp + ": " + std::strerror(errno));
  return Status::Ok();
}

// The pointer leads into the adapters vector, so adding or removing adapters can invalidate it.
// The comparison is case-sensitive.
ModelAdapter* Model::Find(std::string_view guid) {
  for (ModelAdapter& a : adapters) {
    if (a.guid == guid) return &a;
  }
  return nullptr;
}

Result<Model> LoadModel() {
  PEXO_ASSIGN_OR_RETURN(std::string dir, NetworkDir());
  bool missing = false;
  PEXO_ASSIGN_OR_RETURN(std::string text, ReadText(dir + "/model.json", &missing));
  if (missing) return Model{};
  Model model;
  Status st = json::strictJSON(text, model);
  if (!st.ok()) return Annotate("network model", st);
  return model;
}

Status SaveModel(const Model& model) {
  PEXO_ASSIGN_OR_RETURN(std::string dir, NetworkDir());
  PEXO_ASSIGN_OR_RETURN(std::string text, json::EncodeFile(model));
  return ReplaceText(dir + "/model.json", text);
}

Status RecordInvocation(uint32_t pid) {
  PEXO_ASSIGN_OR_RETURN(std::string dir, NetworkDir());
  const std::string line = std::to_string(pid) + "\n";
  // O_APPEND puts each write at the current end of the file, so processes starting together do not
  // overwrite each other's line.
  int fd = open((dir + "/invocations").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return Error("opening invocations: " + std::string(std::strerror(errno)));
  ssize_t n = write(fd, line.data(), line.size());
  close(fd);
  if (n != static_cast<ssize_t>(line.size())) return Error("writing invocations");
  return Status::Ok();
}

Result<std::vector<uint32_t>> Invocations() {
  PEXO_ASSIGN_OR_RETURN(std::string dir, NetworkDir());
  bool missing = false;
  PEXO_ASSIGN_OR_RETURN(std::string text, ReadText(dir + "/invocations", &missing));
  std::vector<uint32_t> pids;
  std::istringstream lines(text);
  // An absent file leaves the text empty and gives an empty list, while one unreadable line fails
  // the whole call.
  for (std::string line; std::getline(lines, line);) {
    uint32_t pid = 0;
    if (!ParseDecimal(line, pid)) return Error("invocations: bad line " + Quote(line));
    pids.push_back(pid);
  }
  return pids;
}

Status InstallStandIn(const std::string& program) {
  PEXO_ASSIGN_OR_RETURN(std::string system, win::emulated::HostPathOf("C:\\Windows\\System32", true));
  const std::filesystem::path dir = std::filesystem::path(system) / "WindowsPowerShell" / "v1.0";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // The same error code carries a failure of either step, and the copy is tried only once the
  // directory exists.
  if (!ec) {
    std::filesystem::copy_file(program, dir / "powershell.exe", std::filesystem::copy_options::overwrite_existing, ec);
  }
  if (ec) return Error("installing the PowerShell stand-in: " + ec.message());
  return Status::Ok();
}

}  // namespace pexo::powershell

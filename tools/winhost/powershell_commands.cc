// The PowerShell stand-in: install it on a host and show or replace the
// host's adapter model.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/powershell/model.h"
#include "tools/winhost/commands.h"

namespace pexo::winhost {
namespace {

// pexo-powershell beside this tool.
std::string StandInBesideTool() {
  char self[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length. If the
  // link can't be read, the bare program name is used.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "pexo-powershell";
  std::string dir(self, static_cast<size_t>(n));
  // The slash is kept: "/opt/bin/pexo-winhost" gives "/opt/bin/pexo-powershell".
  return dir.substr(0, dir.rfind('/') + 1) + "pexo-powershell";
}

int RunPowerShell(const std::vector<std::string>& args) {
  if (args.size() < 2) return Usage("powershell");
  auto root = UseHost(args[0]);
  if (!root.ok()) return Fail("powershell", root.status());
  if (args[1] == "install" && args.size() <= 3) {
    // An explicit PROGRAM takes precedence; the one beside the tool is only the default.
    Status st = powershell::InstallStandIn(args.size() == 3 ? args[2] : StandInBesideTool());
    return st.ok() ? 0 : Fail("powershell", st);
  }
  if (args[1] == "model" && args.size() == 2) {
    auto model = powershell::LoadModel();
    if (!model.ok()) return Fail("powershell", model.status());
    auto text = json::EncodeFile(*model);
    if (!text.ok()) return Fail("powershell", text.status());
    std::fputs(text->c_str(), stdout);
    return 0;
  }
  if (args[1] == "model" && args.size() == 3) {
    std::ifstream in(args[2], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // A file that could not be opened leaves the stream in a failed state, which is caught here
    // before the empty text reaches the JSON decoder.
    if (!in) return Fail("powershell", "cannot read " + args[2]);
    powershell::Model model;
    Status st = json::strictJSON(text.str(), model);
    // Saved only after the whole text has decoded, so a rejected file leaves the stored model as
    // it was. The decode starts from a new Model, not from the stored one, so the file replaces it
    // instead of being merged.
    if (st.ok()) st = powershell::SaveModel(model);
    return st.ok() ? 0 : Fail("powershell", st);
  }
  return Usage("powershell");
}

PEXO_WINHOST_COMMAND(kPowerShell, {"powershell", "powershell <root> install [PROGRAM] | model [FILE]",
                                   "install the PowerShell stand-in; show or replace the adapter model",
                                   &RunPowerShell});

}  // namespace
}  // namespace pexo::winhost

// powershell.exe of the emulated host. It accepts only the Manager's two
// scripts, started exactly as the Manager starts them: the network bootstrap
// (-EncodedCommand) with the network script whose SHA-256 it knows, which it
// plays on the host's adapter model, and the desktop task script
// (-Command, see desktop_standin.cc). Fault switches in the model make it
// slow, crash, flood its streams or answer malformed replies.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/base64.h"
#include "core/base/sha256.h"
#include "core/base/text.h"
#include "core/engine/network.h"
#include "core/json/json.h"
#include "core/platform/process.h"
#include "core/platform/security_api.h"
#include "core/platform/system.h"
#include "core/platform/winpath.h"
#include "tools/powershell/model.h"
#include "tools/powershell/standin.h"

extern char** environ;

namespace pexo::powershell {
namespace {

using engine::WindowsAdapter;
using engine::WindowsSnapshot;

// Bytes accepted on standard input: exactly this many still pass, one more is refused.
constexpr size_t kMaxInput = 131072;

// A refusal: its message goes to standard error and the exit code is 1.
struct Refusal {
  std::string message;
};

// Joins surrogate pairs before encoding; an odd last byte is dropped, and an unpaired surrogate is
// handed to AppendUtf8 as it is.
std::string Utf16LEToUtf8(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char32_t u = static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
      char32_t low = static_cast<unsigned char>(bytes[i + 2]) | (static_cast<unsigned char>(bytes[i + 3]) << 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // For the units D83D and DE00 this gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
        // Skips the low surrogate; the loop's own step skips the high one.
        i += 2;
      }
    }
    AppendUtf8(out, u);
  }
  return out;
}

// The start must be exactly the Manager's: program, switches, environment
// and the bootstrap with the network script's digest.
std::string CheckStart(int argc, char** argv) {
  // An empty return value means the start is accepted; other text is the refusal that Run prints
  // to standard error.
  Result<std::string> system = win::GetKnownFolderPath(win::KnownFolder::kSystem);
  Result<std::string> windows = win::GetKnownFolderPath(win::KnownFolder::kWindows);
  if (!system.ok() || !windows.ok()) return "stand-in: no system directory";
  const std::string exe = winpath::Join({*system, "WindowsPowerShell", "v1.0", "powershell.exe"});
  const std::vector<std::string> words = win::CommandLineToArgv(win::GetCommandLine());
  // The program path may differ in letter case, but the switches must match exactly and in this
  // order.
  if (words.size() != 6 || !EqualFoldAscii(words[0], exe) || words[1] != "-NoLogo" || words[2] != "-NoProfile" ||
      words[3] != "-NonInteractive" || words[4] != "-EncodedCommand") {
    return "stand-in: unexpected command line: " + win::GetCommandLine();
  }
  // Different quoting can parse to the same words, so the line is composed again from them and
  // compared with the one received.
  Result<std::string> exact = win::BuildCommandLine(words);
  if (!exact.ok() || *exact != win::GetCommandLine() || argc != 6) {
    return "stand-in: command line not composed by the Windows rules";
  }
  // A multiset ignores the order of the variables but counts repeats, so a variable given twice is
  // refused like an extra one.
  std::multiset<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // 18 is the length of this prefix; the variable is left out of the comparison and so may be
    // present or absent.
    if (std::strncmp(*e, "PEXO_WINHOST_ROOT=", 18) != 0) env.insert(*e);
  }
  const std::multiset<std::string> expected = {"SystemRoot=" + *windows, "WINDIR=" + *windows,
                                               "PATH=" + *system + ";" + *windows};
  if (env != expected) return "stand-in: unexpected environment";
  Result<std::string> utf16 = Base64Decode(words[5]);
  // The digest covers the script as UTF-8 text, so the decoded UTF-16 bytes must be converted
  // before hashing.
  if (!utf16.ok() || Sha256Hex(Utf16LEToUtf8(*utf16)) != PEXO_NETWORK_BOOTSTRAP_SHA256) {
    return "stand-in: the encoded command is not the Manager's network bootstrap";
  }
  (void)argv;
  return "";
}

// ---------------------------------------------------------------------------
// The network script's work on the model.

std::vector<ModelAdapter*> PhysicalEthernet(Model& model) {
  // The pointers lead into model.adapters and hold only while that vector keeps its size. Hidden
  // adapters are included, since only the physical flag and the medium count.
  std::vector<ModelAdapter*> out;
  for (ModelAdapter& a : model.adapters) {
    if (a.physical && a.medium == 14) out.push_back(&a);
  }
  return out;
}

// Brings the model's spelling into the form used in requests and replies: "00-15-5D-01-02-03"
// becomes "00:15:5d:01:02:03". The alias keeps its case.
WindowsAdapter Identity(const ModelAdapter& a) {
  std::string mac = AsciiLower(a.mac);
  std::replace(mac.begin(), mac.end(), '-', ':');
  return {AsciiLower(a.guid), mac, a.name, a.index};
}

// An absent member and one of another type both read as empty text, so callers need a single
// comparison to refuse either.
std::string Text(const json::Value* v) { return v != nullptr && v->is_string() ? v->text() : std::string(); }

// Finds the adapter by GUID and then confirms the MAC, without looking at the alias, so a renamed
// adapter is still found. The model's side is lowered by Identity but the request's is not, so a
// request must use lower case.
Result<ModelAdapter*> Resolve(Model& model, const json::Value* identity) {
  const std::string guid = Text(identity ? identity->Find("guid") : nullptr);
  std::vector<ModelAdapter*> found;
  for (ModelAdapter* a : PhysicalEthernet(model)) {
    if (Identity(*a).guid == guid) found.push_back(a);
  }
  if (found.size() != 1) return Error("Reviewed physical adapter is absent or ambiguous");
  if (Identity(*found[0]).macAddress != Text(identity->Find("macAddress"))) {
    return Error("Physical adapter MAC changed");
  }
  return found[0];
}

// What the LAN's DHCP server gives an adapter that asks.
void Renew(ModelAdapter& a) {
  if (!a.dhcp || !a.connected || !a.lease) return;
  // A Dhcp address means the lease is already in place. This makes repeated calls harmless, but it
  // also means that Change must clear the old address before a new lease can be taken.
  for (const ModelAddress& x : a.active.addresses) {
    if (x.origin == "Dhcp") return;
  }
  a.active.addresses.push_back({a.lease->address, a.lease->prefix, "Dhcp", false, "Preferred"});
  // Metric 0 cannot be undercut by a manual route, so in Snapshot this gateway wins unless another
  // route also has metric 0.
  if (!a.lease->gateway.empty()) a.active.routes.push_back({a.lease->gateway, 0, "Dhcp"});
}

// Reads the registry value into a list. An absent value, or text with nothing but separators,
// means automatic DNS; a value that is not text is an error.
Result<std::vector<std::string>> NameServers(const ModelAdapter& a, bool* automatic) {
  *automatic = true;
  if (a.nameServer.empty()) return std::vector<std::string>{};
  Result<json::Value> v = json::Parse(a.nameServer.bytes);
  if (!v.ok() || !v->is_string()) return Error("Unrepresented DNS override");
  std::vector<std::string> out;
  std::string cur;
  // The added space ends the last entry, so no extra step is needed after the loop. In "a, b" the
  // comma ends "a", the space after it finds nothing to add, and the final space ends "b".
  for (char c : v->text() + " ") {
    if (c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  *automatic = out.empty();
  return out;
}

// Turns an adapter into the state that replies carry and that a restore reads back. It fails on
// settings a snapshot cannot express, which is how TargetOf stops an apply before such settings
// are overwritten.
Result<WindowsSnapshot> Snapshot(const ModelAdapter& a) {
  if (a.ipInterfaces != 1) return Error("One local IPv4 interface required");
  std::vector<ModelAddress> manual_active, manual_persistent;
  for (const ModelAddress& x : a.active.addresses) {
    if (x.origin == "Manual") manual_active.push_back(x);
  }
  for (const ModelAddress& x : a.persistent.addresses) {
    if (x.origin == "Manual") manual_persistent.push_back(x);
  }
  // Each persistent manual address needs exactly one active twin. None would leave it out of the
  // snapshot, which is built from the active list, and two would make it ambiguous.
  for (const ModelAddress& p : manual_persistent) {
    auto same = std::count_if(manual_active.begin(), manual_active.end(), [&](const ModelAddress& x) {
      return x.address == p.address && x.prefix == p.prefix && x.skipAsSource == p.skipAsSource;
    });
    if (same != 1) return Error("Persistent IPv4 data not represented by the active interface; no overwrite");
  }
  WindowsSnapshot s;
  // The order is by text, not by number, so "10" comes before "9"; it makes the reply independent
  // of the order in the model.
  std::stable_sort(manual_active.begin(), manual_active.end(),
                   [](const ModelAddress& x, const ModelAddress& y) { return x.address < y.address; });
  for (const ModelAddress& x : manual_active) {
    auto stored = std::count_if(manual_persistent.begin(), manual_persistent.end(), [&](const ModelAddress& p) {
      return p.address == x.address && p.prefix == x.prefix;
    });
    // The last member records whether the address is also in the persistent store, so a restore
    // puts an address found only in the active store back there alone.
    s.manualAddresses.push_back({x.address, x.prefix, x.skipAsSource, stored == 1});
  }

  std::vector<ModelRoute> routes = a.active.routes, manual_routes, persistent_routes;
  // Dhcp routes are accepted but not recorded as manual, because Renew brings them back from the
  // lease. A route of another protocol would be lost, so it stops the snapshot.
  for (const ModelRoute& r : routes) {
    if (r.protocol != "NetMgmt" && r.protocol != "Dhcp") {
      return Error("Unrepresented default route protocol; no overwrite");
    }
    if (r.protocol == "NetMgmt") manual_routes.push_back(r);
  }
  for (const ModelRoute& r : a.persistent.routes) {
    if (r.protocol == "NetMgmt") persistent_routes.push_back(r);
  }
  for (const ModelRoute& p : persistent_routes) {
    auto same = std::count_if(manual_routes.begin(), manual_routes.end(), [&](const ModelRoute& r) {
      return r.nextHop == p.nextHop && r.metric == p.metric;
    });
    if (same != 1) return Error("Persistent default route not represented by the active interface; no overwrite");
  }
  auto by_hop = [](const ModelRoute& x, const ModelRoute& y) { return x.nextHop < y.nextHop; };
  std::stable_sort(manual_routes.begin(), manual_routes.end(), by_hop);
  for (const ModelRoute& r : manual_routes) {
    auto stored = std::count_if(persistent_routes.begin(), persistent_routes.end(), [&](const ModelRoute& p) {
      return p.nextHop == r.nextHop && p.metric == r.metric;
    });
    s.manualDefaultRoutes.push_back({r.nextHop, r.metric, stored == 1});
  }

  if (a.dnsClients != 1) return Error("One IPv4 DNS client required");
  if (!a.registryKey) return Error("IPv4 DNS configuration source unavailable");
  PEXO_ASSIGN_OR_RETURN(s.dns, NameServers(a, &s.dnsAutomatic));

  // Sorting by next hop first and replacing only on a strictly lower metric settles ties: among
  // metrics 25, 0 and 0, the metric 0 route whose next hop sorts first is taken.
  std::stable_sort(routes.begin(), routes.end(), by_hop);
  const ModelRoute* best = nullptr;
  for (const ModelRoute& r : routes) {
    if (best == nullptr || r.metric < best->metric) best = &r;
  }
  if (best != nullptr) s.activeGateway = best->nextHop;

  s.adapter = Identity(a);
  s.physicalEthernet = true;
  s.carrier = a.connected;
  s.dhcp = a.dhcp;
  s.ignoreDefaultRoutes = a.ignoreDefaultRoutes;
  // This list shows every active address whatever its origin, in model order, whereas
  // manualAddresses holds the sorted manual ones.
  for (const ModelAddress& x : a.active.addresses) s.addresses.push_back(x.address + "/" + std::to_string(x.prefix));
  // An override wins over the lease. With automatic DNS but no DHCP, link or lease, the active
  // list stays empty.
  if (!s.dnsAutomatic) {
    s.activeDns = s.dns;
  } else if (a.dhcp && a.connected && a.lease) {
    s.activeDns = a.lease->dns;
  }
  return s;
}

// The settings an adapter should end up with. Apply and restore are both reduced to this form, so
// Change needs a single path for writing them.
struct Target {
  bool dhcp = false;
  bool ignoreDefaultRoutes = false;
  bool dnsAutomatic = true;
  std::vector<std::string> dns;
  std::vector<engine::WindowsAddress> addresses;
  std::vector<engine::WindowsDefaultRoute> routes;
};

// Works out the wanted state without touching the adapter, so an error here leaves the model as it
// was.
Result<Target> TargetOf(const std::string& operation, const json::Value& request, const ModelAdapter& a) {
  Target t;
  if (operation == "restore") {
    const json::Value* before = request.Find("before");
    const json::Value* recorded = before ? before->Find("adapter") : nullptr;
    const WindowsAdapter id = Identity(a);
    // A checkpoint is bound to its adapter by GUID and MAC; without this check one card's
    // addresses could be written to another.
    if (recorded == nullptr || Text(recorded->Find("guid")) != id.guid ||
        Text(recorded->Find("macAddress")) != id.macAddress) {
      return Error("Restore checkpoint belongs to another physical adapter");
    }
    // Restore does not take a snapshot of the current state first, so it can also run on an
    // adapter that an interrupted change left in a form Snapshot would refuse.
    WindowsSnapshot s;
    Status st = json::DecodeValue(*before, s);
    if (!st.ok()) return Annotate("stand-in: restore checkpoint", st);
    t.dhcp = s.dhcp;
    t.ignoreDefaultRoutes = s.ignoreDefaultRoutes;
    t.dnsAutomatic = s.dnsAutomatic;
    t.dns = s.dns;
    t.addresses = s.manualAddresses;
    t.routes = s.manualDefaultRoutes;
    return t;
  }
  // Only the success of the snapshot matters here: apply must not overwrite settings that could
  // not be captured and restored.
  PEXO_RETURN_IF_ERROR(Snapshot(a).status());
  const json::Value* v = request.Find("configuration");
  engine::NetworkConfiguration c;
  Status st = v ? json::DecodeValue(*v, c) : Error("no configuration");
  if (!st.ok()) return Annotate("stand-in: configuration", st);
  // A method other than "manual" leads to DHCP with no manual addresses or routes.
  const bool manual = c.method == "manual";
  t.dhcp = !manual;
  t.ignoreDefaultRoutes = !c.defaultRoute;
  t.dnsAutomatic = c.dns.empty();
  t.dns = c.dns;
  if (manual) {
    // The flags mean that the address may be used as a source and is kept in the persistent store.
    t.addresses.push_back({c.address, c.prefix, false, true});
    if (c.defaultRoute && !c.gateway.empty()) t.routes.push_back({c.gateway, 25, true});
  }
  return t;
}

// Replaces the adapter's IPv4 settings in the model and reads the result back. Errors before
// `changed` is set leave the model untouched; later ones leave it partly changed, and Run saves it
// like that, so the next start finds the interrupted state.
Result<WindowsSnapshot> Change(Model& model, const std::string& operation, const json::Value& request,
                               bool* changed) {
  Result<win::Token> token = win::GetCurrentProcessToken();
  if (!token.ok() || !token->IsLocalSystem()) return Error("Only the enrolled SYSTEM Manager may change IPv4 settings");
  const json::Value* identity = request.Find("adapter");
  PEXO_ASSIGN_OR_RETURN(ModelAdapter * a, Resolve(model, identity));
  const bool carrier = a->connected;
  PEXO_ASSIGN_OR_RETURN(Target t, TargetOf(operation, request, *a));

  *changed = true;
  a->dhcp = false;
  PEXO_ASSIGN_OR_RETURN(a, Resolve(model, identity));
  // Both stores are cleared before anything is added, or old entries would remain beside the new
  // ones. Addresses of other origins and routes of other protocols stay.
  for (ModelStore* store : {&a->persistent, &a->active}) {
    std::erase_if(store->routes, [](const ModelRoute& r) { return r.protocol == "NetMgmt" || r.protocol == "Dhcp"; });
    std::erase_if(store->addresses,
                  [](const ModelAddress& x) { return x.origin == "Manual" || x.origin == "Dhcp"; });
  }
  // Leaves the adapter with DHCP off and its manual and leased entries gone, so a caller's
  // recovery can be tried from the middle of a change.
  if (model.faults.failAfterClear) return Error("stand-in: New-NetIPAddress failed after the clearing step");
  a->ignoreDefaultRoutes = t.ignoreDefaultRoutes;
  for (const engine::WindowsAddress& x : t.addresses) {
    // Without a link the address stays Tentative even if another host has it, since a conflict can
    // only be noticed while connected. With a link, a taken address becomes Duplicate before
    // dadPending is considered.
    const bool taken = std::find(model.lanAddresses.begin(), model.lanAddresses.end(), x.address) !=
                       model.lanAddresses.end();
    std::string state = "Tentative";
    if (a->connected && taken) {
      state = "Duplicate";
    } else if (a->connected && !model.faults.dadPending) {
      state = "Preferred";
    }
    a->active.addresses.push_back({x.address, x.prefix, "Manual", x.skipAsSource, state});
    // The state belongs to the active store, so the persistent copy carries none.
    if (x.persistent) a->persistent.addresses.push_back({x.address, x.prefix, "Manual", x.skipAsSource, ""});
  }
  for (const engine::WindowsDefaultRoute& r : t.routes) {
    a->active.routes.push_back({r.gateway, r.metric, "NetMgmt"});
    if (r.persistent) a->persistent.routes.push_back({r.gateway, r.metric, "NetMgmt"});
  }
  if (a->dnsClients != 1) return Error("One IPv4 DNS client required before mutation");
  std::string servers;
  for (const std::string& d : t.dns) servers += (servers.empty() ? "" : ",") + d;
  json::Writer w(json::Writer::Style::kCompact);
  // Automatic DNS is stored as an empty JSON string rather than by removing the value; NameServers
  // reads both as automatic. The writer adds the quotes that the raw JSON member needs.
  w.String(t.dnsAutomatic ? "" : servers);
  a->nameServer.bytes = w.Take();
  if (t.dhcp) {
    // DHCP must be on before Renew is called, because Renew returns at once for an adapter with it
    // off.
    a->dhcp = true;
    Renew(*a);
  }
  // Address detection is judged only for a manual setup that had a link at the start; a
  // disconnected adapter is accepted with Tentative addresses.
  if (carrier && !t.dhcp) {
    bool duplicate = false, pending = false;
    for (const ModelAddress& x : a->active.addresses) {
      if (x.origin != "Manual") continue;
      duplicate = duplicate || x.state == "Duplicate";
      pending = pending || x.state != "Preferred";
    }
    // A Duplicate address also counts as pending, so this test must come first or the conflict
    // would be reported as unfinished detection after the wait.
    if (duplicate) return Error("Duplicate IPv4 address detected");
    if (pending) {
      std::this_thread::sleep_for(std::chrono::seconds(10));
      return Error("IPv4 duplicate-address detection not complete");
    }
  }
  PEXO_ASSIGN_OR_RETURN(a, Resolve(model, identity));
  // The reply is built from the changed model, not from the target, so it shows what was really
  // stored, including a lease taken on the way.
  return Snapshot(*a);
}

// ---------------------------------------------------------------------------
// Replies.

struct SnapshotReply {
  int64_t version = 1;
  WindowsSnapshot snapshot;
  static constexpr auto kJsonFields =
      json::Fields(json::Field("version", &SnapshotReply::version), json::Field("snapshot", &SnapshotReply::snapshot));
};
struct ListReply {
  int64_t version = 1;
  std::vector<WindowsSnapshot> interfaces;
  static constexpr auto kJsonFields =
      json::Fields(json::Field("version", &ListReply::version), json::Field("interfaces", &ListReply::interfaces));
};

// Damages the encoded reply as text. It relies on the text starting with an opening brace: for
// "extra-member", {"version":1,...} becomes {"extra":1,"version":1,...}. Kinds not listed here
// return the text unchanged, as Reply alters those replies before encoding.
std::string Malformed(const std::string& kind, std::string text) {
  if (kind == "empty") return "";
  if (kind == "extra-member") return "{\"extra\":1," + text.substr(1);
  if (kind == "not-json") return "not json";
  if (kind == "trailing") return text + "{}";
  if (kind == "no-snapshot") return "{\"version\":1}";
  return text;
}

// Checks the request, runs its operation on the model and encodes the answer. Of the five
// operations, only apply and restore go through Change and can set `changed`.
Result<std::string> Reply(Model& model, const json::Value& request, bool* changed) {
  const json::Value* version = request.Find("version");
  const std::string operation = Text(request.Find("operation"));
  const std::set<std::string> operations = {"list", "snapshot", "observe", "apply", "restore"};
  if (version == nullptr || !version->is_number() || version->text() != "1" || !operations.count(operation)) {
    return Error("Fixed IPv4 operation required");
  }
  // Leases are taken before the operation so that even a plain read sees them. If nothing else
  // changes the model is not saved, and the next start takes them again.
  for (ModelAdapter& a : model.adapters) Renew(a);
  const std::string& fault = model.faults.reply;
  if (operation == "list") {
    std::vector<ModelAdapter*> adapters = PhysicalEthernet(model);
    std::stable_sort(adapters.begin(), adapters.end(),
                     [](const ModelAdapter* x, const ModelAdapter* y) { return x->name < y->name; });
    ListReply reply;
    if (fault == "version") reply.version = 2;
    for (const ModelAdapter* a : adapters) {
      // One adapter that cannot be captured fails the whole list instead of being left out
      // silently.
      PEXO_ASSIGN_OR_RETURN(WindowsSnapshot s, Snapshot(*a));
      reply.interfaces.push_back(std::move(s));
    }
    PEXO_ASSIGN_OR_RETURN(std::string text, json::EncodeCompact(reply));
    return Malformed(fault, std::move(text));
  }
  SnapshotReply reply;
  if (operation == "snapshot") {
    const std::string name = Text(request.Find("interfaceName"));
    std::vector<ModelAdapter*> found;
    for (ModelAdapter* a : PhysicalEthernet(model)) {
      if (a->name == name) found.push_back(a);
    }
    // The alias must match with its case, and two adapters sharing it are refused as well as none.
    if (found.size() != 1) return Error("One exact physical Ethernet alias required");
    PEXO_ASSIGN_OR_RETURN(reply.snapshot, Snapshot(*found[0]));
  } else if (operation == "observe") {
    // Unlike "snapshot", this looks the adapter up by GUID and MAC, so it follows the card through
    // a change of alias.
    PEXO_ASSIGN_OR_RETURN(ModelAdapter * a, Resolve(model, request.Find("adapter")));
    PEXO_ASSIGN_OR_RETURN(reply.snapshot, Snapshot(*a));
  } else {
    PEXO_ASSIGN_OR_RETURN(reply.snapshot, Change(model, operation, request, changed));
  }
  // From here on only the reply is altered. An apply has already done its work on the model, so a
  // caller can meet a bad answer to a change that took place.
  if (fault == "version") reply.version = 2;
  if (fault == "other-adapter") reply.snapshot.adapter.guid = "0f2504e0-4f89-11d3-9a0c-0305e82c3301";
  if (fault == "other-alias") reply.snapshot.adapter.name += " 2";
  if (fault == "invalid-snapshot") reply.snapshot.physicalEthernet = false;
  PEXO_ASSIGN_OR_RETURN(std::string text, json::EncodeCompact(reply));
  return Malformed(fault, std::move(text));
}

// Each refusal ends the process through ExitWith, so a later step can rely on all the checks
// before it. The start is recorded first, which means that refused starts are counted too.
int Run(int argc, char** argv) {
  (void)RecordInvocation(win::GetCurrentProcessId());
  const std::vector<std::string> words = win::CommandLineToArgv(win::GetCommandLine());
  // This must come before CheckStart, which would refuse a start with -Command.
  if (words.size() == 6 && words[4] == "-Command") RunDesktopTask(words);
  if (std::string refused = CheckStart(argc, argv); !refused.empty()) ExitWith(1, "", refused);
  Result<Model> model = LoadModel();
  if (!model.ok()) ExitWith(1, "", "stand-in: " + model.status().text());

  // The bootstrap: bounded input, the script's digest, then the script.
  const std::string input = ReadInput(kMaxInput);
  Result<json::Value> document = json::Parse(input);
  if (!document.ok() || !document->is_object()) ExitWith(1, "", "Invalid JSON primitive in the host input.");
  const json::Value* script = document->Find("script");
  // The digest ties this program to one exact script. The script text is not run; Reply carries
  // out its work on the model.
  if (script == nullptr || !script->is_string() || Sha256Hex(script->text()) != PEXO_NETWORK_SCRIPT_SHA256) {
    ExitWith(1, "", "Fixed Windows host script required");
  }

  const ModelFaults& f = model->faults;
  // Faults act after the input has been read and the script checked, so a bad request is refused
  // in the usual way even while a fault is set.
  ApplyFaults(f.crash, f.hang, f.delayMs, f.stdoutBytes, f.stderrBytes, f.fail);
  if (f.failSilently) ExitWith(1, "", "");

  const json::Value* request = document->Find("request");
  static const json::Value kNull;
  bool changed = false;
  // A request that is absent is passed on as a default value, so Reply has a valid object to
  // examine.
  Result<std::string> reply = Reply(*model, request ? *request : kNull, &changed);
  // Saving comes before the reply's error is examined, because a change that failed midway must be
  // kept as well. If saving itself fails, that error is reported in place of the reply.
  if (changed) {
    if (Status st = SaveModel(*model); !st.ok()) ExitWith(1, "", "stand-in: " + st.text());
  }
  if (!reply.ok()) ExitWith(1, "", reply.status().text());
  ExitWith(0, *reply, "");
}

}  // namespace

// Writes both streams and ends the process at once. A write may take only part of the data, so the
// rest is tried again until none is left or a write fails. _exit runs no destructors or exit
// handlers, and nothing is lost in buffers since the output goes straight to the descriptors.
[[noreturn]] void ExitWith(int code, std::string_view out, std::string_view err) {
  auto write_all = [](int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = write(fd, data.data(), data.size());
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  };
  write_all(1, out);
  write_all(2, err);
  _exit(code);
}

// When several faults are set, the first in this order that ends the process wins. Only the delay
// lets the next ones follow: with delayMs 500 and a fail text, the process waits half a second and
// then exits with 1.
void ApplyFaults(bool crash, bool hang, int64_t delayMs, int64_t stdoutBytes, int64_t stderrBytes,
                 const std::string& fail) {
  if (crash) {
    // Restoring the default action makes the signal end the process even if a handler was
    // installed earlier.
    signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
  }
  if (hang) {
    while (true) pause();
  }
  if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  if (stdoutBytes > 0) ExitWith(0, std::string(static_cast<size_t>(stdoutBytes), 'o'), "");
  if (stderrBytes > 0) ExitWith(1, "", std::string(static_cast<size_t>(stderrBytes), 'e'));
  if (!fail.empty()) ExitWith(1, "", fail);
}

// Reads until the end of the input, so the sender has to close its side before a reply can come.
std::string ReadInput(size_t limit) {
  std::string input;
  char chunk[4096];
  while (true) {
    ssize_t n = read(0, chunk, sizeof chunk);
    // A signal can interrupt a read before any data arrives; that is not the end of the input, so
    // the read is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    input.append(chunk, static_cast<size_t>(n));
    // Checking after each chunk keeps memory bounded: at most one chunk of 4096 bytes is held
    // beyond the limit before the input is refused.
    if (input.size() > limit) ExitWith(1, "", "Bounded Windows host input required");
  }
  return input;
}

}  // namespace pexo::powershell

int main(int argc, char** argv) { return pexo::powershell::Run(argc, argv); }

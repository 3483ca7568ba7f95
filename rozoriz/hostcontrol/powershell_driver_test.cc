#include "rozoriz/hostcontrol/powershell_driver.h"

#include <gtest/gtest.h>

#include "core/base/sha256.h"
#include "core/base/text.h"
#include "core/platform/emulated/accounts.h"
#include "core/platform/process.h"
#include "core/platform/testing/temp_host.h"
#include "tools/powershell/model.h"

namespace pexo::hostcontrol {
namespace {

using engine::NetworkConfiguration;
using engine::WindowsAdapter;
using engine::WindowsSnapshot;
using powershell::Model;
using powershell::ModelAdapter;

constexpr char kGuid[] = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
constexpr char kGuid2[] = "6b29fc40-ca47-1067-b31d-00dd010662da";

ModelAdapter Wired() {
  ModelAdapter a;
  a.guid = kGuid;
  a.mac = "00-15-5D-01-02-03";
  a.name = "Ethernet";
  a.index = 7;
  a.dhcp = false;
  a.active.addresses = {{"10.0.0.9", 24, "Manual", false, "Preferred"},
                        {"169.254.7.7", 16, "WellKnown", false, "Preferred"},
                        {"10.0.0.4", 24, "Manual", true, "Preferred"}};
  a.active.routes = {{"10.0.0.254", 50, "NetMgmt"}, {"10.0.0.1", 25, "NetMgmt"}};
  a.persistent.addresses = {{"10.0.0.9", 24, "Manual", false, ""}};
  a.persistent.routes = {{"10.0.0.1", 25, "NetMgmt"}};
  // The bytes are JSON text, so the quotes inside the raw string belong to the value.
  a.nameServer.bytes = R"("10.0.0.53, 10.0.0.54")";
  return a;
}

// A DHCP adapter with a lease and no manual entries, also used as the template for the other
// adapters in SampleModel.
ModelAdapter Dynamic() {
  ModelAdapter a;
  a.guid = kGuid2;
  a.mac = "00-15-5D-0A-0B-0C";
  a.name = "Ethernet 2";
  a.index = 9;
  a.dhcp = true;
  a.lease = powershell::ModelLease{"192.168.1.77", 24, "192.168.1.1", {"192.168.1.1"}};
  a.nameServer.bytes = R"("")";
  return a;
}

Model SampleModel() {
  Model m;
  ModelAdapter wifi = Dynamic();
  wifi.guid = "9a1b2c3d-0000-4000-8000-000000000001";
  wifi.name = "Wi-Fi";
  wifi.medium = 9;
  ModelAdapter virt = Dynamic();
  virt.guid = "9a1b2c3d-0000-4000-8000-000000000002";
  virt.name = "vEthernet (Default Switch)";
  virt.physical = false;
  ModelAdapter hidden = Dynamic();
  hidden.guid = "9a1b2c3d-0000-4000-8000-000000000003";
  hidden.name = "Ethernet 3";
  hidden.hidden = true;
  hidden.connected = false;
  m.adapters = {Dynamic(), wifi, Wired(), virt, hidden};
  m.lanAddresses = {"10.0.0.66"};
  return m;
}

// The same adapter as Wired in the form the driver uses: the model's 00-15-5D-01-02-03 becomes
// lower case with colons.
WindowsAdapter WiredIdentity() { return {kGuid, "00:15:5d:01:02:03", "Ethernet", 7}; }

const NetworkConfiguration kManual{"manual", "10.0.0.50", 24, "10.0.0.1", {"1.1.1.1"}, true, true};

class PowerShellDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(powershell::InstallStandIn(PEXO_POWERSHELL_STANDIN).ok());
    // Changes are refused to any account but SYSTEM, so the tests run as SYSTEM unless they switch
    // the mode themselves.
    ASSERT_TRUE(win::emulated::SetConsoleMode(win::emulated::ConsoleMode::kSystem).ok());
    Save(SampleModel());
    auto d = NewWindowsNetworkDriver();
    ASSERT_TRUE(d.ok()) << d.status().text();
    driver_ = std::move(d).value();
  }

  // ASSERT_TRUE needs a function returning void, and on failure it leaves only this helper, not
  // the test that called it.
  static void Save(const Model& m) { ASSERT_TRUE(powershell::SaveModel(m).ok()); }
  static Model Load() { return powershell::LoadModel().value(); }
  // Replaces the whole fault set but keeps the adapters as the last call left them, so a
  // half-finished change survives; an empty argument clears the faults.
  static void SetFaults(const powershell::ModelFaults& f) {
    Model m = Load();
    m.faults = f;
    Save(m);
  }
  // The count grows through the whole test, so checks on a single call compare it before and
  // after.
  static size_t Starts() { return powershell::Invocations().value().size(); }

  // The code and message of a failed call.
  template <class T>
  static std::string Failure(const Result<T>& r) {
    if (r.ok()) return "ok";
    // The code goes in front only for coded errors, which lets an expected text tell a failure of
    // the run from a refusal by the driver.
    const engine::NetworkErrorNode* coded = engine::FindNetworkError(r.status());
    return (coded ? coded->code() + ": " : std::string()) + r.status().text();
  }

  // Declared first, so the temporary host exists before the other members and is destroyed after
  // them.
  win::testing::TempHost host_;
  Context ctx_ = Context::Background();
  WindowsPowerShellDriver driver_;
};

TEST_F(PowerShellDriverTest, ListSnapshotAndObserveReportTheModel) {
  auto list = driver_.List(ctx_);
  ASSERT_TRUE(list.ok()) << Failure(list);
  std::vector<std::string> names;
  for (const WindowsSnapshot& s : *list) names.push_back(s.adapter.name);
  // The names come back in sorted order, not in the order of the model.
  EXPECT_EQ(names, (std::vector<std::string>{"Ethernet", "Ethernet 2", "Ethernet 3"}));

  WindowsSnapshot wired = (*list)[0];
  EXPECT_EQ(wired.adapter, WiredIdentity());
  EXPECT_FALSE(wired.dhcp);
  EXPECT_FALSE(wired.dnsAutomatic);
  EXPECT_EQ(wired.dns, (std::vector<std::string>{"10.0.0.53", "10.0.0.54"}));
  EXPECT_EQ(wired.manualAddresses,
            (std::vector<engine::WindowsAddress>{{"10.0.0.4", 24, true, false}, {"10.0.0.9", 24, false, true}}));
  EXPECT_EQ(wired.manualDefaultRoutes,
            (std::vector<engine::WindowsDefaultRoute>{{"10.0.0.1", 25, true}, {"10.0.0.254", 50, false}}));
  // Unlike the manual lists, this one keeps the model's order and includes the link-local address.
  // The active gateway is the one with metric 25, not 50.
  EXPECT_EQ(wired.addresses, (std::vector<std::string>{"10.0.0.9/24", "169.254.7.7/16", "10.0.0.4/24"}));
  EXPECT_EQ(wired.activeGateway, "10.0.0.1");

  WindowsSnapshot dynamic = (*list)[1];
  EXPECT_TRUE(dynamic.dhcp);
  EXPECT_TRUE(dynamic.dnsAutomatic);
  EXPECT_EQ(dynamic.addresses, std::vector<std::string>{"192.168.1.77/24"});
  EXPECT_EQ(dynamic.activeDns, std::vector<std::string>{"192.168.1.1"});
  EXPECT_EQ(dynamic.activeGateway, "192.168.1.1");
  // The third adapter is the hidden one, which the model has unplugged.
  EXPECT_FALSE((*list)[2].carrier);

  // Looking the adapter up by alias and by identity must give the same snapshot as the listing.
  auto by_name = driver_.Snapshot(ctx_, "Ethernet");
  ASSERT_TRUE(by_name.ok()) << Failure(by_name);
  EXPECT_EQ(*by_name, wired);
  auto observed = driver_.Observe(ctx_, WiredIdentity());
  ASSERT_TRUE(observed.ok()) << Failure(observed);
  EXPECT_EQ(*observed, wired);
}

TEST_F(PowerShellDriverTest, RefusalsOfTheScriptAndOfTheDriver) {
  // Adds a second adapter named ETHERNET with its own GUID. A lookup that ignored letter case
  // would now find two matches for Ethernet, and the alias "ethernet" equals neither name exactly.
  Model renamed = SampleModel();
  renamed.adapters.push_back(Wired());
  renamed.adapters.back().guid = "00000000-0000-4000-8000-0000000000aa";
  renamed.adapters.back().name = "ETHERNET";
  Save(renamed);
  // Each of these identities differs from the wired one in a single field, so the failure can have
  // only that cause.
  WindowsAdapter other_mac = WiredIdentity();
  other_mac.macAddress = "00:15:5d:01:02:04";
  WindowsAdapter absent = WiredIdentity();
  absent.guid = "11111111-2222-4333-8444-555555555555";
  WindowsAdapter upper = WiredIdentity();
  upper.guid = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";

  struct Case {
    std::string what;
    std::function<Result<WindowsSnapshot>()> call;
    std::string failure;
    // Whether the refusal comes from the script, which takes one process, or from the driver
    // before it starts any.
    bool starts;
  };
  const Case cases[] = {
      {"alias letter case", [&] { return driver_.Snapshot(ctx_, "ethernet"); },
       "network_command_failed: One exact physical Ethernet alias required", true},
      {"alias of a Wi-Fi adapter", [&] { return driver_.Snapshot(ctx_, "Wi-Fi"); },
       "network_command_failed: One exact physical Ethernet alias required", true},
      {"alias with a blank", [&] { return driver_.Snapshot(ctx_, " Ethernet"); }, "invalid Windows interface name",
       false},
      {"MAC changed", [&] { return driver_.Observe(ctx_, other_mac); },
       "network_command_failed: Physical adapter MAC changed", true},
      {"absent adapter", [&] { return driver_.Observe(ctx_, absent); },
       "network_command_failed: Reviewed physical adapter is absent or ambiguous", true},
      {"upper-case GUID", [&] { return driver_.Observe(ctx_, upper); },
       "canonical physical Windows adapter identity required", false},
      {"configuration", [&] { return driver_.Apply(ctx_, WiredIdentity(), {"manual", "127.0.0.1", 8, "", {}, true, true}); },
       "supported Windows IPv4 configuration required", false},
      {"autoconnect", [&] { return driver_.Apply(ctx_, WiredIdentity(), {"auto", "", 24, "", {}, true, false}); },
       "supported Windows IPv4 configuration required", false},
      {"not the candidate", [&] { return driver_.Persist(ctx_, WiredIdentity(), kManual); },
       "persistent Windows candidate does not match", true},
  };
  for (const Case& c : cases) {
    const size_t before = Starts();
    EXPECT_EQ(Failure(c.call()), c.failure) << c.what;
    EXPECT_EQ(Starts() - before, c.starts ? 1u : 0u) << c.what;
  }
}

TEST_F(PowerShellDriverTest, ApplyPersistAndRestoreChangeTheAdapter) {
  // Taken before the first change, as the target that Restore has to reach later.
  const WindowsSnapshot before = driver_.Observe(ctx_, WiredIdentity()).value();

  // The blanks around the address are deliberate: normalizing must remove them before the request
  // is sent, and the result has to match kManual.
  auto applied = driver_.Apply(ctx_, WiredIdentity(), {"manual", " 10.0.0.50 ", 24, "10.0.0.1", {"1.1.1.1"}, true, true});
  ASSERT_TRUE(applied.ok()) << Failure(applied);
  EXPECT_TRUE(engine::windowsCandidate(true, kManual, *applied));
  // Both manual addresses are gone, including the one that was active only, while the link-local
  // address is left alone.
  EXPECT_EQ(applied->addresses, (std::vector<std::string>{"169.254.7.7/16", "10.0.0.50/24"}));
  ModelAdapter changed = *Load().Find(kGuid);
  EXPECT_EQ(changed.persistent.addresses.size(), 1u);
  EXPECT_EQ(changed.persistent.routes, (std::vector<powershell::ModelRoute>{{"10.0.0.1", 25, "NetMgmt"}}));
  EXPECT_EQ(changed.nameServer.bytes, R"("1.1.1.1")");

  auto persisted = driver_.Persist(ctx_, WiredIdentity(), kManual);
  ASSERT_TRUE(persisted.ok()) << Failure(persisted);
  // Persist only observes, so it must see exactly what Apply reported.
  EXPECT_EQ(*persisted, *applied);

  auto restored = driver_.Restore(ctx_, before);
  ASSERT_TRUE(restored.ok()) << Failure(restored);
  EXPECT_TRUE(engine::windowsSnapshotRestored(before, *restored));
  EXPECT_EQ(restored->manualAddresses, before.manualAddresses);

  // DHCP takes the lease; no manual entries stay behind.
  auto automatic = driver_.Apply(ctx_, WiredIdentity(), {"auto", "", 24, "", {}, false, true});
  ASSERT_TRUE(automatic.ok()) << Failure(automatic);
  EXPECT_TRUE(engine::windowsCandidate(true, {"auto", "", 24, "", {}, false, true}, *automatic));
}

TEST_F(PowerShellDriverTest, ChangesThatStopBeforeOrDuringTheirWork) {
  // Not SYSTEM: nothing changes.
  const Model untouched = Load();
  ASSERT_TRUE(win::emulated::SetConsoleMode(win::emulated::ConsoleMode::kElevated).ok());
  // Being elevated isn't enough; the script demands the SYSTEM account itself.
  EXPECT_EQ(Failure(driver_.Apply(ctx_, WiredIdentity(), kManual)),
            "network_command_failed: Only the enrolled SYSTEM Manager may change IPv4 settings");
  ASSERT_TRUE(win::emulated::SetConsoleMode(win::emulated::ConsoleMode::kSystem).ok());

  // A persistent address the active store lacks stops the apply before any change.
  Model drifted = untouched;
  drifted.Find(kGuid)->persistent.addresses.push_back({"10.0.0.8", 24, "Manual", false, ""});
  Save(drifted);
  EXPECT_EQ(Failure(driver_.Apply(ctx_, WiredIdentity(), kManual)),
            "network_command_failed: Persistent IPv4 data not represented by the active interface; no overwrite");
  // Comparing the complete encoded model shows that the refusal came before any write, not just
  // that the address survived.
  EXPECT_EQ(json::EncodeCompact(Load()).value(), json::EncodeCompact(drifted).value());

  // An address another host holds: detected with the cable in, not waited for without it.
  Save(untouched);
  NetworkConfiguration taken = kManual;
  taken.address = "10.0.0.66";
  EXPECT_EQ(Failure(driver_.Apply(ctx_, WiredIdentity(), taken)),
            "network_command_failed: Duplicate IPv4 address detected");
  Model unplugged = untouched;
  unplugged.Find(kGuid)->connected = false;
  Save(unplugged);
  auto offline = driver_.Apply(ctx_, WiredIdentity(), taken);
  // With no cable the conflict can't be seen, so the same address is accepted and the
  // configuration counts as applied although there is no carrier.
  ASSERT_TRUE(offline.ok()) << Failure(offline);
  EXPECT_FALSE(offline->carrier);
  EXPECT_TRUE(engine::windowsCandidate(true, taken, *offline));
}

TEST_F(PowerShellDriverTest, StatesTheScriptCannotRepresentAreRefused) {
  struct Case {
    std::function<void(ModelAdapter&)> edit;
    std::string failure;
  };
  // Each edit breaks one thing. The persistent route has metric 51 where the active one has 50,
  // the persistent address differs from its active twin only in skipAsSource, and the last DNS
  // value is a JSON list where a string is expected.
  const Case cases[] = {
      {[](ModelAdapter& a) { a.ipInterfaces = 0; }, "One local IPv4 interface required"},
      {[](ModelAdapter& a) { a.active.routes.push_back({"10.0.0.2", 5, "Local"}); },
       "Unrepresented default route protocol; no overwrite"},
      {[](ModelAdapter& a) { a.persistent.routes.push_back({"10.0.0.254", 51, "NetMgmt"}); },
       "Persistent default route not represented by the active interface; no overwrite"},
      {[](ModelAdapter& a) { a.persistent.addresses[0].skipAsSource = true; },
       "Persistent IPv4 data not represented by the active interface; no overwrite"},
      {[](ModelAdapter& a) { a.dnsClients = 2; }, "One IPv4 DNS client required"},
      {[](ModelAdapter& a) { a.registryKey = false; }, "IPv4 DNS configuration source unavailable"},
      {[](ModelAdapter& a) { a.nameServer.bytes = "[\"10.0.0.53\"]"; }, "Unrepresented DNS override"},
  };
  for (const Case& c : cases) {
    // Starts from a fresh model each time so that one edit can't hide the next. Observing is
    // enough to meet the refusal, which therefore also stops a change from starting on such a
    // state.
    Model m = SampleModel();
    c.edit(*m.Find(kGuid));
    Save(m);
    EXPECT_EQ(Failure(driver_.Observe(ctx_, WiredIdentity())), "network_command_failed: " + c.failure);
  }
}

TEST_F(PowerShellDriverTest, RestoreRepairsAChangeThatStoppedHalfway) {
  const WindowsSnapshot before = driver_.Observe(ctx_, WiredIdentity()).value();
  powershell::ModelFaults f;
  // The fault strikes after the old entries are removed and before the new ones are added, which
  // leaves the adapter with no persistent address.
  f.failAfterClear = true;
  SetFaults(f);
  EXPECT_EQ(Failure(driver_.Apply(ctx_, WiredIdentity(), kManual)),
            "network_command_failed: stand-in: New-NetIPAddress failed after the clearing step");
  EXPECT_TRUE(Load().Find(kGuid)->persistent.addresses.empty());
  // The fault is stored in the model, so it must be cleared before Restore, while the half-changed
  // adapter stays as it is.
  SetFaults({});
  auto restored = driver_.Restore(ctx_, before);
  ASSERT_TRUE(restored.ok()) << Failure(restored);
  EXPECT_TRUE(engine::windowsSnapshotRestored(before, *restored));
  // Checks the persistent store directly, beyond what the driver's own comparison says.
  EXPECT_EQ(Load().Find(kGuid)->persistent.addresses, SampleModel().Find(kGuid)->persistent.addresses);
}

TEST_F(PowerShellDriverTest, OnlyTheExactScriptRuns) {
  WindowsHostCommand command = NewWindowsHostCommand(NetworkScript()).value();
  EXPECT_LE(command.encoded_bootstrap.size(), kMaxEncodedBootstrap);

  // The bootstrap refuses a script that differs from its digest by one byte.
  WindowsHostCommand altered = command;
  // Flips one bit of the last byte but keeps the bootstrap, so the digest no longer fits the
  // script.
  altered.script.back() ^= 1;
  EXPECT_EQ(Failure(WindowsNetworkDriverFor(altered).List(ctx_)),
            "network_command_failed: Fixed Windows host script required");

  // A script changed along with its digest is not the Manager's.
  std::string other(NetworkScript());
  other.front() ^= 1;
  WindowsHostCommand foreign = NewWindowsHostCommand(other).value();
  EXPECT_EQ(Failure(WindowsNetworkDriverFor(foreign).List(ctx_)),
            "network_command_failed: stand-in: the encoded command is not the Manager's network bootstrap");
  // Both refusals happen inside the started process, not in the driver.
  EXPECT_EQ(Starts(), 2u);
}

TEST_F(PowerShellDriverTest, InputBounds) {
  const WindowsHostCommand command = NewWindowsHostCommand(NetworkScript()).value();
  // The standard-input object: {"script":"...","request":"<<<..."}; each '<' takes six bytes there.
  const size_t frame = json::EncodeCompact(std::map<std::string, std::string>{{"request", ""}, {"script", command.script}})
                           .value()
                           .size();
  // Builds a JSON string that makes the input exactly input_size bytes. With room for 100, it uses
  // 16 '<' for 96 bytes and 4 'a' for the rest, yet the request itself is only 22 bytes with its
  // quotes. That is how the input bound is reached while the request stays small.
  auto request_of = [&](size_t input_size) {
    const size_t room = input_size - frame;
    std::string body(room / 6, '<');
    body += std::string(room % 6, 'a');
    return "\"" + body + "\"";
  };
  const std::string largest = request_of(kMaxWindowsInput);
  const std::string too_large = request_of(kMaxWindowsInput + 1);
  // Otherwise the request bound would refuse it first and the next check would test the wrong
  // limit.
  ASSERT_LE(too_large.size(), kMaxWindowsRequest);

  EXPECT_EQ(Failure(driver_.Call(ctx_, too_large)), "Windows host input exceeds bound");
  EXPECT_EQ(Starts(), 0u);
  // The largest input gets through to the script, which then refuses it because a plain string
  // names no operation.
  EXPECT_EQ(Failure(driver_.Call(ctx_, largest)), "network_command_failed: Fixed IPv4 operation required");
  EXPECT_EQ(Starts(), 1u);

  // With its two quotes the request has 65537 bytes, one more than allowed.
  EXPECT_EQ(Failure(driver_.Call(ctx_, "\"" + std::string(kMaxWindowsRequest - 1, 'a') + "\"")),
            "bounded private Windows host request required");
  EXPECT_EQ(Failure(driver_.Call(ctx_, "")), "bounded private Windows host request required");
  EXPECT_EQ(Failure(driver_.Call(ctx_, "{\"version\":")), "bounded private Windows host request required");
  windowsNetworkInput huge;
  huge.operation = "snapshot";
  // The name alone fills the bound, so the JSON around it pushes the request over; call refuses it
  // before Call is reached.
  huge.interfaceName = std::string(kMaxWindowsRequest, 'x');
  EXPECT_EQ(Failure(driver_.call(ctx_, huge)), "bounded Windows IPv4 input required");
  EXPECT_EQ(Failure(WindowsPowerShellDriver().List(ctx_)), "fixed Windows IPv4 executor required");
  // None of the refusals since the last count started a process.
  EXPECT_EQ(Starts(), 1u);

  // The bootstrap's own bound, for a caller that would send more.
  win::AnonymousPipe in = win::CreatePipe().value(), err = win::CreatePipe().value();
  // Starts the process by hand, since RunWindowsHostCommand would refuse such a large input
  // itself.
  win::ProcessStartup s;
  s.application_name = command.executable;
  s.command_line = win::BuildCommandLine(command.Arguments()).value();
  s.environment = command.Environment();
  s.std_input = win::StdHandle::Of(in.read);
  s.std_error = win::StdHandle::Of(err.write);
  auto p = win::CreateProcess(s);
  ASSERT_TRUE(p.ok()) << p.status().text();
  (void)in.read.Close();
  (void)err.write.Close();
  (void)in.write.Write(std::string(kMaxWindowsInput + 1, ' '));
  (void)in.write.Close();
  // ReadAll ends only when no write end of the pipe is left open, so the parent must have closed
  // its own copy first.
  EXPECT_EQ(err.read.ReadAll().value(), "Bounded Windows host input required");
  EXPECT_EQ(win::WaitForSingleObject(p->process, win::wait::kInfinite).value(), win::wait::kObject0);
  EXPECT_EQ(win::GetExitCodeProcess(p->process).value(), 1u);
}

TEST_F(PowerShellDriverTest, FailedRunsAndMalformedReplies) {
  powershell::ModelFaults f;
  struct Case {
    std::string what;
    powershell::ModelFaults faults;
    std::string failure;
    bool list = false;
  };
  // Begins with no faults and applies one edit, so a case carries nothing over from another.
  auto with = [](std::function<void(powershell::ModelFaults&)> edit) {
    powershell::ModelFaults f;
    edit(f);
    return f;
  };
  const std::string e300(300, 'e');
  // Failures of the run carry the network_command_failed code, while malformed replies come from a
  // run that succeeded and get plain errors. The error flood is 3 MiB against a bound of 1 MiB,
  // yet its first 300 bytes still make the message; the output flood is a single byte over the
  // bound.
  const Case cases[] = {
      {"400 bytes of error", with([](auto& f) { f.fail = "  \n" + std::string(300, 'x') + std::string(100, 'y'); }),
       "network_command_failed: " + std::string(300, 'x')},
      {"silent exit 1", with([](auto& f) { f.failSilently = true; }),
       "network_command_failed: Operazione IPv4 Windows non riuscita"},
      {"crash", with([](auto& f) { f.crash = true; }), "network_command_failed: Operazione IPv4 Windows non riuscita"},
      {"standard error flood", with([](auto& f) { f.stderrBytes = 3 << 20; }), "network_command_failed: " + e300},
      {"standard output flood", with([](auto& f) { f.stdoutBytes = (1 << 20) + 1; }),
       "network_command_failed: Operazione IPv4 Windows non riuscita"},
      {"nothing printed", with([](auto& f) { f.reply = "empty"; }), "bounded Windows network result required"},
      {"not JSON", with([](auto& f) { f.reply = "not-json"; }), "strict Windows network result required"},
      {"two values", with([](auto& f) { f.reply = "trailing"; }), "strict Windows network result required"},
      {"extra member", with([](auto& f) { f.reply = "extra-member"; }), "strict Windows network result required"},
      {"invalid snapshot", with([](auto& f) { f.reply = "invalid-snapshot"; }), "strict Windows network result required"},
      {"version 2", with([](auto& f) { f.reply = "version"; }), "observed physical Windows IPv4 result required"},
      {"no snapshot", with([](auto& f) { f.reply = "no-snapshot"; }), "observed physical Windows IPv4 result required"},
      {"other adapter", with([](auto& f) { f.reply = "other-adapter"; }),
       "Windows executor returned another physical adapter"},
      {"list version 2", with([](auto& f) { f.reply = "version"; }), "complete Windows network inventory required", true},
      {"list extra member", with([](auto& f) { f.reply = "extra-member"; }), "strict Windows network result required",
       true},
  };
  for (const Case& c : cases) {
    SetFaults(c.faults);
    if (c.list) {
      EXPECT_EQ(Failure(driver_.List(ctx_)), c.failure) << c.what;
    } else {
      EXPECT_EQ(Failure(driver_.Observe(ctx_, WiredIdentity())), c.failure) << c.what;
    }
  }
  // Only Snapshot compares the alias, so this reply needs a lookup by name to be refused.
  SetFaults(with([](auto& f) { f.reply = "other-alias"; }));
  EXPECT_EQ(Failure(driver_.Snapshot(ctx_, "Ethernet")), "Windows executor returned a different interface alias");

  // More adapters than an inventory may hold.
  Model crowded = SampleModel();
  // The 256 copies join the three adapters that are already listable, which makes 259. Saving the
  // new model also drops the fault set above.
  for (uint32_t i = 0; i < kMaxWindowsInventory; ++i) {
    ModelAdapter a = Dynamic();
    a.index = 100 + i;
    a.name = "Ethernet x" + std::to_string(i);
    crowded.adapters.push_back(a);
  }
  Save(crowded);
  EXPECT_EQ(Failure(driver_.List(ctx_)), "complete Windows network inventory required");
}

TEST_F(PowerShellDriverTest, AHungScriptIsKilledAtTheTimeLimit) {
  powershell::ModelFaults f;
  f.hang = true;
  SetFaults(f);
  WindowsHostCommand command = NewWindowsHostCommand(NetworkScript()).value();
  // Shortened from 35 seconds so that the test doesn't wait for the real limit.
  command.time_limit = std::chrono::milliseconds(1500);
  EXPECT_EQ(Failure(WindowsNetworkDriverFor(command).List(ctx_)),
            "network_command_failed: Operazione IPv4 Windows non riuscita");
  // The caller's deadline bounds the call too.
  Context soon = Context::WithTimeout(ctx_, std::chrono::milliseconds(500));
  // driver_ still has the full 35 seconds, so only the caller's 500 milliseconds can end this call
  // in time.
  EXPECT_EQ(Failure(driver_.List(soon)), "network_command_failed: Operazione IPv4 Windows non riuscita");

  // A script killed at the short deadline may not have recorded itself yet;
  // none of them may run on.
  std::vector<uint32_t> pids = powershell::Invocations().value();
  // Two scripts were started; the first had time enough to record itself, and the second may not
  // have.
  ASSERT_GE(pids.size(), 1u);
  ASSERT_LE(pids.size(), 2u);
  Result<std::vector<win::ProcessEntry>> running = win::CreateProcessSnapshot();
  ASSERT_TRUE(running.ok());
  for (const win::ProcessEntry& e : *running) {
    EXPECT_NE(AsciiLower(e.exe_file), "powershell.exe") << e.pid;
  }
  for (uint32_t pid : pids) {
    auto h = win::OpenProcess(win::kProcessQueryLimitedInformation | win::kSynchronize, pid);
    ASSERT_TRUE(h.ok()) << h.status().text();
    // A wait of zero doesn't block, so this succeeds only if the process has already ended. The
    // exit code below must be 1, not the 0 of a normal end.
    EXPECT_EQ(win::WaitForSingleObject(*h, 0).value(), win::wait::kObject0);
    EXPECT_EQ(win::GetExitCodeProcess(*h).value(), 1u);
  }
}

}  // namespace
}  // namespace pexo::hostcontrol

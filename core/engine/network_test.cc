/*
 * Holds the network configuration and snapshot functions to exact results, using tables whose rows
 * pair one input with the expected message or verdict. Configurations come first, by decoding and
 * by the Windows normalisation, then interface names and adapter identity, then whole snapshots:
 * decoding, the public view and the two comparisons. The snapshot tests start from SampleSnapshot,
 * which embeds SampleAdapter, and edit a fresh copy, so cases do not affect one another. A value
 * changed in those two builders shifts expected texts and replacement patterns in several tests.
 */
#include "core/engine/network.h"

#include <gtest/gtest.h>

#include <functional>

namespace pexo::engine {
namespace {

TEST(NetworkConfigurationTest, DecodesWithDefaultsAndExactMessages) {
  struct Case {
    std::string json;
    std::string error;  // empty: decodes
  };
  // The first two rows must stay first, because they are decoded again by index after the loop. A
  // null document reports the same absent method as an empty object, while a null method is an
  // invalid field. A repeated prefix is refused even though 0 and 32 are both within the range
  // that 33 and -1 fall outside.
  const Case cases[] = {
      {R"({"method":"manual","address":" 10.0.0.5\t"})", ""},
      {R"({"method":"auto","dns":[" 1.1.1.1 "],"gateway":" 10.0.0.1 ","unknown":[1]})", ""},
      {R"({"method":"manual","address":"10.0.0.5","prefix":0,"defaultRoute":false,"prefix":32})", "duplicate JSON property"},
      {R"({})", "Campo richiesto: method"},
      {"null", "Campo richiesto: method"},
      {R"({"method":null})", "Campo non valido: method"},
      {R"({"method":"auto","address":"10.0.0.5"})", "Indirizzo IPv4 non valido per la modalita scelta"},
      {R"({"method":"manual"})", "Indirizzo IPv4 non valido per la modalita scelta"},
      {R"({"method":"manual","address":"  "})", "Indirizzo IPv4 non valido per la modalita scelta"},
      {R"({"method":"manual","address":"::ffff:10.0.0.5"})", "Indirizzo IPv4 non valido per la modalita scelta"},
      {R"({"method":"manual","address":"010.0.0.5"})", "Indirizzo IPv4 non valido per la modalita scelta"},
      {R"({"method":"manual","address":"10.0.0.256"})", "Indirizzo IPv4 non valido per la modalita scelta"},
      {R"({"method":"manual","address":"10.0.0.5","gateway":"10.0.0"})",
       "Indirizzo IPv4 non valido per la modalita scelta"},
      {R"({"method":"auto","dns":["1.1.1.1","1.1.1.2","1.1.1.3","1.1.1.4","1.1.1.5"]})",
       "Configurazione IPv4 non valida"},
      {R"({"method":"auto","dns":[""]})", "DNS IPv4 non valido"},
      {R"({"method":"auto","dns":["1.1.1.1."]})", "DNS IPv4 non valido"},
      {R"({"method":"dhcp"})", "Configurazione IPv4 non valida"},
      {R"({"method":"manual","address":"10.0.0.5","prefix":33})", "Configurazione IPv4 non valida"},
      {R"({"method":"manual","address":"10.0.0.5","prefix":-1})", "Configurazione IPv4 non valida"},
      {R"({"method":"manual","address":"10.0.0.5","prefix":"24"})", "json: cannot decode string into int64 at prefix"},
      {R"(["method"])", "json: cannot decode array into object"},
  };
  for (const Case& c : cases) {
    Result<NetworkConfiguration> r = DecodeNetworkConfiguration(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.json << ": " << r.status().text();
    } else {
      // An accepted input yields an empty string here, so a row that expects a message also fails
      // when the input is wrongly accepted.
      EXPECT_EQ(r.ok() ? "" : r.status().text(), c.error) << c.json;
    }
  }
  // The input gives just method and address, so this shows the defaults: prefix 24, no gateway, no
  // DNS, and both flags true. The space and the tab around the address are trimmed.
  NetworkConfiguration manual = DecodeNetworkConfiguration(cases[0].json).value();
  EXPECT_EQ(manual, (NetworkConfiguration{"manual", "10.0.0.5", 24, "", {}, true, true}));
  // Automatic mode keeps a gateway, trims DNS entries as well, and ignores the member called
  // unknown instead of refusing it.
  NetworkConfiguration automatic = DecodeNetworkConfiguration(cases[1].json).value();
  EXPECT_EQ(automatic, (NetworkConfiguration{"auto", "", 24, "10.0.0.1", {"1.1.1.1"}, true, true}));
}

// The Windows rules take a configuration already held in a struct and report failures through a
// coded error node, not just a text.
TEST(NetworkConfigurationTest, WindowsNormalisationIsCodedAndStricter) {
  struct Case {
    NetworkConfiguration configuration;
    std::string error;
  };
  const Case cases[] = {
      {{"manual", " 10.0.0.5 ", 16, "10.0.0.1", {"127.0.0.1"}, false, true}, ""},
      {{"manual", "127.0.0.1", 8, "", {}, true, true}, "Indirizzo unicast IPv4 Windows non valido"},
      {{"manual", "10.0.0.5", 24, "224.0.0.1", {}, true, true}, "Indirizzo unicast IPv4 Windows non valido"},
      {{"manual", "0.0.0.0", 24, "", {}, true, true}, "Indirizzo unicast IPv4 Windows non valido"},
      {{"auto", "", 24, "", {"0.0.0.0"}, true, true}, "DNS unicast IPv4 Windows non valido"},
      {{"auto", "", 24, "", {"239.1.1.1"}, true, true}, "DNS unicast IPv4 Windows non valido"},
      {{"static", "", 24, "", {}, true, true}, "Configurazione IPv4 non valida"},
      {{"auto", "10.0.0.5", 24, "", {}, true, true}, "Configurazione IPv4 non valida"},
  };
  for (const Case& c : cases) {
    Result<NetworkConfiguration> r = normalizeWindowsConfiguration(c.configuration);
    // The values below belong to the single accepted row, so another accepted row would need its
    // own expected address and DNS list.
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.status().text();
      EXPECT_EQ(r->address, "10.0.0.5");
      EXPECT_EQ(r->dns, std::vector<std::string>{"127.0.0.1"});
      continue;
    }
    // The rest of the body reads the error, so a wrongly accepted row must stop the test here.
    ASSERT_FALSE(r.ok()) << c.configuration.address;
    // The code is the same for each refused row and the text tells them apart; callers can
    // therefore branch on the code. The null check must come before the node is used.
    const NetworkErrorNode* coded = FindNetworkError(r.status());
    ASSERT_NE(coded, nullptr) << r.status().text();
    EXPECT_EQ(coded->code(), "invalid_network_configuration");
    EXPECT_EQ(r.status().text(), c.error);
  }
  // The loopback address passes the engine's own rules.
  EXPECT_TRUE(normalizeConfiguration({"manual", "127.0.0.1", 8, "", {}, true, true}).ok());
}

TEST(NetworkInterfaceNameTest, PerPlatformRules) {
  struct Case {
    std::string name;
    std::string platform;
    bool valid;
  };
  // Windows names may hold inner spaces, parentheses and accented letters, up to 128 bytes of
  // plain ASCII; 129 is refused. The refused ones include a trailing no-break space, the control
  // characters U+007F and U+0085, and a byte that is not UTF-8. Linux refuses the space that
  // Windows allows and a name of 33 characters, and eth0 is refused on a platform that is neither.
  const Case cases[] = {
      {"Ethernet 2", "windows", true},
      {"Connessione alla rete locale (LAN) \xc3\xa8", "windows", true},
      {std::string(128, 'a'), "windows", true},
      {std::string(129, 'a'), "windows", false},
      {"", "windows", false},
      {" Ethernet", "windows", false},
      {"Ethernet\xc2\xa0", "windows", false},
      {"Ether:net", "windows", false},
      {"a/b", "windows", false},
      {"a|b", "windows", false},
      {"a\x7f", "windows", false},
      {"a\xc2\x85z", "windows", false},
      {"bad\xff", "windows", false},
      {"eth0.100_a-b", "linux", true},
      {"Ethernet 2", "linux", false},
      {std::string(33, 'a'), "linux", false},
      {"eth0", "darwin", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidNetworkInterfaceName(c.name, c.platform), c.valid) << c.name;
}

// A valid identity in canonical form: lower-case GUID without braces, lower-case MAC with colons.
// The order of the values is guid, macAddress, name, index.
WindowsAdapter SampleAdapter() { return {"3f2504e0-4f89-11d3-9a0c-0305e82c3301", "00:15:5d:01:02:03", "Ethernet", 7}; }

TEST(WindowsAdapterTest, CanonicalIdentityOnly) {
  struct Case {
    std::function<void(WindowsAdapter&)> edit;
    bool valid;
  };
  // Each edit breaks one rule of a valid adapter. The index runs from 1 to 2147483647, so 0 and
  // 2147483648 sit just outside. The address starting with 01 is refused because the lowest bit of
  // its first octet marks a group address, not one adapter.
  const Case cases[] = {
      {[](WindowsAdapter&) {}, true},
      {[](WindowsAdapter& a) { a.index = 2147483647; }, true},
      {[](WindowsAdapter& a) { a.macAddress = "00:15:5D:01:02:03"; }, false},
      {[](WindowsAdapter& a) { a.macAddress = "00-15-5d-01-02-03"; }, false},
      {[](WindowsAdapter& a) { a.macAddress = "01:00:5e:00:00:01"; }, false},
      {[](WindowsAdapter& a) { a.macAddress = "00:00:00:00:00:00"; }, false},
      {[](WindowsAdapter& a) { a.macAddress = "00:15:5d:01:02:03:04:05"; }, false},
      {[](WindowsAdapter& a) { a.guid = "3F2504E0-4F89-11D3-9A0C-0305E82C3301"; }, false},
      {[](WindowsAdapter& a) { a.guid = "{3f2504e0-4f89-11d3-9a0c-0305e82c3301}"; }, false},
      {[](WindowsAdapter& a) { a.guid = "00000000-0000-0000-0000-000000000000"; }, false},
      {[](WindowsAdapter& a) { a.index = 0; }, false},
      {[](WindowsAdapter& a) { a.index = 2147483648u; }, false},
      {[](WindowsAdapter& a) { a.name = "Ether:net"; }, false},
  };
  // The edits are functions and cannot be printed, so a failure is identified by the row's
  // position in the table.
  for (size_t i = 0; i < std::size(cases); ++i) {
    WindowsAdapter a = SampleAdapter();
    cases[i].edit(a);
    Status st = a.Validate();
    EXPECT_EQ(st.ok(), cases[i].valid) << "case " << i;
    if (!st.ok()) {
      // Validate gives one text for each kind of defect in the table, so the message does not say
      // which field was wrong.
      EXPECT_EQ(st.text(), "canonical physical Windows adapter identity required");
    }
  }
}

WindowsSnapshot SampleSnapshot() {
  WindowsSnapshot s;
  s.adapter = SampleAdapter();
  s.physicalEthernet = true;
  s.carrier = true;
  s.dhcp = false;
  s.dnsAutomatic = false;
  s.dns = {"10.0.0.53", "127.0.0.1"};
  s.manualAddresses = {{"10.0.0.5", 24, false, true}, {"10.0.1.5", 16, true, false}};
  s.manualDefaultRoutes = {{"10.0.0.1", 25, true}};
  s.addresses = {"10.0.0.5/24", "10.0.1.5/16", "169.254.3.4/16"};
  s.activeDns = {"10.0.0.53", "127.0.0.1"};
  s.activeGateway = "10.0.0.1";
  return s;
}

// The compact form has no spaces between tokens, which the search strings in the decoding test
// depend on.
std::string Encode(const WindowsSnapshot& s) { return json::EncodeCompact(s).value(); }

TEST(WindowsSnapshotTest, DecodingAndCheckMessages) {
  const std::string base = Encode(SampleSnapshot());
  // Edits the struct before encoding, so the JSON keeps the right shape and just the value is
  // wrong.
  auto edited = [](std::function<void(WindowsSnapshot&)> edit) {
    WindowsSnapshot s = SampleSnapshot();
    edit(s);
    return Encode(s);
  };
  // Edits the encoded text instead, for shapes the struct cannot express, such as an absent or
  // extra member. It replaces the first occurrence alone. A pattern that is not found fails the
  // test and returns the base text, since replacing at npos would throw.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string out = base;
    size_t at = out.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? out : out.replace(at, from.size(), to);
  };
  struct Case {
    std::string json;
    std::string error;
  };
  // The message shows which stage refused the input. The row with a null dns also has an unknown
  // member x, yet it reports the null, so the presence check comes before the strict decoding. A
  // metric of -1 already fails in decoding, while 65536 decodes and is then refused as a route.
  // Prefix 33 likewise decodes and fails the address check.
  const Case cases[] = {
      {base, ""},
      {"[]", "complete Windows IPv4 snapshot required"},
      {"{", "complete Windows IPv4 snapshot required"},
      {base + " {}", "complete Windows IPv4 snapshot required"},
      {replaced(R"(,"activeGateway":"10.0.0.1")", ""), "missing or null Windows IPv4 snapshot member: activeGateway"},
      {replaced(R"("dns":[)", R"("dns":null,"x":[)"), "missing or null Windows IPv4 snapshot member: dns"},
      {replaced(R"("carrier":true)", R"("carrier":true,"wifi":false)"), "strict Windows network result required"},
      {replaced(R"("skipAsSource":true,)", ""), "strict Windows network result required"},
      {replaced(R"("index":7)", R"("index":7,"mtu":1500)"), "strict Windows network result required"},
      {replaced(R"("metric":25)", R"("metric":-1)"), "strict Windows network result required"},
      {edited([](WindowsSnapshot& s) { s.adapter.guid = "3F2504E0-4F89-11D3-9A0C-0305E82C3301"; }),
       "canonical physical Windows adapter identity required"},
      {edited([](WindowsSnapshot& s) { s.physicalEthernet = false; }),
       "bounded complete physical Ethernet snapshot required"},
      {edited([](WindowsSnapshot& s) { s.dns = {"1.1.1.1", "1.1.1.2", "1.1.1.3", "1.1.1.4", "1.1.1.5"}; }),
       "bounded complete physical Ethernet snapshot required"},
      {edited([](WindowsSnapshot& s) { s.activeGateway = "127.0.0.1"; }),
       "bounded complete physical Ethernet snapshot required"},
      {edited([](WindowsSnapshot& s) { s.addresses.assign(65, "10.0.0.5/24"); }),
       "bounded complete physical Ethernet snapshot required"},
      {edited([](WindowsSnapshot& s) { s.manualAddresses[1].address = "10.0.0.5"; }),
       "invalid or duplicate manual Windows IPv4 address"},
      {edited([](WindowsSnapshot& s) { s.manualAddresses[1].prefix = 33; }),
       "invalid or duplicate manual Windows IPv4 address"},
      {edited([](WindowsSnapshot& s) { s.manualAddresses[1].address = "127.0.0.2"; }),
       "invalid or duplicate manual Windows IPv4 address"},
      {edited([](WindowsSnapshot& s) { s.manualDefaultRoutes[0].metric = 65536; }),
       "invalid or duplicate manual Windows default route"},
      {edited([](WindowsSnapshot& s) { s.manualDefaultRoutes.push_back({"10.0.0.1", 1, false}); }),
       "invalid or duplicate manual Windows default route"},
      {edited([](WindowsSnapshot& s) { s.dns = {"10.0.0.53", "10.0.0.53"}; }),
       "invalid or duplicate Windows DNS server"},
      {edited([](WindowsSnapshot& s) {
         // One valid server avoids the count and duplicate refusals, so what is left to refuse is
         // the pairing of automatic DNS with a stored server.
         s.dnsAutomatic = true;
         s.dns = {"10.0.0.53"};
       }),
       "automatic Windows DNS must not snapshot a dynamic lease as an override"},
      {edited([](WindowsSnapshot& s) { s.addresses[0] = "10.0.0.5"; }), "invalid observed Windows IPv4 address"},
      {edited([](WindowsSnapshot& s) { s.addresses[0] = "10.0.0.5/024"; }), "invalid observed Windows IPv4 address"},
      {edited([](WindowsSnapshot& s) { s.addresses[0] = "10.0.0.5/33"; }), "invalid observed Windows IPv4 address"},
      {edited([](WindowsSnapshot& s) { s.activeDns = {"0.0.0.0"}; }), "invalid active Windows DNS server"},
  };
  for (const Case& c : cases) {
    Result<WindowsSnapshot> r = UnmarshalWindowsSnapshot(c.json);
    EXPECT_EQ(r.ok() ? "" : r.status().text(), c.error) << c.json;
  }
  // Besides being accepted, the base text must give back an equal record, so no field is lost or
  // swapped on the way.
  EXPECT_EQ(UnmarshalWindowsSnapshot(base).value(), SampleSnapshot());
}

// A small envelope for decodeWindowsReply, which fills a record supplied by the caller. The field
// list ties the JSON names to the members and lets the snapshot be decoded as a nested record.
struct Reply {
  int version = 0;
  WindowsSnapshot snapshot;
  static constexpr auto kJsonFields =
      json::Fields(json::Field("version", &Reply::version), json::Field("snapshot", &Reply::snapshot));
};

TEST(WindowsSnapshotTest, AddressesRoutesAndRepliesDecodeStrictly) {
  // An absent member is reported by name instead of being read as false.
  EXPECT_EQ(UnmarshalWindowsAddress(R"({"address":"10.0.0.5","prefix":24,"skipAsSource":false})").status().text(),
            "missing or null Windows IPv4 snapshot member: persistent");
  // Null is treated like absence, so a null metric does not become zero.
  EXPECT_EQ(UnmarshalWindowsDefaultRoute(R"({"gateway":"10.0.0.1","metric":null,"persistent":true})").status().text(),
            "missing or null Windows IPv4 snapshot member: metric");
  EXPECT_EQ(UnmarshalWindowsDefaultRoute(R"({"gateway":"10.0.0.1","metric":1,"persistent":true})").value(),
            (WindowsDefaultRoute{"10.0.0.1", 1, true}));

  // The snapshot is already JSON text, so it is spliced into the envelope without quoting.
  const std::string good = R"({"version":1,"snapshot":)" + Encode(SampleSnapshot()) + "}";
  Reply r;
  EXPECT_TRUE(decodeWindowsReply(good, r).ok());
  EXPECT_EQ(r.snapshot, SampleSnapshot());
  struct Case {
    std::string bytes;
    std::string error;
  };
  // The oversized input is one byte above the limit, and its message shows that the size is tested
  // before the content. Two replies in a row are refused as trailing data. An empty nested
  // snapshot gives the general strict message, not the one naming a member that direct decoding
  // would give.
  const Case cases[] = {
      {"", "bounded Windows network result required"},
      {std::string(kMaxWindowsReply + 1, ' '), "bounded Windows network result required"},
      {good + good, "strict Windows network result required"},
      {R"({"version":1,"extra":0})", "strict Windows network result required"},
      {R"({"version":1,"snapshot":{}})", "strict Windows network result required"},
  };
  for (const Case& c : cases) {
    Reply out;
    // The text is cut to 60 bytes so that a failure of the oversized row does not flood the log.
    EXPECT_EQ(decodeWindowsReply(c.bytes, out).text(), c.error) << c.bytes.substr(0, 60);
  }
}

// The public view is derived from the snapshot, and its JSON form is fixed here down to member
// order.
TEST(WindowsSnapshotTest, PublicInterface) {
  WindowsSnapshot s = SampleSnapshot();
  s.carrier = false;
  s.ignoreDefaultRoutes = true;
  Interface i = s.publicInterface();
  EXPECT_EQ(json::EncodeCompact(i).value(),
            R"({"name":"Ethernet","macAddress":"00:15:5d:01:02:03","state":"disconnected","carrier":false,)"
            R"("connectionName":"Ethernet","connectionUuid":"3f2504e0-4f89-11d3-9a0c-0305e82c3301",)"
            R"("addresses":["10.0.0.5/24","10.0.1.5/16","169.254.3.4/16"],"gateway":"10.0.0.1",)"
            R"("dns":["10.0.0.53","127.0.0.1"],"configuration":{"method":"manual","address":"10.0.0.5",)"
            R"("prefix":24,"gateway":"10.0.0.1","dns":["10.0.0.53","127.0.0.1"],"defaultRoute":false,)"
            R"("autoconnect":true}})");
  // The manual address and route are still in the snapshot, but with DHCP the configuration leaves
  // address and gateway empty and reports prefix 24. The configured DNS servers are kept, and
  // defaultRoute stays false because ignoreDefaultRoutes is still set.
  s.dhcp = true;
  s.carrier = true;
  i = s.publicInterface();
  EXPECT_EQ(i.state, "connected");
  EXPECT_EQ(i.configuration, (NetworkConfiguration{"auto", "", 24, "", {"10.0.0.53", "127.0.0.1"}, false, true}));
}

TEST(WindowsSnapshotTest, RestoredMatch) {
  struct Case {
    std::string what;
    std::function<void(WindowsSnapshot&)> edit;
    bool match;
  };
  // Manual addresses match in either order, but DNS servers must keep theirs, since their order is
  // a preference. The adapter may come back with another name or index, while another MAC is a
  // different device. A restored snapshot that breaks the snapshot rules does not match.
  const Case cases[] = {
      {"same", [](WindowsSnapshot&) {}, true},
      {"addresses in another order",
       [](WindowsSnapshot& s) { std::swap(s.manualAddresses[0], s.manualAddresses[1]); }, true},
      {"carrier, name, index and active values",
       [](WindowsSnapshot& s) {
         // These values describe the present state of the link and not the settings to be put
         // back, so differing or empty ones are tolerated.
         s.carrier = false;
         s.adapter.name = "Ethernet 3";
         s.adapter.index = 9;
         s.addresses.clear();
         s.activeDns.clear();
         s.activeGateway.clear();
       },
       true},
      {"dhcp", [](WindowsSnapshot& s) { s.dhcp = true; }, false},
      {"ignore default routes", [](WindowsSnapshot& s) { s.ignoreDefaultRoutes = true; }, false},
      {"dns order", [](WindowsSnapshot& s) { std::swap(s.dns[0], s.dns[1]); }, false},
      {"address persistence", [](WindowsSnapshot& s) { s.manualAddresses[1].persistent = true; }, false},
      {"route metric", [](WindowsSnapshot& s) { s.manualDefaultRoutes[0].metric = 1; }, false},
      {"route missing", [](WindowsSnapshot& s) { s.manualDefaultRoutes.clear(); }, false},
      {"other MAC", [](WindowsSnapshot& s) { s.adapter.macAddress = "00:15:5d:01:02:04"; }, false},
      {"invalid", [](WindowsSnapshot& s) { s.physicalEthernet = false; }, false},
  };
  for (const Case& c : cases) {
    WindowsSnapshot restored = SampleSnapshot();
    c.edit(restored);
    EXPECT_EQ(windowsSnapshotRestored(SampleSnapshot(), restored), c.match) << c.what;
  }
}

// windowsCandidate judges whether a snapshot shows the requested configuration in effect. Its
// first argument says whether the settings must also be persistent.
TEST(WindowsSnapshotTest, CandidateMatch) {
  const NetworkConfiguration manual{"manual", "10.0.0.5", 24, "10.0.0.1", {"10.0.0.53"}, true, true};
  const NetworkConfiguration automatic{"auto", "", 24, "", {}, true, true};
  // Cuts the sample down to what the manual configuration asks for. The observed addresses and
  // active DNS servers still hold extra entries from the sample, and the match in the first row
  // shows that these do not count against it.
  auto candidate = [] {
    WindowsSnapshot s = SampleSnapshot();
    s.dns = {"10.0.0.53"};
    s.manualAddresses = {{"10.0.0.5", 24, false, true}};
    s.manualDefaultRoutes = {{"10.0.0.1", 25, true}};
    return s;
  };
  // The DHCP counterpart, with DNS automatic and the manual lists empty. The active gateway stays,
  // as a lease may supply one.
  auto dhcp = [] {
    WindowsSnapshot s = SampleSnapshot();
    s.dhcp = true;
    s.dnsAutomatic = true;
    s.dns.clear();
    s.manualAddresses.clear();
    s.manualDefaultRoutes.clear();
    return s;
  };
  // The snapshot is built by a function when the row runs. The row lambdas capture the two
  // builders by reference, so they must not outlive this test.
  struct Case {
    std::string what;
    NetworkConfiguration configuration;
    bool persistent;
    std::function<WindowsSnapshot()> snapshot;
    bool match;
  };
  const Case cases[] = {
      {"manual", manual, true, candidate, true},
      {"link down, no active gateway",
       manual, true,
       [&] {
         // Without a carrier the route cannot be active, so an empty active gateway is accepted as
         // long as the configured route is there.
         WindowsSnapshot s = candidate();
         s.carrier = false;
         s.activeGateway.clear();
         return s;
       },
       true},
      {"link up, other active gateway", manual, true,
       [&] {
         WindowsSnapshot s = candidate();
         s.activeGateway = "10.0.0.254";
         return s;
       },
       false},
      {"not persistent", manual, true,
       [&] {
         WindowsSnapshot s = candidate();
         s.manualAddresses[0].persistent = false;
         return s;
       },
       false},
      {"not persistent, not asked", manual, false,
       [&] {
         // The same lack of persistence on address and route is accepted once it is not asked for.
         WindowsSnapshot s = candidate();
         s.manualAddresses[0].persistent = false;
         s.manualDefaultRoutes[0].persistent = false;
         return s;
       },
       true},
      {"route not persistent", manual, true,
       [&] {
         // Address and route are judged separately: a persistent address does not make up for a
         // temporary route.
         WindowsSnapshot s = candidate();
         s.manualDefaultRoutes[0].persistent = false;
         return s;
       },
       false},
      {"skip as source", manual, false,
       [&] {
         WindowsSnapshot s = candidate();
         s.manualAddresses[0].skipAsSource = true;
         return s;
       },
       false},
      {"second address", manual, false,
       [&] {
         // The requested address is present, but one extra manual address is enough to refuse the
         // match.
         WindowsSnapshot s = candidate();
         s.manualAddresses.push_back({"10.0.0.6", 24, false, true});
         return s;
       },
       false},
      {"other prefix", manual, false,
       [&] {
         WindowsSnapshot s = candidate();
         s.manualAddresses[0].prefix = 16;
         return s;
       },
       false},
      {"dns order", {"manual", "10.0.0.5", 24, "10.0.0.1", {"10.0.0.53", "10.0.0.54"}, true, true}, false,
       [&] {
         // Both servers are the requested ones, in reverse order, which changes which is asked
         // first.
         WindowsSnapshot s = candidate();
         s.dns = {"10.0.0.54", "10.0.0.53"};
         return s;
       },
       false},
      {"no default route", {"manual", "10.0.0.5", 24, "10.0.0.1", {"10.0.0.53"}, false, true}, false,
       [&] {
         // The configuration still names a gateway, but with defaultRoute false it is not expected
         // as a route. The snapshot must show the opposite: default routes ignored and no gateway
         // active.
         WindowsSnapshot s = candidate();
         s.ignoreDefaultRoutes = true;
         s.manualDefaultRoutes.clear();
         s.activeGateway.clear();
         return s;
       },
       true},
      {"no default route but an active gateway",
       {"manual", "10.0.0.5", 24, "10.0.0.1", {"10.0.0.53"}, false, true}, false,
       [&] {
         WindowsSnapshot s = candidate();
         s.ignoreDefaultRoutes = true;
         s.manualDefaultRoutes.clear();
         return s;
       },
       false},
      {"dhcp", automatic, true, dhcp, true},
      {"dhcp with a manual route", automatic, true,
       [&] {
         // A static route left over from an earlier manual setup would compete with the leased
         // one, so it rules out a match.
         WindowsSnapshot s = dhcp();
         s.manualDefaultRoutes = {{"10.0.0.1", 25, true}};
         return s;
       },
       false},
      {"dhcp expected, manual found", automatic, true, candidate, false},
      {"dns automatic expected", automatic, true,
       [&] {
         // An empty server list is not enough: when the configuration names no DNS servers, the
         // adapter must be set to automatic.
         WindowsSnapshot s = dhcp();
         s.dnsAutomatic = false;
         return s;
       },
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(windowsCandidate(c.persistent, c.configuration, c.snapshot()), c.match) << c.what;
  }
}

}  // namespace
}  // namespace pexo::engine

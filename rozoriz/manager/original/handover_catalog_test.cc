/*
 * Checks the catalog, request and report rules, the catalog digest and the redacted proof text.
 * The builders stack up: leaves and groups make one valid catalog, the catalog goes into a valid
 * request, and the matching report is derived from that request. Table cases then start from a
 * fresh valid object, change one thing and compare the outcome. Expected errors are exact texts,
 * so the tests also fix which rule answers first when several could.
 */
#include "rozoriz/manager/original/handover_catalog.h"

#include <gtest/gtest.h>

#include "core/base/sha256.h"

#include <functional>

namespace pexo::manager::original {
namespace {

// Success becomes an empty text, which lets a table case state its expected outcome in one string.
std::string Text(const Status& st) { return st.ok() ? "" : st.text(); }

// The defaults give a valid Boolean command. The off argument is raw JSON, so a string value has
// to bring its own quotes, as "\"off\"" does.
Leaf MakeLeaf(std::string machine, std::string command, std::string off = "false", std::string type = "Boolean") {
  Leaf l;
  l.machineId = std::move(machine);
  l.commandId = std::move(command);
  // For m1 and stop this gives "ns=2;s=m1.stop". Tests that edit machineId or commandId afterwards
  // leave the node id as it was.
  l.nodeId = "ns=2;s=" + l.machineId + "." + l.commandId;
  l.dataType = std::move(type);
  l.offValue.bytes = std::move(off);
  return l;
}

// Groups built here differ in id and leaves but share endpoint and security settings, which is why
// two of them need just one session.
Group MakeGroup(std::string id, std::vector<Leaf> leaves) {
  Group g;
  g.connection.id = std::move(id);
  g.connection.endpointUrl = "opc.tcp://10.0.0.5:4840";
  g.connection.securityMode = "None";
  g.connection.securityPolicy = "None";
  g.leaves = std::move(leaves);
  return g;
}

// Three commands in two groups. Machine m1 appears twice with different commands, which is allowed
// because uniqueness goes by the pair.
Catalog TwoGroups() {
  Catalog c;
  c.groups = std::vector<Group>{MakeGroup("plc-1", {MakeLeaf("m1", "stop"), MakeLeaf("m1", "run", "0", "Int32")}),
                                MakeGroup("plc-2", {MakeLeaf("m2", "stop")})};
  return c;
}

// Tests make their own copy through this function, so a change in one case cannot reach the next.
ReadbackRequest Request() {
  ReadbackRequest r;
  r.protocol = "unmanaged-readback-v1";
  r.projectId = "plant-1";
  r.profileId = "line.a";
  r.sourceBuildId = "b1";
  r.candidateBuildId = "b2";
  r.operationId = "0f0e0d0c-0b0a-4908-8706-050403020100";
  r.probeId = "1f0e0d0c-0b0a-4908-8706-050403020100";
  r.clientCertificateSha256 = std::string(64, 'a');
  r.catalog = TwoGroups();
  return r;
}

// Copies the identities and digests the catalog as it stands now, so a request must be edited
// before its report is built.
ReadbackReport ReportFor(const ReadbackRequest& r) {
  ReadbackReport p;
  p.protocol = r.protocol;
  p.projectId = r.projectId;
  p.profileId = r.profileId;
  p.sourceBuildId = r.sourceBuildId;
  p.candidateBuildId = r.candidateBuildId;
  p.operationId = r.operationId;
  p.probeId = r.probeId;
  p.clientCertificateSha256 = r.clientCertificateSha256;
  // The digest result is dereferenced unchecked, so the request passed in must hold a valid
  // catalog.
  p.catalogSha256 = *Digest(r.catalog);
  // These counts are fixed to the shape of TwoGroups(); a request with other groups or leaves
  // would need its own numbers.
  p.commands = p.checked = 3;
  p.connections = 2;
  p.sessions = 1;  // both groups reach the same server the same way
  p.readOnly = p.sessionsClosed = true;
  return p;
}

TEST(HandoverCatalog, CatalogCheckTable) {
  struct Case {
    std::string name;
    std::function<void(Catalog&)> change;
    std::string error;
  };
  // The explicit reference return types matter: without them the lambdas would return copies and
  // the edits would never reach the catalog.
  const auto first = [](Catalog& c) -> Group& { return (*c.groups)[0]; };
  const auto leaf = [&](Catalog& c) -> Leaf& { return first(c).leaves[0]; };
  const std::string conn(kCatalogConnection), bad(kCatalogLeaf);
  // An empty error means the catalog must pass. The OFF value is judged by its JSON kind as well
  // as its type: 1 passes as Int32, while the string "1" does not.
  const Case cases[] = {
      {"as built", [](Catalog&) {}, ""},
      {"shared connection id", [](Catalog& c) { (*c.groups)[1].connection.id = "plc-1"; }, conn},
      {"same command in another group", [](Catalog& c) { (*c.groups)[1].leaves[0] = MakeLeaf("m1", "stop"); },
       bad},
      {"user information", [&](Catalog& c) { first(c).connection.endpointUrl = "opc.tcp://u@h:4840"; }, conn},
      {"query", [&](Catalog& c) { first(c).connection.endpointUrl = "opc.tcp://h:4840?a=b"; }, conn},
      {"fragment", [&](Catalog& c) { first(c).connection.endpointUrl = "opc.tcp://h:4840#a"; }, conn},
      {"empty host", [&](Catalog& c) { first(c).connection.endpointUrl = "opc.tcp://:4840"; }, conn},
      {"credential reference", [&](Catalog& c) { first(c).connection.credentialRef = "vault:x"; }, conn},
      {"long user name", [&](Catalog& c) { first(c).connection.username = std::string(1025, 'u'); }, conn},
      {"id with a line end", [&](Catalog& c) { first(c).connection.id = "a\nb"; }, conn},
      {"group without leaves", [&](Catalog& c) { first(c).leaves.clear(); }, conn},
      {"null OFF value", [&](Catalog& c) { leaf(c).offValue.bytes = "null"; }, bad},
      {"array OFF value", [&](Catalog& c) { leaf(c).offValue.bytes = "[false]"; }, bad},
      {"object OFF value", [&](Catalog& c) { leaf(c).offValue.bytes = "{}"; }, bad},
      {"two numbers", [&](Catalog& c) { leaf(c) = MakeLeaf("m1", "stop", "1 2", ""); }, bad},
      {"absent OFF value", [&](Catalog& c) { leaf(c).offValue.bytes.clear(); }, bad},
      {"digit string as Int32", [&](Catalog& c) { leaf(c) = MakeLeaf("m1", "stop", "\"1\"", "Int32"); }, bad},
      {"number as Int32", [&](Catalog& c) { leaf(c) = MakeLeaf("m1", "stop", "1", "Int32"); }, ""},
      {"Enum 2", [&](Catalog& c) { leaf(c) = MakeLeaf("m1", "stop", "2", "Enum"); }, ""},
      {"untyped string", [&](Catalog& c) { leaf(c) = MakeLeaf("m1", "stop", "\"off\"", ""); }, ""},
      {"unknown type", [&](Catalog& c) { leaf(c) = MakeLeaf("m1", "stop", "1", "Word"); }, bad},
      {"bad node id", [&](Catalog& c) { leaf(c).nodeId = "Line.Stop"; }, bad},
      {"empty machine", [&](Catalog& c) { leaf(c).machineId.clear(); }, bad},
      {"long command", [&](Catalog& c) { leaf(c).commandId = std::string(161, 'c'); }, bad},
  };
  // The catalog is rebuilt on each turn so that the changes do not add up.
  for (const Case& c : cases) {
    Catalog cat = TwoGroups();
    c.change(cat);
    Result<size_t> n = Validate(cat);
    EXPECT_EQ(Text(n.status()), c.error) << c.name;
    // The accepted cases replace a leaf in place and add none, so the count stays 3. Testing
    // n.ok() first avoids reading the value of a failed result.
    if (c.error.empty() && n.ok()) {
      EXPECT_EQ(*n, 3u) << c.name;
    }
  }
  EXPECT_EQ(*Validate(Catalog{}), 0u);
}

TEST(HandoverCatalog, LeafCapacity) {
  Catalog c;
  c.groups = std::vector<Group>{MakeGroup("plc-1", {})};
  // The ids c0 to c9999 are distinct, so neither the duplicate rule nor a leaf rule can refuse
  // before the limit is reached.
  for (int i = 0; i < 10000; ++i) (*c.groups)[0].leaves.push_back(MakeLeaf("m", "c" + std::to_string(i)));
  Result<size_t> n = Validate(c);
  ASSERT_TRUE(n.ok()) << n.status().text();
  EXPECT_EQ(*n, 10000u);
  (*c.groups)[0].leaves.push_back(MakeLeaf("m", "extra"));
  // The 10001st leaf is valid and unique in itself, so the total alone causes the refusal.
  EXPECT_EQ(Text(Validate(c).status()), kCatalogLeavesCapacity);

  Catalog many;
  // These groups have blank connections and no leaves; expecting the capacity text proves that the
  // count is tested before any group is looked at.
  many.groups = std::vector<Group>(10001);
  EXPECT_EQ(Text(Validate(many).status()), kCatalogGroupsCapacity);
}

TEST(HandoverCatalog, DigestIsTheCompactCatalog) {
  Catalog c;
  // Chosen for the encoder's edge cases: <, > and & are escaped, the spaces around the number go,
  // and its last zero stays.
  c.groups = std::vector<Group>{MakeGroup("plc-<1>", {MakeLeaf("m&1", "stop", " 1.50 ", "Double")})};
  (*c.groups)[0].connection.communication = Communication{};
  (*c.groups)[0].connection.communication->writeRetryCount = 0;
  const std::string expected =
      R"({"groups":[{"connection":{"id":"plc-\u003c1\u003e","endpointUrl":"opc.tcp://10.0.0.5:4840",)"
      R"("securityMode":"None","securityPolicy":"None","username":"","password":"",)"
      R"("communication":{"writeRetryCount":0}},"leaves":[{"machineId":"m\u00261","commandId":"stop",)"
      R"("nodeId":"ns=2;s=m\u00261.stop","dataType":"Double","offValue":1.50}]}]})";
  Result<std::string> d = Digest(c);
  ASSERT_TRUE(d.ok()) << d.status().text();
  EXPECT_EQ(*d, Sha256Hex(expected));
  EXPECT_EQ(*Digest(Catalog{}), Sha256Hex(R"({"groups":null})"));

  // The same catalog read from its JSON digests the same.
  Result<Catalog> read = json::strictJSON<Catalog>(expected);
  ASSERT_TRUE(read.ok()) << read.status().text();
  EXPECT_EQ(*Digest(*read), *d);

  (*c.groups)[0].leaves[0].offValue.bytes = "[";
  // Digest checks the catalog first, so a broken OFF value yields the leaf error and no hash.
  EXPECT_EQ(Text(Digest(c).status()), kCatalogLeaf);
}

TEST(HandoverCatalog, RequestCheck) {
  struct Case {
    std::string name;
    std::function<void(ReadbackRequest&)> change;
    std::string error;
  };
  const std::string ids(kRequestIdentities), fp(kRequestFingerprint);
  // The 62-digit case is well-formed hex, so it shows that the length is checked too. The NUL case
  // passes the length 3 because a plain literal would end at the NUL and leave "a".
  const Case cases[] = {
      {"as built", [](ReadbackRequest&) {}, ""},
      {"upper-case fingerprint", [](ReadbackRequest& r) { r.clientCertificateSha256 = std::string(64, 'A'); }, ""},
      {"62 hex", [](ReadbackRequest& r) { r.clientCertificateSha256 = std::string(62, 'a'); }, fp},
      {"non-hex", [](ReadbackRequest& r) { r.clientCertificateSha256 = std::string(64, 'g'); }, fp},
      {"other protocol", [](ReadbackRequest& r) { r.protocol = "unmanaged-readback-v2"; }, ids},
      {"probe not a UUID", [](ReadbackRequest& r) { r.probeId = "probe"; }, ids},
      {"empty source build", [](ReadbackRequest& r) { r.sourceBuildId.clear(); }, ids},
      {"project with NUL", [](ReadbackRequest& r) { r.projectId = std::string("a\0b", 3); }, ids},
      {"bad catalog", [](ReadbackRequest& r) { (*r.catalog.groups)[0].leaves.clear(); }, std::string(kCatalogConnection)},
  };
  for (const Case& c : cases) {
    ReadbackRequest r = Request();
    c.change(r);
    EXPECT_EQ(Text(Validate(r)), c.error) << c.name;
  }
}

TEST(HandoverCatalog, ReportCheck) {
  const ReadbackRequest request = Request();
  struct Case {
    std::string name;
    std::function<void(ReadbackReport&)> change;
    bool ok;
  };
  // All refusals share one text, so a case only says whether the report passes.
  const Case cases[] = {
      {"as reported", [](ReadbackReport&) {}, true},
      {"two sessions for one server", [](ReadbackReport& p) { p.sessions = 2; }, false},
      {"one connection", [](ReadbackReport& p) { p.connections = 1; }, false},
      {"a command not read back", [](ReadbackReport& p) { p.checked = 2; }, false},
      {"sessions left open", [](ReadbackReport& p) { p.sessionsClosed = false; }, false},
      {"wrote something", [](ReadbackReport& p) { p.readOnly = false; }, false},
      {"other probe", [](ReadbackReport& p) { p.probeId = "2f0e0d0c-0b0a-4908-8706-050403020100"; }, false},
      {"fingerprint in other case",
       [](ReadbackReport& p) { p.clientCertificateSha256 = std::string(64, 'A'); }, false},
      {"other catalog", [](ReadbackReport& p) { p.catalogSha256 = std::string(64, 'b'); }, false},
      {"upper-case digest",
       [](ReadbackReport& p) {
         // The cast to unsigned char is needed because toupper is undefined for negative char
         // values.
         for (char& ch : p.catalogSha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
       },
       false},
      {"other protocol", [](ReadbackReport& p) { p.protocol = "x"; }, false},
  };
  for (const Case& c : cases) {
    ReadbackReport p = ReportFor(request);
    c.change(p);
    const Status st = Validate(p, request);
    EXPECT_EQ(st.ok(), c.ok) << c.name;
    if (!st.ok()) {
      EXPECT_EQ(st.text(), kReportMismatch) << c.name;
    }
  }
  // A second endpoint makes two sessions.
  ReadbackRequest two = Request();
  (*two.catalog.groups)[1].connection.endpointUrl = "opc.tcp://10.0.0.6:4840";
  // The digest is taken from the edited request, so the session count of 1 is the only thing wrong
  // here; setting it to 2 is enough to pass.
  ReadbackReport p = ReportFor(two);
  EXPECT_FALSE(Validate(p, two).ok());
  p.sessions = 2;
  EXPECT_TRUE(Validate(p, two).ok());
}

TEST(HandoverCatalog, ProofTextHidesToken) {
  // Comparing the whole text, not just a part, proves that the token appears nowhere in it.
  MaintenanceProof p{"lease-7", "s3cret", "b2"};
  EXPECT_EQ(p.Text(), "maintenance proof lease-7 (token redacted)");
}

}  // namespace
}  // namespace pexo::manager::original

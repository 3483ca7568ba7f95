/*
 * Exercises the store end to end: configurations are saved, the files on disk are read back or
 * altered as raw text, and the next load must return the same data or a specific error. Small text
 * helpers cut single JSON members out of the saved file, so they depend on its layout of one
 * member per line. Further tests open a prepared file with a known key, and check target matching,
 * Base64 and the directory layout. The directory test changes an environment variable, which its
 * fixture puts back.
 */
#include "core/platform/configstore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>

#include "core/base/uuid.h"
#include "core/json/value.h"
#include "core/platform/atomic_write.h"
#include "core/platform/system.h"
#include "core/platform/testing/temp_host.h"

namespace pexo::win::configstore {
namespace {

using testing::Names;
using testing::ReadBack;

constexpr char kDir[] = "C:\\ProgramData\\Rozoriz\\data";
constexpr char kPath[] = "C:\\ProgramData\\Rozoriz\\data\\config.json";
// Has to stay beside kPath, because the store derives the key's place from the configuration's
// directory.
constexpr char kKey[] = "C:\\ProgramData\\Rozoriz\\data\\machine.key";

// Puts bytes on disk without going through a Store, so a test can plant content that Save would
// not write.
Status WriteRaw(const std::string& path, const std::string& bytes) { return AtomicWrite(path, bytes, 0600); }

// The secret texts here are searched for in the saved file, so they must not also occur in a
// public field. The target's port is 0, which stands for 22.
Config Sample() {
  Config c;
  c.id = "7c1c4f5e-0b7e-4a43-9d0c-2f3b1c9a8e11";
  c.name = "PANEL-01";
  c.allowedOrigins = {"https://hmi.example"};
  c.targets = {Target{"t1", "10.0.0.5", 0, "operator", "SHA256:abc", "ssh-main", "", ""}};
  c.autoUpdate = true;
  c.Credentials["db"] = Credential{"db", CredentialValue{"svc", "s3cret-pass", "", "", ""}};
  c.Credentials["opc"] = Credential{"opc", CredentialValue{"plc", "pw", "KEY", "phrase", ""}};
  c.Token = "tok-123";
  return c;
}

// The file's JSON member `name` replaced by `value` (a JSON text).
std::string WithMember(const std::string& file, const std::string& member, const std::string& value) {
  // Takes the first match, so "id" means the configuration's own id, which is written before the
  // targets and theirs. The member must exist, and its value must not contain a comma.
  size_t at = file.find("\"" + member + "\": ");
  // The 4 counts two quotes, the colon and the space: for "id" the value starts 2 + 4 = 6
  // characters after the match.
  size_t start = at + member.size() + 4;
  size_t end = file.find_first_of(",\n", start);
  return file.substr(0, start) + value + file.substr(end);
}

// The text comes back with its quotes. The newline also ends the search because the last member of
// an object has no comma after it.
std::string MemberText(const std::string& file, const std::string& member) {
  size_t at = file.find("\"" + member + "\": ");
  size_t start = at + member.size() + 4;
  size_t end = file.find_first_of(",\n", start);
  return file.substr(start, end - start);
}

// The same Base64 member text with its first decoded byte flipped.
std::string FlipFirstByte(const std::string& quoted) {
  Result<std::string> raw = DecodeBase64(quoted.substr(1, quoted.size() - 2));
  std::string bytes = raw.ok() ? *raw : std::string();
  // One bit changes and the length stays, so the result is still valid Base64 and the load gets as
  // far as the tag check.
  if (!bytes.empty()) bytes[0] ^= 0x01;
  return "\"" + EncodeBase64(bytes) + "\"";
}

TEST(ConfigStoreTest, SecretsRoundTripAndStayOutOfTheClear) {
  testing::TempHost host;
  Store store(kPath, std::string(kRozorizLabel));
  ASSERT_TRUE(store.Save(Sample()).ok());

  Result<Config> loaded = store.Load();
  ASSERT_TRUE(loaded.ok()) << loaded.status().text();
  EXPECT_EQ(loaded->id, Sample().id);
  EXPECT_EQ(loaded->Credentials, Sample().Credentials);
  EXPECT_EQ(loaded->Token, "tok-123");
  ASSERT_EQ(loaded->targets.size(), 1u);
  EXPECT_EQ(loaded->targets[0].credentialRef, "ssh-main");

  std::string file = ReadBack(kPath);
  // "credentials" is a member name inside the sealed plaintext, so finding it would mean the
  // plaintext leaked. The public "credentialRef" does not contain it.
  for (const char* secret : {"s3cret-pass", "tok-123", "phrase", "credentials"}) {
    EXPECT_EQ(file.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(file.back(), '\n');
  EXPECT_EQ(ReadBack(kKey).size(), kKeyBytes);
  // An exact listing also shows that no temporary file is left behind.
  EXPECT_EQ(Names(kDir), (std::vector<std::string>{"config.json", "machine.key"}));

  // Every save draws a new nonce; the public part and the key stay.
  std::string key = ReadBack(kKey);
  ASSERT_TRUE(store.Save(Sample()).ok());
  std::string again = ReadBack(kPath);
  for (const char* member : {"nonce", "tag", "ciphertext"}) {
    EXPECT_NE(MemberText(file, member), MemberText(again, member)) << member;
  }
  // The envelope is written last, so everything before "secrets" is the public part.
  EXPECT_EQ(file.substr(0, file.find("\"secrets\"")), again.substr(0, again.find("\"secrets\"")));
  EXPECT_EQ(ReadBack(kKey), key);
}

TEST(ConfigStoreTest, EmptySecretsLoadBackEmpty) {
  testing::TempHost host;
  Store store(kPath);
  Config c;
  c.id = "id-1";
  ASSERT_TRUE(store.Save(c).ok());
  Result<Config> loaded = store.Load();
  ASSERT_TRUE(loaded.ok()) << loaded.status().text();
  EXPECT_TRUE(loaded->Credentials.empty());
  EXPECT_TRUE(loaded->Token.empty());
  std::string file = ReadBack(kPath);
  // Empty lists are written as [] rather than left out, as their fields do not carry kOmitEmpty.
  EXPECT_NE(file.find("\"allowedOrigins\": []"), std::string::npos);
  EXPECT_NE(file.find("\"targets\": []"), std::string::npos);
}

TEST(ConfigStoreTest, TamperedEnvelopeIsRefused) {
  // A case edits the file text or, through the reference to the pointer, picks another store to
  // open it with.
  struct Case {
    const char* name;
    std::function<void(std::string& file, Store*& opener)> tamper;
    std::string_view want;
  };
  // Built before any TempHost exists, which works because the constructor only keeps the path and
  // label and touches no file.
  Store other(kPath, std::string(kDefaultLabel));
  // The id and the label are both part of the associated data, so changing either fails the tag
  // check although the envelope is intact. "AAAA" is valid Base64 but gives 3 bytes instead of 12,
  // and "!!" is not Base64; both end in the nonce error.
  const std::vector<Case> cases = {
      {"ciphertext", [](std::string& f, Store*&) { f = WithMember(f, "ciphertext", FlipFirstByte(MemberText(f, "ciphertext"))); },
       kAuthenticationFailed},
      {"tag", [](std::string& f, Store*&) { f = WithMember(f, "tag", FlipFirstByte(MemberText(f, "tag"))); },
       kAuthenticationFailed},
      {"id", [](std::string& f, Store*&) { f = WithMember(f, "id", "\"8c1c4f5e-0b7e-4a43-9d0c-2f3b1c9a8e11\""); },
       kAuthenticationFailed},
      {"label", [&other](std::string&, Store*& opener) { opener = &other; }, kAuthenticationFailed},
      {"short nonce", [](std::string& f, Store*&) { f = WithMember(f, "nonce", "\"AAAA\""); }, kInvalidNonce},
      {"bad nonce", [](std::string& f, Store*&) { f = WithMember(f, "nonce", "\"!!\""); }, kInvalidNonce},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempHost host;
    Store store(kPath, std::string(kRozorizLabel));
    ASSERT_TRUE(store.Save(Sample()).ok());
    std::string file = ReadBack(kPath);
    Store* opener = &store;
    c.tamper(file, opener);
    ASSERT_TRUE(WriteRaw(kPath, file).ok());
    Result<Config> loaded = opener->Load();
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.status().text(), c.want);
    // A refused load writes nothing.
    EXPECT_EQ(ReadBack(kPath), file);
  }
}

TEST(ConfigStoreTest, ReplacedKeyIsRefused) {
  testing::TempHost host;
  Store store(kPath, std::string(kRozorizLabel));
  ASSERT_TRUE(store.Save(Sample()).ok());
  // 32 bytes pass the size check, so the refusal comes from the tag. The 31 bytes below are
  // stopped by the size check, with another text.
  ASSERT_TRUE(WriteRaw(kKey, std::string(32, 'k')).ok());
  EXPECT_EQ(store.Load().status().text(), kAuthenticationFailed);
  ASSERT_TRUE(WriteRaw(kKey, std::string(31, 'k')).ok());
  EXPECT_FALSE(store.Load().ok());
}

TEST(ConfigStoreTest, InitializeCreatesOnceAndNeverReplacesAKey) {
  testing::TempHost host;
  Store store(kPath);
  ASSERT_TRUE(store.Initialize().ok());
  Result<Config> made = store.Load();
  ASSERT_TRUE(made.ok()) << made.status().text();
  EXPECT_TRUE(IsUuid(made->id));
  Result<std::string> computer = GetComputerName();
  ASSERT_TRUE(computer.ok());
  EXPECT_EQ(made->name, *computer);
  EXPECT_TRUE(made->allowedOrigins.empty());
  EXPECT_TRUE(made->targets.empty());
  EXPECT_EQ(ReadBack(kKey).size(), kKeyBytes);

  std::string file = ReadBack(kPath);
  std::string key = ReadBack(kKey);
  // A second call must find the first result and write nothing; a save would show, since it draws
  // a new nonce.
  ASSERT_TRUE(store.Initialize().ok());
  EXPECT_EQ(ReadBack(kPath), file);
  EXPECT_EQ(ReadBack(kKey), key);

  // A configuration without its key is refused, not re-keyed.
  ASSERT_TRUE(DeleteFile(kKey).ok());
  // The load reports the missing key as not found, but the configuration still exists, so
  // Initialize hands that error on. The listing then proves that no key was made.
  Status st = store.Initialize();
  EXPECT_TRUE(IsNotFound(st)) << st.text();
  EXPECT_EQ(Names(kDir), (std::vector<std::string>{"config.json"}));
  EXPECT_EQ(ReadBack(kPath), file);
}

TEST(ConfigStoreTest, UpdateSavesOnlyASuccessfulChange) {
  testing::TempHost host;
  Store store(kPath, std::string(kRozorizLabel));
  ASSERT_TRUE(store.Save(Sample()).ok());
  std::string before = ReadBack(kPath);
  // The callback alters its Config before failing, so the test shows that the altered copy is
  // dropped.
  Status refused = store.Update([](Config& c) {
    c.Token = "changed";
    return Error("no");
  });
  EXPECT_EQ(refused.text(), "no");
  // Equal bytes prove that no save took place, as even an unchanged Config would be sealed under a
  // new nonce.
  EXPECT_EQ(ReadBack(kPath), before);

  ASSERT_TRUE(store.Update([](Config& c) {
                c.Credentials.erase("opc");
                return Status();
              }).ok());
  Result<Config> loaded = store.Load();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->Credentials.size(), 1u);
  EXPECT_EQ(loaded->Token, "tok-123");
}

// A file sealed by an independent AES-GCM implementation opens, and only
// with its own label.
TEST(ConfigStoreTest, OpensAStandardEnvelope) {
  // The seed holds a 32-byte key followed by the file, the same split the fuzz target makes.
  std::ifstream in(std::string(PEXO_SOURCE_DIR) + "/core/platform/fuzz_seeds/pexo_platform_configstore_fuzz/sealed",
                   std::ios::binary);
  std::string seed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A seed that cannot be opened reads as empty and stops here, before substr is asked to start
  // past its end.
  ASSERT_GT(seed.size(), kKeyBytes);
  std::string_view key = std::string_view(seed).substr(0, kKeyBytes);
  std::string_view file = std::string_view(seed).substr(kKeyBytes);
  Result<Config> c = OpenConfig(file, key, kRozorizLabel);
  ASSERT_TRUE(c.ok()) << c.status().text();
  EXPECT_EQ(c->Token, "t");
  EXPECT_EQ(c->Credentials["db"].value.password, "p");
  EXPECT_EQ(c->targets.at(0).EffectivePort(), 22);
  // An empty label selects the default one, so the associated data differs and the tag check
  // fails.
  EXPECT_EQ(OpenConfig(file, key, "").status().text(), kAuthenticationFailed);
}

TEST(ConfigStoreTest, TargetsMatchOnHostPortUserAndFingerprint) {
  Target base{"a", "h", 0, "u", "fp", "ref1", "ssh", "linux"};
  EXPECT_EQ(base.EffectivePort(), 22);
  struct Case {
    const char* name;
    std::function<void(Target&)> change;
    bool match;
  };
  // The first case changes all four ignored fields at once. Port 22 matches the base's 0 because
  // both have the effective port 22, and "H" differs from "h" because the host is compared as
  // exact text.
  const std::vector<Case> cases = {
      {"other id, ref, transport, platform",
       [](Target& t) {
         t.id = "b";
         t.credentialRef = "ref2";
         t.transport = "x";
         t.rozorizPlatform = "y";
       },
       true},
      {"explicit default port", [](Target& t) { t.sshPort = 22; }, true},
      {"other port", [](Target& t) { t.sshPort = 2222; }, false},
      {"other host case", [](Target& t) { t.host = "H"; }, false},
      {"other user", [](Target& t) { t.sshUser = "v"; }, false},
      {"other fingerprint", [](Target& t) { t.hostFingerprint = "fq"; }, false},
  };
  for (const Case& c : cases) {
    Target t = base;
    c.change(t);
    EXPECT_EQ(base.Matches(t), c.match) << c.name;
  }
}

TEST(ConfigStoreTest, Base64IsStrict) {
  // Lengths 0 to 4 cover each padding: one byte over a multiple of three takes two "=", two bytes
  // take one, and none left over takes none.
  for (std::string_view bytes : {"", "a", "ab", "abc", "abcd"}) {
    Result<std::string> back = DecodeBase64(EncodeBase64(bytes));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, bytes);
  }
  EXPECT_EQ(EncodeBase64("ab"), "YWI=");
  for (std::string_view bad : {"YWI", "YW=I", "Y===", "YWJ=", "YW!=", "=YWI"}) {
    EXPECT_FALSE(DecodeBase64(bad).ok()) << bad;
  }
}

// Restores LOCALAPPDATA after each test, because the environment belongs to the whole process. An
// unset variable is kept apart from an empty one, so it is unset again rather than set to "".
class UserPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* v = std::getenv("LOCALAPPDATA");
    if (v != nullptr) saved_ = v;
  }
  void TearDown() override {
    if (saved_) {
      setenv("LOCALAPPDATA", saved_->c_str(), 1);
    } else {
      unsetenv("LOCALAPPDATA");
    }
  }
  std::optional<std::string> saved_;
};

TEST_F(UserPathsTest, LayoutAndRefusedRoots) {
  testing::TempHost host;
  setenv("LOCALAPPDATA", "C:\\Users\\Operator\\AppData\\Local", 1);
  Result<Paths> rozoriz = UserPaths("Rozoriz", "");
  ASSERT_TRUE(rozoriz.ok()) << rozoriz.status().text();
  EXPECT_EQ(rozoriz->Root, "C:\\Users\\Operator\\AppData\\Local\\Pexo Technology\\Pexo Studio Rozoriz");
  EXPECT_EQ(rozoriz->Backups, rozoriz->Root + "\\backups");
  Result<Paths> studio = UserPaths("Studio", "");
  ASSERT_TRUE(studio.ok());
  EXPECT_EQ(studio->Root, "C:\\Users\\Operator\\AppData\\Local\\Pexo Technology\\Pexo Studio");

  // UserPaths only computes names; the directories appear with this call.
  ASSERT_TRUE(rozoriz->Initialize().ok());
  for (const std::string& dir : {rozoriz->Data, rozoriz->Logs, rozoriz->Cache, rozoriz->Releases}) {
    Result<FileStat> st = Stat(dir);
    EXPECT_TRUE(st.ok() && st->IsDir()) << dir;
  }

  Result<std::string> home = GetKnownFolderPath(KnownFolder::kProfile);
  ASSERT_TRUE(home.ok());
  struct Case {
    std::string component;
    std::string root;
    std::string_view want;
  };
  // The unknown component is refused before any root is worked out. The other two pass the
  // forbidden root as the override.
  const std::vector<Case> cases = {
      {"Viewer", "", kInvalidComponent},
      {"Rozoriz", "C:\\", kVolumeRootRefused},
      {"Rozoriz", *home, kHomeRefused},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UserPaths(c.component, c.root).status().text(), c.want) << c.root;
  }
  unsetenv("LOCALAPPDATA");
  EXPECT_EQ(UserPaths("Connector", "").status().text(), kNoLocalAppData);
  // Works with LOCALAPPDATA unset, since an override skips the variable. The ".." cancels "apps",
  // which leaves D:\x.
  Result<Paths> overridden = UserPaths("Connector", "D:\\apps\\..\\x");
  ASSERT_TRUE(overridden.ok());
  EXPECT_EQ(overridden->Root, "D:\\x");
}

}  // namespace
}  // namespace pexo::win::configstore

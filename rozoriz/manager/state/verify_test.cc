/*
 * Checks how a sealed backup is verified against its id, digest, schema and manifest. SetUp takes
 * a real snapshot, verifies it once and keeps the manifest and the members' contents as raw
 * material. The tests then alter one thing, seal and store the result again, and compare the
 * refusal's text. Since storing again yields a fitting digest, a refusal comes from the altered
 * content and not from the outer checksum. A verification that succeeds hands its scratch
 * directory to the caller, who must remove it, because the tests also demand an empty cache.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/archive/gzip.h"
#include "core/archive/tar.h"
#include "core/base/uuid.h"
#include "rozoriz/manager/state/opcua_identity.h"
#include "rozoriz/manager/state/opcua_identity_test_util.h"
#include "rozoriz/manager/testing/backup.h"

namespace pexo::manager::state {
namespace {

using testing::BackupFixture;
using testing::ReadHostFile;
using testing::Seal;
using testing::TarMember;
using testing::TarOf;
using testing::WriteFile;

// A client identity (DER certificate, PEM key); with `mismatched` the key is
// another one.
std::pair<std::string, std::string> ClientIdentity(bool mismatched) {
  opcua_testing::IdentityOptions o;
  o.keyOfAnother = mismatched;
  return opcua_testing::ClientIdentity(o);
}

class VerifyTest : public BackupFixture {
 protected:
  void SetUp() override {
    BackupFixture::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so this one has to stop
    // by itself.
    if (HasFatalFailure()) return;
    auto snap = state_->Snapshot(ctx_, nullptr);
    ASSERT_TRUE(snap.ok()) << snap.status().text();
    good_ = *snap;
    auto v = state_->verify(ctx_, good_.id, good_.sha256, 1);
    ASSERT_TRUE(v.ok()) << v.status().text();
    manifest_ = v->manifest;
    // Manifest names use "/", while the scratch tree is read by host paths with "\". The members
    // keep the manifest's order, so members_.back() is a listed file that the cases can alter.
    for (const auto& [name, f] : manifest_.files) {
      std::string rel = name;
      std::replace(rel.begin(), rel.end(), '/', '\\');
      members_.push_back({name, ReadHostFile(winpath::Join(v->scratch, rel))});
    }
    // Verify() expects an empty cache directory later, so this scratch tree can't stay.
    ASSERT_TRUE(removeAll(v->scratch).ok());
  }

  // Verifies a backup of `tar` stored under `id`; the refusal's text, empty
  // when it verified. Nothing may be left in the scratch parent either way.
  std::string Verify(const std::string& id, const std::string& plain) {
    // The digest is that of the newly sealed bytes, which gets the archive past the checksum
    // comparison and on to the checks of its content.
    const std::string sha = Store(id, Seal(plain, testing::Options().Passphrase));
    auto v = state_->verifyFile(ctx_, id, sha, 1, BackupPath(id));
    if (v.ok()) {
      // Has to come before the cache is listed: on success the scratch tree is still there, on
      // refusal the verifier must have removed it.
      EXPECT_TRUE(removeAll(v->scratch).ok());
    }
    auto cache = win::ReadDirectory(config::StateCacheDir(config_));
    EXPECT_TRUE(cache.ok() && cache->empty());
    return v.ok() ? "" : v.status().text();
  }

  std::string Text(const StateManifest& m) {
    auto text = json::EncodeCompact(m);
    EXPECT_TRUE(text.ok());
    return text.ok() ? *text : "";
  }
  // Changes the manifest entry and the member together, so size and digest agree and a case is
  // refused only for the property it is about. A name already among the members gets its data
  // replaced; a new one is appended at the end.
  void Set(StateManifest& m, std::vector<TarMember>& members, const std::string& name, const std::string& data) {
    m.files[name] = StateFile{data.size(), Sha256Hex(data)};
    for (TarMember& t : members) {
      if (t.name == name) {
        t.data = data;
        return;
      }
    }
    members.push_back({name, data});
  }

  manager::services::Snapshot good_;
  StateManifest manifest_;
  std::vector<TarMember> members_;
};

TEST_F(VerifyTest, ReferenceDigestAndPassphraseAreCheckedFirst) {
  const std::string path = BackupPath(good_.id);
  std::string upper = good_.sha256;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  struct Case {
    std::string id, sha;
    int64_t schema;
    std::string error;
  };
  // The schema, the digest's spelling and the id are each wrong once, and all give the invalid
  // reference text. The last digest is well formed, 64 lower-case digits, so it gets as far as the
  // comparison and fails there. The path leads to the good backup throughout.
  const std::vector<Case> cases = {
      {good_.id, good_.sha256, 2, std::string(kInvalidReference)},
      {good_.id, upper, 1, std::string(kInvalidReference)},
      {"not-a-uuid", good_.sha256, 1, std::string(kInvalidReference)},
      {good_.id, std::string(64, '0'), 1, std::string(kChecksumMismatch)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(state_->verifyFile(ctx_, c.id, c.sha, c.schema, path).status().text(), c.error) << c.id;
  }

  const std::string altered = "backup authentication failed: wrong passphrase or altered backup";
  SQLiteStateOptions other = testing::Options();
  // Only the passphrase differs: id, digest and configuration are right, so the refusal must come
  // from opening the sealed bytes.
  other.Passphrase = std::string(24, 'q');
  auto wrong = NewSQLiteState(other, config_);
  ASSERT_TRUE(wrong.ok());
  EXPECT_EQ((*wrong)->verify(ctx_, good_.id, good_.sha256, 1).status().text(), altered);

  std::string bytes = ReadHostFile(path);
  // One flipped bit in the middle of the sealed bytes. Storing them again gives a matching digest,
  // which leaves the refusal to authentication; its text is the same as for a wrong passphrase.
  bytes[bytes.size() / 2] ^= 0x01;
  const std::string sha = Store(good_.id, bytes);
  EXPECT_EQ(state_->verify(ctx_, good_.id, sha, 1).status().text(), altered);
  auto cache = win::ReadDirectory(config::StateCacheDir(config_));
  EXPECT_TRUE(cache.ok() && cache->empty());
}

TEST_F(VerifyTest, MembersMustMatchTheManifestExactly) {
  const std::string id = *NewUuidString();
  // The archives below are stored under a new id, and the manifest must name that id or every case
  // would end in a scope mismatch.
  StateManifest base = manifest_;
  base.snapshotId = id;
  // Puts manifest.json before the members, since an archive that starts with another member is
  // refused with kMetadataFirst.
  auto plain = [&](const StateManifest& m, const std::vector<TarMember>& members) {
    std::vector<TarMember> all{{"manifest.json", Text(m)}};
    all.insert(all.end(), members.begin(), members.end());
    return TarOf(all);
  };
  // A header whose prefix and name fields join into "state/data//x".
  auto splitBroken = [&]() {
    StateManifest m = base;
    // Listed with the right size and digest, so only the form of the name is left to object to.
    m.files["state/data//x"] = StateFile{1, Sha256Hex("x")};
    std::string tar = plain(m, members_);
    std::string h = *stateTarHeader("x", 1);
    // Offset 345 is the USTAR prefix field. A reader joins prefix, "/" and name, so "state/data/"
    // and "x" become "state/data//x".
    h.replace(345, 11, "state/data/");
    // The header checksum at offset 148 is summed with its own eight bytes taken as spaces, so
    // they are blanked before the sum.
    h.replace(148, 8, "        ");
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    char field[8];
    snprintf(field, sizeof field, "%06o", sum);
    // Writes six octal digits and a NUL; the eighth byte stays a space. Six digits suffice, as 512
    // bytes of at most 255 add up to 130560, below 262144.
    h.replace(148, 7, std::string(field, 6) + '\0');
    // Cuts off the two zero blocks that end the tar, adds the header and one data byte padded to
    // 512, then ends the archive again.
    return tar.substr(0, tar.size() - 1024) + h + std::string("x") + std::string(511, '\0') +
           std::string(1024, '\0');
  };
  auto withDirectory = [&]() {
    archive::TarHeader dir;
    dir.name = "state/data/sub";
    dir.typeflag = archive::kTypeDirectory;
    StateManifest m = base;
    // The manifest lists the directory with size 0 and the digest of no data, so its type is what
    // gets it refused.
    m.files["state/data/sub"] = StateFile{0, Sha256Hex("")};
    std::string tar = plain(m, members_);
    return tar.substr(0, tar.size() - 1024) + archive::UstarHeaderBlock(dir) + std::string(1024, '\0');
  };
  // Empty members listed and present until the manifest lists `count` (the
  // snapshot tests write and verify an archive at the limit).
  auto withMembers = [&](size_t count) {
    StateManifest m = base;
    auto ms = members_;
    // The snapshot's own files count too: with 5 files listed and a count of 8, the loop adds f0,
    // f1 and f2.
    for (size_t i = 0; m.files.size() < count; ++i) Set(m, ms, "state/data/many/f" + std::to_string(i), "");
    return plain(m, ms);
  };
  struct Case {
    std::string name;
    // A function, so an archive is built only when the loop reaches its case.
    std::function<std::string()> make;
    std::string error;  // "" verifies; "*" any refusal
  };
  const std::vector<Case> cases = {
      {"as written", [&] { return plain(base, members_); }, ""},
      {"inside one gzip stream",
       [&] {
         // The sealed content may be a plain tar or a tar inside a gzip stream; both verify.
         archive::StringWriter out;
         archive::GzipWriter gz(out);
         EXPECT_TRUE(gz.Write(plain(base, members_)).ok());
         EXPECT_TRUE(gz.Close().ok());
         return out.out;
       },
       ""},
      {"database first", [&] { return TarOf(members_); }, std::string(kMetadataFirst)},
      {"another project",
       [&] {
         StateManifest m = base;
         m.projectId = "other";
         return plain(m, members_);
       },
       std::string(kScopeMismatch)},
      {"another snapshot id",
       [&] {
         StateManifest m = base;
         m.snapshotId = good_.id;
         return plain(m, members_);
       },
       std::string(kScopeMismatch)},
      {"member twice",
       [&] {
         auto ms = members_;
         // The copy is identical to the listed member, so the repetition alone is refused.
         ms.push_back(ms.back());
         return plain(base, ms);
       },
       std::string(kUnsafeMember)},
      {"member not listed",
       [&] {
         auto ms = members_;
         ms.push_back({"state/data/extra", "e"});
         return plain(base, ms);
       },
       std::string(kUnsafeMember)},
      {"volatile member listed",
       [&] {
         StateManifest m = base;
         auto ms = members_;
         // Listed and present with the right digest, yet refused for its name.
         Set(m, ms, "state/data/app.lock", "lock");
         return plain(m, ms);
       },
       std::string(kUnsafeMember)},
      {"name broken across the USTAR split", splitBroken, std::string(kUnsafeMember)},
      {"directory member", withDirectory, std::string(kUnsafeMember)},
      {"size other than listed",
       [&] {
         auto ms = members_;
         // One byte longer than the manifest says.
         ms.back().data += "!";
         return plain(base, ms);
       },
       std::string(kUnsafeMember)},
      {"content other than listed",
       [&] {
         auto ms = members_;
         // The length stays the same, so the size check passes and the digest decides.
         ms.back().data.back() ^= 1;
         return plain(base, ms);
       },
       std::string(kMemberChecksum)},
      {"listed member missing",
       [&] {
         auto ms = members_;
         ms.pop_back();
         return plain(base, ms);
       },
       std::string(kIncompleteSnapshot)},
      {"trailing content", [&] { return plain(base, members_) + "x"; }, "trailing or excessive tar content"},
      {"mysql manifest over a SQLite environment",
       [&] {
         StateManifest m = base;
         m.storageProvider = "mysql";
         return plain(m, members_);
       },
       std::string(kProviderDiffers)},
      {"SQLite manifest over a MySQL environment",
       [&] {
         StateManifest m = base;
         auto ms = members_;
         // Replaces the environment member and its manifest entry, leaving the database address in
         // conflict with the manifest's provider.
         Set(m, ms, "private-environment.json", R"({"PEXO_GO_DATABASE_URL":"mysql://r:p@db:3306/plant"})");
         return plain(m, ms);
       },
       std::string(kProviderDiffers)},
      {"certificate without key",
       [&] {
         StateManifest m = base;
         auto ms = members_;
         Set(m, ms, "state/data/opcua-pki/client.der", ClientIdentity(false).first);
         return plain(m, ms);
       },
       std::string(kIncompleteOPCUA)},
      {"key of another certificate",
       [&] {
         StateManifest m = base;
         auto ms = members_;
         auto [der, pem] = ClientIdentity(true);
         Set(m, ms, "state/data/opcua-pki/client.der", der);
         Set(m, ms, "state/data/opcua-pki/client-key.pem", pem);
         return plain(m, ms);
       },
       std::string(kPKIMismatch)},
      {"matching client identity",
       [&] {
         StateManifest m = base;
         auto ms = members_;
         auto [der, pem] = ClientIdentity(false);
         Set(m, ms, "state/data/opcua-pki/client.der", der);
         Set(m, ms, "state/data/opcua-pki/client-key.pem", pem);
         return plain(m, ms);
       },
       ""},
      {"one member more", [&] { return withMembers(kMaxStateMembers + 1); }, std::string(kScopeMismatch)},
      {"table fingerprints other than the data",
       [&] {
         StateManifest m = base;
         for (auto& t : m.tables) {
           // The members still match their digests; only the recorded fingerprint of this table is
           // wrong. If the manifest had no such table, nothing would change and the case would
           // fail by verifying.
           if (t.table == "production_lines") t.sha256 = std::string(64, 'a');
         }
         return plain(m, members_);
       },
       "*"},
  };
  for (const Case& c : cases) {
    const std::string got = Verify(id, c.make());
    if (c.error == "*") {
      EXPECT_NE(got, "") << c.name;
    } else {
      EXPECT_EQ(got, c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace pexo::manager::state

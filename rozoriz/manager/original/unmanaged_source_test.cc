/*
 * Pins down which unmanaged Compose sources are accepted and when one matches a given owner.
 * Source() builds a valid value with the four core services. Each table case starts from a fresh
 * copy, may change it, and compares the text of validate() with the exact refusal expected, or
 * with an empty text for acceptance. The second test gives matches() one difference at a time,
 * then sends the source through JSON and validates what comes back.
 */
#include "rozoriz/manager/original/unmanaged_source.h"

#include <gtest/gtest.h>

#include <functional>

namespace pexo::manager::original {
namespace {

// Turns success into an empty text, so one string column in the table can state both acceptance
// and refusal.
std::string Text(const Status& st) { return st.ok() ? "" : st.text(); }

// The cases rely on this value being valid as built; otherwise a refusal could come from something
// the case did not change.
UnmanagedComposeSource Source() {
  UnmanagedComposeSource s;
  s.formatVersion = 1;
  s.kind = "pexo-unmanaged-compose-source";
  s.projectId = "plant-1";
  s.profileId = "line.a";
  s.buildId = "b1";
  s.protocolVersion = "1.4";
  s.composeProject = "rozoriz";
  s.rozorizRoot = "/srv/rozoriz";
  // The ids must differ per container: web gets 64 times 'a', api 'b', gateway 'c' and mysql 'd'.
  // The image digest may be the same for all four.
  char c = 'a';
  for (const char* name : {"web", "api", "gateway", "mysql"}) {
    s.containers[name] = {std::string(64, c++), "sha256:" + std::string(64, 'f')};
    s.imageReferences[name] = std::string("registry.local/pexo/") + name + ":1.4@sha256:" + std::string(64, 'f');
  }
  s.deploymentFiles = {{".env", std::string(64, '1')}, {"compose.yaml", std::string(64, '2')}};
  return s;
}

TEST(UnmanagedComposeSource, ValidateTable) {
  // These texts are compared in full, so rewording one in the validator breaks the cases that
  // expect it.
  const std::string identity = "explicit unmanaged Compose identity/build/protocol required",
                    root = "canonical reviewed unmanaged Compose root required",
                    overlap = "unmanaged Compose root overlaps protected or volatile system state",
                    shape = "complete unmanaged core and optional camera pair required",
                    inventory = "exact unmanaged container/image/reference inventory required",
                    core = "unmanaged core service is missing",
                    files = "reviewed unmanaged deployment files and complete camera pair required",
                    leaf = "exact unmanaged deployment leaf/hash required",
                    bounded = "bounded known unmanaged transient directories required",
                    sorted = "exact sorted unmanaged transient directories required";
  // Takes both maps from four to six entries. The ids made of 8s and 9s stay clear of the letters
  // that Source() hands out.
  const auto camera = [](UnmanagedComposeSource& s) {
    s.containers["camera-app"] = {std::string(64, '8'), "sha256:" + std::string(64, 'f')};
    s.containers["camera-mediamtx"] = {std::string(64, '9'), "sha256:" + std::string(64, 'f')};
    s.imageReferences["camera-app"] = "cam/app:1";
    s.imageReferences["camera-mediamtx"] = "cam/mtx:1";
  };
  struct Case {
    std::string name;
    std::function<void(UnmanagedComposeSource&)> change;
    std::string want;
  };
  // Overlap counts in both directions, below and above a protected root, but by whole path
  // components: /var/lib/dockerd begins with the text /var/lib/docker, yet it is another directory
  // and passes. An empty .env hash gets the answer for a missing file, not the one for a malformed
  // hash. Transient names must rise strictly, so a repeated name is refused as unsorted.
  const Case cases[] = {
      {"core only", [](auto&) {}, ""},
      {"core and cameras", camera, ""},
      {"other kind", [](auto& s) { s.kind = "compose"; }, identity},
      {"protocol with a line feed", [](auto& s) { s.protocolVersion = "1\n"; }, identity},
      {"relative root", [](auto& s) { s.rozorizRoot = "srv/rozoriz"; }, root},
      {"root is /", [](auto& s) { s.rozorizRoot = "/"; }, root},
      {"trailing slash", [](auto& s) { s.rozorizRoot = "/srv/rozoriz/"; }, root},
      {"dot-dot", [](auto& s) { s.rozorizRoot = "/srv/../etc"; }, root},
      {"backslash", [](auto& s) { s.rozorizRoot = "/srv\\rozoriz"; }, root},
      {"below /etc", [](auto& s) { s.rozorizRoot = "/etc/rozoriz"; }, overlap},
      {"the docker root", [](auto& s) { s.rozorizRoot = "/var/lib/docker"; }, overlap},
      {"above a protected root", [](auto& s) { s.rozorizRoot = "/var/lib"; }, overlap},
      {"beside a protected root", [](auto& s) { s.rozorizRoot = "/var/lib/dockerd"; }, ""},
      {"five containers",
       [](auto& s) {
         // One camera service without the other makes five entries, neither the core four nor the
         // full six.
         s.containers["camera-app"] = {std::string(64, '8'), "sha256:" + std::string(64, 'f')};
         s.imageReferences["camera-app"] = "cam/app:1";
       },
       shape},
      {"references short", [](auto& s) { s.imageReferences.erase("web"); }, shape},
      {"shared id", [](auto& s) { s.containers["web"].id = s.containers["api"].id; }, inventory},
      {"unknown service",
       [](auto& s) {
         // Swapping web for redis keeps four entries with distinct ids, so the count passes and
         // the unknown name is refused. The inventory text is expected although web is missing
         // too, so names are checked before the core services.
         s.containers["redis"] = s.containers["web"];
         s.containers.erase("web");
         s.imageReferences["redis"] = "redis:7";
         s.imageReferences.erase("web");
       },
       inventory},
      {"reference with a space", [](auto& s) { s.imageReferences["api"] = "pexo/api 1"; }, inventory},
      {"image without algorithm", [](auto& s) { s.containers["api"].image = std::string(64, 'f'); }, inventory},
      {"cameras without mysql",
       [&](auto& s) {
         // Six entries less mysql and web leave four known names, so the count and inventory
         // checks pass and the missing core service is what gets reported.
         camera(s);
         s.containers.erase("mysql");
         s.imageReferences.erase("mysql");
         s.containers.erase("web");
         s.imageReferences.erase("web");
       },
       core},
      {"no compose file", [](auto& s) { s.deploymentFiles.erase("compose.yaml"); s.deploymentFiles["releases/a"] = std::string(64, '3'); }, files},
      {"empty env hash", [](auto& s) { s.deploymentFiles[".env"] = ""; }, files},
      {"release file", [](auto& s) { s.deploymentFiles["releases/b1/app.tar"] = std::string(64, '3'); }, ""},
      {"file outside releases", [](auto& s) { s.deploymentFiles["secrets/key"] = std::string(64, '3'); }, leaf},
      {"unclean release file", [](auto& s) { s.deploymentFiles["releases/../x"] = std::string(64, '3'); }, leaf},
      {"upper-case hash", [](auto& s) { s.deploymentFiles["compose.yaml"] = std::string(64, 'A'); }, leaf},
      {"both transient directories",
       [](auto& s) { s.transientDirectories = {"rozoriz/network-control", "rozoriz/system-actions"}; }, ""},
      {"unsorted transient directories",
       [](auto& s) { s.transientDirectories = {"rozoriz/system-actions", "rozoriz/network-control"}; }, sorted},
      {"repeated transient directory",
       [](auto& s) { s.transientDirectories = {"rozoriz/system-actions", "rozoriz/system-actions"}; }, sorted},
      {"three transient directories",
       [](auto& s) { s.transientDirectories = {"a", "b", "c"}; }, bounded},
  };
  for (const Case& c : cases) {
    // A fresh source per case keeps one edit from leaking into the next.
    UnmanagedComposeSource s = Source();
    c.change(s);
    EXPECT_EQ(Text(s.validate()), c.want) << c.name;
  }
}

TEST(UnmanagedComposeSource, MatchesTheReviewedOwner) {
  const UnmanagedComposeSource s = Source();
  EXPECT_TRUE(s.matches("plant-1", "line.a", "b1", "1.4", "rozoriz", s.containers));
  EXPECT_FALSE(s.matches("plant-1", "line.a", "b2", "1.4", "rozoriz", s.containers));
  EXPECT_FALSE(s.matches("plant-1", "line.a", "b1", "1.5", "rozoriz", s.containers));
  // The containers are compared as well: a changed image for one service, or a set short of one,
  // is no match even when the identity texts agree.
  auto pins = s.containers;
  pins["api"].image = "sha256:" + std::string(64, 'e');
  EXPECT_FALSE(s.matches("plant-1", "line.a", "b1", "1.4", "rozoriz", pins));
  pins = s.containers;
  pins.erase("web");
  EXPECT_FALSE(s.matches("plant-1", "line.a", "b1", "1.4", "rozoriz", pins));
  // The arguments agree with this source, so the false answer comes from its root: matches() also
  // demands a valid source.
  UnmanagedComposeSource invalid = s;
  invalid.rozorizRoot = "/proc";
  EXPECT_FALSE(invalid.matches("plant-1", "line.a", "b1", "1.4", "rozoriz", invalid.containers));
  // Read from its JSON, the same source.
  Result<UnmanagedComposeSource> read = json::strictJSON<UnmanagedComposeSource>(*json::EncodeIndented(s));
  ASSERT_TRUE(read.ok()) << read.status().text();
  EXPECT_TRUE(read->validate().ok());
}

}  // namespace
}  // namespace pexo::manager::original

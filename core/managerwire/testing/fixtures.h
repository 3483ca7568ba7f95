// Valid example records for the wire tests; each test changes one thing.
#pragma once

#include <string>

#include "core/managerwire/request.h"

namespace pexo::managerwire::testing {

// Three distinct values in valid digest form: 64 lower-case hex digits. Tests swap one for another
// to create a mismatch, so they must stay different.
inline const std::string kDigestA(64, 'a');
inline const std::string kDigestB(64, 'b');
inline const std::string kDigestC(64, 'c');
inline const std::string kUuidA = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline const std::string kUuidB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Fills only the common header; the caller adds the payload that belongs to the operation.
inline ManagerRequest Envelope(std::string operation) {
  ManagerRequest r;
  r.formatVersion = 1;
  r.projectId = "plant-a";
  r.profileId = "line.1";
  r.requestId = kUuidA;
  r.operation = std::move(operation);
  return r;
}

// The package name contains sha256, so a test that changes one must change the other to stay
// valid.
inline ManagerInstall Install() {
  ManagerInstall in;
  in.sha256 = kDigestA;
  in.package = "pkg-" + kDigestA + ".pexopkg";
  in.buildId = "build-7";
  return in;
}

// Only ref must be given; pass type for anything other than "opcua".
inline RozorizCredential Credential(std::string ref, std::string type = "opcua") {
  RozorizCredential c;
  c.ref = std::move(ref);
  c.type = std::move(type);
  c.username = "operator";
  c.password = "secret";
  return c;
}

// Describes replacing "plant-old", a different project from the "plant-a" used by Envelope().
inline ProjectReplacement Replacement() {
  ProjectReplacement r;
  r.expectedRevision = kDigestB;
  r.expectedProjectId = "plant-old";
  r.expectedProfileId = "line.1";
  r.dataPolicy = "new-project-keep-device-access";
  r.confirmed = true;
  return r;
}

// Origins are taken as given, so tests can pass bad ones.
inline FramePolicy Frames(std::vector<std::string> origins) {
  FramePolicy f;
  f.formatVersion = 1;
  f.origins = std::move(origins);
  return f;
}

inline PresentationRequest Presentation(std::string action) {
  PresentationRequest p;
  p.action = std::move(action);
  // A status query carries no transfer id; any other action gets one.
  if (p.action != "status") p.transferId = kUuidB;
  return p;
}

// Base, output and patch have different digests, so mixing them up shows.
inline BinaryDelta Delta() {
  BinaryDelta d;
  d.formatVersion = 1;
  d.algorithm = "zstd-raw-dictionary-v1";
  d.baseSha256 = kDigestA;
  d.baseBytes = 1000;
  d.outputSha256 = kDigestB;
  d.outputBytes = 1000;
  d.patchSha256 = kDigestC;
  d.patchBytes = 10;
  return d;
}

// The release name starts with the build id; keep the two in step.
inline ManagerInitialization InitializeRequest() {
  ManagerInitialization m;
  m.action = "initialize";
  m.releaseName = "build-7-0123456789abcdef";
  m.buildId = "build-7";
  m.manifestSha256 = kDigestA;
  m.confirmed = true;
  m.administrator = InitialAccount{"Anna Rossi", "anna", "", "correct horse"};
  m.panelName = "Pannello 1";
  return m;
}

// Initialized by position, so reordering the struct's fields would change its meaning.
inline AbnormalRecovery Abnormal() {
  return AbnormalRecovery{kUuidA, kDigestA, "build-7", kUuidB, true, true};
}

}  // namespace pexo::managerwire::testing

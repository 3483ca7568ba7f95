/*
 * Adds substituted and network drives by loading the current host's settings, appending one drive
 * and saving them back. Both public functions differ only in the drive kind they pass on.
 */
#include "core/platform/testing/drives.h"

#include <string>

#include "core/platform/emulated/host.h"

namespace pexo::win::testing {
namespace {

Status AddDrive(char letter, emulated::DriveKind kind, std::string_view target) {
  PEXO_ASSIGN_OR_RETURN(emulated::HostSettings settings, emulated::LoadSettings());
  // A letter already in use is refused before anything is saved.
  if (settings.FindDrive(letter) != nullptr) return Error(std::string("drive exists: ") + letter);
  emulated::Drive d;
  d.letter = letter;
  d.kind = kind;
  // Adding the letter gives each drive its own serial: 'S' (0x53) yields 0x5B5B0053.
  d.serial = 0x5B5B0000u + static_cast<uint32_t>(letter);
  d.target = std::string(target);
  settings.drives.push_back(d);
  return emulated::SaveSettings(settings);
}

}  // namespace

Status AddSubstDrive(char letter, std::string_view target) {
  return AddDrive(letter, emulated::DriveKind::kSubst, target);
}

Status AddNetworkDrive(char letter, std::string_view share) {
  return AddDrive(letter, emulated::DriveKind::kNetwork, share);
}

}  // namespace pexo::win::testing

// The desktop components' bundles (Connector, Studio) share the signed
// release format, but the Manager stages only its own releases: what runs
// here is the member name rule of their installer archives and the refusal
// of a bundle release, which every verifier of this system turns away.
#pragma once

#include <string_view>

#include "core/base/status.h"
#include "rozoriz/manager/updates/release.h"

namespace pexo::manager::updates {

// Whether a member name of an installer archive is acceptable: a clean
// local relative path with "/" separators, none of backslash, colon, NUL,
// CR or LF, no element ending in "." or a space, no DOS device word alone or
// before a dot.
bool archiveName(std::string_view name);

// A bundle directory of a Connector or Studio release: refused by the
// Manager, after the release's own contract is checked.
Status verifyConnectorBundle(std::string_view directory, const Release& release);
Status verifyStudioBundle(std::string_view directory, const Release& release);

}  // namespace pexo::manager::updates

// The seam's view of AppContainer sandboxes: the thread token query that
// tells impersonation apart, and the AppContainer's own profile folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/status.h"
#include "core/platform/token.h"

namespace pexo::win {

// OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, OpenAsSelf): the token
// the calling thread impersonates; error 1008 when it impersonates none.
Result<Token> OpenThreadToken();

// GetAppContainerFolderPath for an AppContainer SID in string form: an
// HRESULT (0 on success) and the folder ("<LocalAppData>\Packages\<SID>\AC").
struct AppContainerFolder {
  uint32_t hresult = 0;
  std::string path;
};
AppContainerFolder GetAppContainerFolderPath(std::string_view sid);

inline constexpr uint32_t kEInvalidArg = 0x80070057;

}  // namespace pexo::win

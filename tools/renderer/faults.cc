/*
 * Reads the renderer's fault switches afresh on each call, taking an empty directory name or an
 * absent file as no switches set and passing other failures on.
 */
#include "tools/renderer/faults.h"

#include "core/platform/files.h"
#include "core/platform/winpath.h"

namespace pexo::renderer {

Result<Faults> ReadFaults(std::string_view stateDirectory) {
  Faults faults;
  if (stateDirectory.empty()) return faults;
  // Sharing read, write and delete lets others rewrite or replace the file while it is open here.
  Result<win::File> f = win::CreateFile(winpath::Join(stateDirectory, kFaultsFile), win::kGenericRead,
                                        win::kFileShareRead | win::kFileShareWrite | win::kFileShareDelete, nullptr,
                                        win::kOpenExisting, 0);
  if (!f.ok() && IsNotFound(f.status())) return faults;
  if (!f.ok()) return f.status();
  PEXO_ASSIGN_OR_RETURN(std::string bytes, win::ReadAll(*f, 64 << 10));
  PEXO_RETURN_IF_ERROR(json::strictJSON(bytes, faults));
  return faults;
}

}  // namespace pexo::renderer

// Named mutexes of the platform seam, Win32-shaped.
//
// Names: "Global\<name>" (machine-wide), "Local\<name>" or a bare name (the
// caller's session). Names compare with letter case, as kernel object names
// do; the part after the prefix may not contain '\' (error 3). An empty name
// makes an unnamed mutex of this process.
//
// Ownership belongs to a thread: the thread that acquires the mutex must
// release it (error 288 otherwise) and may acquire it again (recursion).
// When the owning thread or its process ends while holding it, the next
// waiter acquires it with WAIT_ABANDONED. The security descriptor of the mutex is checked
// against the caller's effective token when an existing mutex is opened
// (error 5); access rights are those of files (GENERIC_ALL covers
// MUTEX_ALL_ACCESS).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/platform/files.h"
#include "core/platform/security.h"
#include "core/platform/wait.h"

namespace pexo::win {

inline constexpr uint32_t kMutexModifyState = 0x0001;
inline constexpr uint32_t kMutexAllAccess = 0x001F0001;

// A handle to a named mutex. Closes itself when destroyed; moving transfers
// it. Closing the last handle of a process while its thread owns the mutex
// abandons it.
class Mutex {
 public:
  struct Impl;  // defined by the implementation

  Mutex();
  explicit Mutex(std::unique_ptr<Impl> impl);
  Mutex(Mutex&&) noexcept;
  Mutex& operator=(Mutex&&) noexcept;
  ~Mutex();

  bool valid() const { return impl_ != nullptr; }
  // Closes the handle; error 6 when it is not open.
  Status Close();
  // The name as given ("Global\x"), "" for an unnamed mutex.
  const std::string& name() const;
  // The access granted when the handle was opened (generic bits mapped).
  uint32_t granted_access() const;

  Impl* impl() const { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
};

// What CreateMutex answers: the handle, and the "last error" Windows sets
// beside it: 0 when the mutex was created, 183 (ERROR_ALREADY_EXISTS) when
// an existing one was opened.
struct CreatedMutex {
  Mutex handle;
  uint32_t last_error = 0;
  bool already_existed() const { return last_error == win32::kAlreadyExists; }
};

// CreateMutexEx: creates the mutex, or opens the existing one of that name
// (then `sa` and `initial_owner` are ignored and `desired_access` is checked
// against its descriptor: error 5). A new mutex takes the descriptor of `sa`
// or, without one, the caller's default owner and DACL. With
// `initial_owner` the calling thread owns a mutex it created.
Result<CreatedMutex> CreateMutex(std::string_view name, bool initial_owner, const SecurityAttributes* sa,
                                 uint32_t desired_access = kMutexAllAccess);

// OpenMutex: error 2 when no mutex of that name exists, 5 when the
// descriptor does not grant `desired_access` to the caller's token.
Result<Mutex> OpenMutex(uint32_t desired_access, std::string_view name);

// WaitForSingleObject on a mutex: wait::kObject0 when acquired,
// wait::kAbandoned when acquired from an owner process that ended holding
// it, wait::kTimeout after `milliseconds` (0: never waits; wait::kInfinite:
// no limit). The handle
// needs SYNCHRONIZE (error 5).
Result<uint32_t> WaitForSingleObject(const Mutex& m, uint32_t milliseconds);
// The same, waiting until `ctx` ends (its error is returned then).
Result<uint32_t> WaitForSingleObject(const Mutex& m, const Context& ctx);

// ReleaseMutex: error 288 unless the calling thread owns the mutex; the
// handle needs MUTEX_MODIFY_STATE (error 5).
Status ReleaseMutex(const Mutex& m);

// GetSecurityInfo of a mutex: the parts `info` names; needs READ_CONTROL on
// the handle (error 5).
Result<SecurityDescriptor> GetSecurityInfo(const Mutex& m, uint32_t info);

}  // namespace pexo::win

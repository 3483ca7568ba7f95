// Closes a handle of the platform (a service, the service manager, a file)
// on every way out of a scope; a failure to close is not reported.
//
//   win::CloseOnExit<win::Service> closer{service};
#pragma once

namespace pexo::win {

template <class Handle>
struct CloseOnExit {
  Handle& handle;
  ~CloseOnExit() {
    if (handle.valid()) (void)handle.Close();
  }
};

}  // namespace pexo::win

// What WaitForSingleObject answers for any waitable object (values, not
// errors), and the endless wait.
#pragma once

#include <cstdint>

namespace pexo::win::wait {

inline constexpr uint32_t kObject0 = 0x00000000;    // WAIT_OBJECT_0
inline constexpr uint32_t kAbandoned = 0x00000080;  // WAIT_ABANDONED
inline constexpr uint32_t kTimeout = 0x00000102;    // WAIT_TIMEOUT
inline constexpr uint32_t kInfinite = 0xFFFFFFFF;   // INFINITE

}  // namespace pexo::win::wait

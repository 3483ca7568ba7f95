// Named mutexes of the emulated host. Each mutex is a file in
// <root>/mutexes named by a hash of its namespace and name, carrying:
//   - its security descriptor in the "user.winhost.sd" extended attribute;
//   - a shared OFD lock on byte 1 for every process holding a handle (the
//     mutex exists while one is held);
//   - an exclusive OFD lock on byte 0 while a thread owns it, with the
//     owner record "<pid> <start time>" (padded to a fixed size) at the
//     start of the file. A record found by the next owner means the previous
//     owner ended holding it: the mutex was abandoned. Release marks the
//     record free (a zero first byte) before unlocking. Each process maps
//     the record shared, so it is read and written without a system call,
//     and what a killed owner wrote stays in the file.
//   - byte 2 guards creation against a concurrent open.
// Inside one process all handles of one mutex share one object, which
// tracks the owning thread and the recursion count.
#include "core/platform/mutex.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <condition_variable>
#include <map>
#include <mutex>

#include "core/base/text.h"
#include "core/platform/emulated/pipe_mutex_common.h"
#include "core/platform/emulated/posix.h"
#include "core/platform/emulated/security_store.h"
#include "core/platform/emulated/token_table.h"
#include "core/platform/security_api.h"

namespace pexo::win {

using emulated::UniqueFd;

namespace {

constexpr off_t kOwnerByte = 0;
constexpr off_t kHandleByte = 1;
constexpr off_t kGuardByte = 2;
constexpr size_t kRecordSize = 32;

struct MutexObject {
  ~MutexObject() {
    if (record != nullptr) munmap(record, kRecordSize);
  }
  pid_t pid = getpid();  // a child made by fork must not use its parent's objects
  UniqueFd fd;
  dev_t dev = 0;
  ino_t ino = 0;
  char* record = nullptr;  // the owner record, mapped shared
  std::mutex mu;
  std::condition_variable cv;
  pid_t owner_tid = 0;  // guarded by mu
  uint32_t count = 0;   // guarded by mu
};

}  // namespace

struct Mutex::Impl {
  std::shared_ptr<MutexObject> object;
  std::string name;
  uint32_t access = 0;
};

namespace {

// Live mutex objects of this process by inode.
std::mutex g_registry_mu;
std::map<std::pair<dev_t, ino_t>, std::weak_ptr<MutexObject>>& Registry() {
  static auto* registry = new std::map<std::pair<dev_t, ino_t>, std::weak_ptr<MutexObject>>();
  return *registry;
}

pid_t CurrentThread() {
  thread_local uint64_t generation = UINT64_MAX;
  thread_local pid_t tid = 0;
  const uint64_t now = emulated::ForkGeneration();
  if (generation != now) {
    tid = gettid();
    generation = now;
  }
  return tid;
}

bool ThreadAlive(pid_t tid) { return ::access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0; }

// The host file name of a mutex name, or an error for a name Windows refuses.
Result<std::string> MutexFileName(std::string_view name, const Token& token) {
  PEXO_ASSIGN_OR_RETURN(std::string key, emulated::MutexNameKey(name, token.session_id));
  return "m" + emulated::ObjectHash(key);
}

// "<pid> <start time>" of this process padded to kRecordSize, kept until a
// fork.
std::string OwnerRecord() {
  static std::mutex mu;
  static uint64_t cached_generation = UINT64_MAX;
  static std::string cached;
  const uint64_t generation = emulated::ForkGeneration();
  std::lock_guard<std::mutex> l(mu);
  if (generation != cached_generation) {
    uint32_t pid = static_cast<uint32_t>(getpid());
    auto id = emulated::ReadProcessIdentity(pid);
    cached = std::to_string(pid) + " " + std::to_string(id.ok() ? id->start_time : 0) + "\n";
    cached.resize(kRecordSize, ' ');
    cached_generation = generation;
  }
  return cached;
}

// Maps the owner record of a mutex file, first growing a shorter file to the
// record's size (a file never shrinks while a handle is held).
Result<char*> MapRecord(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return emulated::PosixError(errno, "fstat mutex");
  if (st.st_size < static_cast<off_t>(kRecordSize) && ftruncate(fd, kRecordSize) != 0) {
    return emulated::PosixError(errno, "grow mutex record");
  }
  void* p = mmap(nullptr, kRecordSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return emulated::PosixError(errno, "map mutex record");
  return static_cast<char*>(p);
}

enum class Acquire { kAcquired, kAbandoned, kBusy };

// One attempt to take ownership for the calling thread; obj->mu held.
Result<Acquire> TryAcquireLocked(MutexObject& obj) {
  pid_t me = CurrentThread();
  if (obj.owner_tid == me) {
    obj.count++;
    return Acquire::kAcquired;
  }
  if (obj.owner_tid != 0) {
    if (ThreadAlive(obj.owner_tid)) return Acquire::kBusy;
    // The owning thread of this process ended holding it.
    obj.owner_tid = me;
    obj.count = 1;
    return Acquire::kAbandoned;
  }
  PEXO_ASSIGN_OR_RETURN(bool locked, emulated::OfdTryLock(obj.fd.get(), F_WRLCK, kOwnerByte));
  if (!locked) return Acquire::kBusy;
  const bool abandoned = obj.record[0] != '\0';
  const std::string record = OwnerRecord();
  std::memcpy(obj.record, record.data(), kRecordSize);
  obj.owner_tid = me;
  obj.count = 1;
  return abandoned ? Acquire::kAbandoned : Acquire::kAcquired;
}

Result<uint32_t> WaitUntil(const Mutex& m, std::optional<Clock::time_point> deadline, const Context* ctx) {
  if (!m.valid()) return Win32Error(win32::kInvalidHandle, "WaitForSingleObject");
  if ((m.granted_access() & kSynchronize) == 0) {
    return Annotate("the handle lacks SYNCHRONIZE", Win32Error(win32::kAccessDenied, "WaitForSingleObject"));
  }
  std::shared_ptr<MutexObject> obj = m.impl()->object;
  std::unique_lock<std::mutex> l(obj->mu);
  for (;;) {
    PEXO_ASSIGN_OR_RETURN(Acquire r, TryAcquireLocked(*obj));
    if (r == Acquire::kAcquired) return wait::kObject0;
    if (r == Acquire::kAbandoned) return wait::kAbandoned;
    if (ctx) PEXO_RETURN_IF_ERROR(ctx->Err());
    auto now = Clock::now();
    if (deadline && now >= *deadline) return wait::kTimeout;
    // Another thread of this process wakes us on release; another process
    // is polled.
    auto slice = now + std::chrono::milliseconds(5);
    if (deadline && *deadline < slice) slice = *deadline;
    obj->cv.wait_until(l, slice);
  }
}

}  // namespace

Mutex::Mutex() = default;
Mutex::Mutex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Mutex::Mutex(Mutex&&) noexcept = default;
Mutex& Mutex::operator=(Mutex&& o) noexcept {
  if (this != &o) impl_ = std::move(o.impl_);
  return *this;
}
Mutex::~Mutex() = default;

Status Mutex::Close() {
  if (!impl_) return Win32Error(win32::kInvalidHandle, "CloseHandle");
  impl_.reset();
  return Status::Ok();
}

const std::string& Mutex::name() const {
  static const std::string empty;
  return impl_ ? impl_->name : empty;
}

uint32_t Mutex::granted_access() const { return impl_ ? impl_->access : 0; }

namespace {

// Opens (and with `create`, creates) the mutex file; finds this process's
// object for it or makes one. Sets *existed when the mutex existed before.
Result<Mutex> OpenOrCreate(std::string_view name, bool create, bool initial_owner, const SecurityAttributes* sa,
                           uint32_t desired_access, bool* existed) {
  PEXO_ASSIGN_OR_RETURN(Token token, GetEffectiveToken());
  std::string file;
  if (!name.empty()) {
    PEXO_ASSIGN_OR_RETURN(file, MutexFileName(name, token));
  } else if (!create) {
    return Win32Error(win32::kInvalidParameter, "OpenMutex without a name");
  }
  PEXO_ASSIGN_OR_RETURN(std::string dir, emulated::ObjectDirectory("mutexes"));

  UniqueFd fd;
  if (file.empty()) {
    fd = UniqueFd(open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  } else {
    int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
    fd = UniqueFd(open((dir + "/" + file).c_str(), flags, 0600));
  }
  if (!fd.ok()) {
    if (errno == ENOENT) return Win32Error(win32::kFileNotFound, "OpenMutex " + Quote(name));
    return emulated::PosixError(errno, "open mutex " + Quote(name));
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return emulated::PosixError(errno, "fstat mutex");

  std::lock_guard<std::mutex> reg(g_registry_mu);
  auto& registry = Registry();
  std::shared_ptr<MutexObject> obj;
  if (auto it = registry.find({st.st_dev, st.st_ino}); it != registry.end()) obj = it->second.lock();
  if (obj && obj->pid != getpid()) obj = nullptr;

  bool exists = obj != nullptr;
  bool guarded = false;
  if (!exists) {
    PEXO_RETURN_IF_ERROR(emulated::OfdWaitLock(fd.get(), F_WRLCK, kGuardByte));
    guarded = true;
    Result<bool> held = emulated::OfdHeldByOthers(fd.get(), kHandleByte);
    if (!held.ok()) {
      (void)emulated::OfdUnlock(fd.get(), kGuardByte);
      return held.status();
    }
    exists = *held;
  }
  auto unguard = [&] {
    if (guarded) (void)emulated::OfdUnlock(fd.get(), kGuardByte);
  };

  uint32_t granted = 0;
  if (exists) {
    Result<std::optional<SecurityDescriptor>> sd = emulated::ReadStoredSecurity(fd.get());
    if (!sd.ok() || !sd->has_value()) {
      unguard();
      return sd.ok() ? Win32Error(win32::kInvalidSecurityDescr, "mutex without a descriptor") : sd.status();
    }
    Result<uint32_t> ok = emulated::CheckObjectAccess(**sd, token, desired_access,
                                                      (create ? "CreateMutex " : "OpenMutex ") + Quote(name));
    if (!ok.ok()) {
      unguard();
      return ok.status();
    }
    granted = *ok;
  } else if (!create) {
    // A file left by processes that have all ended: no such mutex.
    unguard();
    return Win32Error(win32::kFileNotFound, "OpenMutex " + Quote(name));
  } else {
    // A fresh mutex: no owner left from an earlier life of the name.
    Result<SecurityDescriptor> sd = emulated::NewObjectSecurity(sa ? sa->descriptor : nullptr, token);
    Status s = sd.ok() ? emulated::WriteStoredSecurity(fd.get(), *sd) : sd.status();
    if (s.ok() && (ftruncate(fd.get(), 0) != 0 || ftruncate(fd.get(), kRecordSize) != 0)) {
      s = emulated::PosixError(errno, "clear mutex record");
    }
    if (!s.ok()) {
      unguard();
      return s;
    }
    granted = MapGenericMask(desired_access, FileGenericMapping()) & ~kMaximumAllowed;
    if (desired_access & kMaximumAllowed) granted |= kMutexAllAccess;
  }

  if (!obj) {
    Result<bool> marked = emulated::OfdTryLock(fd.get(), F_RDLCK, kHandleByte);
    Result<char*> record = marked.ok() && *marked ? MapRecord(fd.get()) : Result<char*>(nullptr);
    unguard();
    if (!marked.ok()) return marked.status();
    if (!*marked) return Win32Error(win32::kLockViolation, "mark mutex handle");
    if (!record.ok()) return record.status();
    obj = std::make_shared<MutexObject>();
    obj->record = *record;
    obj->fd = std::move(fd);
    obj->dev = st.st_dev;
    obj->ino = st.st_ino;
    registry[{st.st_dev, st.st_ino}] = obj;
  }
  for (auto it = registry.begin(); it != registry.end();) {
    it = it->second.expired() ? registry.erase(it) : std::next(it);
  }

  if (existed) *existed = exists;
  auto impl = std::make_unique<Mutex::Impl>();
  impl->object = obj;
  impl->name = std::string(name);
  impl->access = granted;
  Mutex m(std::move(impl));
  if (create && initial_owner && !exists) {
    std::lock_guard<std::mutex> l(obj->mu);
    PEXO_ASSIGN_OR_RETURN(Acquire r, TryAcquireLocked(*obj));
    if (r == Acquire::kBusy) return Win32Error(win32::kLockViolation, "CreateMutex initial owner");
  }
  return m;
}

}  // namespace

Result<CreatedMutex> CreateMutex(std::string_view name, bool initial_owner, const SecurityAttributes* sa,
                                 uint32_t desired_access) {
  bool existed = false;
  PEXO_ASSIGN_OR_RETURN(Mutex m, OpenOrCreate(name, true, initial_owner, sa, desired_access, &existed));
  CreatedMutex out;
  out.handle = std::move(m);
  out.last_error = existed ? win32::kAlreadyExists : 0;
  return out;
}

Result<Mutex> OpenMutex(uint32_t desired_access, std::string_view name) {
  return OpenOrCreate(name, false, false, nullptr, desired_access, nullptr);
}

Result<uint32_t> WaitForSingleObject(const Mutex& m, uint32_t milliseconds) {
  std::optional<Clock::time_point> deadline;
  if (milliseconds != wait::kInfinite) deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  return WaitUntil(m, deadline, nullptr);
}

Result<uint32_t> WaitForSingleObject(const Mutex& m, const Context& ctx) {
  return WaitUntil(m, std::nullopt, &ctx);
}

Status ReleaseMutex(const Mutex& m) {
  if (!m.valid()) return Win32Error(win32::kInvalidHandle, "ReleaseMutex");
  if ((m.granted_access() & kMutexModifyState) == 0) {
    return Annotate("the handle lacks MUTEX_MODIFY_STATE", Win32Error(win32::kAccessDenied, "ReleaseMutex"));
  }
  MutexObject& obj = *m.impl()->object;
  std::lock_guard<std::mutex> l(obj.mu);
  if (obj.owner_tid != CurrentThread()) return Win32Error(win32::kNotOwner, "ReleaseMutex");
  if (--obj.count > 0) return Status::Ok();
  obj.record[0] = '\0';
  Status u = emulated::OfdUnlock(obj.fd.get(), kOwnerByte);
  obj.owner_tid = 0;
  obj.cv.notify_all();
  return u;
}

Result<SecurityDescriptor> GetSecurityInfo(const Mutex& m, uint32_t info) {
  if (!m.valid()) return Win32Error(win32::kInvalidHandle, "GetSecurityInfo");
  PEXO_ASSIGN_OR_RETURN(std::optional<SecurityDescriptor> sd, emulated::ReadStoredSecurity(m.impl()->object->fd.get()));
  if (!sd) return Win32Error(win32::kInvalidSecurityDescr, "mutex without a descriptor");
  return emulated::SelectSecurityParts(*sd, m.granted_access(), info, "GetSecurityInfo");
}

}  // namespace pexo::win

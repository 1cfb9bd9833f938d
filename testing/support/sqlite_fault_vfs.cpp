/*
 * Wraps SQLite's default VFS in one that can fail a chosen disk step or end the process there.
 * SQLite calls the x_ functions for an open file and the v_ functions for the VFS; write,
 * truncate, sync and delete ask fault() first, and the others go straight to the default VFS. A
 * live SqliteFaults arms the shared State, which numbers and records the steps under its mutex.
 * The list from sqlite_steps tells how many positions a piece of work has, and sqlite_crash_at
 * then runs the same work in a child that dies at one of them.
 */
#include "testing/support/sqlite_fault_vfs.hpp"

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace kt::testing {

namespace {

using Kind = SqliteFaults::Kind;

// One per process, shared by all databases and threads, so steps of several connections fall into
// one sequence. The position `at` counts from 1.
struct State {
  std::mutex mu;
  bool armed = false;
  std::size_t at = 0;
  Kind kind = Kind::None;
  bool fired = false;
  std::vector<std::string> steps;
};

State& state() {
  static State s;
  return s;
}

// The shim keeps the default VFS in pAppData. Calls must pass that VFS on as their first argument,
// not the shim, because its functions may read their own fields from it.
sqlite3_vfs* base_vfs() { return static_cast<sqlite3_vfs*>(sqlite3_vfs_find("kt-fault")->pAppData); }

// SQLite allocates szOsFile bytes and never constructs them: plain data only, the default
// VFS's own file right behind.
struct ShimFile {
  // Must stay the first member: SQLite hands over a sqlite3_file pointer, which is cast back to
  // ShimFile.
  sqlite3_file base;
  sqlite3_file* real;
  char name[64];
};

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f)->real; }

// Keeps the last path component, so steps read the same whatever folder a test uses:
// "/tmp/a/x.db-wal" gives "x.db-wal". A null path, which SQLite passes for temporary files, gives
// "<temp>", and names over 63 characters are cut.
void copy_name(char (&out)[64], const char* path) {
  const char* slash = path ? std::strrchr(path, '/') : nullptr;
  const char* name = slash ? slash + 1 : (path ? path : "<temp>");
  std::strncpy(out, name, sizeof out - 1);
  out[sizeof out - 1] = '\0';
}

// True when this step is the one to fail; ends the process when it is the crash (a write then
// lands half its bytes first).
bool fault(const char* op, const char* name, sqlite3_file* real = nullptr, const void* bytes = nullptr, int n = 0,
           sqlite3_int64 offset = 0) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (!s.armed) return false;
  // Recorded before the comparison, so the step that fails is itself in the list. With `at` 3 the
  // third step finds a size of 3 and fires; the fourth finds 4 and passes, so a fault strikes
  // once. An `at` of 0 never matches.
  s.steps.push_back(std::string(op) + " " + name);
  if (s.kind == Kind::None || s.steps.size() != s.at) return false;
  s.fired = true;
  if (s.kind == Kind::Crash) {
    // A 4096-byte write leaves its first 2048 bytes in the file, like a torn page. The exit that
    // follows skips destructors and exit handlers, so SQLite gets no chance to roll back or close.
    if (real && bytes && n > 1) (void)real->pMethods->xWrite(real, bytes, n / 2, offset);
    ::_exit(SqliteFaults::kCrashExit);
  }
  return true;
}

int x_close(sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); }
int x_read(sqlite3_file* f, void* out, int n, sqlite3_int64 off) {
  return real_of(f)->pMethods->xRead(real_of(f), out, n, off);
}
int x_write(sqlite3_file* f, const void* bytes, int n, sqlite3_int64 off) {
  auto* s = reinterpret_cast<ShimFile*>(f);
  // A failed write returns before the real one, so none of its bytes reach the file.
  if (fault("write", s->name, s->real, bytes, n, off)) return SQLITE_IOERR_WRITE;
  return s->real->pMethods->xWrite(s->real, bytes, n, off);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  auto* s = reinterpret_cast<ShimFile*>(f);
  if (fault("truncate", s->name)) return SQLITE_IOERR_TRUNCATE;
  return s->real->pMethods->xTruncate(s->real, size);
}
int x_sync(sqlite3_file* f, int flags) {
  auto* s = reinterpret_cast<ShimFile*>(f);
  if (fault("sync", s->name)) return SQLITE_IOERR_FSYNC;
  return s->real->pMethods->xSync(s->real, flags);
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) { return real_of(f)->pMethods->xFileSize(real_of(f), size); }
int x_lock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xLock(real_of(f), level); }
int x_unlock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xUnlock(real_of(f), level); }
int x_check_reserved(sqlite3_file* f, int* out) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out); }
int x_file_control(sqlite3_file* f, int op, void* arg) {
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int x_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int x_device_characteristics(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return real_of(f)->pMethods->xShmMap(real_of(f), region, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int x_shm_unmap(sqlite3_file* f, int remove) { return real_of(f)->pMethods->xShmUnmap(real_of(f), remove); }
int x_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  return real_of(f)->pMethods->xFetch(real_of(f), off, n, out);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  return real_of(f)->pMethods->xUnfetch(real_of(f), off, p);
}

// The leading 3 is the version of the method table: SQLite looks for the shared memory entries
// from version 2 and for fetch and unfetch from version 3. The order is fixed by the struct.
const sqlite3_io_methods kMethods = {
    3,
    x_close,
    x_read,
    x_write,
    x_truncate,
    x_sync,
    x_file_size,
    x_lock,
    x_unlock,
    x_check_reserved,
    x_file_control,
    x_sector_size,
    x_device_characteristics,
    x_shm_map,
    x_shm_lock,
    x_shm_barrier,
    x_shm_unmap,
    x_fetch,
    x_unfetch,
};

int v_open(sqlite3_vfs*, sqlite3_filename path, sqlite3_file* f, int flags, int* out_flags) {
  auto* s = reinterpret_cast<ShimFile*>(f);
  // The default VFS's file starts right after the ShimFile, in the extra room that szOsFile asks
  // for.
  s->real = reinterpret_cast<sqlite3_file*>(s + 1);
  // The memory may hold leftovers, and the test after the open reads this pointer. Clearing it
  // makes an open that failed before setting its methods read as null.
  s->real->pMethods = nullptr;
  copy_name(s->name, path);
  sqlite3_vfs* base = base_vfs();
  const int rc = base->xOpen(base, path, s->real, flags, out_flags);
  // SQLite closes a file whose methods are set even when the open failed.
  s->base.pMethods = s->real->pMethods ? &kMethods : nullptr;
  return rc;
}
// A delete comes with a path and no open file, so the step's name is worked out here rather than
// taken from a ShimFile.
int v_delete(sqlite3_vfs*, const char* path, int sync_dir) {
  char name[64];
  copy_name(name, path);
  if (fault("delete", name)) return SQLITE_IOERR_DELETE;
  return base_vfs()->xDelete(base_vfs(), path, sync_dir);
}
int v_access(sqlite3_vfs*, const char* path, int flags, int* out) {
  return base_vfs()->xAccess(base_vfs(), path, flags, out);
}
int v_full_pathname(sqlite3_vfs*, const char* path, int n, char* out) {
  return base_vfs()->xFullPathname(base_vfs(), path, n, out);
}
void* v_dlopen(sqlite3_vfs*, const char* path) { return base_vfs()->xDlOpen(base_vfs(), path); }
void v_dlerror(sqlite3_vfs*, int n, char* out) { base_vfs()->xDlError(base_vfs(), n, out); }
void (*v_dlsym(sqlite3_vfs*, void* h, const char* sym))(void) { return base_vfs()->xDlSym(base_vfs(), h, sym); }
void v_dlclose(sqlite3_vfs*, void* h) { base_vfs()->xDlClose(base_vfs(), h); }
int v_randomness(sqlite3_vfs*, int n, char* out) { return base_vfs()->xRandomness(base_vfs(), n, out); }
int v_sleep(sqlite3_vfs*, int us) { return base_vfs()->xSleep(base_vfs(), us); }
int v_current_time(sqlite3_vfs*, double* out) { return base_vfs()->xCurrentTime(base_vfs(), out); }
int v_last_error(sqlite3_vfs*, int n, char* out) { return base_vfs()->xGetLastError(base_vfs(), n, out); }
int v_current_time64(sqlite3_vfs*, sqlite3_int64* out) { return base_vfs()->xCurrentTimeInt64(base_vfs(), out); }
int v_set_syscall(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr p) {
  return base_vfs()->xSetSystemCall(base_vfs(), name, p);
}
sqlite3_syscall_ptr v_get_syscall(sqlite3_vfs*, const char* name) {
  return base_vfs()->xGetSystemCall(base_vfs(), name);
}
const char* v_next_syscall(sqlite3_vfs*, const char* name) { return base_vfs()->xNextSystemCall(base_vfs(), name); }

}  // namespace

void install_sqlite_fault_vfs() {
  // The static initialiser runs once even when threads race for it; if it throws, the next call
  // tries again.
  static const bool installed = [] {
    if (sqlite3_initialize() != SQLITE_OK) throw std::runtime_error("sqlite3_initialize failed");
    // Looked up before the shim is registered as the default, or the shim would find and wrap
    // itself.
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    if (!base || base->iVersion < 3) throw std::runtime_error("no default VFS of version 3");
    // Static because SQLite keeps the pointer after registration rather than a copy.
    static sqlite3_vfs shim{};
    shim.iVersion = 3;
    // Room for both files in one allocation: with a ShimFile of 80 bytes and a default file of
    // 120, SQLite allocates 200.
    shim.szOsFile = static_cast<int>(sizeof(ShimFile)) + base->szOsFile;
    shim.mxPathname = base->mxPathname;
    shim.zName = "kt-fault";
    shim.pAppData = base;
    shim.xOpen = v_open;
    shim.xDelete = v_delete;
    shim.xAccess = v_access;
    shim.xFullPathname = v_full_pathname;
    shim.xDlOpen = v_dlopen;
    shim.xDlError = v_dlerror;
    shim.xDlSym = v_dlsym;
    shim.xDlClose = v_dlclose;
    shim.xRandomness = v_randomness;
    shim.xSleep = v_sleep;
    shim.xCurrentTime = v_current_time;
    shim.xGetLastError = v_last_error;
    shim.xCurrentTimeInt64 = v_current_time64;
    shim.xSetSystemCall = v_set_syscall;
    shim.xGetSystemCall = v_get_syscall;
    shim.xNextSystemCall = v_next_syscall;
    // The 1 makes the shim the default, so code that opens a database without naming a VFS goes
    // through it. Connections opened earlier stay on the VFS they had.
    if (sqlite3_vfs_register(&shim, 1) != SQLITE_OK) throw std::runtime_error("sqlite3_vfs_register failed");
    return true;
  }();
  (void)installed;
}

SqliteFaults::SqliteFaults(std::size_t at, Kind kind) {
  install_sqlite_fault_vfs();
  auto& s = state();
  std::lock_guard lock(s.mu);
  // Only one may be armed at a time, since the state is shared. A throw here means this object's
  // destructor never runs, so the first one stays armed.
  if (s.armed) throw std::logic_error("SqliteFaults already armed");
  s.armed = true;
  s.at = at;
  s.kind = kind;
  s.fired = false;
  s.steps.clear();
}

SqliteFaults::~SqliteFaults() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  // Disarming stops the recording but leaves the steps and the fired flag until the next arming
  // clears them.
  s.armed = false;
}

std::vector<std::string> SqliteFaults::steps() const {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.steps;
}

bool SqliteFaults::fired() const {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.fired;
}

// Work that throws still disarms the counter on the way out. It cannot be called while another
// SqliteFaults is alive, as the constructor would throw.
std::vector<std::string> sqlite_steps(const std::function<void()>& fn) {
  SqliteFaults counter;
  fn();
  return counter.steps();
}

// The crash happens in a forked child, so the caller survives and can open the files it left. If
// the work has fewer than `at` steps, the child finishes, exits with 0 and the result is false.
bool sqlite_crash_at(std::size_t at, const std::function<void()>& fn) {
  install_sqlite_fault_vfs();
  const pid_t pid = ::fork();
  if (pid == 0) {
    SqliteFaults crash(at, Kind::Crash);
    fn();
    ::_exit(0);
  }
  int status = 0;
  // A signal can interrupt the wait before the child has ended, so it is repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == SqliteFaults::kCrashExit;
}

}  // namespace kt::testing

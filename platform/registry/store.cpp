#include "platform/registry/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "platform/base/fd.h"
#include "platform/registry/trusted_path.h"

#ifndef ORLINDE_REGISTRY_DEFAULT_PATH
#define ORLINDE_REGISTRY_DEFAULT_PATH "/etc/orlinde/registry.reg"
#endif
#ifndef ORLINDE_LOCK_DIR
#define ORLINDE_LOCK_DIR "/run/lock/orlinde"
#endif

namespace reg::detail {
namespace {

constexpr char kDefaultPath[] = ORLINDE_REGISTRY_DEFAULT_PATH;
// The installed registry's lock is state, kept where the system keeps locks; a registry file
// named by ORLINDE_REGISTRY has its lock beside it.
constexpr char kDefaultLockDir[] = ORLINDE_LOCK_DIR;

// The service account owns the installed registry; its group may read it.
const Owners kOwners{true};

struct FileId {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtimeNs = 0;
  bool operator==(const FileId&) const = default;
};

FileId IdOf(const struct stat& st) {
  return FileId{true, st.st_dev, st.st_ino, st.st_size,
                static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

struct Cache {
  bool valid = false;
  std::string path;
  FileId id;
  LSTATUS status = ERROR_SUCCESS;
  Snapshot tree;
  bool holdsPassword = false;
};

// The file whose directory last passed CheckDir. Replacing the file is what a directory
// writable by others allows, and that gives the file a new identity (a chmod a new change
// time), so the directory is examined again only then.
struct DirChecked {
  std::string path;
  FileId id;
  std::int64_t ctimeNs = 0;
  bool operator==(const DirChecked&) const = default;
};

std::int64_t CtimeNs(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}

std::shared_mutex g_mu;  // guards g_cache, g_dirChecked and g_lastError
Cache g_cache;
DirChecked g_dirChecked;
std::string g_lastError;
std::mutex g_writeMu;  // one writer per process at a time; flock orders the processes

// This thread's shared reading while a OneReading lives (depth > 0). Trivial, so that reaching
// it costs one thread-local look-up: the reading itself is held by PinnedTree.
struct Pinned {
  int depth;
  bool valid;
  Snapshot* tree;  // this thread's PinnedTree's, once it has held one
};
constinit thread_local Pinned t_pinned{0, false, nullptr};

// Holds the shared reading; lets go of it, and of the pointer to it, when the thread ends.
struct PinnedTree {
  Snapshot tree;
  ~PinnedTree() {
    t_pinned.valid = false;
    t_pinned.tree = nullptr;
  }
};
thread_local PinnedTree t_pinnedTree;

using Fd = base::UniqueFd;

std::string ErrnoText(int e) {
  char buf[256];
  return strerror_r(e, buf, sizeof buf);
}

LSTATUS StatusOfErrno(int e) {
  return (e == EACCES || e == EPERM || e == EROFS) ? ERROR_ACCESS_DENIED : ERROR_BADDB;
}

std::string DirOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string Octal(mode_t mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// The registry decides which libraries get loaded, so nobody but its owner (or root) may be
// able to change it, nor replace it through its directory.
LSTATUS CheckFile(const std::string& path, const struct stat& st, std::string* error) {
  if (!S_ISREG(st.st_mode)) {
    *error = path + ": the registry file is not a regular file";
    return ERROR_BADDB;
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    *error = path + ": refused: the registry file is writable by group or others (mode " +
             Octal(st.st_mode) +
             "); it decides which libraries are loaded, so only its owner may write it "
             "(chmod 600, or 640 for a group of callers)";
    return ERROR_ACCESS_DENIED;
  }
  if (!kOwners.Trusts(st.st_uid)) {
    *error = path + ": refused: the registry file belongs to user " + std::to_string(st.st_uid) +
             ", neither this process's user nor root nor the service account";
    return ERROR_ACCESS_DENIED;
  }
  return ERROR_SUCCESS;
}

bool FileAcceptable(const struct stat& st) {
  return S_ISREG(st.st_mode) && !(st.st_mode & (S_IWGRP | S_IWOTH)) && kOwners.Trusts(st.st_uid);
}

// A password may be read by the owner and the callers' group, never by everybody.
LSTATUS CheckPassword(const std::string& path, mode_t mode, bool holdsPassword,
                      std::string* error) {
  if (!holdsPassword || !(mode & S_IROTH)) return ERROR_SUCCESS;
  *error = path +
           ": refused: the registry file holds a password (PWD) and is readable by others "
           "(mode " +
           Octal(mode) + "); chmod o-r " + path + " (600, or 640 for a group of callers)";
  return ERROR_ACCESS_DENIED;
}

LSTATUS CheckDir(const std::string& dir, bool* exists, std::string* error) {
  bool refused = false;
  int e = 0;
  if (CheckDirectoryChain(dir, "the registry's directory", kOwners, exists, error, &refused, &e)) {
    return ERROR_SUCCESS;
  }
  return refused ? ERROR_ACCESS_DENIED : e ? StatusOfErrno(e) : ERROR_BADDB;
}

// A link's own directory decides who may change where it points; the target's decides who
// may replace the file itself. Both must be safe.
LSTATUS CheckLinkTarget(const std::string& path, std::string* error) {
  struct stat link;
  if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return ERROR_SUCCESS;
  std::unique_ptr<char, decltype(&::free)> target(::realpath(path.c_str(), nullptr), &::free);
  if (!target) return ERROR_SUCCESS;  // a dangling link: the file is missing
  bool exists = false;
  return CheckDir(DirOf(target.get()), &exists, error);
}

LSTATUS Remember(LSTATUS status, const std::string& error) {
  std::unique_lock lock(g_mu);
  g_lastError = error;
  return status;
}

// Reads and parses the file as it is now; a missing file is an empty registry.
LSTATUS ReadTree(const std::string& path, Tree* tree, FileId* id, std::string* error,
                 bool* holdsPassword = nullptr, mode_t* mode = nullptr) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) {
      *tree = Tree();
      *id = FileId();
      if (holdsPassword) *holdsPassword = false;
      return ERROR_SUCCESS;
    }
    *error = path + ": cannot open the registry file: " + ErrnoText(e);
    return StatusOfErrno(e);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    int e = errno;
    *error = path + ": cannot examine the registry file: " + ErrnoText(e);
    return StatusOfErrno(e);
  }
  if (LSTATUS rc = CheckFile(path, st, error)) return rc;
  if (holdsPassword) *holdsPassword = false;
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      *error = path + ": cannot read the registry file: " + ErrnoText(e);
      return StatusOfErrno(e);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  if (!ParseRegFile(bytes, path, tree, error)) return ERROR_BADDB;
  *id = IdOf(st);
  const bool password = HoldsPassword(*tree);
  if (holdsPassword) *holdsPassword = password;
  if (mode) *mode = st.st_mode;
  return CheckPassword(path, st.st_mode, password, error);
}

void MakeParents(const std::string& dir) {
  for (std::size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    std::string part = dir.substr(0, slash);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return;
    if (slash == std::string::npos) return;
  }
}

// Who the new file belongs to and its mode: a replaced file keeps its owner, group and mode
// (less any write bit for group or others), whoever writes it; a new file is 0600, and one
// that root makes in a directory of another account's belongs to that account.
struct Ownership {
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  mode_t mode = 0600;
};

Ownership OwnershipFor(const struct stat* old, const std::string& dir) {
  Ownership o;
  if (old) {
    o.mode = old->st_mode & 0755;
    o.uid = old->st_uid;
    o.gid = old->st_gid;
    return o;
  }
  struct stat d;
  if (::geteuid() == 0 && ::stat(dir.c_str(), &d) == 0 && d.st_uid != 0) {
    o.uid = d.st_uid;
    o.gid = d.st_gid;
  }
  return o;
}

// Gives fd the ownership; where this account may not, the file stays its own and its group
// loses what it would have read.
bool Apply(int fd, Ownership o) {
  const bool root = ::geteuid() == 0;
  uid_t uid = root ? o.uid : static_cast<uid_t>(-1);
  gid_t gid = o.gid;
  mode_t mode = o.mode;
  if ((uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) &&
      ::fchown(fd, uid, gid) != 0) {
    if (root) return false;
    mode &= ~static_cast<mode_t>(070);
  }
  return ::fchmod(fd, mode) == 0;
}

LSTATUS WriteAtomically(const std::string& path, const std::string& dir, const std::string& text,
                        Ownership ownership, FileId* id, std::string* error) {
  auto fail = [&](const char* what) {
    int e = errno;
    *error = path + ": cannot " + what + ": " + ErrnoText(e);
    return StatusOfErrno(e);
  };
  std::string tmp = path + ".tmp.XXXXXX";
  Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (fd.get() < 0) return fail("create a temporary file beside the registry file");
  struct Unlinker {
    const std::string& name;
    bool armed = true;
    ~Unlinker() {
      if (armed) ::unlink(name.c_str());
    }
  } unlinker{tmp};
  if (::fchmod(fd.get(), 0600) != 0) return fail("set the mode of the new registry file");
  for (std::size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write the new registry file");
    done += static_cast<std::size_t>(n);
  }
  // The owner and mode only once the contents are whole, so no reader sees a part.
  if (!Apply(fd.get(), ownership)) return fail("give the new registry file its owner and mode");
  if (::fsync(fd.get()) != 0) return fail("flush the new registry file");
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail("examine the new registry file");
  if (!fd.Close()) return fail("close the new registry file");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("replace the registry file");
  unlinker.armed = false;
  *id = IdOf(st);
  Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() >= 0) ::fsync(dirFd.get());
  return ERROR_SUCCESS;
}

std::string BaseName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string RealDir(const std::string& dir) {
  std::unique_ptr<char, decltype(&::free)> real(::realpath(dir.c_str(), nullptr), &::free);
  return real ? std::string(real.get()) : dir;
}

std::string WhoAmI() {
  return "user " + std::to_string(::geteuid());
}

// Opens (making as needed) the lock file. Root makes it, and its directory, for the account
// that owns the registry, so that the account can take the lock afterwards.
LSTATUS OpenLock(const std::string& lockPath, Ownership owner, Fd* out, std::string* error) {
  const std::string lockDir = DirOf(lockPath);
  const bool root = ::geteuid() == 0;
  if (lockPath.compare(0, std::strlen(kDefaultLockDir), kDefaultLockDir) == 0) {
    if (::mkdir(lockDir.c_str(), 0755) == 0 && root && owner.uid != static_cast<uid_t>(-1)) {
      if (::chown(lockDir.c_str(), owner.uid, owner.gid) != 0) {
        int e = errno;
        *error = lockDir + ": cannot give the lock directory to user " + std::to_string(owner.uid) +
                 ": " + ErrnoText(e);
        return StatusOfErrno(e);
      }
    }
    bool exists = false;
    if (!CheckDirectoryChain(lockDir, "the registry's lock directory", kOwners, &exists, error)) {
      return ERROR_ACCESS_DENIED;
    }
  }
  out->Reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
  if (out->get() < 0) {
    int e = errno;
    *error = lockPath + ": cannot open the registry's lock file: " + ErrnoText(e);
    if (e == EACCES || e == EPERM) {
      *error += "; this account (" + WhoAmI() + ") must be able to write it and its directory: " +
                "run the command as the registry file's owner or as root, or give " + lockDir +
                " to this account";
    }
    return StatusOfErrno(e);
  }
  struct stat st;
  if (root && owner.uid != static_cast<uid_t>(-1) && ::fstat(out->get(), &st) == 0 &&
      st.st_uid == 0) {
    if (::fchown(out->get(), owner.uid, owner.gid) != 0) {
      int e = errno;
      *error = lockPath + ": cannot give the lock file to its account: " + ErrnoText(e);
      return StatusOfErrno(e);
    }
  }
  return ERROR_SUCCESS;
}

}  // namespace

namespace {

// Read anew at every look-up, as the variable may change; a view, so that a look-up whose file
// is the one cached copies no path.
std::string_view PathNow() {
  const char* env = std::getenv("ORLINDE_REGISTRY");
  return (env && *env) ? std::string_view(env) : std::string_view(kDefaultPath);
}

}  // namespace

std::string CurrentPath() {
  return std::string(PathNow());
}

std::string DefaultPath() {
  return kDefaultPath;
}

std::string LockPathFor(const std::string& path) {
  const std::string defaultPath = kDefaultPath;
  if (BaseName(path) == BaseName(defaultPath) &&
      RealDir(DirOf(path)) == RealDir(DirOf(defaultPath))) {
    return std::string(kDefaultLockDir) + "/" + BaseName(path) + ".lock";
  }
  return path + ".lock";
}

std::string LastError() {
  std::shared_lock lock(g_mu);
  return g_lastError;
}

LSTATUS LoadNow(Snapshot* out);

LSTATUS Load(Snapshot* out) {
  Pinned& pin = t_pinned;
  if (pin.depth == 0) return LoadNow(out);
  // The file the shared reading was made of, even if the variable has named another since:
  // one reading is one version of one file.
  if (pin.valid) {
    *out = *pin.tree;
    return ERROR_SUCCESS;
  }
  const LSTATUS status = LoadNow(out);
  // Only a good reading is shared; a failure is met again by the next look-up.
  if (status == ERROR_SUCCESS) {
    if (!pin.tree) pin.tree = &t_pinnedTree.tree;
    *pin.tree = *out;
    pin.valid = true;
  }
  return status;
}

const void* LoadAddress() {
  const Pinned& pin = t_pinned;
  if (pin.depth > 0 && pin.valid) return pin.tree->get();
  Snapshot tree;
  if (Load(&tree) != ERROR_SUCCESS) return nullptr;
  return tree.get();
}

void BeginOneReading() {
  ++t_pinned.depth;
}

void EndOneReading() {
  Pinned& pin = t_pinned;
  if (--pin.depth == 0 && pin.valid) {
    pin.valid = false;
    pin.tree->reset();
  }
}

LSTATUS LoadNow(Snapshot* out) {
  out->reset();
  const std::string_view pathView = PathNow();
  // stat needs the path NUL-terminated; on the stack for every usual path.
  char pathBuffer[512];
  std::string pathHeap;
  const char* cpath = nullptr;
  if (pathView.size() < sizeof pathBuffer) {
    std::memcpy(pathBuffer, pathView.data(), pathView.size());
    pathBuffer[pathView.size()] = '\0';
    cpath = pathBuffer;
  } else {
    pathHeap.assign(pathView);
    cpath = pathHeap.c_str();
  }
  std::string error;
  // One stat per call: the file's mode and owner are checked from it every time.
  struct stat st;
  int statError = ::stat(cpath, &st) == 0 ? 0 : errno;
  FileId id;
  std::int64_t ctimeNs = 0;
  if (statError == 0) {
    id = IdOf(st);
    ctimeNs = CtimeNs(st);
  }
  bool staleError = false;
  bool dirKnownGood = false;
  {
    std::shared_lock lock(g_mu);
    dirKnownGood = statError == 0 && g_dirChecked.path == pathView && g_dirChecked.id == id &&
                   g_dirChecked.ctimeNs == ctimeNs;
    // The usual case: the directory and the file as last seen, the file's parse cached.
    // A file that fails CheckFile takes the long way, which says why.
    if (dirKnownGood && FileAcceptable(st) && g_cache.valid && g_cache.path == pathView &&
        g_cache.id == id && !(g_cache.holdsPassword && (st.st_mode & S_IROTH))) {
      *out = g_cache.tree;
      if (g_cache.status != ERROR_SUCCESS || g_lastError.empty()) return g_cache.status;
      staleError = true;  // an earlier refusal or failed write, since mended
    }
  }
  if (staleError) return Remember(ERROR_SUCCESS, {});
  const std::string path(pathView);
  if (!dirKnownGood) {
    bool dirExists = false;
    if (LSTATUS rc = CheckDir(DirOf(path), &dirExists, &error)) return Remember(rc, error);
    if (LSTATUS rc = CheckLinkTarget(path, &error)) return Remember(rc, error);
    if (statError == 0) {
      std::unique_lock lock(g_mu);
      g_dirChecked = DirChecked{path, id, ctimeNs};
    }
  }
  if (statError == 0) {
    if (LSTATUS rc = CheckFile(path, st, &error)) return Remember(rc, error);
  } else if (statError != ENOENT && statError != ENOTDIR) {
    return Remember(StatusOfErrno(statError),
                    path + ": cannot examine the registry file: " + ErrnoText(statError));
  }
  {
    std::shared_lock lock(g_mu);
    if (g_cache.valid && g_cache.path == path && g_cache.id == id) {
      if (g_cache.status == ERROR_SUCCESS &&
          CheckPassword(path, st.st_mode, g_cache.holdsPassword, &error)) {
        lock.unlock();
        return Remember(ERROR_ACCESS_DENIED, error);
      }
      *out = g_cache.tree;
      if (g_cache.status != ERROR_SUCCESS || g_lastError.empty()) return g_cache.status;
      staleError = true;
    }
  }
  if (staleError) return Remember(ERROR_SUCCESS, {});
  Tree tree;
  bool holdsPassword = false;
  LSTATUS status = ReadTree(path, &tree, &id, &error, &holdsPassword);
  Snapshot snapshot;
  if (status == ERROR_SUCCESS) snapshot = std::make_shared<const Tree>(std::move(tree));
  std::unique_lock lock(g_mu);
  // A refusal depends on more than the file's identity (its mode, its directory), so only a
  // parse outcome is kept.
  if (status == ERROR_SUCCESS || status == ERROR_BADDB) {
    g_cache = Cache{true, path, id, status, snapshot, holdsPassword};
  }
  g_lastError = error;
  *out = snapshot;
  return status;
}

LSTATUS Update(const Change& change) {
  // A thread sees its own writes, shared reading or not.
  Pinned& pin = t_pinned;
  if (pin.valid) {
    pin.valid = false;
    pin.tree->reset();
  }
  std::lock_guard writer(g_writeMu);
  std::string path = CurrentPath();
  std::string dir = DirOf(path);
  if (path == kDefaultPath) MakeParents(dir);
  std::string error;
  bool dirExists = false;
  if (LSTATUS rc = CheckDir(dir, &dirExists, &error)) return Remember(rc, error);
  if (!dirExists) return Remember(ERROR_BADDB, dir + ": the registry's directory does not exist");
  // A link to the file stays a link: the new file replaces its target.
  struct stat link;
  if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    std::error_code ec;
    std::string target = std::filesystem::canonical(path, ec).string();
    if (ec) return Remember(ERROR_BADDB, path + ": cannot follow the link: " + ec.message());
    path = target;
    dir = DirOf(path);
    if (LSTATUS rc = CheckDir(dir, &dirExists, &error)) return Remember(rc, error);
  }
  struct stat current;
  const bool fileExists = ::stat(path.c_str(), &current) == 0;
  // The new file is renamed into the directory: say so before anything is touched.
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0 && errno == EACCES) {
    struct stat d {};
    ::stat(dir.c_str(), &d);
    return Remember(ERROR_ACCESS_DENIED,
                    dir + ": cannot write the registry: this account (" + WhoAmI() +
                        ") may not write in its directory, which belongs to user " +
                        std::to_string(d.st_uid) +
                        "; run the command as that account (sudo -u) or as root");
  }
  const Ownership ownership = OwnershipFor(fileExists ? &current : nullptr, dir);

  const std::string lockPath = LockPathFor(path);
  Fd lock(-1);
  if (LSTATUS rc = OpenLock(lockPath, ownership, &lock, &error)) return Remember(rc, error);
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    return Remember(StatusOfErrno(e), lockPath + ": cannot lock: " + ErrnoText(e));
  }

  // Always re-read under the lock: another process may have written since our last look.
  Tree tree;
  FileId id;
  mode_t mode = 0;
  if (LSTATUS rc = ReadTree(path, &tree, &id, &error, nullptr, &mode)) return Remember(rc, error);
  bool changed = false;
  if (LSTATUS rc = change(tree, &changed)) return rc;  // the tree may be half changed: drop it
  const bool holdsPassword = HoldsPassword(tree);
  if (changed) {
    // Re-examined under the lock: another writer may have replaced the file meanwhile.
    const bool existsNow = ::stat(path.c_str(), &current) == 0;
    const Ownership now = OwnershipFor(existsNow ? &current : nullptr, dir);
    if (LSTATUS rc = CheckPassword(path, now.mode, holdsPassword, &error)) {
      return Remember(rc, error);
    }
    if (LSTATUS wrc = WriteAtomically(path, dir, FormatRegFile(tree), now, &id, &error)) {
      return Remember(wrc, error);
    }
  }
  auto snapshot = std::make_shared<const Tree>(std::move(tree));
  std::unique_lock cacheLock(g_mu);
  g_cache = Cache{true, path, id, ERROR_SUCCESS, std::move(snapshot), holdsPassword};
  g_lastError.clear();
  return ERROR_SUCCESS;
}

}  // namespace reg::detail

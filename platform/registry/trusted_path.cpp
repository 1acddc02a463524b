/*
 * Decides whether a file or directory can be changed or replaced by someone other than a trusted
 * owner. The path is first resolved by realpath, then the real directory and its parents up to the
 * root are examined for type, write bits and owner. The file check examines the file itself and
 * then hands its directory to that same walk. Owners are judged by user id: root, the process's
 * effective user and, where the Owners value asks for it, the service account, whose id is cached
 * under a mutex. Failures return false, with flags that separate a missing path or a refusal from
 * a system error.
 */
#include "platform/registry/trusted_path.h"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#ifndef ORLINDE_SERVICE_USER_DEFAULT
#define ORLINDE_SERVICE_USER_DEFAULT "orlinde"
#endif

namespace reg {
namespace {

std::string ErrnoText(int e) {
  char buf[256];
  // The GNU strerror_r may return a static string and leave buf untouched, so its result is used,
  // not buf.
  return strerror_r(e, buf, sizeof buf);
}

}  // namespace

// Gives the id of the named account, or -1 when the look-up finds none or fails. The variable is
// read on every call, so a changed name misses the one-entry cache and is looked up afresh.
uid_t ServiceAccountUid() {
  const char* env = std::getenv("ORLINDE_SERVICE_USER");
  const std::string name = (env && *env) ? env : ORLINDE_SERVICE_USER_DEFAULT;
  if (name.empty()) return static_cast<uid_t>(-1);
  // Looked up once per name: the password database is a file read on every look-up.
  static std::mutex mu;
  static std::string cachedName;
  static uid_t cachedUid = static_cast<uid_t>(-1);
  static bool cached = false;
  std::lock_guard lock(mu);
  if (cached && cachedName == name) return cachedUid;
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  uid_t uid = static_cast<uid_t>(-1);
  if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found) {
    uid = found->pw_uid;
  }
  // A missing account is asked for again next time: it may be created meanwhile.
  if (uid != static_cast<uid_t>(-1)) {
    cachedName = name;
    cachedUid = uid;
    cached = true;
  }
  return uid;
}

bool Owners::Trusts(uid_t uid) const {
  if (uid == 0 || uid == ::geteuid()) return true;
  // The password database is consulted only for an owner that is neither root nor the effective
  // user.
  return serviceAccount && uid == ServiceAccountUid();
}

std::string OctalMode(mode_t mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// Lists an absolute path and its parents, deepest first; a relative or empty path gives an empty
// list. ".." is removed textually, so links must be resolved beforehand for the result to match
// the disk.
std::vector<std::string> DirectoryChain(std::string_view path) {
  if (path.empty() || path.front() != '/') return {};
  std::vector<std::string_view> parts;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::vector<std::string> chain;
  chain.reserve(parts.size() + 1);
  std::string dir;
  for (std::string_view part : parts) dir.append("/").append(part);
  chain.push_back(dir.empty() ? "/" : dir);
  for (std::size_t n = parts.size(); n > 0; --n) {
    // Cuts the last part and its slash: "/etc/orlinde" (12) less 7 and 1 leaves "/etc", which less
    // 3 and 1 leaves "", pushed as "/".
    dir.resize(dir.size() - parts[n - 1].size() - 1);
    chain.push_back(dir.empty() ? "/" : dir);
  }
  return chain;
}

// Returning true does not mean the directory is there: a missing one also passes, with *exists
// false. *refused is set only for bad write bits or a bad owner, not for system errors.
bool CheckDirectoryChain(const std::string& dir, const char* what, const Owners& owners,
                         bool* exists, std::string* error, bool* refused, int* errnoOut) {
  *exists = false;
  bool ignoredRefused = false;
  int ignoredErrno = 0;
  if (!refused) refused = &ignoredRefused;
  if (!errnoOut) errnoOut = &ignoredErrno;
  *refused = false;
  *errnoOut = 0;
  std::unique_ptr<char, decltype(&::free)> real(::realpath(dir.c_str(), nullptr), &::free);
  if (!real) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) return true;
    *errnoOut = e;
    *error = dir + ": cannot examine " + what + ": " + ErrnoText(e);
    return false;
  }
  const std::vector<std::string> chain = DirectoryChain(real.get());
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const std::string& d = chain[i];
    const std::string label = i == 0 ? std::string(what) : "a directory above " + std::string(what);
    struct stat st;
    if (::lstat(d.c_str(), &st) != 0) {
      int e = errno;
      *errnoOut = e;
      *error = d + ": cannot examine " + label + ": " + ErrnoText(e);
      return false;
    }
    if (!S_ISDIR(st.st_mode)) {
      *error = d + ": " + label + " is not a directory";
      return false;
    }
    // With the sticky bit, only an entry's owner, the directory's owner or root may rename or
    // remove it, so mode 1777 passes while 0775 is refused.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX)) {
      *refused = true;
      *error = d + ": refused: " + label + " is writable by group or others (mode " +
               OctalMode(st.st_mode) + "), so others could replace the file (chmod go-w " + d + ")";
      return false;
    }
    if (!owners.Trusts(st.st_uid)) {
      *refused = true;
      *error = d + ": refused: " + label + " belongs to user " + std::to_string(st.st_uid) +
               ", neither this process's user nor root" +
               (owners.serviceAccount ? " nor the service account" : "");
      return false;
    }
  }
  *exists = true;
  return true;
}

// *resolved is filled before the checks finish, so it means something to a caller only when the
// result is true.
bool CheckTrustedFile(const std::string& path, const char* what, std::string* resolved,
                      bool* missing, std::string* error) {
  *missing = false;
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  if (!real) {
    int e = errno;
    *missing = e == ENOENT || e == ENOTDIR;
    *error = path + ": cannot examine " + what + ": " + ErrnoText(e);
    return false;
  }
  *resolved = real.get();
  struct stat st;
  if (::lstat(resolved->c_str(), &st) != 0) {
    int e = errno;
    *missing = e == ENOENT;
    *error = *resolved + ": cannot examine " + what + ": " + ErrnoText(e);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = *resolved + ": refused: " + what + " is not a regular file";
    return false;
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    *error = *resolved + ": refused: " + what + " is writable by group or others (mode " +
             OctalMode(st.st_mode) + "); chmod go-w " + *resolved;
    return false;
  }
  const Owners owners;
  if (!owners.Trusts(st.st_uid)) {
    *error = *resolved + ": refused: " + what + " belongs to user " + std::to_string(st.st_uid) +
             ", neither this process's user nor root";
    return false;
  }
  const std::size_t slash = resolved->rfind('/');
  // For a file directly under the root, such as "/x", the substring would be empty, which realpath
  // rejects.
  const std::string dir = slash == 0 ? "/" : resolved->substr(0, slash);
  bool exists = false;
  std::string dirWhat = std::string("the directory of ") + what;
  // A directory that vanished since the file was examined passes the chain check, so exists is
  // required too.
  return CheckDirectoryChain(dir, dirWhat.c_str(), owners, &exists, error) && exists;
}

}  // namespace reg

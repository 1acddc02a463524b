// The rule for files that decide what this process loads or where it writes: the registry
// file, the server libraries and the event-log file. Nobody but a trusted account may be able
// to change such a file or, through a directory on its way, replace it. Thread-safe.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace reg {

// The accounts whose files and directories are trusted: root, this process's effective user
// and, when asked for, the service account (ORLINDE_SERVICE_USER, else the account named
// when the project was configured; none when no such account exists).
struct Owners {
  bool serviceAccount = false;
  bool Trusts(uid_t uid) const;
};

// The service account's user ID, or -1 when there is none.
uid_t ServiceAccountUid();

// "/a/b/c" -> {"/a/b/c", "/a/b", "/a", "/"}: the directory itself and each one above it,
// after lexical clean-up ("//", "/./" and a trailing "/" go; ".." steps back up). Empty for a
// path that is not absolute.
std::vector<std::string> DirectoryChain(std::string_view absolutePath);

// Checks the directory that holds a file (`dir`, symbolic links resolved) and every one
// above it: each owned by a trusted account and not writable by group or others unless it
// is sticky (as /tmp is, where nobody can rename over another's file). `what` names the
// directory in the error, e.g. "the registry's directory". *exists is false (and the result
// true) when dir does not exist. On refusal *error says why and names the fix; *refused (when
// given) tells a refusal from a directory that could not be examined, *errnoOut the cause of
// the latter.
bool CheckDirectoryChain(const std::string& dir, const char* what, const Owners& owners,
                         bool* exists, std::string* error, bool* refused = nullptr,
                         int* errnoOut = nullptr);

// A file whose contents become code or decisions of this process (a server library): a
// regular file owned by root or this process's user, not writable by group or others, in
// directories with the same property (CheckDirectoryChain). *resolved is the path with its
// links resolved, the one to open. *missing tells a file that does not exist from a refused
// one.
bool CheckTrustedFile(const std::string& path, const char* what, std::string* resolved,
                      bool* missing, std::string* error);

// Mode bits as the error texts show them, e.g. "0640".
std::string OctalMode(mode_t mode);

}  // namespace reg

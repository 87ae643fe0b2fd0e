/*
 * platRoot.cpp --
 *
 *    The machine root directory, and the checks that keep another
 *    account's directory from standing in for it: the root is used only
 *    when this process's user or the administrator (root) owns it and
 *    nobody else may write to it, as the safe temporary directory is
 *    checked; a shared directory (the pipes') too, except that others may
 *    write to it when it is sticky. A link at the root's own path is
 *    followed only when this user or root owns it.
 */
#include "platform/platRoot.h"
#include "platform/platError.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>

/* The root's path; "" (with 3) when neither the variables nor the account give one. */
static std::string
PlatRootDir(void)
{
   const char *root = getenv("PELQAR_ROOT");
   if (root != nullptr && *root != '\0') {
      return root;
   }
   const char *xdg = getenv("XDG_DATA_HOME");
   if (xdg != nullptr && *xdg != '\0') {
      return std::string(xdg) + "/pelqar-root";
   }
   const char *home = getenv("HOME");
   std::string dir = home != nullptr ? home : "";
   if (dir.empty()) {
      /* No shared fallback: the account's own home, or no root at all. */
      struct passwd pw;
      struct passwd *found = nullptr;
      char buf[4096];
      if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr &&
          found->pw_dir != nullptr && found->pw_dir[0] == '/') {
         dir = found->pw_dir;
      }
   }
   if (dir.empty()) {
      PlatError_SetLast(ERROR_PATH_NOT_FOUND);
      return "";
   }
   return dir + "/.local/share/pelqar-root";
}

/*
 * Refuses dir for why (st its status): said once per directory on
 * standard error, naming it; false with 5.
 */
static bool
PlatRootRefused(const std::string &dir, const char *why, const struct stat &st)
{
   static std::mutex lock;
   static std::set<std::string> *said = new std::set<std::string>;
   {
      std::lock_guard<std::mutex> guard(lock);
      if (said->insert(dir).second) {
         fprintf(stderr,
                 "The machine state directory \"%s\" is not used: %s (owner uid %u, mode %04o).\n",
                 dir.c_str(), why, (unsigned)st.st_uid, (unsigned)(st.st_mode & 07777));
         fflush(stderr);
      }
   }
   PlatError_SetLast(ERROR_ACCESS_DENIED);
   return false;
}

/*
 * Whether the existing directory dir may be trusted: owned by this user or
 * root, writable by neither its group nor others (with shared, others may
 * write to a sticky one: they add entries there but cannot remove or
 * replace this user's). A refusal is said once per directory on standard
 * error, naming it, and leaves 5.
 */
static bool
PlatRootTrusted(const std::string &dir, const struct stat &st, bool shared)
{
   uid_t me = geteuid();
   if (st.st_uid != me && st.st_uid != 0) {
      return PlatRootRefused(dir, "it belongs to another user", st);
   }
   if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !(shared && (st.st_mode & S_ISVTX) != 0)) {
      return PlatRootRefused(dir, "other users may write to it", st);
   }
   return true;
}

/* How far an existing directory is checked. */
enum PlatRootCheck {
   PLATROOT_UNCHECKED,
   PLATROOT_TRUSTED,   /* PlatRootTrusted */
   PLATROOT_SHARED,    /* PlatRootTrusted, a sticky one that others write to too */
};

/*
 * Creates dir and its missing parents (the parents with parentMode);
 * true when it is a directory afterwards, and one that passes check.
 */
static bool
PlatRootMakeDirs(const std::string &dir, mode_t mode, mode_t parentMode, PlatRootCheck check)
{
   bool trusted = check != PLATROOT_UNCHECKED;
   if (dir.empty()) {
      return false;
   }
   struct stat st;
   /* A link another user owns could be pointed elsewhere at any time,
    * whatever it points at now: not followed. */
   if (trusted && lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && st.st_uid != geteuid() &&
       st.st_uid != 0) {
      return PlatRootRefused(dir, "it is a link another user owns", st);
   }
   if (stat(dir.c_str(), &st) != 0) {
      size_t slash = dir.find_last_of('/');
      if (slash != std::string::npos && slash > 0 &&
          !PlatRootMakeDirs(dir.substr(0, slash), parentMode, parentMode, PLATROOT_UNCHECKED)) {
         return false;
      }
      if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
         PlatError_SetFromErrno();
         return false;
      }
      if (!trusted) {
         return true;
      }
      /* Made here, or by a racing maker: checked as any existing one. */
      if (stat(dir.c_str(), &st) != 0) {
         PlatError_SetFromErrno();
         return false;
      }
   }
   if (!S_ISDIR(st.st_mode)) {
      PlatError_SetLast(ERROR_ALREADY_EXISTS);
      return false;
   }
   return !trusted || PlatRootTrusted(dir, st, check == PLATROOT_SHARED);
}

static char *
PlatRootDup(const std::string &s)
{
   char *copy = strdup(s.c_str());
   if (copy == nullptr) {
      PlatError_SetLast(ERROR_NOT_ENOUGH_MEMORY);
   }
   return copy;
}

bool
PlatRoot_Refused(void)
{
   std::string dir = PlatRootDir();
   struct stat st;
   return !dir.empty() && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
          !PlatRootTrusted(dir, st, false);
}

char *
PlatRoot_Get(void)
{
   std::string dir = PlatRootDir();
   if (!PlatRootMakeDirs(dir, 0700, 0755, PLATROOT_TRUSTED)) {
      return nullptr;
   }
   return PlatRootDup(dir);
}

char *
PlatRoot_Path(const char *relative)
{
   std::string dir = PlatRootDir();
   if (dir.empty()) {
      return nullptr;
   }
   if (relative != nullptr && *relative != '\0') {
      dir += '/';
      dir += relative;
   }
   return PlatRootDup(dir);
}

/* The root, checked, with relative made below it (mode for what is new). */
static char *
PlatRootEnsure(const char *relative, mode_t mode, PlatRootCheck check)
{
   std::string root = PlatRootDir();
   if (!PlatRootMakeDirs(root, 0700, 0755, PLATROOT_TRUSTED)) {
      return nullptr;
   }
   std::string dir = root;
   if (relative != nullptr && *relative != '\0') {
      dir += '/';
      dir += relative;
      if (!PlatRootMakeDirs(dir, mode, mode, check)) {
         return nullptr;
      }
   }
   return PlatRootDup(dir);
}

char *
PlatRoot_EnsureDir(const char *relative)
{
   return PlatRootEnsure(relative, 0755, PLATROOT_UNCHECKED);
}

char *
PlatRoot_EnsureSharedDir(const char *relative)
{
   return PlatRootEnsure(relative, 0755, PLATROOT_SHARED);
}

char *
PlatRoot_EnsurePrivateDir(const char *relative)
{
   return PlatRootEnsure(relative, 0700, PLATROOT_UNCHECKED);
}

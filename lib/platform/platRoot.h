/*
 * platRoot.h --
 *
 *    The one root of all machine state: the directory named by the
 *    environment variable PELQAR_ROOT, or a per-user default
 *    ($XDG_DATA_HOME/pelqar-root, else $HOME/.local/share/pelqar-root,
 *    the account's home directory when HOME is unset). Application data,
 *    the registry, named pipes and temporary files all live under it. The
 *    variable is read on every call, so a test that points it at a fresh
 *    directory is isolated from every other.
 *
 *    The root is used only when this process's user or root owns it and
 *    neither its group nor others may write to it, and a link at its path
 *    only when this user or root owns the link: another one fails with 5
 *    (ERROR_ACCESS_DENIED), and a line on standard error names it once.
 */
#pragma once

/*
 * Whether the root exists and is refused (another user's, or others may
 * write to it: named on standard error, last error 5). A program checks it
 * before it writes anything; a missing root is not refused (it is made
 * on first use).
 */
bool PlatRoot_Refused(void);

/* The root directory as a new string, created when missing; NULL on failure. */
char *PlatRoot_Get(void);

/*
 * The root joined with a relative path ("a/b") as a new string. The
 * directories of the relative path are not created.
 */
char *PlatRoot_Path(const char *relative);

/*
 * Like PlatRoot_Path, and creates the directory (and its parents, mode
 * 0700 for the root and 0755 below) when missing.
 */
char *PlatRoot_EnsureDir(const char *relative);

/*
 * PlatRoot_EnsureDir for a directory that others reach and must not take
 * over (the pipes' directory): an existing one owned by another user, or
 * writable by others without the sticky bit, fails with 5, named on
 * standard error. (A sticky one lets others add entries, not remove or
 * replace this user's.)
 */
char *PlatRoot_EnsureSharedDir(const char *relative);

/*
 * PlatRoot_EnsureDir for a user's own files: what it makes below the root
 * is mode 0700 (an existing directory is left as it is).
 */
char *PlatRoot_EnsurePrivateDir(const char *relative);

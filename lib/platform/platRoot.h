/*
 * platRoot.h --
 *
 *    The one root of all machine state: the directory named by the
 *    environment variable PELQAR_ROOT, or a per-user default
 *    ($XDG_DATA_HOME/pelqar-root, else $HOME/.local/share/pelqar-root).
 *    Application data, the registry, named pipes and temporary files all
 *    live under it. The variable is read on every call, so a test that
 *    points it at a fresh directory is isolated from every other.
 */
#pragma once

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

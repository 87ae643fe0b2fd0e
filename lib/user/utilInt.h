/*
 * utilInt.h --
 *
 *    Shared by the files of the user utilities only.
 */
#pragma once

/*
 * Accepts a candidate safe temporary directory. On a volume without
 * access lists (volumeKeepsAcls false) the directory is created when
 * missing and an existing one is taken as it is; otherwise a missing one
 * is made safe and an existing one must be safe.
 */
bool UtilAcceptSafeDirectory(const char *path, bool volumeKeepsAcls);

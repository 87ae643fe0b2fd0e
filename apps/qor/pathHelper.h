/*
 * pathHelper.h --
 *
 *    Path and text helpers of the VM process's VMDB publishers. Paths here
 *    are the configuration's own text, with '\' between directories.
 *    Every returned text is malloc'ed and freed by the caller.
 */
#pragma once

struct Dictionary;

/*
 * Splits a copy of path at the last '\' and the last '.' after it:
 * *base gets everything before that dot (the whole path when there is
 * none), *extension what follows it (NULL when there is none).
 */
void PathHelper_SplitName(const char *path, char **base, char **extension);

/*
 * "%s.%s", "%s\%s.%s" or "%s\%s" as extension and directory are present;
 * the base alone is copied. NULL base gives NULL.
 */
char *PathHelper_Join(const char *base, const char *extension, const char *directory);

/* text with its first occurrence of find replaced; NULL when find does not occur. */
char *TextHelper_ReplaceFirst(const char *text, const char *find, const char *replacement);

/* a, b and c one after the other (NULL counts as empty). */
char *TextHelper_Concat3(const char *a, const char *b, const char *c);

/* A copy of the entry's value when it exists and is not a default entry, else NULL. */
char *DictHelper_GetIfSet(Dictionary *dict, const char *name);

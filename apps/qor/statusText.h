/*
 * statusText.h --
 *
 *    The status texts of the running machine: short texts (a migration's
 *    progress, say) that a client shows while they stand. Each has an
 *    identifier from a counter; the list keeps at most STATUSTEXT_MAX of
 *    them, and every text is published into the machine's VMDB tree under
 *    its identifier (newer texts sort first) until it is removed.
 *
 *    Main thread only.
 */
#pragma once

enum { STATUSTEXT_MAX = 20, STATUSTEXT_FIRST_ID = 1 };

/* Formats (message-id format) and publishes a new text; its identifier (kept or not). */
int StatusText_Add(const char *fmt, ...);
/* Replaces the text of id (an unknown id is logged) and publishes it in any case. */
void StatusText_Update(int id, const char *fmt, ...);
/* Removes the text of id and withdraws its publication (an unknown id is logged). */
void StatusText_Remove(int id);
/* The text kept for id, NULL when none (tests). */
const char *StatusText_Get(int id);
/* Forgets every text and restarts the counter (tests). */
void StatusText_Reset(void);

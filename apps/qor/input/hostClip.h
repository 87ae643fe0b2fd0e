/*
 * hostClip.h --
 *
 *    The host end of clipboard sharing: the host clipboard's Unicode text
 *    (format 13) to the guest's UTF-8 with LF line ends, and the guest's
 *    text back with CR LF. These are the user-interface glue's host
 *    clipboard operations (getHostClipboard, setHostClipboard); the glue
 *    keeps the guest's buffer and caps it at UI_CLIP_MAX bytes.
 *
 *    Runs under the process-wide lock. No failure reaches the guest: a
 *    failed read offers no text, a failed write leaves the clipboard as it
 *    was (or empty, when the set after the empty failed).
 */
#pragma once

#include <cstddef>

/* The host text as UTF-8 (malloc'ed, CR LF -> LF); false when there is none or it cannot be read. */
bool HostClip_GetText(char **text, size_t *length);
/* The guest's text (length bytes of UTF-8) to the host clipboard; length 0 empties it. */
void HostClip_SetText(const char *text, size_t length);

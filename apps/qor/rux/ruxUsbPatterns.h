/*
 * ruxUsbPatterns.h --
 *
 *    The automation server's cached copy of the USB autoconnect list's
 *    text, refreshed whenever the USB device list or a USB command changes
 *    it and handed to automation clients that ask for it.
 */
#pragma once

/* Replaces the cached text by the autoconnect list's current text. */
void RuxServer_RefreshUsbPatterns(void);
/* Drops the cached text (at power-off): none is cached until the next refresh. */
void RuxServer_FreeUsbPatterns(void);
/* A copy of the cached text (free()), "" when none is cached. */
char *RuxServer_GetUsbPatterns(void);

/*
 * userMessage.h --
 *
 *    The VM process's user-message display: a text that the guest asks to
 *    show to the machine's user. The text is logged; only tests put a
 *    hook in its place (Main_SetUserMessageHook).
 */
#pragma once

typedef bool (*MainUserMessageFn)(const char *text, int flag);

/* Shows text (flag 1: as given; 0: already stripped of its marker); false when it cannot. */
bool Main_ShowUserMessage(const char *text, int flag);

/* Installs fn (NULL: the default) and returns the one it replaced. */
MainUserMessageFn Main_SetUserMessageHook(MainUserMessageFn fn);

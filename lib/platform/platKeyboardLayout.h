/*
 * platKeyboardLayout.h --
 *
 *    GetKeyboardLayoutName: the name of the active keyboard layout, eight
 *    hexadecimal digits ("00000409", US English, on this host, which has
 *    no layouts of its own), which a test may set to another text.
 */
#pragma once

#include <cstddef>

enum { PLAT_KL_NAMELENGTH = 9 };

/* Copies the layout's name (NUL-terminated) into name, which holds PLAT_KL_NAMELENGTH bytes. */
bool PlatKeyboard_GetLayoutName(char *name);
/* Tests: the name the next calls answer (NULL: the host's default again). */
void PlatKeyboard_SetLayoutName(const char *name);

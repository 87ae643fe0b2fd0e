/*
 * platStatusBar.h --
 *
 *    The status bar of the window model ("msctls_statusbar32", registered
 *    with the other system controls of platform/platControls.h): it keeps
 *    the text of each of its parts and gives them back; nothing is drawn
 *    and the bar does not lay itself out along its parent's edge.
 *
 *    - SB_SETTEXTW: the low byte of wParam is the part (0-255), lParam the
 *      text (UTF-16, NULL for an empty one); TRUE.
 *    - SB_GETTEXTLENGTHW: the part's length in characters (low word).
 *    - SB_GETTEXTW: copies the part's text with its NUL into lParam (the
 *      caller sizes it by SB_GETTEXTLENGTHW); the length (low word).
 */
#pragma once

#include <cstdint>

#include "platform/platWindow.h"

inline constexpr char PLAT_STATUSCLASSNAME[] = "msctls_statusbar32";

inline constexpr uint32_t SB_SETTEXTW = 0x040B;
inline constexpr uint32_t SB_GETTEXTLENGTHW = 0x040C;
inline constexpr uint32_t SB_GETTEXTW = 0x040D;

/*
 * stringTable.h --
 *
 *    The installer's localized string table: error texts 0 to 56, the
 *    progress texts 900 to 905 and the help text 2000 to 2023, in language
 *    1033 and in the neutral languages 7, 12, 16 and 17.
 */
#pragma once

#include <cstdint>

#include "bootstrapper/CString.h"

/*
 * Looks id up for language (an exact language id first, then its primary
 * language's neutral entry), and again for 1033 when that finds nothing or
 * an empty text. out stays empty when neither exists. instance names the
 * module whose table is read; the installer has one, so it may be null.
 */
void LoadLocalizedString(CString &out, const void *instance, uint32_t id, uint16_t language);

/*
 * localeSelection.h --
 *
 *    The choice of the run's locale among those the script offers: the
 *    lang option (a locale id, or a language name of an offered locale),
 *    else the user's default locale, matched exactly or by its primary
 *    language, else US English (1033). The choice goes into CAppContext
 *    and into the settings "locale", "langid" and "language".
 */
#pragma once

#include <cstdint>
#include <vector>

/* Chooses among offered (in the script's order); the LCID chosen. */
uint32_t InitializeLocale(const std::vector<uint32_t> &offered);

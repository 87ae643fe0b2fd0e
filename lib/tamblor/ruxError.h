/*
 * ruxError.h --
 *
 *    Texts of the automation API's error codes, for the modules that
 *    report an automation API failure inside their own errors.
 */
#pragma once

#include <cstdint>

/*
 * The text of a 64-bit error code given as its low and high words, with
 * its message id. The text is kept for the life of the process (the
 * caller does not free it). 0 is success; every other code is named by
 * its number until the client's own table of texts exists.
 */
const char *Rux_GetErrorText(uint32_t low, uint32_t high);

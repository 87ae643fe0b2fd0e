/*
 * rfbKeymap.h --
 *
 *    The viewers' keyboard mapping: X key symbols to scan codes of set 1
 *    (extended keys from 0x100) for the keys of the standard US layout;
 *    a shifted symbol maps to its key. Any other symbol maps to 0.
 */
#pragma once

#include <cstdint>

uint16_t RfbKeymap_ScanCode(uint32_t keysym);

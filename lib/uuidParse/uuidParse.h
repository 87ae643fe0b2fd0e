/*
 * uuidParse.h --
 *
 *    The text form of a 128-bit identifier as configuration files and
 *    VMDB carry it ("56 4d 12 ... ef-01 23 ... 89": sixteen hexadecimal
 *    numbers, blank-separated, a "-" after the eighth) back to its bytes.
 */
#pragma once

#include <cstdint>

/*
 * Scans text as "%x %x %x %x %x %x %x %x-%x %x %x %x %x %x %x %x" (a blank
 * stands for any run of white space, also none) and stores the sixteen
 * values in order, one byte each. false for NULL, when fewer than sixteen
 * values scan, or at the first value of 256 or more (the bytes before it
 * are then already stored). Text after the sixteenth value is ignored.
 */
bool UUID_Parse(uint8_t out[16], const char *text);

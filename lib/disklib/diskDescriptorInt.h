/*
 * diskDescriptorInt.h --
 *
 *    Inside the descriptor layer: the tests the probe shares with the
 *    text parser.
 */
#pragma once

#include <string>

/* Whether a line is a comment or blank. */
bool DiskDescriptorIsMeaningless(const std::string &line);
/* Whether the first meaningful line of a text is that of a descriptor. */
bool DiskDescriptorIsTextStart(const std::string &line);

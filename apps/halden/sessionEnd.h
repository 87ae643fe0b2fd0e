/*
 * sessionEnd.h --
 *
 *    The resources and test hooks of the end of a session (sessionEnd.cpp).
 */
#pragma once

#include <cstdint>

/* Adds the texts of the end of a session's messages to the module's strings. */
void SessionEnd_AddResources(void);
/* Test hook: the pause before the post-record command lines (1000 ms). */
void SessionEnd_SetPostRecordPause(uint32_t milliseconds);

/*
 * recording.h --
 *
 *    The resources and test hooks of the record session (recording.cpp).
 */
#pragma once

#include <cstdint>

/* Adds the texts of the record session's messages to the module's strings. */
void Recording_AddResources(void);
/* Test hook: the pause between two starts of the recorded program (3000 ms). */
void Recording_SetRetryPause(uint32_t milliseconds);

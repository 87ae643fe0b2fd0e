/*
 * toolsSend.h --
 *
 *    Host-to-guest commands with one number argument. Until the guest
 *    tools service is built no command is queued and the answer is NULL.
 */
#pragma once

#include <cstdint>

/* Queues command with its argument for the guest tools; the queued command or NULL. */
void *ToolsSend_Number(const char *command, int32_t argument);

/*
 * policyGuest.h --
 *
 *    The managed-machine policy's answer to a guest request. Until the
 *    policy enforcement answers such requests, every request fails
 *    without a reply text.
 */
#pragma once

#include <cstddef>

/* True with *reply (kept by the policy until its next call) on success. */
bool Policy_AnswerGuestRequest(const char *argument, size_t length, const char **reply,
                               size_t *replyLength);

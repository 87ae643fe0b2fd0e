/*
 * policyGuest.cpp --
 *
 *    The policy's guest request answer: no request is served yet.
 */
#include "qor/policyGuest.h"

bool
Policy_AnswerGuestRequest(const char *, size_t, const char **reply, size_t *replyLength)
{
   *reply = nullptr;
   *replyLength = 0;
   return false;
}

/*
 * guestReply.h --
 *
 *    The reply of a guest request handler: a text the handler keeps
 *    (up to its NUL) and the handler's result, as every table of guest
 *    requests takes it (the "RPCI" request table, the statistics
 *    build's commands).
 */
#pragma once

#include <cstddef>
#include <cstring>

/* Stores text (up to its NUL) as the reply; returns result. */
inline bool
Tools_SetReply(const char **reply, size_t *replyLength, const char *text, bool result)
{
   *reply = text;
   *replyLength = strlen(text);
   return result;
}

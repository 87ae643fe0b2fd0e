/*
 * msg.h --
 *
 *    Localizable messages. Library code appends user-facing failures to
 *    the pending list (Msg_Append) and leaves posting to its caller.
 *    Message texts may begin with "@&!*@*@(msg.id)" followed by the
 *    default format. Severities: 0 and 1 information, 2 warning, 3 error.
 */
#pragma once

#include <cstdarg>

struct MsgNode;

MsgNode *Msg_Append(const char *fmt, ...);
MsgNode *MsgAppendV(const char *fmt, va_list args);
/* Posts and empties the pending list. */
void Msg_Post(int severity, const char *id);
void Msg_PostFmt(int severity, const char *fmt, ...);
/* Empties the pending list, logging it first when asked. */
void Msg_Reset(bool log);
bool Msg_HasPending(void);

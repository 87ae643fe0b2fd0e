/*
 * ruxVMDebug.h --
 *
 *    The debug stub of a machine, reached through its VM process: attach
 *    (request 140), detach (141) and one debugger command (142), each a
 *    job over the machine's message connection (RuxVM_AttachDebugger,
 *    RuxVM_DetachDebugger, RuxVM_SendDebuggerCommand of tamblor/ruxApi.h).
 *    The VM process's errors (23001-23003 among them) are the job's error;
 *    the text of a command's reply is the job's result
 *    RUX_PROPERTY_JOB_RESULT_COMMAND_OUTPUT.
 */
#pragma once

#include <cstdint>

#include "tamblor/ruxApi.h"

enum : int32_t {
   RUX_OPCODE_ATTACH_DEBUGGER = 140,
   RUX_OPCODE_DETACH_DEBUGGER = 141,
   RUX_OPCODE_DEBUGGER_COMMAND = 142,
};

/*
 * The request body of a debugger command: {u32 options, u32 0 (no
 * property list), u32 length, the command's length bytes}, in a new
 * buffer (free()) whose size goes to *bodyLength; NULL when it would not
 * fit a request.
 */
uint8_t *RuxVMDebug_BuildCommandBody(int32_t options, const char *command, uint32_t length,
                                     uint32_t *bodyLength);

/*
 * The output of a command's reply body {u32 0, u32 length, bytes} as a new
 * NUL-terminated text (free()): the bytes up to the first NUL or their
 * end. RUX_E_INVALID_MESSAGE_BODY for a body shorter than its length
 * says, and nothing in *out.
 */
RuxError RuxVMDebug_ReadCommandOutput(const uint8_t *body, uint32_t bodyLength, char **out);

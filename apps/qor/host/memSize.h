/*
 * memSize.h --
 *
 *    The guest memory size at power-on, checked and sized for the overhead
 *    model before the memory manager admits it (the "hostMem" step that
 *    follows), and guest text command 46, through which the guest tools
 *    query or set the memory manager's two percentages:
 *
 *       "query"            -> "1 <first> <second>"
 *       "set <a> <b>"      -> "1 " (each value 0-100)
 *
 *    Words are separated by blanks. Main thread only.
 */
#pragma once

#include <cstddef>
#include <cstdint>

enum {
   MEMSIZE_MAX_MB = 0x200000,
   MEMSIZE_MAX_SUPPORTED_MB = 0x40000,
   MEMSIZE_DEFAULT_MB = 32,
   MEMCMD_SLOT = 46,
};

#define MEMCMD_WORD "memory.manager"
#define MEMCMD_QUERY "query"
#define MEMCMD_SET "set"
#define MEMCMD_ERR_REQUEST "Unknown memory manager request"
#define MEMCMD_ERR_EXTRA "Too many arguments"
#define MEMCMD_ERR_FIRST "Bad or missing first value"
#define MEMCMD_ERR_SECOND "Bad or missing second value"
#define MEMSIZE_MSG_ZERO \
   "@&!*@*@(memory.zeroSize)The virtual machine has no memory; set a memory size above 0 MB."
#define MEMSIZE_MSG_ABOVE_MAX \
   "@&!*@*@(memory.aboveMax)The memory size of %u MB is above the largest possible, %u MB."
#define MEMSIZE_MSG_UNSUPPORTED \
   "@&!*@*@(memory.unsupported)The memory size of %u MB is above the %u MB supported."

/* The power-on step: false (with a message) for a size that cannot be. */
bool MemSize_Setup(void);

/* The memory manager's request: mode 0 query, 1 set. */
struct MemSchedRequest {
   uint32_t mode;
   uint32_t first;
   uint32_t second;
};
/* Serves the request; the reply text (valid until the next call). True on success. */
bool MemSched_Request(const MemSchedRequest *request, const char **reply, size_t *replyLength);

bool MemCmd_Register(void);
void MemCmd_Unregister(void);
bool MemCmd_Handle(void *data, int channel, const char *argument, size_t argumentLength,
                   const char **reply, size_t *replyLength);

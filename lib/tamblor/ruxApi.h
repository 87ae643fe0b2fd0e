/*
 * ruxApi.h --
 *
 *    The automation API as its callers see it: its handle, error and
 *    callback types, the constants every caller needs, and the prototypes
 *    of its functions. The client (this module) implements them; the
 *    wrapper (ruxWrapper) includes this header without linking the client
 *    and forwards the same calls to a loaded implementation library.
 *
 *    A handle is 32 bits, 0 never valid; its top byte names the library
 *    that made it. An error is 64 bits, 0 success, its code in the low 16.
 */
#pragma once

#include <cstdarg>
#include <cstdint>

#include "tamblor/ruxError.h"

typedef uint32_t RuxHandle;

enum : RuxHandle {
   RUX_INVALID_HANDLE = 0,
};

/* A completion or event callback: (handle, event type, more information, client data). */
typedef void (*RuxEventProc)(RuxHandle handle, int eventType, RuxHandle moreInfo,
                             void *clientData);

enum : int32_t {
   RUX_PROPERTY_NONE = 0,
   RUX_PROPERTY_USER_CONTEXT = 1,
   RUX_PROPERTY_META_DATA_CONTAINER = 2,
   RUX_PROPERTY_JOB_RESULT_ERROR_CODE = 3000,
   RUX_PROPERTY_JOB_RESULT_VM_IN_GROUP = 3001,
   RUX_PROPERTY_JOB_RESULT_COMMAND_OUTPUT = 3005,
   RUX_PROPERTY_JOB_RESULT_HANDLE = 3010,
   RUX_PROPERTY_JOB_RESULT_ERROR_FILENAME = 3045,
   RUX_PROPERTY_VM_ENCRYPTION_KEY = 7000,
   RUX_PROPERTY_VM_ENCRYPTION_PASSWORD = 7001,
};

/* The API revision that lets the wrapper choose. */
enum : int32_t { RUX_API_VERSION = -1 };

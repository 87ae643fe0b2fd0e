/*
 * ruxError.h --
 *
 *    The automation API's error values and everything that turns them into
 *    names and texts: the error table (one row per code: name, localizable
 *    message, its text localized once and kept), the client's one logging
 *    routine for failures, and the translators from the status codes of
 *    the layers below (VMDB, file I/O, the disk library, snapshots, key
 *    safes, crypto, network disks, disk plug-ins, Win32 and the messages
 *    of the VM process).
 *
 *    An error is a 64-bit value whose code sits in its low 16 bits; 0 is
 *    success. Rows are matched on that code alone.
 */
#pragma once

#include "ruxError/ruxErrorCodes.h"

/*
 * The localized text of the error's row, made on first use and kept for
 * the life of the process (the caller does not free it). The locale is
 * not used: the process's message catalogue decides.
 */

/* The name of the error's row ("RUX_E_FAIL" for a code without a row). */
const char *Rux_GetErrorKind(RuxError error);

/* The part after the last '/', or without one after the last '\\'; "" for none. */
const char *RuxUtil_BaseName(const char *path);

/*
 * Logs one line for the error (thread id, file, line, the error's name,
 * the function and its text, or the extra message when format is a
 * non-empty text) and returns the error unchanged. Every failure path of
 * the client goes through it, mostly by RUX_LOG_ERROR.
 */
RuxError RuxUtil_LogError(RuxError error, const char *function, int line, const char *file,
                          uint32_t thread, const char *format, ...)
   __attribute__((format(printf, 6, 7)));

uint32_t RuxUtilCurrentThread(void);

#define RUX_LOG_ERROR(error)                                                         \
   RuxUtil_LogError((error), __func__, __LINE__, RuxUtil_BaseName(__FILE__),     \
                    RuxUtilCurrentThread(), nullptr)
#define RUX_LOG_ERROR_MSG(error, ...)                                                \
   RuxUtil_LogError((error), __func__, __LINE__, RuxUtil_BaseName(__FILE__),     \
                    RuxUtilCurrentThread(), __VA_ARGS__)

/*
 * Translators from the status codes of the layers below; each answers an
 * automation error. Unknown codes give RUX_E_FAIL unless noted.
 */
RuxError RuxError_FromVmdb(int status);
RuxError RuxError_FromFileIO(int result);
RuxError RuxError_FromNetDisk(int status);
RuxError RuxError_FromKeySafe(int status);
RuxError RuxError_FromDiskPlugin(int status);
RuxError RuxError_FromConnect(int status);
/* A wrapped host I/O value: its kind in the low 4 bits, the code above. */
RuxError RuxError_FromHostIO(uint32_t value);
/* A disk library error: its kind in the low byte, a wrapped code above. */
RuxError RuxError_FromDiskLib(uint32_t error);
/* A snapshot error given as its kind (low word) and wrapped code (high word). */
RuxError RuxError_FromSnapshot(uint32_t kind, uint32_t wrapped);
/* A Win32 error; the system's text for it is logged. */
RuxError RuxError_FromWin32(uint32_t code);
/* A crypto status (0-11). */
RuxError RuxClient_TranslateStatus(int status);

/*
 * Recognises a message that the VM process posted: true, with the error
 * in *out, when the text carries one of the known message identifiers;
 * false otherwise (logged). One identifier writes RUX_E_DISK_FULL without
 * ending the search, so a false answer may leave 8 in *out.
 */
bool RuxError_FromQorMessage(const char *text, RuxError *out);
#include "tamblor/ruxApi.h"

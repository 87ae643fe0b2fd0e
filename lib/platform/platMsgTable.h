/*
 * platMsgTable.h --
 *
 *    The system's message table (what FormatMessageW reads with
 *    FORMAT_MESSAGE_FROM_SYSTEM): English texts of the Windows error
 *    numbers this system uses. Texts end with ".\r\n" as the system's do;
 *    inserts ("%1") stay as they are.
 */
#pragma once

#include <cstdint>

enum : uint32_t {
   ERROR_MR_MID_NOT_FOUND = 317,
   ERROR_RESOURCE_LANG_NOT_FOUND = 15100,
};

/*
 * The text of a message id (an error number, or its HRESULT_FROM_WIN32
 * form) in a language: 0 (neutral), 0x0400 (user default), 0x0800
 * (system default) or 0x0409 (English, United States) as a new string.
 * NULL with the last error ERROR_MR_MID_NOT_FOUND for an id the table
 * lacks, ERROR_RESOURCE_LANG_NOT_FOUND for another language.
 */
char *PlatMsgTable_Lookup(uint32_t messageId, uint32_t languageId);

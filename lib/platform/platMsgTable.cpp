/*
 * platMsgTable.cpp --
 *
 *    The English message table, sorted by number.
 */
#include "platform/platMsgTable.h"
#include "platform/platError.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

// Turns a message number into a heap copy of its English text. The constant table pairs numbers
// with texts, and the lookup passes a request through four steps: accept the language, reduce an
// HRESULT form to its plain number, search by binary search, duplicate the text. The table is
// never written, so calls need no set-up and share no changing data here. A null result comes with
// the last error set, and a successful call sets none.
struct PlatMsgEntry {
   // The search key, unsigned and 32 bits wide like the lookup's parameter, so the two compare
   // without sign conversion.
   uint32_t id;
   // Points at a string literal with static storage, which must be neither freed nor written; the
   // lookup therefore hands out a copy.
   const char *text;
};

// Entries must stay in strictly ascending id order, because the lookup searches by halving. A
// misplaced entry can hide itself or others without a diagnostic, and the second of two equal ids
// would never be returned. Gaps are allowed: 7 is absent between 6 and 8 and simply counts as not
// found. The numbers 317 and 15100, which the lookup sets as errors, have entries too, so those
// failures can themselves be looked up.
static const PlatMsgEntry platMsgTable[] = {
   {0, "The operation completed successfully.\r\n"},
   {1, "Incorrect function.\r\n"},
   {2, "The system cannot find the file specified.\r\n"},
   {3, "The system cannot find the path specified.\r\n"},
   {4, "The system cannot open the file.\r\n"},
   {5, "Access is denied.\r\n"},
   {6, "The handle is invalid.\r\n"},
   {8, "Not enough storage is available to process this command.\r\n"},
   {13, "The data is invalid.\r\n"},
   {14, "Not enough storage is available to complete this operation.\r\n"},
   {15, "The system cannot find the drive specified.\r\n"},
   {16, "The directory cannot be removed.\r\n"},
   {17, "The system cannot move the file to a different disk drive.\r\n"},
   {18, "There are no more files.\r\n"},
   {19, "The media is write protected.\r\n"},
   {21, "The device is not ready.\r\n"},
   {25, "The drive cannot locate a specific area or track on the disk.\r\n"},
   {29, "The system cannot write to the specified device.\r\n"},
   {30, "The system cannot read from the specified device.\r\n"},
   {31, "A device attached to the system is not functioning.\r\n"},
   {32, "The process cannot access the file because it is being used by another process.\r\n"},
   {33, "The process cannot access the file because another process has locked a portion of the file.\r\n"},
   {38, "Reached the end of the file.\r\n"},
   {39, "The disk is full.\r\n"},
   {50, "The request is not supported.\r\n"},
   {53, "The network path was not found.\r\n"},
   {64, "The specified network name is no longer available.\r\n"},
   {67, "The network name cannot be found.\r\n"},
   {80, "The file exists.\r\n"},
   {82, "The directory or file cannot be created.\r\n"},
   {87, "The parameter is incorrect.\r\n"},
   {109, "The pipe has been ended.\r\n"},
   {110, "The system cannot open the device or file specified.\r\n"},
   {111, "The file name is too long.\r\n"},
   {112, "There is not enough space on the disk.\r\n"},
   {120, "This function is not supported on this system.\r\n"},
   {121, "The semaphore timeout period has expired.\r\n"},
   {122, "The data area passed to a system call is too small.\r\n"},
   {123, "The filename, directory name, or volume label syntax is incorrect.\r\n"},
   {124, "The system call level is not correct.\r\n"},
   {126, "The specified module could not be found.\r\n"},
   {127, "The specified procedure could not be found.\r\n"},
   {131, "An attempt was made to move the file pointer before the beginning of the file.\r\n"},
   {145, "The directory is not empty.\r\n"},
   {161, "The specified path is invalid.\r\n"},
   {170, "The requested resource is in use.\r\n"},
   {183, "Cannot create a file when that file already exists.\r\n"},
   {193, "%1 is not a valid Win32 application.\r\n"},
   {203, "The system could not find the environment option that was entered.\r\n"},
   {206, "The filename or extension is too long.\r\n"},
   {231, "All pipe instances are busy.\r\n"},
   {232, "The pipe is being closed.\r\n"},
   {233, "No process is on the other end of the pipe.\r\n"},
   {234, "More data is available.\r\n"},
   {258, "The wait operation timed out.\r\n"},
   {259, "No more data is available.\r\n"},
   {267, "The directory name is invalid.\r\n"},
   {288, "Attempt to release mutex not owned by caller.\r\n"},
   {299, "Only part of a ReadProcessMemory or WriteProcessMemory request was completed.\r\n"},
   {317, "The system cannot find message text for message number 0x%1 in the message file for %2.\r\n"},
   {535, "There is a process on other end of the pipe.\r\n"},
   {995, "The I/O operation has been aborted because of either a thread exit or an application request.\r\n"},
   {996, "Overlapped I/O event is not in a signaled state.\r\n"},
   {997, "Overlapped I/O operation is in progress.\r\n"},
   {998, "Invalid access to memory location.\r\n"},
   {1004, "Invalid flags.\r\n"},
   {1010, "The configuration registry key is invalid.\r\n"},
   {1011, "The configuration registry key could not be opened.\r\n"},
   {1012, "The configuration registry key could not be read.\r\n"},
   {1013, "The configuration registry key could not be written.\r\n"},
   {1016, "An I/O operation initiated by the registry failed unrecoverably. The registry could not read in, or write out, or flush, one of the files that contain the system's image of the registry.\r\n"},
   {1018, "Illegal operation attempted on a registry key that has been marked for deletion.\r\n"},
   {1021, "Cannot create a stable subkey under a volatile parent key.\r\n"},
   {1060, "The specified service does not exist as an installed service.\r\n"},
   {1113, "No mapping for the Unicode character exists in the target multi-byte code page.\r\n"},
   {1168, "Element not found.\r\n"},
   {1314, "A required privilege is not held by the client.\r\n"},
   {1326, "The user name or password is incorrect.\r\n"},
   {1332, "No mapping between account names and security IDs was done.\r\n"},
   {1460, "This operation returned because the timeout period expired.\r\n"},
   {1801, "The printer name is invalid.\r\n"},
   {1921, "The name of the file cannot be resolved by the system.\r\n"},
   {10004, "A blocking operation was interrupted by a call to WSACancelBlockingCall.\r\n"},
   {10013, "An attempt was made to access a socket in a way forbidden by its access permissions.\r\n"},
   {10022, "An invalid argument was supplied.\r\n"},
   {10035, "A non-blocking socket operation could not be completed immediately.\r\n"},
   {10048, "Only one usage of each socket address (protocol/network address/port) is normally permitted.\r\n"},
   {10053, "An established connection was aborted by the software in your host machine.\r\n"},
   {10054, "An existing connection was forcibly closed by the remote host.\r\n"},
   {10057, "A request to send or receive data was disallowed because the socket is not connected and (when sending on a datagram socket using a sendto call) no address was supplied.\r\n"},
   {10060, "A connection attempt failed because the connected party did not properly respond after a period of time, or established connection failed because connected host has failed to respond.\r\n"},
   {10061, "No connection could be made because the target machine actively refused it.\r\n"},
   {10065, "A socket operation was attempted to an unreachable host.\r\n"},
   {11001, "No such host is known.\r\n"},
   {15100, "The resource loader failed to find MUI file.\r\n"},
};

// The caller owns the result and releases it with free(), since it comes from strdup. The language
// is checked before the id, so a request wrong in both reports the language error.
char *
PlatMsgTable_Lookup(uint32_t messageId, uint32_t languageId)
{
   // The match is on the whole language id, with no fallback to the primary language: 0x0809,
   // another English, is refused although the texts are English.
   if (languageId != 0 && languageId != 0x0400 && languageId != 0x0800 &&
       languageId != 0x0409) {
      PlatError_SetLast(ERROR_RESOURCE_LANG_NOT_FOUND);
      return nullptr;
   }
   // Only the upper half is compared, so 0x80070005 becomes 5 and finds "Access is denied.", while
   // a plain 5 passes unchanged. 0x80004005 has a different upper half, keeps its full value and
   // is not found.
   if ((messageId & 0xFFFF0000u) == 0x80070000u) {
      messageId &= 0xFFFFu;
   }
   const PlatMsgEntry *end = std::end(platMsgTable);
   // Finds the first entry whose id is not less than the wanted one, which need not be equal: 7
   // lands on the entry for 8. The comparator takes the entry first and the number second, as
   // lower_bound calls it.
   const PlatMsgEntry *e = std::lower_bound(
      std::begin(platMsgTable), end, messageId,
      [](const PlatMsgEntry &entry, uint32_t id) { return entry.id < id; });
   // The end test has to come first, because an id above the last entry, such as 20000, yields
   // end, which must not be dereferenced. The second test rejects a neighbour reached through a
   // gap.
   if (e == end || e->id != messageId) {
      PlatError_SetLast(ERROR_MR_MID_NOT_FOUND);
      return nullptr;
   }
   char *copy = strdup(e->text);
   if (copy == nullptr) {
      // strdup reports its failure through errno, so the last error is set here; the null copy
      // then leaves through the common return.
      PlatError_SetLast(ERROR_NOT_ENOUGH_MEMORY);
   }
   return copy;
}

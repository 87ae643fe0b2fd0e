/*
 * diskLibError.cpp --
 *
 *    DiskLibError: the constructors that wrap a lower layer's code (system
 *    errors, file-I/O results, I/O-manager values, change-tracking and
 *    automation API codes) and the two text functions. The converters here
 *    are the only place that knows how the lower layers encode their
 *    codes; the text of a wrapped kind comes from its own layer.
 */
#include "disklib/diskLib.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "crypto/crypto.h"
#include "disklib/aioMgr.h"
#include "err/err.h"
#include "file/fileIO.h"
#include "keyLocator/keyLocator.h"
#include "keyLocator/keySafe.h"
#include "log/log.h"
#include "misc/msgfmt.h"
#include "platform/platError.h"
#include "ruxError/ruxErrorCodes.h"

/* System error numbers the converters single out. */
enum : uint32_t {
   // This number gets a name because DiskLib_MakeErrorFromSystem turns it into the permission kind
   // instead of wrapping it as a plain system error.
   DISKLIB_SYS_INVALID_ACCESS = 12,
};

// System errors that have a kind of their own become that bare kind, and the number itself is
// dropped. Callers can then test for "not found" or "exists" with one comparison, whichever layer
// reported it. Any other number is wrapped with its low 16 bits in the upper half and the kind in
// the low byte.
DiskLibError
DiskLib_MakeErrorFromSystem(uint32_t systemError)
{
   switch (systemError) {
   case ERROR_SUCCESS:
      return DISKLIBERR_SUCCESS;
   case ERROR_FILE_NOT_FOUND:
      return DISKLIBERR_NOT_FOUND;
   case ERROR_TOO_MANY_OPEN_FILES:
      return DISKLIBERR_TOO_MANY_FILES;
   case DISKLIB_SYS_INVALID_ACCESS:
      return DISKLIBERR_NO_PERMISSION;
   case ERROR_FILE_EXISTS:
      return DISKLIBERR_EXISTS;
   case ERROR_FILENAME_EXCED_RANGE:
      return DISKLIBERR_NAME_TOO_LONG;
   default:
      // System error 5 becomes 0x00050009 and 112 becomes 0x00700009. Bits 8 to 15 stay zero, and
      // DiskLib_ErrorMsg gets the number back with a shift by 16. A number above 0xFFFF loses its
      // upper bits but is still a failure, since the kind is not zero.
      return (systemError & 0xFFFF) << 16 | DISKLIBERR_SYSTEM;
   }
}

// The general result FILEIO_ERROR carries no cause of its own, so the cause is fetched from the
// last system error at the moment of conversion. Convert a result right after the failed call and
// on the same thread, before other work can replace that error.
DiskLibError
DiskLib_MakeErrorFromFileIO(uint32_t fileIOResult)
{
   switch (fileIOResult) {
   case FILEIO_SUCCESS:
      return DISKLIBERR_SUCCESS;
   case FILEIO_ERROR: {
      uint32_t last = PlatError_GetLast();
      /* A general error whose cause was lost is still a failure. */
      return last == 0 ? ((uint32_t)FILEIO_ERROR << 12 | DISKLIBERR_FILEIO)
                       : DiskLib_MakeErrorFromSystem(last);
   }
   case FILEIO_OPEN_ERROR_EXIST:
      return DISKLIBERR_EXISTS;
   case FILEIO_FILE_NOT_FOUND:
      return DISKLIBERR_NOT_FOUND;
   case FILEIO_NO_PERMISSION:
      return DISKLIBERR_NO_PERMISSION;
   case FILEIO_FILE_NAME_TOO_LONG:
      return DISKLIBERR_NAME_TOO_LONG;
   default:
      // The result takes four bits, 12 to 15, and bits 8 to 11 stay zero: result 10 becomes
      // 0xA008. DiskLib_ErrorMsg reads the same four bits, so the two must change together.
      return (fileIOResult & 0xF) << 12 | DISKLIBERR_FILEIO;
   }
}

// The low four bits of an I/O-manager code say what it wraps, and they alone decide success.
// Wrapped system and file-I/O codes are unpacked and sent through their own converters, so a
// missing file gives DISKLIBERR_NOT_FOUND here too and not an I/O-manager error.
DiskLibError
DiskLib_MakeErrorFromAioMgr(uint32_t aioMgrError)
{
   switch (aioMgrError & 0xF) {
   case AIOMGR_SUCCESS:
      return DISKLIBERR_SUCCESS;
   case AIOMGR_SYSTEM:
      // The system number sits in bits 8 to 23 of the I/O-manager code.
      return DiskLib_MakeErrorFromSystem((aioMgrError >> 8) & 0xFFFF);
   case AIOMGR_FILEIO:
      // The file-I/O result sits in bits 4 to 7. A packed FILEIO_ERROR again takes its cause from
      // the last system error at the time of this call.
      return DiskLib_MakeErrorFromFileIO((aioMgrError >> 4) & 0xF);
   case AIOMGR_KEYSTORE:
      return (aioMgrError & 0xFFFFFF) << 8 | DISKLIBERR_KEYSTORE;
   case AIOMGR_READ_ONLY:
      return DISKLIBERR_READ_ONLY;
   default:
      // The whole code is kept, low four bits included, because AioMgr_ErrorText needs them to
      // choose its text. Only 24 bits fit above the kind, so 0xFF000006 becomes 0x607.
      return (aioMgrError & 0xFFFFFF) << 8 | DISKLIBERR_AIOMGR;
   }
}

// The I/O-manager, file-I/O and system kinds must pass through their converters, which may answer
// with a different kind or, for code 0, with success. For the remaining kinds the code is only
// packed, so a failure kind with code 0 is still a failure.
DiskLibError
DiskLib_MakeError(uint32_t kind, uint32_t code)
{
   switch (kind) {
   case DISKLIBERR_AIOMGR:
      return DiskLib_MakeErrorFromAioMgr(code);
   case DISKLIBERR_FILEIO:
      return DiskLib_MakeErrorFromFileIO(code);
   case DISKLIBERR_SYSTEM:
      return DiskLib_MakeErrorFromSystem(code);
   default:
      // Kind 13 with code 77 gives 0x4D0D. The top byte of the code is shifted out, which a small
      // negative code survives: zlib's -3 becomes 0xFFFFFD38, and a signed shift right restores
      // it.
      return (kind & 0xFF) | code << 8;
   }
}

// Code 0 has to be caught first, since packing it would give the bare tracker kind, which counts
// as a failure.
DiskLibError
DiskLib_MakeErrorFromTracker(uint32_t trackerCode)
{
   return trackerCode == 0 ? DISKLIBERR_SUCCESS : trackerCode << 8 | DISKLIBERR_TRACKER;
}

DiskLibError
DiskLib_MakeErrorFromRux(uint32_t low, uint32_t high)
{
   // Both words must be zero for success, although the high word is not stored. With low 0 and
   // high 1 the result is the bare DISKLIBERR_RUX, a failure with code 0.
   if (low == 0 && high == 0) {
      return DISKLIBERR_SUCCESS;
   }
   // Just 16 bits of the low word survive: 0x12345 is stored as 0x2345.
   return (low & 0xFFFF) << 8 | DISKLIBERR_RUX;
}

/* ---- Texts ---- */

#define DLMSG(id, text) "@&!*@*@(msg.disklib." id ")" text

// The kind is the index, so the order of the entries must follow the kind values; the number after
// each entry is its index. Too few entries would still compile and leave null pointers at the end,
// which DiskLib_ErrorMsg would return unchecked. That is why numbered kinds such as 27 have an
// entry as well. Each text starts with a message id, which DiskLib_ErrorText takes off.
static const char *const diskLibKindTexts[DISKLIBERR_KIND_LAST + 1] = {
   DLMSG("success", "The operation completed successfully"),                   /* 0 */
   DLMSG("failed", "The operation failed"),                                    /* 1 */
   DLMSG("noInit", "The disk library is not initialized"),                     /* 2 */
   DLMSG("pending", "The operation is in progress"),                           /* 3 */
   DLMSG("infoOnly", "The disk was opened for information only"),              /* 4 */
   DLMSG("chainIncomplete", "The chain of disks is incomplete"),               /* 5 */
   DLMSG("readOnly", "The disk is open read-only"),                            /* 6 */
   DLMSG("aioMgr", "Asynchronous I/O error"),                                  /* 7 */
   DLMSG("fileIO", "File I/O error"),                                          /* 8 */
   DLMSG("system", "System error"),                                            /* 9 */
   DLMSG("crypto", "Cryptographic error"),                                     /* 10 */
   DLMSG("keyLocator", "Key locator error"),                                   /* 11 */
   DLMSG("createList", "The files of the new disk could not be listed"),       /* 12 */
   DLMSG("noSpace", "There is not enough space on the disk"),                  /* 13 */
   DLMSG("unsupportedForm", "The disk has a form that is not supported"),      /* 14 */
   DLMSG("invalidValue", "The disk's descriptor or metadata holds an invalid value"), /* 15 */
   DLMSG("accessForbidden", "The extent does not allow this access"),          /* 16 */
   DLMSG("outOfRange", "The request lies outside the disk"),                   /* 17 */
   DLMSG("notParent", "The disk is not the parent of its child"),              /* 18 */
   DLMSG("shrinkLegacy", "An old-format disk with a parent cannot be shrunk"), /* 19 */
   DLMSG("partitionTable", "The partition table cannot be read"),              /* 20 */
   DLMSG("partitionMismatch", "The partitions do not match the drive"),        /* 21 */
   DLMSG("unsupportedVersion", "The disk's version is not supported"),         /* 22 */
   DLMSG("parentOpen", "The parent disk could not be opened"),                 /* 23 */
   DLMSG("notSupported", "The operation is not supported for this disk"),      /* 24 */
   DLMSG("notFound", "The file was not found"),                                /* 25 */
   DLMSG("needKey", "The disk is encrypted and no key opens it"),              /* 26 */
   DLMSG("kind27", "Disk library error 27"),                                   /* 27 */
   DLMSG("notEncrypted", "The disk is not encrypted"),                         /* 28 */
   DLMSG("noKeyCache", "No keys were given to protect the disk"),              /* 29 */
   DLMSG("partitionPastEnd", "A partition ends past the end of the drive"),    /* 30 */
   DLMSG("reencryptForm", "The descriptor of this disk cannot be re-encrypted"), /* 31 */
   DLMSG("keySize", "A key size in the descriptor is out of range"),           /* 32 */
   DLMSG("cancelled", "The operation was cancelled"),                          /* 33 */
   DLMSG("keyStore", "Key store error"),                                       /* 34 */
   DLMSG("kind35", "Disk library error 35"),                                   /* 35 */
   DLMSG("kind36", "Disk library error 36"),                                   /* 36 */
   DLMSG("capacityTooLarge", "The capacity is too large for this kind of disk"), /* 37 */
   DLMSG("noPermission", "Permission denied"),                                 /* 38 */
   DLMSG("exists", "The file already exists"),                                 /* 39 */
   DLMSG("tooManyFiles", "Too many files are open"),                           /* 40 */
   DLMSG("kind41", "Disk library error 41"),                                   /* 41 */
   DLMSG("destTooSmall", "The destination disk is smaller than the source"),   /* 42 */
   DLMSG("kind43", "Disk library error 43"),                                   /* 43 */
   DLMSG("readerExtent", "Error of the image reader"),                         /* 44 */
   DLMSG("nameTooLong", "The file name is too long"),                          /* 45 */
   DLMSG("kind46", "Disk library error 46"),                                   /* 46 */
   DLMSG("kind47", "Disk library error 47"),                                   /* 47 */
   DLMSG("kind48", "Disk library error 48"),                                   /* 48 */
   DLMSG("kind49", "Disk library error 49"),                                   /* 49 */
   DLMSG("descriptor", "The disk's descriptor could not be handled"),          /* 50 */
   DLMSG("usageDiffers", "The usage files of the disks differ"),               /* 51 */
   DLMSG("usageThird", "Too many disks of the chain keep a usage file"),       /* 52 */
   DLMSG("usageNotOne", "Not exactly one parent disk keeps a usage file"),     /* 53 */
   DLMSG("usageIncomplete", "The parent chain is incomplete"),                 /* 54 */
   DLMSG("kind55", "Disk library error 55"),                                   /* 55 */
   DLMSG("zlib", "Compression error"),                                         /* 56 */
   DLMSG("unsupportedOp", "The operation or header flag is not supported"),    /* 57 */
   DLMSG("kind58", "Disk library error 58"),                                   /* 58 */
   DLMSG("notDeletable", "The disk is marked as not deletable"),               /* 59 */
   DLMSG("tracker", "Change tracking error"),                                  /* 60 */
   DLMSG("encoding", "The text encoding is not supported"),                    /* 61 */
   DLMSG("rux", "Automation API error"),                                       /* 62 */
   DLMSG("kind63", "Disk library error 63"),                                   /* 63 */
   DLMSG("kind64", "Disk library error 64"),                                   /* 64 */
};

// This condition shares its kind with DISKLIBERR_UNSUPPORTED_FORM and differs in the code above
// it, so it cannot have an entry in the table.
static const char diskLibNeedsRepairText[] =
   DLMSG("needsRepair", "The disk is inconsistent and needs repair");

static const char diskLibUnknownText[] = DLMSG("unknown", "Unknown disk library error");

/* A text made once per error value and kept for the life of the process. */
static const char *
DiskLibKeepText(DiskLibError err, const std::string &text)
{
   // Errors may be turned into text on several threads, and both the lookup and the insertion need
   // the lock.
   static std::mutex lock;
   // The map is allocated and never deleted, so the pointers handed out stay valid even while
   // static objects are destroyed at exit. No entry is removed either, because a caller may still
   // hold its text.
   static auto *kept = new std::unordered_map<DiskLibError, std::string>();
   std::lock_guard<std::mutex> guard(lock);
   auto it = kept->find(err);
   // The first text kept for a value wins, and a later one for the same value is ignored. The text
   // must therefore depend on nothing but the error value.
   if (it == kept->end()) {
      it = kept->emplace(err, text).first;
   }
   // The pointer stays good after the lock is released: entries of an unordered_map do not move
   // when it grows, and a kept string is not changed again.
   return it->second.c_str();
}

// The low byte chooses who supplies the text: the wrapped layer, a text built from the code and
// kept, or the table. File-I/O and system codes sit higher than the common 24-bit code, so their
// cases shift err itself.
const char *
DiskLib_ErrorMsg(DiskLibError err)
{
   uint32_t kind = DiskLib_ErrorKind(err);
   uint32_t code = err >> 8;
   switch (kind) {
   case DISKLIBERR_AIOMGR:
      return AioMgr_ErrorText(code);
   case DISKLIBERR_FILEIO:
      return FileIO_MsgError((FileIOResult)((err >> 12) & 0xF));
   case DISKLIBERR_SYSTEM:
      // The id goes in front of the system's own words, so this text can be looked up or stripped
      // like those of the table.
      return DiskLibKeepText(err, std::string(DLMSG("system", "")) +
                                     Err_CodeToText((Err_Number)(err >> 16)));
   case DISKLIBERR_CRYPTO:
      return CryptoError_ToMsgString((CryptoError)code);
   case DISKLIBERR_KEYLOCATOR:
      return KeyLocator_ErrorMsg((KeyLocatorError)code);
   case DISKLIBERR_KEYSTORE:
      return KeySafeError_ToMsgString((KeySafeError)code);
   case DISKLIBERR_READER_EXTENT:
      return DiskLibKeepText(err, std::string(DLMSG("readerExtent", "Error ")) +
                                     std::to_string(code) + " of the image reader");
   // For 0xFFFFFD38 the signed shift gives -3, the value zError knows as Z_DATA_ERROR. An unsigned
   // shift would give 0xFFFFFD, which is no zlib code.
   case DISKLIBERR_ZLIB: {
      /* zlib's codes are negative: the code sits sign-extended above the kind. */
      const char *text = zError((int)((int32_t)err >> 8));
      if (text == nullptr || *text == '\0') {
         return diskLibKindTexts[kind];
      }
      return DiskLibKeepText(err, std::string(DLMSG("zlib", "")) + text);
   }
   case DISKLIBERR_TRACKER:
      return DiskLibKeepText(err, std::string(DLMSG("tracker", "Change tracking error ")) +
                                     std::to_string(code));
   case DISKLIBERR_RUX:
      // The row is used without a null check, so the lookup has to return one for unlisted codes
      // too. The tests expect code 0x2345 to read "Unknown error".
      return Rux_FindErrorEntry(code & 0xFFFF)->message;
   case DISKLIBERR_UNSUPPORTED_FORM:
      // The whole value is compared, not the kind, since the kind is the same for both texts.
      return err == DISKLIBERR_NEEDS_REPAIR ? diskLibNeedsRepairText : diskLibKindTexts[kind];
   default:
      // A kind is a byte and can be as high as 255, while the table ends at DISKLIBERR_KIND_LAST.
      // This check has to come before the indexing.
      if (kind > DISKLIBERR_KIND_LAST) {
         Log_Message("DISKLIB: unknown error 0x%08x\n", err);
         return diskLibUnknownText;
      }
      return diskLibKindTexts[kind];
   }
}

const char *
DiskLib_ErrorText(DiskLibError err)
{
   return MsgFmt_StripMsgId(DiskLib_ErrorMsg(err));
}

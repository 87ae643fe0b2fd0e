/*
 * diskLibMisc.cpp --
 *
 *    Layout-record insertion, the absent disk module's entry point, and
 *    the error texts of the disk module and of asynchronous disk I/O.
 */
#include "misc/diskLibMisc.h"

#include "log/log.h"
#include "misc/mem.h"

#include <cstring>

/* (a.first, a.second) > (b.first, b.second). */
static bool
DiskLayoutKeyGreater(const DiskLayoutRecord *a, const DiskLayoutRecord *b)
{
   if (a->firstKey != b->firstKey) {
      return a->firstKey > b->firstKey;
   }
   return a->secondKey > b->secondKey;
}

DiskLayoutRecord *
DiskLayoutInsertSorted(const DiskLayoutRecord *record, DiskLayoutList *owner)
{
   DiskLayoutRecord *copy =
      static_cast<DiskLayoutRecord *>(MEM_ALLOC_OR_DIE(sizeof *copy));
   memcpy(copy, record, sizeof *copy);

   DiskLayoutRecord **link = &owner->head;
   while (*link != nullptr && !DiskLayoutKeyGreater(*link, copy)) {
      link = &(*link)->next;
   }
   copy->next = *link;
   *link = copy;
   return copy;
}

int
DiskModuleStub(void *arg)
{
   (void)arg;
   return DISKMODULE_ERR_NOT_AVAILABLE;
}

static const char *const diskModuleErrorTexts[] = {
   "Success",                                    /* 0 */
   "Unknown error",                              /* 1 */
   "Invalid argument",                           /* 2 */
   "Out of memory",                              /* 3 */
   "File not found",                             /* 4 */
   "Access denied",                              /* 5 */
   "The file is in use by another program",      /* 6 */
   "Read error",                                 /* 7 */
   "Write error",                                /* 8 */
   "Not enough space on the disk",               /* 9 */
   "The disk has an invalid format",             /* 10 */
   "The disk has an unsupported version",        /* 11 */
   "The disk is locked",                         /* 12 */
   "The operation was cancelled",                /* 13 */
   "Network error",                              /* 14 */
   "The operation timed out",                    /* 15 */
   "Encryption error",                           /* 16 */
   "Wrong password or key",                      /* 17 */
   "The disk module is not available",           /* 18 */
   "The operation is not supported",             /* 19 */
};

const char *
DiskModuleErrorText(int code)
{
   if (code < 0 || code >= static_cast<int>(sizeof diskModuleErrorTexts /
                                            sizeof diskModuleErrorTexts[0])) {
      return "Unknown disk module error";
   }
   return diskModuleErrorTexts[code];
}

static const char *const diskIoErrorKindTexts[] = {
   "No error",                                   /* 0 */
   "Read failed",                                /* 1 */
   "Write failed",                               /* 2 */
   "Out of memory",                              /* 3 */
   "Not enough space on the disk",               /* 4 */
   "The I/O was cancelled",                      /* 5 */
   "The I/O timed out",                          /* 6 */
   "The device is not ready",                    /* 7 */
   "The sector is out of range",                 /* 8 */
   "The data failed its checksum",               /* 9 */
   "The connection to the disk was lost",        /* 10 */
   "Access denied",                              /* 11 */
};

const char *
DiskIoErrorKindText(int kind)
{
   if (kind < 0 || kind >= static_cast<int>(sizeof diskIoErrorKindTexts /
                                            sizeof diskIoErrorKindTexts[0])) {
      Log_Message("DISKLIB: unknown asynchronous I/O error kind %d\n", kind);
      return "Unknown I/O error";
   }
   return diskIoErrorKindTexts[kind];
}

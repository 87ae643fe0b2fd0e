/*
 * diskLibMisc.h --
 *
 *    Small helpers of the virtual disk library: the ordered insertion of a
 *    disk-layout record, the entry point of an optional disk module that
 *    is not present, and the texts of that module's error codes and of the
 *    library's asynchronous I/O error kinds.
 */
#pragma once

#include <cstdint>

/*
 * One record of a disk layout. The library fills it and hands it to
 * DiskLayoutInsertSorted, which copies it whole; the list is kept in
 * ascending order of (firstKey, secondKey). clientData is the library's
 * own and travels with the copy.
 */
struct DiskLayoutRecord {
   DiskLayoutRecord *next;
   uint64_t firstKey;
   uint64_t secondKey;
   void *clientData;
};

/* The owner of a list of layout records; head NULL for an empty list. */
struct DiskLayoutList {
   DiskLayoutRecord *head;
};

/*
 * Links a copy of record into the owner's list after every record whose
 * keys are not greater than its own (equal keys keep their order of
 * insertion) and returns the copy. The copy is freed with free() by
 * whoever dismantles the list. Out of memory stops the process.
 */
DiskLayoutRecord *DiskLayoutInsertSorted(const DiskLayoutRecord *record, DiskLayoutList *owner);

/* The answer of the optional disk module's entry point when it is absent. */
enum {
   DISKMODULE_ERR_NOT_AVAILABLE = 18,
};

/* The optional disk module's entry point: always DISKMODULE_ERR_NOT_AVAILABLE. */
int DiskModuleStub(void *arg);

/* The text of a disk module error code (0-19); a fixed text for any other. */
const char *DiskModuleErrorText(int code);

/*
 * The text of an asynchronous I/O error kind (0-11); any other kind logs
 * one line naming it and gives a fixed text.
 */
const char *DiskIoErrorKindText(int kind);

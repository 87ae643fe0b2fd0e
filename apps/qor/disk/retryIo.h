/*
 * retryIo.h --
 *
 *    The disk I/O retry layer: I/O managers of the VM process's own that
 *    the disk library's default manager names point at while the machine's
 *    disks are open, so that every virtual-disk file goes through them.
 *    Underneath, each file is opened with the manager that would have been
 *    used otherwise; every operation is forwarded. What the layer adds:
 *
 *    - a failed guest request is retried five times quietly, then put to
 *      the user (retry, stop the machine, or continue with the error); a
 *      write on a volume with less than 128 KiB free asks the disk-full
 *      question instead;
 *    - files opened through "RetryReconnect" (files on network volumes)
 *      are reopened when their volume went away and came back (class 13,
 *      sub-codes 5 and 10) and their requests in flight issued again;
 *      sub-code 8 stops the machine;
 *    - the six disk I/O counters (qor/counters/hostIoStats.h).
 *
 *    A request in flight:
 *
 *       queued --underlying completion: success, class 9--> caller, recycled
 *       queued --failure, RetryIo_AskUser true--> queued again
 *       queued --failure, AskUser false--> caller (the error), recycled
 *       queued --a retry reopened its file--> superseded --reissued--> queued
 *       superseded --its old completion--> dropped (the reissue completes)
 *
 *    The lists of open files and requests are guarded by one mutex held
 *    only while they change, never across a call into another layer.
 */
#pragma once

#include <cstdint>

#include "disklib/aioMgr.h"

/* The layer's manager names. */
#define RETRYIO_PLAIN_NAME "RetryPlain"
#define RETRYIO_UNBUF_NAME "RetryUnbuf"
#define RETRYIO_RECONNECT_NAME "RetryReconnect"
#define RETRYIO_EXTRA_NAME "RetryExtra"

/* Settings. */
#define RETRYIO_SETTING_PLAIN "disk.retry.plainManager"
#define RETRYIO_SETTING_UNBUF "disk.retry.unbufferedManager"
#define RETRYIO_SETTING_NO_QUESTION "disk.retry.noQuestion"
#define RETRYIO_SETTING_TWO_ANSWERS "disk.retry.twoAnswers"

/* Questions and messages. */
#define RETRYIO_MSG_IO_ERROR                                                               \
   "@&!*@*@(disk.retry.ioError)The operation on the file \"%s\" failed (%s): %s.\n"
#define RETRYIO_MSG_DISK_FULL                                                              \
   "@&!*@*@(disk.retry.diskFull)There is no more space on the volume of the file \"%s\".\n" \
   "Free some space and retry, or stop the virtual machine.\n"
#define RETRYIO_MSG_VOLUME                                                                 \
   "@&!*@*@(disk.retry.volume)The files on \"%s\" could not be opened again.\n"
#define RETRYIO_MSG_STOPPED                                                                \
   "@&!*@*@(disk.retry.stopped)The virtual machine \"%s\" is stopped: its file \"%s\" "    \
   "cannot be used.\n"
#define RETRYIO_BUTTON_RETRY "@&!*@*@(disk.retry.button.retry)Retry"
#define RETRYIO_BUTTON_STOP "@&!*@*@(disk.retry.button.stop)Abort"
#define RETRYIO_BUTTON_CONTINUE "@&!*@*@(disk.retry.button.continue)Continue"

/* The answers of the questions. */
enum { RETRYIO_RETRY = 0, RETRYIO_STOP = 1, RETRYIO_CONTINUE = 2 };

/* A write with less free space than this on its volume gets the disk-full question. */
constexpr uint64_t RETRYIO_DISK_FULL_BYTES = 0x20000;
/* The quiet retries of a request before the user is asked. */
constexpr int RETRYIO_QUIET_RETRIES = 5;
/* The spacing of questions (RetryIo_QuestionDue). */
constexpr uint64_t RETRYIO_QUESTION_SPACING_US = 5000000;

/*
 * Registers the four managers (once), switches the disk library's default
 * names to them; the underlying names come from the settings (defaults:
 * the names in force). Disk_DefineAll calls it once the I/O back end is
 * chosen, before any disk is opened; Disk_FreeAll calls RetryIo_Exit.
 */
void RetryIo_Init(void);
/* Puts the names back, warns about every file still open, empties the free list. */
void RetryIo_Exit(void);
/* Whether the layer's names are in force (between RetryIo_Init and RetryIo_Exit). */
bool RetryIo_IsActive(void);

/* The further table "RetryExtra" (sizes 120, 48), enabled while registered. */
void RetryIo_RegisterExtra(void);
void RetryIo_UnregisterExtra(void);

/*
 * The error question of result on fileName: true to issue the operation
 * again. request is the layer's request record (NULL for a synchronous one).
 */
struct RetryRequest;
bool RetryIo_AskUser(AioMgrError result, bool isWrite, const char *fileName,
                     RetryRequest *request);
/* Reopens every reconnecting file on the volume path, asking until all are open. */
void RetryIo_ReopenVolume(const char *volumePath);
/* True when at least 5 s have passed since the last question or reopening. */
bool RetryIo_QuestionDue(void);

/* The tables (tests, and the extra table's callers). */
extern const AioMgrOps retryIoPlainOps;
extern const AioMgrOps retryIoUnbufOps;
extern const AioMgrOps retryIoReconnectOps;
extern const AioMgrOps retryIoExtraOps;

/* Tests: the number of open files and of requests in flight; moves the stamp back by us. */
int RetryIo_OpenFileCount(void);
int RetryIo_InFlightCount(void);
void RetryIo_AgeStampForTest(uint64_t us);

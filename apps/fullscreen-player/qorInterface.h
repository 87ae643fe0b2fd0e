/*
 * qorInterface.h --
 *
 *    The kiosk player's link to one managed virtual machine's VM process:
 *    a VMDB context on the player's database at the path under which the
 *    host services manage the machine and mount its VM process's tree.
 *    Through it the player asks for power-on and power-off (requests of
 *    "qor/execState"), reads the VM process id, the machine's direct key
 *    and its 3D setting, and learns of execution-state changes and
 *    message events. Callbacks run on the poll loop of the poll object
 *    given to QORInterface_Init.
 *
 *    QORInterface_Init runs before the first link exists and
 *    QORInterface_Exit after the last is freed.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "vmdb/vmdb.h"

struct VmdbPoll;
struct VIRIContext;
struct QORInterface;

/* Execution states. */
enum {
   QOR_EXEC_POWERED_OFF = 0,
   QOR_EXEC_POWERED_ON = 1,
   QOR_EXEC_OTHER = 2,
   /*
    * Not a value of the node: the host services finished a power-on
    * request with an error (the VM process could not be launched or
    * reached), so the machine will not come up from it.
    */
   QOR_EXEC_POWER_ON_FAILED = 3,
};

/* "present" changed: its value, -1 when unreadable. */
typedef void (*QORInterfacePresentFn)(QORInterface *link, void *clientData, int32_t present);
/* "qor/execState/val" changed, or a power-on request failed: QOR_EXEC_*. */
typedef void (*QORInterfaceExecStateFn)(QORInterface *link, void *clientData, int state);
/* A message event was posted: the change records of "msg/event/#/id". */
typedef void (*QORInterfaceMsgFn)(QORInterface *link, void *clientData, VmdbChange *changes);
/* The VM process is launched: fill at most slots texts of extra arguments; TRUE on success. */
typedef bool (*QORInterfaceArgsFn)(QORInterface *link, void *clientData, const char **args,
                                   size_t slots);

struct QORInterface {
   void *clientData;
   QORInterfacePresentFn presentCb;
   QORInterfaceExecStateFn execStateCb;
   QORInterfaceMsgFn msgCb;
   QORInterfaceArgsFn argsCb;
   VmdbCtx *ctx;                  /* current path: the managed path */
   char managedPath[256];         /* from VIRI_ManageVM; "" until managed */
   char execRequest[VMDB_PATH_SIZE];   /* the pending state request element, or "" */
   char powerOnError[512];        /* why the last power-on request failed, or "" */
};

/* Records the database and poll object (a reference taken on each) and the host services. TRUE. */
bool QORInterface_Init(VmdbDb *db, VIRIContext *hostServices, VmdbPoll *poll);
/* Releases them. TRUE. */
bool QORInterface_Exit(void);

/*
 * Takes the machine of cfgPath under management and links to it. NULL on
 * failure (logged), also when the host services manage it already.
 */
QORInterface *QORInterface_Alloc(const char *cfgPath, QORInterfacePresentFn presentCb,
                                 QORInterfaceExecStateFn execStateCb, QORInterfaceMsgFn msgCb,
                                 QORInterfaceArgsFn argsCb, void *clientData);
/* Unregisters, frees the context and asks the host services to refresh the machine. NULL is ignored. */
void QORInterface_Free(QORInterface *link);

/* A new copy of the managed path (free()). */
char *QORInterface_GetPath(QORInterface *link);
/* The VM process id, 0 while it has not published one (logged). */
int32_t QORInterface_GetProcessId(QORInterface *link);
/* The same without logging: 0 while no VM process id is published. */
int32_t QORInterface_ReadProcessId(QORInterface *link);
/* The machine's direct key text into buffer; TRUE when it could be read ("" is no key). */
bool QORInterface_GetDirectKey(QORInterface *link, char *buffer, size_t size);
/* Whether the machine's SVGA device has 3D acceleration. */
bool QORInterface_Has3D(QORInterface *link);
/* Why the host services failed the last power-on request ("" when none failed or none said). */
const char *QORInterface_GetPowerOnError(const QORInterface *link);
/* QOR_EXEC_* of "qor/execState/val". */
int QORInterface_GetExecState(QORInterface *link);
/* The extra arguments of a launch through the link's callback; FALSE without one. */
bool QORInterface_GetVMArgs(QORInterface *link, const char **args, size_t slots);

/*
 * Requests poweredOff (0) or poweredOn (1); TRUE when the request was
 * written, FALSE while an earlier request is pending.
 */
bool SetVMExecState(QORInterface *link, int state);

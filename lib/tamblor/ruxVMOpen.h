/*
 * ruxVMOpen.h --
 *
 *    Opening a virtual machine and the VMDB side of an attached VM
 *    handle: the open through a job that completes with the VM handle
 *    (property 3010), second opens that reuse or wait behind the first,
 *    the handle's read context at the machine's root, the path callbacks
 *    registered below that root and the guard every callback passes.
 *
 *       RuxVM_Open --> job pending (open job on the VM data)
 *          --provider's open / attach (ruxLocal.cpp)--> RuxVMAttachVmdb
 *          --RuxVMWatchVmdb--> watched (power word read from
 *            "qor/execState/val")
 *          --RuxVMCompleteOpen--> job completed; deferred opens replayed
 *       tree removed (RuxVMOnRootChanged) --> a handle without references
 *          is queued for destruction
 */
#pragma once

#include <cstdint>

#include "tamblor/ruxHandle.h"
#include "tamblor/ruxVM.h"

struct VmdbChange;

/* A path callback of an attached VM handle; runs with the handle locked. */
typedef void (*RuxVMPathCallback)(RuxVMInfo *info, VmdbChange *changes);

/* One path callback registration: its path below the root ("" the root), flags, callback. */
struct RuxVMWatch {
   const char *path;
   uint32_t flags;
   RuxVMPathCallback callback;
};

/* Paths below a machine's root that the handle watches. */
#define RUX_VM_EXECSTATE_PATH "qor/execState/val"
#define RUX_VM_EXECSTATE_PATH2 "qor/execState/new"
#define RUX_VM_RECORD_REPLAY_PATH "qor/session"
#define RUX_VM_MSG_PATH1 "msg/event"
#define RUX_VM_MSG_PATH2 "msg"
#define RUX_VM_MSG_PATH3 "msg/status"
#define RUX_VM_MSG_PATH4 "qor/sessionResult"
#define RUX_VM_MSG_PATH5 "qor/upgradeJob"
#define RUX_VM_USBDEV_PATH "qor/usbDev"
#define RUX_VM_READY_PATH "qor/idle"
#define RUX_VM_CFGSTATE_PATH "qor/cfgState/val"
/* The configuration-state entry naming the extended configuration file, below an edit's input. */
#define RUX_VM_XMLFILE_ENTRY "in/val/extendedConfigFile"

/* Installs the open's replay of deferred opens and its source of open flags (client start). */
void RuxVM_InitOpen(void);
/* Opens the machine of the configuration path: the job, completed later with the handle (3010). */
/*
 * The same with open options (RUX_VMOPEN_*), a caller path where the
 * machine's tree is already mounted, and a property list (the key cache
 * or password of an encrypted machine); none of them needed.
 */
RuxHandle RuxVMOpenInternal(RuxHandle host, const char *path, uint32_t options,
                            const char *callerPath, RuxHandle propertyList,
                            RuxEventProc callback, void *clientData);
/* The open with the caller's job; every failure reaches the job. */
RuxHandle RuxVMOpenWithJob(RuxHandle host, const char *path, uint32_t options,
                           const char *callerPath, RuxHandle propertyList, RuxHandle job);
/*
 * Completes the pending open job (with the handle, or the error) and
 * replays the opens that waited; the handle is locked by the caller.
 */
void RuxVMCompleteOpen(RuxVMInfo *info, RuxError error);

/* Gives the handle its read context at root (cloned from the host's context); 16 on failure. */
RuxError RuxVMAttachVmdb(RuxHandleRecord *record, RuxHostInfo *host, const char *root);
/*
 * Registers the path callbacks and reads the first state; *pending set
 * when the open completes later (the XML file is being recorded).
 */
RuxError RuxVMWatchVmdb(RuxHandleRecord *record, RuxVMInfo *info, bool *pending);
/*
 * Records the base name of the handle's XML document as the machine's
 * extended configuration file through a committed working copy; the open
 * then completes in RuxVMOnXmlFileSaved. The copy's error, or 16.
 */
RuxError RuxVMAddXmlFile(RuxHandleRecord *record, RuxVMInfo *info);
/*
 * RuxVMAddXmlFile for the VM handle arg (a handle value, whose reference
 * it drops) where its thread holds no record lock; a failure completes the
 * open with it.
 */
void RuxVMAddXmlFileUnlocked(void *arg);
/*
 * Completion of that commit's job (clientData: the VM handle): a failure,
 * or a machine being created, completes the open; otherwise the connection
 * to the VM process starts. The job's reference is released.
 */
void RuxVMOnXmlFileSaved(RuxHandle job, int eventType, RuxHandle moreInfo, void *clientData);
/* Removes the callbacks RuxVMWatchVmdb registered (not the ready and configuration ones). */
void RuxVM_UnwatchVmdb(RuxHandleRecord *record, RuxVMInfo *info);
/* Reads "qor/execState/val" into the power word; 16 on failure. */
RuxError RuxVMReadExecState(RuxVMInfo *info);
/* The read context's callback function: clientData is the handle, value the registration. */
void RuxVMDispatchVmdbCallback(void *clientData, void *value, VmdbChange *changes);
void RuxVMOnRootChanged(RuxVMInfo *info, VmdbChange *changes);
void RuxVMOnConfigChanged(RuxVMInfo *info, VmdbChange *changes);


/*
 * ruxTypes.h --
 *
 *    The fifteen handle types of the automation client: each type's
 *    descriptor (name, number, capability flags, its table of operation
 *    slots and its property descriptors), the common slot layout through
 *    which the generic layers reach type-specific code, and the typed
 *    lookup of property descriptors.
 *
 *    A handle's operation table may be a provider's longer table; its
 *    first 23 slots keep the meaning below, and the provider's further
 *    slots that the core calls are in RuxProviderOps.
 */
#pragma once

#include <cstdint>

#include "tamblor/ruxError.h"
#include "tamblor/ruxPropList.h"

struct RuxHandleRecord;

enum : int32_t {
   RUX_HANDLETYPE_NONE = 0,
   RUX_HANDLETYPE_NONE_OR_ZOMBIE = 1,
   RUX_HANDLETYPE_HOST = 2,
   RUX_HANDLETYPE_VM = 3,
   RUX_HANDLETYPE_VMTEAM = 4,
   RUX_HANDLETYPE_NETWORK = 5,
   RUX_HANDLETYPE_JOB = 6,
   RUX_HANDLETYPE_SNAPSHOT = 7,
   RUX_HANDLETYPE_PROPERTY_LIST = 9,
   RUX_HANDLETYPE_METADATA_CONTAINER = 11,
   RUX_HANDLETYPE_DEVICE_BACKING = 12,
   RUX_HANDLETYPE_DEVICE = 13,
   RUX_HANDLETYPE_HOST_OBJECT = 14,
   RUX_HANDLETYPE_COUNT = 15,
};

/* Type flags. */
enum : uint32_t {
   RUX_TYPEFLAG_IN_USE = 0x1,
   RUX_TYPEFLAG_WORKING_COPIES = 0x2,
   RUX_TYPEFLAG_WRITE_READ_PATH = 0x4,
};

/*
 * A property's descriptor: seven 32-bit words in the client's tables
 * (identifier 0 ends a table). Location bits: 1 XML document, 2 VMDB, 4 an
 * operation of the type, 8 nowhere; a bit also set in the handle's
 * own-list mask means the handle's own property list. Flags: 2 computable
 * from the configuration, 4 writable without a working copy, 8 secret.
 */
struct RuxPropertyDesc {
   int32_t id;
   int32_t type;
   uint32_t location;
   uint32_t flags;
   const char *readPath;
   const char *writePath;
   const char *name;
};

enum : uint32_t { RUX_PROPERTYFLAG_SECRET = 0x8 };


/*
 * The 23 common operation slots (k = slot number in the comments).
 *
 * Filled by each handle type: the local host and VM ones by RuxLocal_FillTables
 * (ruxLocal.cpp), the snapshot connection's by RuxSnapshot_GetConnectionOps
 * (ruxSnapshot.cpp).
 */
struct RuxTypeOps {
   RuxError (*getString)(RuxHandleRecord *, int32_t id, char **out);             /* 0 */
   RuxError (*setString)(RuxHandleRecord *, int32_t id, const char *value);      /* 1 */
   RuxError (*getInt)(RuxHandleRecord *, int32_t id, int32_t *out);              /* 2 */
   RuxError (*setInt)(RuxHandleRecord *, int32_t id, int32_t value);             /* 3 */
   RuxError (*getBool)(RuxHandleRecord *, int32_t id, bool *out);                /* 4 */
   RuxError (*setBool)(RuxHandleRecord *, int32_t id, bool value);               /* 5 */
   RuxError (*getHandle)(RuxHandleRecord *, int32_t id, RuxHandle *out);         /* 6 */
   RuxError (*setHandle)(RuxHandleRecord *, int32_t id, RuxHandle value);        /* 7 */
   RuxError (*getInt64)(RuxHandleRecord *, int32_t id, int64_t *out);            /* 8 */
   RuxError (*setInt64)(RuxHandleRecord *, int32_t id, int64_t value);           /* 9 */
   RuxError (*getBlob)(RuxHandleRecord *, int32_t id, int32_t *size, uint8_t **out); /* 10 */
   RuxError (*setBlob)(RuxHandleRecord *, int32_t id, int32_t size, const uint8_t *); /* 11 */
   RuxError (*getPointer)(RuxHandleRecord *, int32_t id, void **out);            /* 12 */
   RuxError (*setPointer)(RuxHandleRecord *, int32_t id, void *value);           /* 13 */
   /* 14: on the base after a working copy's document was copied back. */
   RuxError (*baseCommitted)(RuxHandleRecord *base, bool *wait);
   /* 15: fills a new working copy's type data. */
   RuxError (*prepareWorkingCopy)(RuxHandleRecord *base, RuxHandleRecord *copy, void *arg);
   /* 16: after a commit completed, and when a working copy is discarded. */
   void (*workingCopyFinished)(RuxHandleRecord *copy);
   /* 17: the team type's own operation. */
   void (*perType)(RuxHandleRecord *record);
   /* 18, 19: first and last step of a commit. */
   RuxError (*beginCommit)(RuxHandleRecord *copy, int step, bool *wait);
   RuxError (*finishCommit)(RuxHandleRecord *copy);
   /* 20: when present at destruction, the type destroys the record itself. */
   void (*releaseHook)(RuxHandleRecord *record);
   /* 21: frees the type data. */
   void (*destroy)(void *typeData);
   /* 22: after the handle's last queued event was delivered. */
   void (*eventsDrained)(RuxHandleRecord *record);
   /* The provider's further slots, for a provider's table; NULL for a type's. */
   const struct RuxProviderOps *provider;
};

/*
 * A provider's slots beyond the common 23 that the core calls (VM table
 * slots 30, 35, 37-40, 42, 46-50, 53-55; host table slots 23, 24 and 28).
 *
 * Filled by each provider: the local host and VM ones by RuxLocal_FillTables
 * (ruxLocal.cpp).
 */
struct RuxProviderOps {
   /* VM 30: reloads the VM's cached snapshot tree. */
   RuxError (*reloadSnapshotTree)(struct RuxVMInfo *info);
   /* VM 42: start function of the hardware upgrade. */
   void (*upgradeVirtualHardware)(struct RuxOp *op);
   /* VM 47-50: start functions of the shared-folder operations (count, state, set, remove). */
   void (*getNumSharedFolders)(struct RuxOp *op);
   void (*getSharedFolderState)(struct RuxOp *op);
   void (*setSharedFolder)(struct RuxOp *op);
   void (*removeSharedFolder)(struct RuxOp *op);
   /* VM 53-55: start functions of the rolling-tier operations (add, remove, list). */
   void (*addRollingTier)(struct RuxOp *op);
   void (*removeRollingTier)(struct RuxOp *op);
   void (*listRollingTier)(struct RuxOp *op);
   /* Unregisters a VMDB callback (VM 35, host 24). */
   void (*unregisterCallback)(int32_t type, uintptr_t callbackId);
   /* VM 37: present when working copies need no preparation. */
   bool (*copiesNeedNoPreparation)(void);
   /* VM 38: discards a working copy. */
   RuxError (*discardWorkingCopy)(RuxHandleRecord *copy);
   /* VM 39, 40: asynchronous commit steps. */
   void (*commitStepA)(RuxHandleRecord *copy);
   void (*commitStepB)(RuxHandleRecord *copy);
   /* Host 23: opens a VM (its data, the property list of the open or 0); the open job completes. */
   void (*openVM)(struct RuxVMInfo *info, RuxHandle propertyList);
   /* Host 28: disconnects the host. */
   bool (*disconnect)(RuxHandleRecord *host, void *op);
   /* VM 46: where the machine's VM process is reached through the broker. */
   RuxError (*connectionParams)(struct RuxVMInfo *info, struct RuxVMConnParams *params);
};

struct RuxHandleType {
   const char *name;
   int32_t number;
   uint32_t flags;
   RuxTypeOps ops;
   const RuxPropertyDesc *properties;
};

/*
 * Sets the table and the fifteen descriptors up; 0, or
 * RUX_E_OUT_OF_MEMORY. Run once by client start-up; again only after
 * every handle is gone (tests).
 */
RuxError RuxClient_InitTypes(void);

/* The descriptor of a type number, or NULL outside 0-14. */
const RuxHandleType *RuxType_Get(int32_t type);
/* The writable descriptor, for the Parts that fill a type's slots at start-up. */
RuxHandleType *RuxType_GetForSetUp(int32_t type);

/*
 * The descriptor of a property of the record: 0 with *out (NULL for a
 * property-list handle, which accepts every identifier); 2001 when the
 * type's own descriptor has another type than expected (0: any); 6000
 * when no table has it. The common table is not type-checked.
 */
RuxError RuxHandle_FindPropertyDesc(RuxHandleRecord *record, int32_t id, int32_t expected,
                                    const RuxPropertyDesc **out);

/*
 * The descriptor of an identifier for the record's type, or with no
 * record (or a property-list handle) from every table; NULL when none.
 */
const RuxPropertyDesc *RuxProperty_FindDesc(RuxHandleRecord *record, int32_t id);

/* The host provider table of a host record; NULL for other types. */
const RuxProviderOps *RuxHost_GetOps(RuxHandleRecord *record);

/* The client's verbosity setting (0 at start): non-zero logs trace lines. */
int RuxClient_GetVerbosity(void);
void RuxClient_SetVerbosity(int verbosity);

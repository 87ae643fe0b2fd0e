/*
 * vmdb.h --
 *
 *    VMDB: the path-addressed, typed, versioned tree database that each
 *    process keeps in a relocatable heap. This header is the interface of
 *    the database store: status codes and their texts, the database handle
 *    (allocation, references, lock, security-policy hook, commit mode,
 *    schema and value stores), contexts, the path helpers, transactions,
 *    and the reads, writes, arrays, walks and copies through contexts.
 *    Schema declaration helpers are in vmdbSchema.h.
 *
 *    Statuses (VmdbError): 0 success, 1 "False" (a negative answer that is
 *    no error), negative values failures. Every public operation logs its
 *    failure with its name, the path and the text of the code.
 *
 *    Paths: components separated by '/'; an absolute path begins with '/'
 *    and is stored with a final '/'; at most 253 characters (path buffers
 *    hold VMDB_PATH_SIZE bytes). A component beginning with '#' is an
 *    array element, one beginning with "##" an element of a local array;
 *    a schema path has every element reduced to "#" or "##".
 *
 *    Locking: one recursive database mutex guards all state in the heap;
 *    a security policy's lock is always taken before it.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "vmdb/vmdbHeap.h"

typedef int32_t VmdbError;

enum {
   VMDB_S_OK = 0,
   VMDB_S_FALSE = 1,
   VMDB_S_SCHEMA_NOT_FOUND = 2,
   VMDB_S_MASTER_CHANGED = 3,
   VMDB_E_FAIL = -1,
   VMDB_E_NOT_FOUND = -2,
   VMDB_E_NOT_IMPLEMENTED = -3,
   VMDB_E_ROOT_OP = -4,
   VMDB_E_EXISTS = -5,
   VMDB_E_INVALID_ARG = -6,
   VMDB_E_NO_MEMORY = -7,
   VMDB_E_ALREADY_SUBSCRIBED = -8,
   VMDB_E_BAD_POINTER = -9,
   VMDB_E_BAD_TYPE = -10,
   VMDB_E_TYPE_MISMATCH = -11,
   VMDB_E_MASTER_CHANGED = -12,
   VMDB_E_SCHEMA_MISMATCH = -13,
   VMDB_E_PIPE_BROKEN = -14,
   VMDB_E_NOT_LOCAL = -15,
   VMDB_E_BAD_PATH = -16,
   VMDB_E_NESTED_REF = -17,
   VMDB_E_NULL_REF = -18,
   VMDB_E_ONE_OF = -19,
   VMDB_E_STALE = -20,
   VMDB_E_IN_TRANSACTION = -21,
   VMDB_E_CIRCULAR_REF = -22,
   VMDB_E_BUFFER_TOO_SMALL = -23,
   VMDB_E_NOT_IN_TRANSACTION = -24,
   VMDB_E_PIPE_WOULD_BLOCK = -26,
   VMDB_E_PIPE_EOM = -27,
   VMDB_E_PIPE_BAD_VERSION = -28,
   VMDB_E_PIPE_BAD_TOKEN = -29,
   VMDB_E_DISTRIBUTED_COMMIT = -30,
   VMDB_E_PIPE_WRITE = -31,
   VMDB_E_PIPE_READ = -32,
   VMDB_E_PIPE_READ_ERROR = -33,
   VMDB_E_NULL_POLL = -34,
   VMDB_E_NULL = -35,
   VMDB_E_NOT_NULL = -36,
   VMDB_E_ACCESS_DENIED = -37,
   VMDB_E_BAD_SUBJECT_SID = -38,
   VMDB_E_BAD_OBJECT_SID = -39,
   VMDB_E_NO_CALLBACK = -40,
   VMDB_E_TIMEOUT = -41,
   VMDB_E_SHM_NOT_FORMATTED = -42,
   VMDB_E_BAD_STATE = -43,
   VMDB_E_MESSAGE = -44,
   VMDB_E_PEER_CONNECT = -45,
   VMDB_E_PEER_LAUNCH = -46,
   VMDB_E_NO_SUB_POLICY = -47,
   VMDB_E_CANCELED = -48,
   VMDB_E_WRONG_PROCESS = -49,
   VMDB_E_IN_PROGRESS = -50,
   VMDB_E_NO_PEER = -51,
   VMDB_E_BAD_SUBSCRIPTION = -52,
   VMDB_E_HOST_ONLY_DEVICE = -53,
   VMDB_E_NO_KEY = -54,
   VMDB_E_FILE_NOT_FOUND = -55,
   VMDB_E_ASYNC_PENDING = -56,
   VMDB_E_MESSAGE_SHOWN = -57,
   VMDB_E_CORRUPT_FILE = -58,
   VMDB_E_VM_IN_USE = -60,
   VMDB_E_ROAMING_SESSION = -61,
   VMDB_E_ROAMING_CORRUPT_CACHE = -62,
   VMDB_E_ROAMING_CACHE_CONFLICT = -63,
   VMDB_E_VM_PATH_TOO_LONG = -64,
   VMDB_E_PEER_RESOURCES = -65,
};

/* Size of every path buffer: 253 characters and the NUL. */
enum { VMDB_PATH_SIZE = 254, VMDB_PATH_MAX_LEN = 253 };

/* The fixed English text of a code; "Unrecognized VMDB error code" for others. */
const char *Vmdb_GetErrorText(VmdbError code);

/*
 *----------------------------------------------------------------------
 * Database
 *----------------------------------------------------------------------
 */

/* Schema data types. */
enum VmdbDataType {
   VMDB_TYPE_DIRECTORY = 0,
   VMDB_TYPE_STRING = 1,
   VMDB_TYPE_INTEGER = 2,
   VMDB_TYPE_BOOLEAN = 3,
   VMDB_TYPE_ENUM = 4,
   VMDB_TYPE_REFERENCE = 5,
   VMDB_TYPE_CHOICE = 6,
   VMDB_TYPE_BINARY = 7,
};

/* Permission bits of a schema node, checked for changes from a peer. */
enum {
   VMDB_PERM_READ = 1,
   VMDB_PERM_SET = 2,
   VMDB_PERM_UNSET = 4,
};

/* Change operations. */
enum {
   VMDB_OP_READ = 0,
   VMDB_OP_SET = 1,
   VMDB_OP_UNSET = 2,
};

/*
 * A schema node definition as callers pass it to Vmdb_AddSchemaNode and
 * receive it from Vmdb_GetSchemaNode. Absent strings are NULL.
 */
struct VmdbSchemaNode {
   uint32_t flags;
   uint32_t type;                  /* VmdbDataType */
   const char *defaultValue;
   const char *target;             /* type 5: the reference target */
   const char **oneOf;             /* type 4: the allowed values */
   uint32_t oneOfCount;
   const char *linkSource;         /* set on nodes copied by Vmdb_LinkSchema */
   const char *linkRoot;
};

/*
 * Lookups of a change's path that its commit may take over instead of
 * making them again: the offsets of the path's schema record and of its
 * value-tree node (0 not known), good while the database's lookup epoch
 * is still the one recorded. Zero in a new change: nothing known.
 */
struct VmdbChangeHints {
   VmdbOffset schemaRecord;
   VmdbOffset valueEntry;
   uint64_t epoch;
};

/*
 * A committed change. In the heap the list is linked through nextOff and
 * the strings are reached through pathOff and valueOff; the real-pointer
 * fields are filled only when a list is handed to the security policy or
 * to callbacks.
 */
struct VmdbChange {
   VmdbChange *next;
   int32_t op;                     /* VMDB_OP_* */
   uint8_t localOnly;
   uint8_t readBeforeWrite;
   const char *path;
   const char *value;
   VmdbOffset nextOff;
   VmdbOffset pathOff;
   VmdbOffset valueOff;
   uint64_t version;
   uint8_t skip;                   /* not applied (a tolerated unknown path) */
   int32_t status;
   void *token;
   VmdbChangeHints hints;          /* the commit's own; see VmdbChangeHints */
};

struct VmdbSecPolicy;
struct VmdbDbHeader;
struct VmdbCtx;

/*
 * The security policy's operations, in this order; the policy object built
 * by the security module begins with them. lock(policy, 1) acquires and
 * lock(policy, 0) releases. checkChanges may be NULL.
 */
typedef void (*VmdbSecAttachFn)(VmdbSecPolicy *policy);
typedef void (*VmdbSecReleaseFn)(VmdbSecPolicy *policy);
typedef bool (*VmdbSecLockFn)(VmdbSecPolicy *policy, int take);
typedef VmdbError (*VmdbSecCheckAccessFn)(VmdbSecPolicy *policy, const char *user,
                                          const char *path, int32_t op,
                                          const char *currentValue, uintptr_t *ctxCache,
                                          uintptr_t *nodeCache);
typedef VmdbError (*VmdbSecCheckChangesFn)(VmdbSecPolicy *policy, const char *user,
                                           uintptr_t *ctxCache, VmdbChange *changes);

struct VmdbSecPolicy {
   VmdbSecAttachFn attach;
   VmdbSecReleaseFn release;
   VmdbSecLockFn lock;
   VmdbSecCheckAccessFn checkAccess;
   VmdbSecCheckChangesFn checkChanges;
};

/*
 * A database handle. The creating handle is owned (freed with the
 * database); further handles on the same header are made with
 * VmdbDbInitHandle (vmdbInt.h).
 */
struct VmdbDb {
   VmdbAllocator allocator;
   VmdbSecPolicy *policy;
   uint8_t owned;
   int32_t handleId;
   VmdbDbHeader *header;
};

/* Vmdb_AllocDbEx with the default allocator and no name. */
VmdbError Vmdb_AllocDb(VmdbDb **db);
/* A new database holding one reference; *db is NULL on failure. */
VmdbError Vmdb_AllocDbEx(const VmdbAllocator *allocator, const char *name, VmdbDb **db);
/* The new reference count. */
int32_t Vmdb_AddDbRef(VmdbDb *db);
/* The new reference count; at 0 the database is freed. */
int32_t Vmdb_ReleaseDb(VmdbDb *db);

/* Commit mode: 1 transactions commit synchronously, 0 asynchronously. */
void Vmdb_SetDbMode(VmdbDb *db, int32_t mode);
int32_t Vmdb_GetDbMode(VmdbDb *db);

/* Installs a policy (not NULL, and only once: both stop the process otherwise). */
VmdbError Vmdb_SetSecPolicy(VmdbDb *db, VmdbSecPolicy *policy);

/* Declares a schema path (absolute, with final '/'): 0 new, 1 already declared alike. */
VmdbError Vmdb_AddSchemaNode(VmdbDb *db, const char *path, const VmdbSchemaNode *definition);
/* Compares with the declared node: 0 alike, -13 different, -2 not declared. */
VmdbError Vmdb_CheckSchemaNode(VmdbDb *db, const char *path, const VmdbSchemaNode *definition);
/* Mirrors the schema subtree at target (relative to path) under path. */
VmdbError Vmdb_LinkSchema(VmdbDb *db, const char *path, const char *target);
/* Sets the flags of the node of path and of every node below it. */
VmdbError Vmdb_SetSchemaFlags(VmdbDb *db, const char *path, uint32_t flags);
/* Clears the bits of mask in the flags of the node of path and of every node below it. */
VmdbError Vmdb_ClearSchemaFlags(VmdbDb *db, const char *path, uint32_t mask);
/*
 * A copy of the schema node of a data path, its strings allocated through
 * the database's allocator; free it with Vmdb_FreeSchemaNode.
 */
VmdbError Vmdb_GetSchemaNode(VmdbDb *db, const char *path, VmdbSchemaNode *definition);
void Vmdb_FreeSchemaNode(VmdbDb *db, VmdbSchemaNode *definition);
/* 0 when the flags of the path's schema node share a bit with mask, else -37. */
VmdbError Vmdb_CheckSchemaPerm(VmdbDb *db, const char *path, uint32_t mask);

/*
 * Calls fn(userData, path, key, record) for path and every key below it,
 * in key order, in the schema tree (records are schema nodes in the heap)
 * or the value tree (value nodes); a negative result stops the walk. The
 * database lock is held; fn must not change the walked tree.
 */
typedef int (*VmdbWalkDbFn)(void *userData, const char *path, const char *key,
                            const void *record);
enum { VMDB_WALK_SCHEMA = 0, VMDB_WALK_VALUES = 1 };
VmdbError Vmdb_WalkDb(VmdbDb *db, const char *path, int which, VmdbWalkDbFn fn, void *userData);

/*
 * 0 with the record path of the connection whose mount covers path (out:
 * VMDB_PATH_SIZE bytes), or 1 with an empty name.
 */
VmdbError Vmdb_GetMountName(VmdbDb *db, const char *path, char *out);

/*
 *----------------------------------------------------------------------
 * Contexts
 *----------------------------------------------------------------------
 */

struct VmdbCtxState;

typedef void (*VmdbCallbackFn)(void *clientData, void *value, VmdbChange *changes);
typedef void (*VmdbCompletionFn)(void *clientData, void *value, void *token, VmdbError status);

/* A client's handle on a database. */
struct VmdbCtx {
   VmdbDb *db;
   VmdbCallbackFn callbackFn;       /* parameter 1 */
   VmdbCompletionFn completionFn;   /* parameter 7 */
   void *clientData;                /* parameter 2 */
   uintptr_t callerWord;            /* parameter 4 */
   uintptr_t reserved[2];
   uint8_t owned;
   VmdbCtxState *state;
};

/* Context state flags. */
enum { VMDB_CTX_NO_LOCK = 0x1 };

/* Context parameters. */
enum {
   VMDB_CTXPARAM_CALLBACK_FN = 1,
   VMDB_CTXPARAM_CALLBACK_CTX = 2,
   VMDB_CTXPARAM_IGNORE_OWN = 3,
   VMDB_CTXPARAM_CALLER_WORD = 4,
   VMDB_CTXPARAM_LABEL = 5,
   VMDB_CTXPARAM_POLICY_BYPASS = 6,
   VMDB_CTXPARAM_COMPLETION_FN = 7,
};

/* Vmdb_CloneCtx flags. */
enum {
   VMDB_CLONE_USER = 0x1,
   VMDB_CLONE_CALLBACKS = 0x2,
   VMDB_CLONE_PATH = 0x4,
   VMDB_CLONE_POLL = 0x8,
};

VmdbError Vmdb_AllocCtxEx(VmdbDb *db, uint32_t flags, const char *user, VmdbCtx **ctx);
VmdbError Vmdb_AllocCtx(VmdbDb *db, VmdbCtx **ctx);
VmdbError Vmdb_AllocCtxForUser(VmdbDb *db, const char *user, VmdbCtx **ctx);
VmdbError Vmdb_CloneCtx(VmdbCtx *ctx, uint32_t flags, VmdbCtx **clone);
/*
 * Frees a context: the database's new reference count, or 1 when a
 * delivery is running on it (the delivery finishes the free). NULL gives 0.
 */
int32_t Vmdb_FreeCtx(VmdbCtx *ctx);
VmdbDb *Vmdb_GetDb(VmdbCtx *ctx);
/*
 * Brings the database's connections up to date: runs the pump of the
 * connection whose record is recordPath ("/db/connection/#N/") once, on
 * its owner's thread (what is readable is received, waiting deliveries
 * run, queued updates and unflushed output are sent). 0 when it ran, 1
 * when the connection is not live. NULL does this for every connection
 * of the database (0, or the VMDB failure of the walk).
 */
VmdbError VmdbDb_CopyContext(VmdbDb *db, const char *recordPath);
/* Parameter values are words: functions, pointers, bytes and booleans. -6 for an unknown number. */
VmdbError Vmdb_SetCtxParam(VmdbCtx *ctx, int32_t param, uintptr_t value);
VmdbError Vmdb_GetCtxParam(VmdbCtx *ctx, int32_t param, uintptr_t *value);
/* The path must be declared (-2); it is joined and references are followed. */
VmdbError Vmdb_SetCurrentPath(VmdbCtx *ctx, const char *path);
VmdbError Vmdb_GetCurrentPath(VmdbCtx *ctx, char *out);
/* Suspends (true) or resumes (false) deferrable callbacks. */
VmdbError Vmdb_SuspendCallbacks(VmdbCtx *ctx, bool suspend);

/*
 *----------------------------------------------------------------------
 * Paths (every out buffer holds VMDB_PATH_SIZE bytes)
 *----------------------------------------------------------------------
 */

/* base joined with path; out may be the buffer of path. */
VmdbError Vmdb_MakeAbsPath(const char *base, const char *path, char *out);
/* path resolved against the current path, references followed. */
VmdbError Vmdb_GetAbsPath(VmdbCtx *ctx, const char *path, char *out);
/* path made relative to the current path. */
VmdbError Vmdb_GetRelPath(VmdbCtx *ctx, const char *path, char *out);
/* path made relative to base. */
VmdbError Vmdb_MakeRelPath(const char *path, const char *base, char *out);
/* Parent of the resolved path, relative to the current path. */
VmdbError Vmdb_GetParentPath(VmdbCtx *ctx, const char *path, char *out);
/* Parent of an absolute path. */
VmdbError Vmdb_GetParent(const char *path, char *out);
/* Last component without '/'. */
VmdbError Vmdb_GetNodeName(const char *path, char *out);
/* The schema path of a data path. */
VmdbError Vmdb_GetSchemaPath(const char *path, char *out);
bool Vmdb_IsArrayElement(const char *path);
bool Vmdb_IsLocalArrayElement(const char *path);
/* True when no component is exactly "#" or "##" (NULL and "" are concrete). */
bool Vmdb_PathIsConcrete(const char *path);
/* The prefix of path that pattern ("#" and "##" match elements) matches; -6 on a mismatch. */
VmdbError Vmdb_MatchPathPattern(const char *path, const char *pattern, char *out);
/* number as lower-case hexadecimal; -23 when size is too small. */
VmdbError Vmdb_FormatIndex(char *out, size_t size, uint64_t number);
/* Hexadecimal text back to a number (0 when it has none). */
uint64_t Vmdb_ParseIndex(const char *text);

/*
 *----------------------------------------------------------------------
 * Transactions
 *
 * A context records its reads and writes in its open transaction; the
 * commit refuses the whole transaction with -20 ("Stale data") when a
 * path it touched changed meanwhile, and changes nothing then. A write
 * outside a transaction runs in a transaction of its own.
 *----------------------------------------------------------------------
 */

/* 0, or -21 when a transaction is already open. */
VmdbError Vmdb_BeginTransaction(VmdbCtx *ctx);
/*
 * Ends the open transaction: commit (synchronous in commit mode 1,
 * asynchronous with a NULL token in mode 0) or discard (0). Without an open
 * transaction a commit gives -24 and a discard 1. Every end empties the
 * transaction, also a failed commit.
 */
VmdbError Vmdb_EndTransaction(VmdbCtx *ctx, bool commit);
/* As Vmdb_EndTransaction, but a commit is always asynchronous and carries token. */
VmdbError Vmdb_EndTransactionAsync(VmdbCtx *ctx, bool commit, void *token);
bool Vmdb_NotInTransaction(VmdbCtx *ctx);

/*
 *----------------------------------------------------------------------
 * Reads through a context
 *
 * Paths are joined with the current path and resolved through reference
 * nodes. Statuses: 0 the path has a value of its own, 1 the value came
 * from the schema default or a schema link. Inside a transaction the first
 * read of a path is recorded, so that its commit fails with -20 when the
 * path changed meanwhile (a transaction that only reads always commits).
 *----------------------------------------------------------------------
 */

/* The value into buffer (size bytes, an absent value gives ""); -23 when it does not fit. */
VmdbError Vmdb_Get(VmdbCtx *ctx, const char *path, char *buffer, int32_t size);
/*
 * A new copy of the value in *out, NULL for no value: made in allocDb's
 * heap, or with malloc (free with free()) when allocDb is NULL.
 */
VmdbError Vmdb_GetAlloc(VmdbCtx *ctx, VmdbDb *allocDb, const char *path, char **out);
/* Only the status of the read. */
VmdbError Vmdb_ReadNoCopy(VmdbCtx *ctx, const char *path);
/* Decimal values; -11 when the value is no number. */
VmdbError Vmdb_GetInt64(VmdbCtx *ctx, const char *path, int64_t *out);
/* The low 32 bits; -11 also for numbers above 4294967295. */
VmdbError Vmdb_GetInt(VmdbCtx *ctx, const char *path, int32_t *out);
VmdbError Vmdb_GetBool(VmdbCtx *ctx, const char *path, bool *out);
/*
 * The value decoded from Base64 into buffer; *length gives the buffer's
 * size and gets the decoded length. -23 (not logged) with the needed size
 * in *length when the buffer is too small; an absent value gives length 0.
 */
VmdbError Vmdb_GetBinary(VmdbCtx *ctx, const char *path, void *buffer, size_t *length);
/* 0 when the value equals text, 1 when not; absent and empty are equal. */
VmdbError Vmdb_TestEqual(VmdbCtx *ctx, const char *path, const char *text);
/*
 * 0 when the path has a value (an array element: when it exists) in the
 * context's view, 1 when not, -2 when it is not declared.
 */
VmdbError Vmdb_Exists(VmdbCtx *ctx, const char *path);
/*
 * 1 when the path holds no value of its own (absent, or only its schema
 * default or linked value), 0 when it holds one; a failed read's status
 * (-16 for an invalid path) otherwise.
 */
VmdbError Vmdb_IsUnset(VmdbCtx *ctx, const char *path);

/*
 *----------------------------------------------------------------------
 * Writes through a context
 *----------------------------------------------------------------------
 */

/*
 * Records a set (inside a transaction) or sets at once. The value must
 * suit the node's data type; a reference value beginning with '/' is
 * stored relative to the node; setting a choice node to another child
 * first unsets the node with its subtree. When it fails, the log line
 * shows "<secret>" in place of the value of a node without the read bit
 * (or below one).
 */
VmdbError Vmdb_Set(VmdbCtx *ctx, const char *path, const char *value);
/*
 * Vmdb_Set of a secret that the schema lets peers read (a password handed
 * back as a result): no log line of the set, or of its commit when it
 * runs outside a transaction, shows the value.
 */
VmdbError Vmdb_SetSecret(VmdbCtx *ctx, const char *path, const char *value);
VmdbError Vmdb_SetInt64(VmdbCtx *ctx, const char *path, int64_t number);
VmdbError Vmdb_SetInt(VmdbCtx *ctx, const char *path, int32_t number);
VmdbError Vmdb_SetUint(VmdbCtx *ctx, const char *path, uint32_t number);
VmdbError Vmdb_SetBool(VmdbCtx *ctx, const char *path, bool flag);
/* The bytes as Base64 text. */
VmdbError Vmdb_SetBinary(VmdbCtx *ctx, const char *path, const void *bytes, size_t count);
/* Sets only when the value differs (Vmdb_TestEqual); *changed tells which. */
VmdbError Vmdb_SetIfChanged(VmdbCtx *ctx, const char *path, const char *value, bool *changed);
VmdbError Vmdb_SetIntIfChanged(VmdbCtx *ctx, const char *path, int32_t number, bool *changed);

/* Unsets path and everything below it. */
VmdbError Vmdb_Unset(VmdbCtx *ctx, const char *path);
/*
 * Unsets a local array element ("##" component) in this database only,
 * never forwarding it to a mount's connection. Without force, a path with
 * a local element whose name has no '_' is left alone (0).
 */
VmdbError Vmdb_LocalArrayUnset(VmdbCtx *ctx, const char *path, bool force);

/*
 *----------------------------------------------------------------------
 * Arrays, walks and copies (out paths are relative to the current path)
 *----------------------------------------------------------------------
 */

/*
 * A fresh element of the array whose pattern ("#" or "##" last component)
 * path names: the marker followed by the database-wide counter in
 * hexadecimal. The element is not created.
 */
VmdbError Vmdb_NewArrayIndex(VmdbCtx *ctx, const char *path, char *out);
/* The first schema child (an array's is its pattern); 1 when none. */
VmdbError Vmdb_GetFirstChild(VmdbCtx *ctx, const char *path, char *out);
/* The next schema sibling, or of an element or pattern the next existing element; 1 at the end. */
VmdbError Vmdb_GetNextSibling(VmdbCtx *ctx, const char *path, char *out);
/* The number of elements of the array that the pattern path names; -6 for another path. */
VmdbError Vmdb_CountArrayEntries(VmdbCtx *ctx, const char *path, int32_t *count);

/*
 * Called for each node of a walk with its absolute path; a negative result
 * stops the walk and becomes its result.
 */
typedef int (*VmdbWalkTreeFn)(VmdbCtx *ctx, const char *path, void *userData);
enum { VMDB_WALK_PREORDER = 0, VMDB_WALK_POSTORDER = 1 };
/*
 * Visits path and its subtree depth-first in key order: schema children,
 * the existing elements of arrays (never their patterns), of a choice node
 * only the selected child. -6 for a NULL argument or an undeclared path.
 */
VmdbError Vmdb_WalkTree(VmdbCtx *ctx, const char *path, VmdbWalkTreeFn fn, void *userData,
                        int order);
/* Reads every node of the subtree into the open transaction (-24 outside one). */
VmdbError Vmdb_ReadSubtree(VmdbCtx *ctx, const char *path);
/* Copies the values of a subtree, setting only those that differ. */
VmdbError Vmdb_CopyTree(VmdbCtx *from, VmdbCtx *to, const char *fromPath, const char *toPath);
/* Copies the values of a subtree, setting every one. */
VmdbError Vmdb_CopyTreeForce(VmdbCtx *from, VmdbCtx *to, const char *fromPath,
                             const char *toPath);
/*
 * Adds the present values at and below fromPath as sets of the matching
 * paths below toPath to to's open transaction (-24 without one), each
 * expecting a path without version: the commit fails with -20 when one
 * exists already.
 */
VmdbError Vmdb_CopySubtree(VmdbCtx *from, VmdbCtx *to, const char *fromPath, const char *toPath);
/*
 * For a command below a local array element "##<connection id>_...": the
 * user of that connection in *cnxUser and the command's own "user" value
 * in *cmdUser (copies as Vmdb_GetAlloc makes them). 0; 2 when no such
 * connection exists; 1 when the element names no connection; -6 when the
 * path has no local element.
 */
VmdbError Vmdb_GetCmdAuthInfo(VmdbCtx *ctx, VmdbDb *allocDb, const char *cmdPath, char **cnxUser,
                              char **cmdUser);

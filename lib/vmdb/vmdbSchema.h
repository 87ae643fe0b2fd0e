/*
 * vmdbSchema.h --
 *
 *    Declaring VMDB schema. Every path must be declared before it can
 *    hold a value. Schemas are declared on a VmdbSchemaDecl run, one step
 *    per node of a schema description in source order. The descriptions
 *    are files of their own, turned at build time into step tables
 *    (VmdbSchemaStep) that VmdbSchemaDecl_Run executes; a root caller
 *    brackets them:
 *
 *       VmdbSchemaDecl d;
 *       VmdbSchemaDecl_Begin(&d, db, "lib/vmdb/vmdbDbDeclSchema", 1);
 *       VmdbSchema_DeclareSomething(&d);        // a generated function
 *       return VmdbSchemaDecl_End(&d, "lib/vmdb/vmdbDbDeclSchema", 12);
 *
 *    Each step runs only while the run's status is not negative and logs
 *    a failure with the description file and line, so a failed run
 *    declares a prefix of its schema. Declaring a node again with the same
 *    definition answers 1 and the run goes on. The flags settings and the
 *    calls of other declaring functions run whatever the status (the
 *    called function's own steps are guarded).
 *
 *    The VmdbSchema_ functions below are the single declarations the
 *    steps are made of; they can also be called on their own.
 */
#pragma once

#include <cstdint>

#include "vmdb/vmdb.h"

#include <cstddef>

enum { VMDB_SCHEMA_MAX_DEPTH = 256, VMDB_SCHEMA_BASE_SIZE = 256 };

/*
 * The state of one declaration run. depth stays within 0..255: entering
 * past 255 is refused and leaving at depth 0 fails the run without going
 * below 0, so flags[depth] is always a slot of the array.
 */
struct VmdbSchemaDecl {
   const char *name;                         /* the node declared last */
   uint32_t flags[VMDB_SCHEMA_MAX_DEPTH];    /* the flags of each depth's nodes */
   char basePath[VMDB_SCHEMA_BASE_SIZE];     /* the node the run is in; "/" at first */
   VmdbDb *db;
   VmdbError status;                         /* the first negative status stops the run */
   int32_t depth;
   const char *sourceFile;                   /* the description that log lines name */
};

/* A declaring function: declares its subtree at the run's base path; returns the status. */
typedef VmdbError (*VmdbSchemaDeclFn)(VmdbSchemaDecl *d);
/* A root caller: a whole run on db at "/"; returns its status. */
typedef VmdbError (*VmdbSchemaRootFn)(VmdbDb *db);

/*
 * The type argument of a declaration: a small type code (VmdbDataType),
 * or a NULL-terminated list of the allowed strings of an enumeration
 * (any value above 0xFFFF is taken as such a list).
 */
typedef uintptr_t VmdbSchemaType;

static inline VmdbSchemaType
VmdbSchema_OneOf(const char *const *allowed)
{
   return (VmdbSchemaType)allowed;
}

/* Declares basePath joined with name (-16 when too long); the database's status. */
VmdbError VmdbSchema_DeclareNode(VmdbDb *db, const char *basePath, const char *name,
                                 uint32_t flags, VmdbSchemaType type, const char *defaultValue);
/* A reference node; target relative to the node (such as "../req/#") or absolute. */
VmdbError VmdbSchema_DeclareRef(VmdbDb *db, const char *basePath, const char *name,
                                uint32_t flags, const char *target);
/*
 * The node mirrors the schema subtree of target (relative to the node):
 * the first negative status of the copy is returned; a target that is not
 * declared copies nothing and answers 0.
 */
VmdbError VmdbSchema_DeclareLink(VmdbDb *db, const char *basePath, const char *name,
                                 const char *target);
/* Sets the flags of the node and of every node below it. */
VmdbError VmdbSchema_SetNodeFlags(VmdbDb *db, const char *basePath, const char *name,
                                  uint32_t flags);
/* Logs a negative status with the file and line; returns the status. */
VmdbError VmdbSchema_LogDeclError(const char *file, int line, VmdbError status);
/* basePath (VMDB_SCHEMA_BASE_SIZE bytes) joined with name; -16 when it would not fit. */
VmdbError VmdbSchema_AppendName(char *basePath, const char *name);
/* basePath replaced by its parent; -16 at the root. */
VmdbError Vmdb_PathUp(char *basePath);

/*
 * The steps of a run. Node, Ref, Link and NodeFlags declare name in the
 * current node with the current depth's flags; Enter goes into the node
 * declared last (its children start with the same flags); ChildFlags sets
 * the flags of the current node's further children; Leave goes back up.
 */
void VmdbSchemaDecl_Begin(VmdbSchemaDecl *d, VmdbDb *db, const char *sourceFile,
                          uint32_t rootFlags);
void VmdbSchemaDecl_Node(VmdbSchemaDecl *d, int line, const char *name, VmdbSchemaType type,
                         const char *defaultValue);
void VmdbSchemaDecl_Ref(VmdbSchemaDecl *d, int line, const char *name, const char *target);
void VmdbSchemaDecl_Link(VmdbSchemaDecl *d, int line, const char *name, const char *target);
void VmdbSchemaDecl_NodeFlags(VmdbSchemaDecl *d, int line, const char *name, uint32_t flags);
/*
 * A secret: the declared node name and every node below it lose the read
 * bit, keeping the rest of the flags of their place (an input that peers
 * write stays writable, a published value becomes invisible to them).
 */
void VmdbSchemaDecl_Secret(VmdbSchemaDecl *d, int line, const char *name);
void VmdbSchemaDecl_Enter(VmdbSchemaDecl *d, int line);
void VmdbSchemaDecl_ChildFlags(VmdbSchemaDecl *d, uint32_t flags);
void VmdbSchemaDecl_Leave(VmdbSchemaDecl *d, int line);
/*
 * Moves the base path by a relative path ("req/#", "../..") without
 * changing the depth; such moves come in pairs that return to the node.
 */
void VmdbSchemaDecl_ChangePath(VmdbSchemaDecl *d, int line, const char *relPath);
/*
 * The root caller's final check: a depth other than 0 makes the status -1,
 * logged with the caller's file and line. Returns the run's status.
 */
VmdbError VmdbSchemaDecl_End(VmdbSchemaDecl *d, const char *file, int line);

/*
 *----------------------------------------------------------------------
 * Step tables
 *
 *    A generated declaring function is one table of steps run by
 *    VmdbSchemaDecl_Run; its log lines name the table's source file. The
 *    fields a step does not use are zero.
 *----------------------------------------------------------------------
 */

enum VmdbSchemaStepOp {
   VMDB_STEP_NODE = 1,   /* name, type or oneOf, text = default (or NULL) */
   VMDB_STEP_REF,        /* name, text = target */
   VMDB_STEP_LINK,       /* name, text = source; setFlags: then flags on the copy */
   VMDB_STEP_ENTER,      /* into the node declared last */
   VMDB_STEP_LEAVE,
   VMDB_STEP_FLAGS,      /* the current depth's flags = flags, kept for the caller too */
   VMDB_STEP_OVERRIDE,   /* keep the current depth's flags, then set flags */
   VMDB_STEP_RESTORE,    /* the kept flags back, at the depth current then */
   VMDB_STEP_PATH,       /* text = relative path (VmdbSchemaDecl_ChangePath) */
   VMDB_STEP_CALL,       /* call */
   VMDB_STEP_NODEFLAGS,  /* name = a declared node below the current one, flags on it and below */
   VMDB_STEP_SECRET,     /* name = a declared node below the current one, kept from peers' reads */
};

enum { VMDB_SCHEMA_MAX_OVERRIDES = 16 };   /* overrides open at once in one table */

struct VmdbSchemaStep {
   uint8_t op;                    /* VmdbSchemaStepOp */
   uint8_t setFlags;
   int32_t line;                  /* in the description file */
   const char *name;
   uint32_t type;
   const char *const *oneOf;      /* NULL-terminated; the type is then one-of */
   const char *text;
   uint32_t flags;
   VmdbSchemaDeclFn call;
};

/* Runs count steps, logging with source; returns the run's status. */
VmdbError VmdbSchemaDecl_Run(VmdbSchemaDecl *d, const char *source, const VmdbSchemaStep *steps,
                             size_t count);

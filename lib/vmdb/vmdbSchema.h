/*
 * vmdbSchema.h --
 *
 *    Declaring VMDB schema. Every path must be declared before it can
 *    hold a value. Schemas are declared by straight-line code, one step
 *    per node of a schema description in source order, on a
 *    VmdbSchemaDecl run:
 *
 *       VmdbSchemaDecl d;
 *       VmdbSchemaDecl_Begin(&d, db, "vm.schema", 1);
 *       VmdbSchemaDecl_Node(&d, 12, "vm", VMDB_TYPE_DIRECTORY, nullptr);
 *       VmdbSchemaDecl_Enter(&d, 12);
 *       VmdbSchemaDecl_ChildFlags(&d, 7);
 *       VmdbSchemaDecl_Node(&d, 13, "name", VMDB_TYPE_STRING, "none");
 *       VmdbSchemaDecl_Leave(&d, 14);
 *       return d.status;
 *
 *    Each step runs only while the run's status is not negative and logs
 *    a failure with the description file and line, so a failed run
 *    declares a prefix of its schema. Declaring a node again with the same
 *    definition answers 1 and the run goes on.
 *
 *    The VmdbSchema_ functions below are the single declarations the
 *    steps are made of; they can also be called on their own.
 */
#pragma once

#include <cstdint>

#include "vmdb/vmdb.h"

enum { VMDB_SCHEMA_MAX_DEPTH = 256, VMDB_SCHEMA_BASE_SIZE = 256 };

/* The state of one declaration run. */
struct VmdbSchemaDecl {
   const char *name;                         /* the node declared last */
   uint32_t flags[VMDB_SCHEMA_MAX_DEPTH];    /* the flags of each depth's nodes */
   char basePath[VMDB_SCHEMA_BASE_SIZE];     /* the node the run is in; "/" at first */
   VmdbDb *db;
   VmdbError status;                         /* the first negative status stops the run */
   int32_t depth;
   const char *sourceFile;                   /* the description that log lines name */
};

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
/* The node mirrors the schema subtree of target (relative to the node). */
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
void VmdbSchemaDecl_Enter(VmdbSchemaDecl *d, int line);
void VmdbSchemaDecl_ChildFlags(VmdbSchemaDecl *d, uint32_t flags);
void VmdbSchemaDecl_Leave(VmdbSchemaDecl *d, int line);

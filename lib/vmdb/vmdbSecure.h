/*
 * vmdbSecure.h --
 *
 *    Access control for a VMDB database: which user may read, set or
 *    unset which path. A policy is built over a database, its rules are
 *    values below sub-policy paths of that database (so editing them
 *    through VMDB changes the policy once the change is delivered), and it
 *    is installed with Vmdb_SetSecPolicy; from then on every read of a
 *    context and every change of a commit is checked with the context's
 *    user name.
 *
 *    A sub-policy sorts paths and users into groups and keeps a rights
 *    matrix [subject group][object group]: 0 nothing, 1 read, 2 read, set
 *    and unset; 2 on the diagonal and 1 elsewhere unless a relation says
 *    otherwise. Paths and users that no entry names belong to the default
 *    group. A prefix map sends each path to the sub-policy that judges it
 *    (optionally rewriting its prefix); a path no mapping covers is
 *    refused.
 *
 *    Rules below a sub-policy path P (names of this module):
 *       P entries/#N/pattern   a path pattern ("/vm/#/", "#" matching one
 *                              array element, prefix match) or a user name
 *       P entries/#N/group     the group it belongs to
 *       P relations/#N/group   a subject group
 *       P relations/#N/objects/#M/group, .../kind
 *                              an object group and the subject's rights
 *                              over it: "read" or "write"
 *
 *    Policy file lines (dictionary line syntax; quote values with '#'):
 *       <group> = "<path pattern or user>"     a membership entry
 *       grant = "<subject>:<object>:<kind>"    a relation
 *
 *    Lock order: the policy's recursive lock before the database lock.
 */
#pragma once

#include <cstdint>
#include <cstdio>

#include "vmdb/vmdb.h"

struct VmdbPoll;
struct PlatToken;

/* The relation keyword, its separator and the two kinds of a policy file. */
#define VMDB_SEC_RELATION_KEYWORD "grant"
#define VMDB_SEC_RELATION_SEPARATOR ':'
#define VMDB_SEC_KIND_READ "read"
#define VMDB_SEC_KIND_WRITE "write"

/*
 * A policy over db whose own context works at basePath (declared as a
 * directory when it is not yet). Reference count 0: the creator attaches.
 * NULL on failure.
 */
VmdbSecPolicy *VmdbSecPolicy_Create(VmdbDb *db, const char *basePath);

/*
 * Adds the sub-policy whose rules lie below path (its schema is declared
 * there) and builds it; nothing when it exists. -6 without a policy, -7
 * without memory, or the database's status.
 */
VmdbError VmdbSecPolicy_AddSubPolicy(VmdbSecPolicy *policy, const char *path);

/*
 * Sends every path that begins with prefix to the sub-policy of
 * subPolicyPath, with the prefix replaced by replacement; every cached
 * verdict becomes stale. -6 without a policy, -2 when the sub-policy does
 * not exist, -7 without memory.
 */
VmdbError VmdbSecPolicy_AddMapping(VmdbSecPolicy *policy, const char *subPolicyPath,
                                   const char *prefix, const char *replacement);

/* Applies rule changes from the poll loop of poll (Vmdb_PollRegister of the policy's context). */
VmdbError VmdbSecPolicy_PollRegister(VmdbSecPolicy *policy, VmdbPoll *poll);

/*
 * Stores every line of a policy file (an open stream) below basePath
 * through ctx, inside ctx's open transaction when there is one. 0, or
 * the first failing database status (-1 for a read error).
 */
VmdbError VmdbSecPolicy_LoadFile(VmdbCtx *ctx, FILE *stream, const char *basePath);

/*
 * The pattern test of the rules: '#' followed by '/' in pattern matches
 * one array element of text; other bytes must be equal. Without whole a
 * text that continues past the pattern matches (prefix match). True when
 * they do NOT match.
 */
bool VmdbSecPatternMismatch(const char *pattern, const char *text, bool whole);

/*
 *----------------------------------------------------------------------
 * The user registry of the host services
 *----------------------------------------------------------------------
 */

/* Registers a user by numeric id (token may be NULL; the registry keeps its own duplicate). */
bool VmdbSec_AddUser(VmdbSecPolicy *policy, uint32_t id, const char *name, PlatToken *token,
                     bool listFirst);
/* Sets the database owner's name (NULL clears the owner). */
void VmdbSec_SetOwner(VmdbSecPolicy *policy, const char *name);
/* A copy of the name of the user with this decimal id (free()), or NULL. */
char *VmdbSec_UserNameById(VmdbSecPolicy *policy, const char *id);
/* A duplicate of the user's token (close it), or NULL when it has none or duplication fails. */
PlatToken *VmdbSec_UserTokenById(VmdbSecPolicy *policy, const char *id);
/* A copy of the private user of a virtual machine (canonical path, any case), or NULL. */
char *VmdbSec_GetPrivateUser(VmdbSecPolicy *policy, const char *path);
/* Sets (or with NULL clears) the private user of a virtual machine; TRUE. */
bool VmdbSec_SetPrivateUser(VmdbSecPolicy *policy, const char *path, const char *user);
/* Marks whether user id runs the machine of path (first flag) or is barred (second flag). */
bool VmdbSec_SetRunAs(VmdbSecPolicy *policy, const char *path, uint32_t id, bool runs,
                      bool barred);
/*
 * The ids of the users that run the machine of path, each at the head or
 * the tail of the list as the user was registered; empty when none.
 * Free the array with free(); *count gets its length.
 */
uint32_t *VmdbSec_RunAsUsers(VmdbSecPolicy *policy, const char *path, uint32_t *count);
/* The owner (name compared without case), or a member of the local Administrators group. */
bool VmdbSec_IsOwnerOrAdmin(VmdbSecPolicy *policy, const char *user, PlatToken *token);

/*
 * 1 when the token's user is a member of the local Administrators group,
 * 0 when not, negative when a step failed (-4 SID, -3 duplicate, -5 to
 * -11 building the descriptor).
 */
int VmdbSecIsAdministrator(PlatToken *token);
/* AccessCheck of an impersonation token against a descriptor (a PlatSecurityDescriptor). */
bool VmdbSecAccessCheck(PlatToken *token, const void *securityDescriptor, uint32_t desired);

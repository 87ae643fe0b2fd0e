/*
 * vmdbSecureInt.h --
 *
 *    The records of the VMDB security module, shared by its files: the
 *    policy object (which begins with the five operations the database
 *    calls), its sub-policies, the prefix map and the user registry.
 *
 *    The policy is a process-local object: it is allocated through the
 *    database's allocator, but its tables are ordinary containers. Every
 *    field below ops is guarded by the policy's recursive lock.
 */
#pragma once

#include <map>
#include <string>
#include <vector>

#include "sync/syncRecMutex.h"
#include "vmdb/vmdbSecure.h"

struct PlatToken;

/* A (pattern, group) pair of a sub-policy's membership entries. */
struct VmdbSecEntry {
   std::string pattern;
   std::string group;
};

struct VmdbSecSubPolicy {
   std::string path;                       /* of its rules, with final '/' */
   uint32_t flag = 0;
   std::vector<VmdbSecEntry> users;        /* user entries, file order */
   std::vector<VmdbSecEntry> paths;        /* path entries, most specific first */
   std::vector<uint8_t> rights;            /* groupCount x groupCount, [subject][object] */
   uint32_t groupCount = 1;                /* the groups found plus the default group */
   std::map<std::string, uint32_t> groups; /* group name -> local number */
   uint32_t baseGroup = 1;                 /* numbers handed out are baseGroup + local */
};

/* A prefix-map record. */
struct VmdbSecMapping {
   std::string replacement;
   uint32_t subPolicy;                     /* its slot: the index is baseIndex + slot */
};

/* A private-user entry of the registry. */
struct VmdbSecPrivateUser {
   std::string path;                       /* canonical configuration path */
   std::string user;                       /* "" for none */
};

/* A registered user. */
struct VmdbSecUser {
   std::string name;
   PlatToken *token = nullptr;
   bool listFirst = false;                 /* RunAsUsers puts the id at the head */
   std::map<size_t, uint8_t> membership;   /* private-user entry -> flags (1 runs, 2 barred) */
};

struct VmdbSecPolicyRec {
   VmdbSecPolicy ops;                      /* first: the database calls through it */
   int32_t refCount = 0;                   /* atomic */
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;                 /* the policy's own context */
   SyncRecMutex lock;
   VmdbAllocator allocator;
   uint32_t baseIndex = 1;                 /* sub-policy indices are baseIndex + slot */
   std::vector<VmdbSecSubPolicy *> slots;  /* NULL for a free slot */
   std::map<std::string, VmdbSecMapping> prefixMap;

   std::map<uint32_t, VmdbSecUser> users;
   std::string owner;
   bool ownerSet = false;
   std::vector<VmdbSecPrivateUser> privateUsers;
};

static inline VmdbSecPolicyRec *
VmdbSecRec(VmdbSecPolicy *policy)
{
   return reinterpret_cast<VmdbSecPolicyRec *>(policy);
}

/* Takes (true) or releases (false) the policy's lock. */
bool VmdbSecPolicyLock(VmdbSecPolicy *policy, int take);

/* The user registry's part of the policy's destruction (closes the tokens). */
void VmdbSecUsersClear(VmdbSecPolicyRec *rec);

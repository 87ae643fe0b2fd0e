/*
 * platAccessControl.cpp --
 *
 *    SIDs, account lookup, tokens, ACLs, security descriptors and
 *    AccessCheck in Windows' binary forms, over this host's users and
 *    groups (getpwnam_r, getgrnam_r, getgroups).
 */
#include "platform/platAccessControl.h"
#include "platform/platAccessControlInt.h"

#include "platform/platError.h"
#include "platform/platHostFacts.h"
#include "platform/platPath.h"
#include "platform/platSecurity.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <mutex>
#include <pwd.h>
#include <set>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Models Windows access control over POSIX users and groups. Host ids become SIDs, a token
// collects the SIDs of one identity, and AccessCheck matches them against the entries of a DACL in
// order. Descriptors exist in an absolute form with pointers and a packed form with offsets;
// stored security is unpacked, merged or checked, and packed again. Enabled privileges are state
// of the process, shared by its tokens behind one mutex. Most public calls report failure through
// the last error, while the packing helpers just return false.
const uint8_t PLAT_SECURITY_NT_AUTHORITY[6] = {0, 0, 0, 0, 0, 5};
const uint8_t PLAT_SECURITY_WORLD_AUTHORITY[6] = {0, 0, 0, 0, 0, 1};

namespace {

// Users become S-1-22-1-uid and groups S-1-22-2-gid. The first sub-authority keeps uid 1000 and
// gid 1000 apart.
const uint8_t kUnixAuthority[6] = {0, 0, 0, 0, 0, 22};
const uint32_t kTokenMagic = 0x6b6f5450;   /* "PTok" */

/* A binary SID held by value. */
struct SidBytes {
   // Sized for the largest SID, so a shorter one leaves a tail. Copy and compare just the first
   // PlatAccess_GetLengthSid bytes.
   uint8_t bytes[PLAT_SECURITY_MAX_SID_SIZE];
};

// Eight fixed bytes (revision, count, six of authority) and four for each sub-authority: a count
// of 2 gives 16.
uint32_t
SidLength(uint8_t count)
{
   return 8 + 4u * count;
}

// The authority is copied as given, high byte first, while the sub-authorities go in as host-order
// 32-bit values. The list must fit into PLAT_SECURITY_MAX_SID_SIZE bytes.
SidBytes
MakeSid(const uint8_t authority[6], std::initializer_list<uint32_t> subs)
{
   SidBytes sid = {};
   sid.bytes[0] = 1;
   sid.bytes[1] = (uint8_t)subs.size();
   memcpy(sid.bytes + 2, authority, 6);
   uint32_t i = 0;
   for (uint32_t s : subs) {
      memcpy(sid.bytes + 8 + 4 * i++, &s, 4);
   }
   return sid;
}

// The identity is a snapshot taken when the token is made; a later change of the process's groups
// does not reach it. The access mask decides which calls the token may be used for, and
// impersonation must be true before PlatAccess_AccessCheck takes it.
struct PlatTokenImpl {
   uint32_t magic;
   uint32_t access;
   bool impersonation;
   int level;
   uint32_t uid;
   std::vector<uint32_t> gids;
   bool admin;
};

// The way from the opaque handle to the object. Null or a wrong mark gives ERROR_INVALID_HANDLE,
// but the mark is read through the pointer, so the handle must still point at readable memory.
PlatTokenImpl *
TokenOf(PlatToken *token)
{
   PlatTokenImpl *impl = reinterpret_cast<PlatTokenImpl *>(token);
   if (impl == nullptr || impl->magic != kTokenMagic) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return nullptr;
   }
   return impl;
}

/* Every SID the token stands for. */
std::vector<SidBytes>
TokenSids(const PlatTokenImpl *t)
{
   std::vector<SidBytes> sids;
   sids.push_back(MakeSid(kUnixAuthority, {1, t->uid}));
   for (uint32_t gid : t->gids) {
      sids.push_back(MakeSid(kUnixAuthority, {2, gid}));
   }
   // Everyone, Authenticated Users and the built-in Users alias go into each token whatever its
   // uid, so entries written for those groups apply to any host user.
   sids.push_back(MakeSid(PLAT_SECURITY_WORLD_AUTHORITY, {0}));
   sids.push_back(MakeSid(PLAT_SECURITY_NT_AUTHORITY, {11}));
   sids.push_back(MakeSid(PLAT_SECURITY_NT_AUTHORITY,
                          {PLAT_SECURITY_BUILTIN_DOMAIN_RID, PLAT_DOMAIN_ALIAS_RID_USERS}));
   // PlatAccess_GetFileSecurity names this same alias as the owner of files of uid 0, so an
   // administrator's token matches the owner entry of such a file.
   if (t->admin) {
      sids.push_back(MakeSid(PLAT_SECURITY_NT_AUTHORITY,
                             {PLAT_SECURITY_BUILTIN_DOMAIN_RID, PLAT_DOMAIN_ALIAS_RID_ADMINS}));
   }
   return sids;
}

// A failure to get the user's SID counts as not being an administrator.
bool
IsCurrentUserAdministrator(void)
{
   PlatSid *user = nullptr;
   if (!PlatSecurity_GetCurrentUserSid(&user)) {
      return false;
   }
   bool admin = PlatSecurity_IsAdministrator(user);
   PlatSecurity_FreeSid(user);
   return admin;
}

/* Copies text with its terminator into a caller's buffer of *size bytes. */
bool
PutText(const std::string &text, char *buffer, uint32_t *size, bool *fits)
{
   // The terminator counts, so "BUILTIN" needs 8 bytes. The size parameter is the capacity on
   // entry and the needed length on return, on success too, which is why it is compared before it
   // is overwritten.
   uint32_t needed = (uint32_t)text.size() + 1;
   *fits = buffer != nullptr && *size >= needed;
   if (*fits) {
      memcpy(buffer, text.c_str(), needed);
   }
   *size = needed;
   return *fits;
}

/* The entries of an ACL: a pointer to the byte after its header. */
uint8_t *
AceStart(const PlatAcl *acl)
{
   // The cast drops const so that AddAce can share this with the readers; AddAce is the one that
   // writes through the result.
   return const_cast<uint8_t *>(reinterpret_cast<const uint8_t *>(acl)) + sizeof(PlatAcl);
}

// Appends one entry: type, zero flags, 16-bit size, 32-bit mask, then the SID. The checks all come
// before the first write, so a refused call leaves the ACL as it was. The order of calls matters,
// because PlatAccess_AccessCheck reads the entries in the order they were added.
bool
AddAce(PlatAcl *acl, uint32_t revision, uint8_t type, uint32_t mask, const void *sid)
{
   if (acl == nullptr || acl->aclRevision != PLAT_ACL_REVISION) {
      PlatError_SetLast(ERROR_INVALID_ACL);
      return false;
   }
   if (revision != PLAT_ACL_REVISION) {
      PlatError_SetLast(ERROR_REVISION_MISMATCH);
      return false;
   }
   if (!PlatAccess_IsValidSid(sid)) {
      PlatError_SetLast(ERROR_INVALID_SID);
      return false;
   }
   /* Find the end of the entries already there. */
   uint8_t *p = AceStart(acl);
   // The header holds a count and the total capacity but not the used length, so the end is found
   // by stepping over each entry's own size. One wrong size would put the new entry in the wrong
   // place.
   for (uint16_t i = 0; i < acl->aceCount; i++) {
      uint16_t aceSize;
      memcpy(&aceSize, p + 2, 2);
      p += aceSize;
   }
   uint32_t sidLength = PlatAccess_GetLengthSid(sid);
   uint32_t aceSize = 8 + sidLength;
   uint32_t used = (uint32_t)(p - reinterpret_cast<uint8_t *>(acl));
   // aclSize is the capacity set by PlatAccess_InitializeAcl. A SID with two sub-authorities is 16
   // bytes long, so its entry needs 24 free ones.
   if (used + aceSize > acl->aclSize) {
      PlatError_SetLast(ERROR_ALLOTTED_SPACE_EXCEEDED);
      return false;
   }
   uint16_t size16 = (uint16_t)aceSize;
   p[0] = type;
   p[1] = 0;
   memcpy(p + 2, &size16, 2);
   memcpy(p + 4, &mask, 4);
   memcpy(p + 8, sid, sidLength);
   acl->aceCount++;
   return true;
}

// Replaces each generic bit with the object's own rights and lets the other bits through.
// AccessCheck maps the desired rights this way but compares entry masks as stored, so the masks in
// a DACL must already be specific rights.
uint32_t
MapGeneric(uint32_t desired, const PlatGenericMapping *m)
{
   uint32_t out = desired & ~(PLAT_ACCESS_GENERIC_READ | PLAT_ACCESS_GENERIC_WRITE |
                              PLAT_ACCESS_GENERIC_EXECUTE | PLAT_ACCESS_GENERIC_ALL);
   if ((desired & PLAT_ACCESS_GENERIC_READ) != 0) {
      out |= m->genericRead;
   }
   if ((desired & PLAT_ACCESS_GENERIC_WRITE) != 0) {
      out |= m->genericWrite;
   }
   if ((desired & PLAT_ACCESS_GENERIC_EXECUTE) != 0) {
      out |= m->genericExecute;
   }
   if ((desired & PLAT_ACCESS_GENERIC_ALL) != 0) {
      out |= m->genericAll;
   }
   return out;
}

}  // namespace

/* ---- SIDs ---- */

bool
PlatAccess_AllocateAndInitializeSid(const uint8_t authority[6], uint8_t count, uint32_t s0,
                                    uint32_t s1, uint32_t s2, uint32_t s3, uint32_t s4,
                                    uint32_t s5, uint32_t s6, uint32_t s7, void **sid)
{
   // Eight is the number of sub-authorities the parameter list can carry, and the copy below
   // relies on this limit.
   if (authority == nullptr || sid == nullptr || count == 0 || count > 8) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   // The block belongs to the caller, who releases it with PlatAccess_FreeSid.
   uint8_t *bytes = static_cast<uint8_t *>(calloc(1, SidLength(count)));
   if (bytes == nullptr) {
      PlatError_SetLast(ERROR_NOT_ENOUGH_MEMORY);
      return false;
   }
   const uint32_t subs[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
   bytes[0] = 1;
   bytes[1] = count;
   memcpy(bytes + 2, authority, 6);
   // Values beyond count are ignored, so callers may pass anything, usually 0, for them.
   memcpy(bytes + 8, subs, 4u * count);
   *sid = bytes;
   return true;
}

void
PlatAccess_FreeSid(void *sid)
{
   free(sid);
}

bool
PlatAccess_IsValidSid(const void *sid)
{
   const uint8_t *b = static_cast<const uint8_t *>(sid);
   // Looks at the revision and the count alone and sets no error. It cannot know how many bytes
   // lie behind the pointer, so bytes from a store need a length check first, as FromSelfRelative
   // makes. A count of 0 is valid.
   return b != nullptr && b[0] == 1 && b[1] <= PLAT_SID_MAX_SUB_AUTHORITIES;
}

uint32_t
PlatAccess_GetLengthSid(const void *sid)
{
   // 0 means an invalid SID; the shortest valid one is 8 bytes long, so the two cannot be
   // confused.
   return PlatAccess_IsValidSid(sid) ? SidLength(static_cast<const uint8_t *>(sid)[1]) : 0;
}

bool
PlatAccess_EqualSid(const void *a, const void *b)
{
   if (!PlatAccess_IsValidSid(a) || !PlatAccess_IsValidSid(b)) {
      PlatError_SetLast(ERROR_INVALID_SID);
      return false;
   }
   uint32_t n = PlatAccess_GetLengthSid(a);
   // Lets a caller that gets false tell unequal SIDs (ERROR_SUCCESS) from an invalid one
   // (ERROR_INVALID_SID). It also means that a comparison of valid SIDs wipes an earlier last
   // error, so methods that must keep it save it first.
   PlatError_SetLast(ERROR_SUCCESS);
   return n == PlatAccess_GetLengthSid(b) && memcmp(a, b, n) == 0;
}

bool
PlatAccess_CopySid(uint32_t size, void *destination, const void *source)
{
   if (!PlatAccess_IsValidSid(source)) {
      PlatError_SetLast(ERROR_INVALID_SID);
      return false;
   }
   uint32_t n = PlatAccess_GetLengthSid(source);
   if (destination == nullptr || size < n) {
      PlatError_SetLast(ERROR_INSUFFICIENT_BUFFER);
      return false;
   }
   // memmove, so the two buffers may overlap.
   memmove(destination, source, n);
   return true;
}

char *
PlatAccess_SidToString(const void *sid)
{
   if (!PlatAccess_IsValidSid(sid)) {
      PlatError_SetLast(ERROR_INVALID_SID);
      return nullptr;
   }
   const uint8_t *b = static_cast<const uint8_t *>(sid);
   uint64_t authority = 0;
   // The authority is stored high byte first: 0 0 0 0 0 5 gives 5. The sub-authorities below are
   // read in host order instead.
   for (int i = 2; i < 8; i++) {
      authority = authority << 8 | b[i];
   }
   std::string text = "S-1-" + std::to_string(authority);
   for (uint8_t i = 0; i < b[1]; i++) {
      uint32_t sub;
      memcpy(&sub, b + 8 + 4 * i, 4);
      text += "-" + std::to_string(sub);
   }
   // The text is a separate heap copy that the caller must free.
   char *out = strdup(text.c_str());
   if (out == nullptr) {
      PlatError_SetLast(ERROR_NOT_ENOUGH_MEMORY);
   }
   return out;
}

// Tries the built-in Administrators, then Everyone, then host users, then host groups.
// "Administrators" needs no prefix or BUILTIN, Everyone takes none, and a host account takes none
// or this machine's name. With the machine's name in front, "Administrators" is therefore looked
// up as an ordinary host account. A null sid or domain asks for the sizes, and the use value is
// written on success alone.
bool
PlatAccess_LookupAccountName(const char *system, const char *name, void *sid, uint32_t *sidSize,
                             char *domain, uint32_t *domainSize, int *use)
{
   if (name == nullptr || sidSize == nullptr || domainSize == nullptr || use == nullptr) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   if (system != nullptr && *system != '\0') {
      PlatError_SetLast(ERROR_NONE_MAPPED);    /* no other machine is reachable here */
      return false;
   }
   char *computer = PlatHostFacts_GetComputerName(PLAT_COMPUTER_NAME_NETBIOS);
   std::string machine = computer != nullptr ? computer : "";
   free(computer);

   std::string account = name;
   // Splits at the first backslash: HOST\bob gives the prefix HOST and the account bob. Without a
   // backslash the prefix stays empty.
   size_t slash = account.find('\\');
   std::string prefix;
   if (slash != std::string::npos) {
      prefix = account.substr(0, slash);
      account = account.substr(slash + 1);
   }

   SidBytes found;
   std::string foundDomain;
   int foundUse;
   if (strcasecmp(account.c_str(), "Administrators") == 0 &&
       (prefix.empty() || strcasecmp(prefix.c_str(), "BUILTIN") == 0)) {
      found = MakeSid(PLAT_SECURITY_NT_AUTHORITY,
                      {PLAT_SECURITY_BUILTIN_DOMAIN_RID, PLAT_DOMAIN_ALIAS_RID_ADMINS});
      foundDomain = "BUILTIN";
      foundUse = PLAT_SID_TYPE_ALIAS;
   } else if (strcasecmp(account.c_str(), "Everyone") == 0 && prefix.empty()) {
      // Everyone belongs to no domain, so foundDomain stays empty and still needs one byte for its
      // terminator.
      found = MakeSid(PLAT_SECURITY_WORLD_AUTHORITY, {0});
      foundUse = PLAT_SID_TYPE_WELL_KNOWN_GROUP;
   } else {
      if (!prefix.empty() && strcasecmp(prefix.c_str(), machine.c_str()) != 0) {
         PlatError_SetLast(ERROR_NONE_MAPPED);
         return false;
      }
      // The host writes the strings of pw and gr into this buffer, so it must live as long as they
      // are read.
      std::vector<char> buf(16384);
      struct passwd pw, *pwp = nullptr;
      struct group gr, *grp = nullptr;
      /* A name that is both (a user's own group) names the user. */
      if (getpwnam_r(account.c_str(), &pw, buf.data(), buf.size(), &pwp) == 0 && pwp != nullptr) {
         found = MakeSid(kUnixAuthority, {1, (uint32_t)pw.pw_uid});
         foundUse = PLAT_SID_TYPE_USER;
      } else if (getgrnam_r(account.c_str(), &gr, buf.data(), buf.size(), &grp) == 0 &&
                 grp != nullptr) {
         found = MakeSid(kUnixAuthority, {2, (uint32_t)gr.gr_gid});
         foundUse = PLAT_SID_TYPE_ALIAS;
      } else {
         PlatError_SetLast(ERROR_NONE_MAPPED);
         return false;
      }
      foundDomain = machine;
   }

   uint32_t needed = PlatAccess_GetLengthSid(found.bytes);
   bool sidFits = sid != nullptr && *sidSize >= needed;
   if (sidFits) {
      memcpy(sid, found.bytes, needed);
   }
   *sidSize = needed;
   bool domainFits;
   PutText(foundDomain, domain, domainSize, &domainFits);
   // Tested after both needed sizes have been stored, so one failing call tells the caller how
   // large to make both buffers. One of them may already be filled at this point; neither should
   // be used when the call fails.
   if (!sidFits || !domainFits) {
      PlatError_SetLast(ERROR_INSUFFICIENT_BUFFER);
      return false;
   }
   *use = foundUse;
   return true;
}

/* ---- Tokens ---- */

bool
PlatAccess_OpenProcessToken(uint32_t access, PlatToken **token)
{
   if (token == nullptr) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   // The caller owns the token and ends it with PlatAccess_CloseToken. The access mask is recorded
   // as asked; later calls test their own bit in it, for example PLAT_TOKEN_QUERY in
   // PlatAccess_GetTokenUser.
   PlatTokenImpl *t = new PlatTokenImpl;
   t->magic = kTokenMagic;
   t->access = access;
   t->impersonation = false;
   t->level = PLAT_SECURITY_ANONYMOUS;
   // The effective ids are taken, since the host judges the process by these and not by its real
   // ids.
   t->uid = (uint32_t)geteuid();
   t->gids.push_back((uint32_t)getegid());
   // The first call asks for the number of groups and the second fetches them. POSIX leaves open
   // whether the effective group is in the list, so it was added above and is skipped in the loop,
   // which keeps it from appearing twice.
   int n = getgroups(0, nullptr);
   if (n > 0) {
      std::vector<gid_t> groups((size_t)n);
      n = getgroups(n, groups.data());
      for (int i = 0; i < n; i++) {
         if (groups[(size_t)i] != getegid()) {
            t->gids.push_back((uint32_t)groups[(size_t)i]);
         }
      }
   }
   t->admin = IsCurrentUserAdministrator();
   *token = reinterpret_cast<PlatToken *>(t);
   return true;
}

// Threads have no token of their own here, so the answer is ERROR_NO_TOKEN each time. Callers that
// follow the usual Windows pattern then open the process token.
bool
PlatAccess_OpenThreadToken(uint32_t access, bool openAsSelf, PlatToken **token)
{
   (void)access;
   (void)openAsSelf;
   if (token != nullptr) {
      *token = nullptr;
   }
   PlatError_SetLast(ERROR_NO_TOKEN);
   return false;
}

// Writes the bare SID, with no structure in front of it. The needed size is stored before the
// buffer is looked at, so a call with a null buffer learns it: 16 bytes for a user's SID.
bool
PlatAccess_GetTokenUser(PlatToken *token, void *buffer, uint32_t size, uint32_t *needed)
{
   PlatTokenImpl *t = TokenOf(token);
   if (t == nullptr) {
      return false;
   }
   if ((t->access & PLAT_TOKEN_QUERY) == 0) {
      PlatError_SetLast(ERROR_ACCESS_DENIED);
      return false;
   }
   SidBytes user = MakeSid(kUnixAuthority, {1, t->uid});
   uint32_t n = PlatAccess_GetLengthSid(user.bytes);
   if (needed != nullptr) {
      *needed = n;
   }
   if (buffer == nullptr || size < n) {
      PlatError_SetLast(ERROR_INSUFFICIENT_BUFFER);
      return false;
   }
   memcpy(buffer, user.bytes, n);
   return true;
}

// Makes an independent impersonation token with the source's identity. Closing either one leaves
// the other usable.
bool
PlatAccess_DuplicateToken(PlatToken *token, int level, PlatToken **duplicate)
{
   PlatTokenImpl *t = TokenOf(token);
   if (t == nullptr) {
      return false;
   }
   if ((t->access & PLAT_TOKEN_DUPLICATE) == 0) {
      PlatError_SetLast(ERROR_ACCESS_DENIED);
      return false;
   }
   if (duplicate == nullptr || level < PLAT_SECURITY_ANONYMOUS || level > PLAT_SECURITY_DELEGATION) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   PlatTokenImpl *d = new PlatTokenImpl(*t);
   d->impersonation = true;
   d->level = level;
   // The copy gets these rights whatever the source had. Adjusting privileges is not among them;
   // PlatAccess_DuplicateTokenEx lets the caller choose the mask instead.
   d->access = PLAT_TOKEN_QUERY | PLAT_TOKEN_IMPERSONATE | PLAT_TOKEN_DUPLICATE;
   *duplicate = reinterpret_cast<PlatToken *>(d);
   return true;
}

// The handle is dead after a successful call and must not be passed to any method again.
bool
PlatAccess_CloseToken(PlatToken *token)
{
   PlatTokenImpl *t = TokenOf(token);
   if (t == nullptr) {
      return false;
   }
   t->magic = 0;
   delete t;
   return true;
}

/* The privilege names a token may enable; the id is the place in the table plus 2. */
const char *const kPrivilegeNames[] = {
   "SeCreateTokenPrivilege",      "SeAssignPrimaryTokenPrivilege", "SeLockMemoryPrivilege",
   "SeIncreaseQuotaPrivilege",    "SeMachineAccountPrivilege",     "SeTcbPrivilege",
   "SeSecurityPrivilege",         "SeTakeOwnershipPrivilege",      "SeLoadDriverPrivilege",
   "SeSystemProfilePrivilege",    "SeSystemtimePrivilege",         "SeProfileSingleProcessPrivilege",
   "SeIncreaseBasePriorityPrivilege", "SeCreatePagefilePrivilege", "SeCreatePermanentPrivilege",
   "SeBackupPrivilege",           "SeRestorePrivilege",            "SeShutdownPrivilege",
   "SeDebugPrivilege",            "SeAuditPrivilege",              "SeSystemEnvironmentPrivilege",
   "SeChangeNotifyPrivilege",     "SeRemoteShutdownPrivilege",     "SeUndockPrivilege",
   "SeSyncAgentPrivilege",        "SeEnableDelegationPrivilege",   "SeManageVolumePrivilege",
   "SeImpersonatePrivilege",      "SeCreateGlobalPrivilege",       "SeTrustedCredManAccessPrivilege",
   "SeRelabelPrivilege",          "SeIncreaseWorkingSetPrivilege", "SeTimeZonePrivilege",
   "SeCreateSymbolicLinkPrivilege",
};

namespace {

/* The privileges the process has enabled (tokens stand for the process). */
std::mutex privilegeLock;
// Holds the ids that PlatAccess_LookupPrivilegeValue gives out. What one token enables is seen
// through the others, and each access must hold privilegeLock.
std::set<uint64_t> enabledPrivileges;

}  // namespace

// The table's order is the numbering: "SeDebugPrivilege" stands at index 18 and gets 20. A name
// inserted anywhere but at the end would renumber those after it. Case is ignored, and a null name
// ends as an unknown one.
bool
PlatAccess_LookupPrivilegeValue(const char *name, uint64_t *luid)
{
   for (size_t i = 0; name != nullptr && i < sizeof kPrivilegeNames / sizeof kPrivilegeNames[0];
        i++) {
      if (strcasecmp(name, kPrivilegeNames[i]) == 0) {
         *luid = i + 2;
         return true;
      }
   }
   PlatError_SetLast(1313);   /* ERROR_NO_SUCH_PRIVILEGE */
   return false;
}

bool
PlatAccess_EnablePrivilege(PlatToken *token, uint64_t luid)
{
   PlatTokenImpl *t = TokenOf(token);
   if (t == nullptr || luid < 2 || luid >= 2 + sizeof kPrivilegeNames / sizeof kPrivilegeNames[0]) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   if ((t->access & PLAT_TOKEN_ADJUST_PRIVILEGES) == 0) {
      PlatError_SetLast(ERROR_ACCESS_DENIED);
      return false;
   }
   // For a token that is not an administrator's the call still returns true but enables nothing;
   // PlatAccess_IsPrivilegeEnabled gives the actual state.
   if (t->admin) {
      std::lock_guard<std::mutex> guard(privilegeLock);
      enabledPrivileges.insert(luid);
   }
   PlatError_SetLast(0);
   return true;
}

// Works in three steps under one lock: list the wanted states, work out what changes, then apply.
// Each way to fail lies before the apply step, so a refused call alters no privilege. Keep new
// checks ahead of that step.
bool
PlatAccess_AdjustTokenPrivileges(PlatToken *token, bool disableAll,
                                 const PlatTokenPrivileges *newState, uint32_t bufferLength,
                                 PlatTokenPrivileges *previousState, uint32_t *returnLength)
{
   PlatTokenImpl *t = TokenOf(token);
   if (t == nullptr) {
      return false;
   }
   if ((t->access & PLAT_TOKEN_ADJUST_PRIVILEGES) == 0) {
      PlatError_SetLast(ERROR_ACCESS_DENIED);
      return false;
   }
   if (!disableAll && newState == nullptr) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   // Valid ids run from 2 to one more than this number, matching the offset of 2 in
   // PlatAccess_LookupPrivilegeValue.
   const uint64_t known = sizeof kPrivilegeNames / sizeof kPrivilegeNames[0];
   std::lock_guard<std::mutex> guard(privilegeLock);
   /* The wanted state of each privilege named. */
   std::vector<std::pair<uint64_t, bool>> wanted;
   if (disableAll) {
      for (uint64_t luid : enabledPrivileges) {
         wanted.push_back({luid, false});
      }
   } else {
      for (uint32_t i = 0; i < newState->count; i++) {
         const PlatLuidAndAttributes &e = newState->privileges[i];
         // The high half is signed; it is made unsigned before it is widened, so a negative value
         // cannot spread ones through the upper bits or be shifted as a signed number.
         uint64_t luid = ((uint64_t)(uint32_t)e.luidHigh << 32) | e.luidLow;
         if (luid < 2 || luid >= 2 + known) {
            PlatError_SetLast(ERROR_INVALID_PARAMETER);
            return false;
         }
         wanted.push_back({luid, (e.attributes & PLAT_SE_PRIVILEGE_ENABLED) != 0});
      }
   }
   std::vector<PlatLuidAndAttributes> changed;
   for (const auto &w : wanted) {
      bool now = enabledPrivileges.count(w.first) != 0;
      bool next = w.second && t->admin;
      if (now != next) {
         // Records the state before the call, so a caller can undo the change by passing
         // previousState back as newState.
         changed.push_back({(uint32_t)w.first, (int32_t)(w.first >> 32),
                            now ? (uint32_t)PLAT_SE_PRIVILEGE_ENABLED : 0u});
      }
   }
   if (previousState != nullptr) {
      // Room for the count and one record per change, but at least the whole structure, so a
      // caller may size its buffer by the type when little or nothing changes.
      uint32_t need = (uint32_t)(sizeof(uint32_t) + changed.size() * sizeof(PlatLuidAndAttributes));
      if (need < sizeof(PlatTokenPrivileges)) {
         need = sizeof(PlatTokenPrivileges);
      }
      if (returnLength != nullptr) {
         *returnLength = need;
      }
      // Nothing has been applied yet, so the caller can repeat the same request with a buffer of
      // the reported length.
      if (bufferLength < need) {
         PlatError_SetLast(ERROR_INSUFFICIENT_BUFFER);
         return false;
      }
      previousState->count = (uint32_t)changed.size();
      for (size_t i = 0; i < changed.size(); i++) {
         previousState->privileges[i] = changed[i];
      }
   }
   for (const auto &w : wanted) {
      if (w.second && t->admin) {
         enabledPrivileges.insert(w.first);
      } else if (!w.second) {
         enabledPrivileges.erase(w.first);
      }
   }
   // As on Windows, the call succeeds even when a privilege could not be enabled. The last error
   // alone tells the difference, so callers must read it after a true result. A request that just
   // disables counts as fully carried out.
   bool allAssigned = t->admin || std::none_of(wanted.begin(), wanted.end(),
                                               [](const auto &w) { return w.second; });
   PlatError_SetLast(allAssigned ? 0u : (uint32_t)ERROR_NOT_ALL_ASSIGNED);
   return true;
}

bool
PlatAccess_IsPrivilegeEnabled(uint64_t luid)
{
   std::lock_guard<std::mutex> guard(privilegeLock);
   return enabledPrivileges.count(luid) != 0;
}

// The result says whether the question could be answered, and isMember holds the answer. Unlike
// PlatAccess_AccessCheck, this takes primary tokens as well.
bool
PlatAccess_CheckTokenMembership(PlatToken *token, const void *sid, bool *isMember)
{
   PlatTokenImpl *t = TokenOf(token);
   if (t == nullptr) {
      return false;
   }
   if (isMember == nullptr || !PlatAccess_IsValidSid(sid)) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   *isMember = false;
   for (const SidBytes &held : TokenSids(t)) {
      if (PlatAccess_EqualSid(held.bytes, sid)) {
         *isMember = true;
         break;
      }
   }
   return true;
}

// Starts from PlatAccess_DuplicateToken, so the source needs PLAT_TOKEN_DUPLICATE and the level
// must be in range, then sets the kind and the access mask over that copy's. A token made with
// primary true is refused by PlatAccess_AccessCheck. The duplicate pointer must not be null.
bool
PlatAccess_DuplicateTokenEx(PlatToken *token, uint32_t access, int level, bool primary,
                            PlatToken **duplicate)
{
   PlatToken *copy = nullptr;
   if (!PlatAccess_DuplicateToken(token, level, &copy)) {
      return false;
   }
   PlatTokenImpl *d = TokenOf(copy);
   d->impersonation = !primary;
   d->access = access;
   *duplicate = copy;
   return true;
}

// Makes a token for a given user instead of the process. Administrator status is worked out here,
// from uid 0 or from the admin group's id being in gids, because IsCurrentUserAdministrator
// answers for the process's own user. The list is taken as complete, so it must contain the user's
// primary group too. The caller closes the token.
PlatToken *
PlatAccessNewUserToken(uint32_t uid, const std::vector<uint32_t> &gids, uint32_t access)
{
   PlatTokenImpl *t = new PlatTokenImpl;
   t->magic = kTokenMagic;
   t->access = access;
   t->impersonation = false;
   t->level = PLAT_SECURITY_ANONYMOUS;
   t->uid = uid;
   t->gids = gids;
   t->admin = uid == 0;
   char *adminGroup = PlatSecurity_GetAdminGroupName();
   std::vector<char> buf(16384);
   struct group gr, *grp = nullptr;
   if (!t->admin && adminGroup != nullptr &&
       getgrnam_r(adminGroup, &gr, buf.data(), buf.size(), &grp) == 0 && grp != nullptr) {
      for (uint32_t gid : gids) {
         t->admin = t->admin || gid == (uint32_t)grp->gr_gid;
      }
   }
   free(adminGroup);
   return reinterpret_cast<PlatToken *>(t);
}

/* ---- ACLs and security descriptors ---- */

bool
PlatAccess_InitializeAcl(PlatAcl *acl, uint32_t size, uint32_t revision)
{
   if (acl == nullptr || size < sizeof(PlatAcl)) {
      PlatError_SetLast(ERROR_INSUFFICIENT_BUFFER);
      return false;
   }
   if (revision != PLAT_ACL_REVISION) {
      PlatError_SetLast(ERROR_REVISION_MISMATCH);
      return false;
   }
   // 0xFFFC is the largest multiple of four that the 16-bit size field can hold, so the cast below
   // loses nothing.
   if (size > 0xFFFC) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   acl->aclRevision = (uint8_t)revision;
   acl->sbz1 = 0;
   // Rounded down to a multiple of four: 30 becomes 28 and the last two bytes stay unused. SID
   // lengths are multiples of four and an entry adds 8, so the entries keep that alignment too.
   acl->aclSize = (uint16_t)(size & ~3u);
   acl->aceCount = 0;
   acl->sbz2 = 0;
   return true;
}

bool
PlatAccess_AddAccessAllowedAce(PlatAcl *acl, uint32_t revision, uint32_t mask, const void *sid)
{
   return AddAce(acl, revision, PLAT_ACCESS_ALLOWED_ACE_TYPE, mask, sid);
}

bool
PlatAccess_AddAccessDeniedAce(PlatAcl *acl, uint32_t revision, uint32_t mask, const void *sid)
{
   return AddAce(acl, revision, PLAT_ACCESS_DENIED_ACE_TYPE, mask, sid);
}

// Each output may be null. The SID returned points into the ACL and lives no longer than it. The
// walk relies on the size stored in every earlier entry, so an ACL of unknown origin should pass
// PlatAccess_IsValidAcl first.
bool
PlatAccess_GetAce(const PlatAcl *acl, uint32_t index, uint8_t *type, uint32_t *mask,
                  const void **sid)
{
   if (acl == nullptr || index >= acl->aceCount) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   const uint8_t *p = AceStart(acl);
   for (uint32_t i = 0; i < index; i++) {
      uint16_t aceSize;
      memcpy(&aceSize, p + 2, 2);
      p += aceSize;
   }
   if (type != nullptr) {
      *type = p[0];
   }
   if (mask != nullptr) {
      memcpy(mask, p + 4, 4);
   }
   if (sid != nullptr) {
      *sid = p + 8;
   }
   return true;
}

bool
PlatAccess_InitializeSecurityDescriptor(PlatSecurityDescriptor *sd, uint32_t revision)
{
   if (sd == nullptr) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   if (revision != PLAT_SECURITY_DESCRIPTOR_REVISION) {
      PlatError_SetLast(ERROR_REVISION_MISMATCH);
      return false;
   }
   // All zero means no owner, no group and no DACL. AccessCheck grants everything where there is
   // no DACL, but refuses the descriptor until both owner and group have been set.
   memset(sd, 0, sizeof *sd);
   sd->revision = (uint8_t)revision;
   return true;
}

// The revision byte shows that the descriptor was initialized; without it the setters and their
// callers stop here.
static bool
PlatAccessCheckSd(PlatSecurityDescriptor *sd)
{
   if (sd == nullptr || sd->revision != PLAT_SECURITY_DESCRIPTOR_REVISION) {
      PlatError_SetLast(ERROR_INVALID_SECURITY_DESCR);
      return false;
   }
   return true;
}

// Keep three cases apart: a DACL with entries grants what they allow, one without entries grants
// nothing, and a null or absent one grants everything. The descriptor stores the pointer and not a
// copy, so the ACL must outlive it.
bool
PlatAccess_SetSecurityDescriptorDacl(PlatSecurityDescriptor *sd, bool present, PlatAcl *dacl,
                                     bool defaulted)
{
   if (!PlatAccessCheckSd(sd)) {
      return false;
   }
   if (present && dacl != nullptr && dacl->aclRevision != PLAT_ACL_REVISION) {
      PlatError_SetLast(ERROR_INVALID_ACL);
      return false;
   }
   // Both bits are cleared first so that nothing from an earlier call lingers, such as a defaulted
   // bit on a DACL that is now absent.
   sd->control &= (uint16_t)~(PLAT_SE_DACL_PRESENT | PLAT_SE_DACL_DEFAULTED);
   if (present) {
      sd->control |= PLAT_SE_DACL_PRESENT;
      if (defaulted) {
         sd->control |= PLAT_SE_DACL_DEFAULTED;
      }
      sd->dacl = dacl;
   } else {
      sd->dacl = nullptr;
   }
   return true;
}

/* Sets the owner or the group of a descriptor and its defaulted bit. */
static bool
PlatAccessSetSdSid(PlatSecurityDescriptor *sd, void **slot, uint16_t defaultedBit, void *sid,
                   bool defaulted)
{
   if (!PlatAccessCheckSd(sd)) {
      return false;
   }
   // Null is accepted and empties the slot.
   if (sid != nullptr && !PlatAccess_IsValidSid(sid)) {
      PlatError_SetLast(ERROR_INVALID_SID);
      return false;
   }
   *slot = sid;
   sd->control = (uint16_t)((sd->control & ~defaultedBit) | (defaulted ? defaultedBit : 0));
   return true;
}

bool
PlatAccess_SetSecurityDescriptorOwner(PlatSecurityDescriptor *sd, void *owner, bool defaulted)
{
   // With a null descriptor the slot is null as well; PlatAccessCheckSd refuses that case before
   // the slot is written.
   return PlatAccessSetSdSid(sd, sd != nullptr ? &sd->owner : nullptr, PLAT_SE_OWNER_DEFAULTED,
                             owner, defaulted);
}

bool
PlatAccess_SetSecurityDescriptorGroup(PlatSecurityDescriptor *sd, void *group, bool defaulted)
{
   return PlatAccessSetSdSid(sd, sd != nullptr ? &sd->group : nullptr, PLAT_SE_GROUP_DEFAULTED,
                             group, defaulted);
}

// The result says whether the check could be made, and status whether access was granted, so a
// caller must test both. When the result is false, granted and status are left untouched. Owner
// and group must be set, although the decision rests on the DACL alone.
bool
PlatAccess_AccessCheck(const PlatSecurityDescriptor *sd, PlatToken *token, uint32_t desired,
                       const PlatGenericMapping *mapping, uint32_t *granted, bool *status)
{
   PlatTokenImpl *t = TokenOf(token);
   if (t == nullptr) {
      return false;
   }
   if (!t->impersonation) {
      PlatError_SetLast(ERROR_NO_IMPERSONATION_TOKEN);
      return false;
   }
   if (sd == nullptr || mapping == nullptr || granted == nullptr || status == nullptr) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   if (sd->revision != PLAT_SECURITY_DESCRIPTOR_REVISION || sd->owner == nullptr ||
       sd->group == nullptr) {
      PlatError_SetLast(ERROR_INVALID_SECURITY_DESCR);
      return false;
   }
   uint32_t wanted = MapGeneric(desired, mapping);
   // No DACL means no restriction. A DACL that is there but has no entries goes on to the loop,
   // where allowed stays 0 and a request for any right fails.
   if ((sd->control & PLAT_SE_DACL_PRESENT) == 0 || sd->dacl == nullptr) {
      *granted = wanted;
      *status = true;
      return true;
   }
   std::vector<SidBytes> mine = TokenSids(t);
   uint32_t allowed = 0, denied = 0;
   for (uint32_t i = 0; i < sd->dacl->aceCount; i++) {
      uint8_t type;
      uint32_t mask;
      const void *sid;
      PlatAccess_GetAce(sd->dacl, i, &type, &mask, &sid);
      bool matches = false;
      for (const SidBytes &s : mine) {
         matches = matches || PlatAccess_EqualSid(s.bytes, sid);
      }
      if (!matches) {
         continue;
      }
      if (type == PLAT_ACCESS_ALLOWED_ACE_TYPE) {
         // The first matching entry that mentions a right decides it. A denial of 2 followed by a
         // grant of 7 ends with denied 2 and allowed 5; in the reverse order the grant takes all
         // of 7 and the denial adds nothing.
         allowed |= mask & ~denied;
      } else if (type == PLAT_ACCESS_DENIED_ACE_TYPE) {
         denied |= mask & ~allowed;
      }
   }
   *status = (wanted & ~allowed) == 0;
   *granted = *status ? wanted : 0;
   // Set after the loop, because each SID comparison in it resets the last error. A refusal thus
   // leaves ERROR_ACCESS_DENIED behind although the call itself returns true, and no partial grant
   // is reported.
   PlatError_SetLast(*status ? ERROR_SUCCESS : ERROR_ACCESS_DENIED);
   return true;
}

/* ---- The security of a file ---- */

namespace {

/* Appends the bytes of a SID to a descriptor being built; returns its offset. */
uint32_t
PutSid(std::vector<uint8_t> *out, const SidBytes &sid)
{
   // Offsets count from the start of the descriptor. Its header is already in the vector, so no
   // SID can land at 0, the value that stands for an absent part.
   uint32_t at = (uint32_t)out->size();
   out->insert(out->end(), sid.bytes, sid.bytes + PlatAccess_GetLengthSid(sid.bytes));
   return at;
}

/* The file rights of three permission bits (r, w, x from high to low). */
uint32_t
RightsOfBits(unsigned bits)
{
   // For example 5 (r-x) gives the read and execute rights together, and 0 gives none.
   uint32_t mask = 0;
   if ((bits & 4) != 0) {
      mask |= PLAT_FILE_GENERIC_READ;
   }
   if ((bits & 2) != 0) {
      mask |= PLAT_FILE_GENERIC_WRITE;
   }
   if ((bits & 1) != 0) {
      mask |= PLAT_FILE_GENERIC_EXECUTE;
   }
   return mask;
}

}  // namespace

// Builds a self-relative descriptor from the file's owner, group and mode, with just the parts
// that information asks for. The needed length is stored even when the buffer is too small, so a
// first call can ask for it.
bool
PlatAccess_GetFileSecurity(const char *path, uint32_t information, void *descriptor,
                           uint32_t length, uint32_t *needed)
{
   if (path == nullptr || needed == nullptr) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   if ((information & PLAT_SACL_SECURITY_INFORMATION) != 0) {
      PlatError_SetLast(ERROR_PRIVILEGE_NOT_HELD);
      return false;
   }
   char *host = PlatPath_ToHost(path);
   if (host == nullptr) {
      return false;
   }
   struct stat st;
   // stat follows symbolic links, so the answer describes the target and not the link.
   int rc = stat(host, &st);
   free(host);
   if (rc != 0) {
      PlatError_SetFromErrno();
      return false;
   }

   // Files of uid 0 are shown as owned by the Administrators alias, which administrators' tokens
   // carry, and not by a user SID for uid 0.
   SidBytes owner = st.st_uid == 0
                       ? MakeSid(PLAT_SECURITY_NT_AUTHORITY, {PLAT_SECURITY_BUILTIN_DOMAIN_RID,
                                                              PLAT_DOMAIN_ALIAS_RID_ADMINS})
                       : MakeSid(kUnixAuthority, {1, (uint32_t)st.st_uid});
   SidBytes group = MakeSid(kUnixAuthority, {2, (uint32_t)st.st_gid});
   SidBytes everyone = MakeSid(PLAT_SECURITY_WORLD_AUTHORITY, {0});

   /* Header: revision, sbz1, control, then the owner, group, SACL and DACL offsets. */
   std::vector<uint8_t> sd(20, 0);
   uint16_t control = PLAT_SE_SELF_RELATIVE;
   // In the order of the header: owner, group, SACL, DACL. The SACL's stays 0, since a request for
   // it was turned down above.
   uint32_t offsets[4] = {0, 0, 0, 0};
   if ((information & PLAT_OWNER_SECURITY_INFORMATION) != 0) {
      offsets[0] = PutSid(&sd, owner);
   }
   if ((information & PLAT_GROUP_SECURITY_INFORMATION) != 0) {
      offsets[1] = PutSid(&sd, group);
   }
   if ((information & PLAT_DACL_SECURITY_INFORMATION) != 0) {
      control |= PLAT_SE_DACL_PRESENT;
      // One grant for each permission class. Mode 0640 gives the owner 6, the group 4 and everyone
      // 0, hence two entries.
      const struct {
         const SidBytes *sid;
         unsigned bits;
      } entries[] = {
         {&owner, (unsigned)(st.st_mode >> 6) & 7},
         {&group, (unsigned)(st.st_mode >> 3) & 7},
         {&everyone, (unsigned)st.st_mode & 7},
      };
      // This loop and the one that adds entries must skip the same classes, or the ACL would end
      // up too small or with space left over.
      uint32_t aclSize = sizeof(PlatAcl);
      for (const auto &e : entries) {
         if (e.bits != 0) {
            aclSize += 8 + PlatAccess_GetLengthSid(e.sid->bytes);
         }
      }
      std::vector<uint8_t> acl(aclSize);
      PlatAcl *dacl = reinterpret_cast<PlatAcl *>(acl.data());
      PlatAccess_InitializeAcl(dacl, aclSize, PLAT_ACL_REVISION);
      for (const auto &e : entries) {
         if (e.bits != 0) {
            AddAce(dacl, PLAT_ACL_REVISION, PLAT_ACCESS_ALLOWED_ACE_TYPE, RightsOfBits(e.bits),
                   e.sid->bytes);
         }
      }
      offsets[3] = (uint32_t)sd.size();
      sd.insert(sd.end(), acl.begin(), acl.end());
   }
   sd[0] = PLAT_SECURITY_DESCRIPTOR_REVISION;
   // The header is filled in last, when the control bits and offsets are known. memcpy puts the
   // fields at fixed byte positions, whatever the vector's alignment.
   memcpy(&sd[2], &control, 2);
   memcpy(&sd[4], offsets, sizeof offsets);

   *needed = (uint32_t)sd.size();
   if (descriptor == nullptr || length < sd.size()) {
      PlatError_SetLast(ERROR_INSUFFICIENT_BUFFER);
      return false;
   }
   memcpy(descriptor, sd.data(), sd.size());
   return true;
}

// Builds the SID from a table row: type 26 gives the Administrators alias and 27 the Users alias.
// The domain SID is ignored because no type in the table needs one; a type that is not listed
// gives ERROR_INVALID_PARAMETER.
bool
PlatAccess_CreateWellKnownSid(int type, const void *domainSid, void *sid, uint32_t *size)
{
   (void)domainSid;
   static const uint8_t creatorAuthority[6] = {0, 0, 0, 0, 0, 3};
   struct WellKnown {
      int type;
      const uint8_t *authority;
      uint8_t count;
      uint32_t s0;
      uint32_t s1;
   };
   static const WellKnown known[] = {
      {1, PLAT_SECURITY_WORLD_AUTHORITY, 1, 0, 0},
      {3, creatorAuthority, 1, 0, 0},
      {17, PLAT_SECURITY_NT_AUTHORITY, 1, 11, 0},
      {22, PLAT_SECURITY_NT_AUTHORITY, 1, 18, 0},
      {23, PLAT_SECURITY_NT_AUTHORITY, 1, 19, 0},
      {24, PLAT_SECURITY_NT_AUTHORITY, 1, 20, 0},
      {26, PLAT_SECURITY_NT_AUTHORITY, 2, PLAT_SECURITY_BUILTIN_DOMAIN_RID,
       PLAT_DOMAIN_ALIAS_RID_ADMINS},
      {27, PLAT_SECURITY_NT_AUTHORITY, 2, PLAT_SECURITY_BUILTIN_DOMAIN_RID,
       PLAT_DOMAIN_ALIAS_RID_USERS},
   };
   if (size == nullptr) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   for (const WellKnown &k : known) {
      if (k.type != type) {
         continue;
      }
      void *made = nullptr;
      if (!PlatAccess_AllocateAndInitializeSid(k.authority, k.count, k.s0, k.s1, 0, 0, 0, 0, 0,
                                               0, &made)) {
         return false;
      }
      uint32_t needed = PlatAccess_GetLengthSid(made);
      // A null or short buffer is the way to ask for the length. The temporary SID is freed before
      // the outcome is looked at, so neither return leaks it.
      bool ok = sid != nullptr && *size >= needed && PlatAccess_CopySid(*size, sid, made);
      PlatAccess_FreeSid(made);
      if (!ok) {
         *size = needed;
         PlatError_SetLast(ERROR_INSUFFICIENT_BUFFER);
         return false;
      }
      *size = needed;
      return true;
   }
   PlatError_SetLast(ERROR_INVALID_PARAMETER);
   return false;
}

/* ---- Self-relative descriptors (the security a store keeps for its objects) ---- */

namespace {

/* The absolute form of a self-relative descriptor, pointing into its bytes. */
bool
FromSelfRelative(const std::vector<uint8_t> &bytes, PlatSecurityDescriptor *sd)
{
   PlatAccess_InitializeSecurityDescriptor(sd, PLAT_SECURITY_DESCRIPTOR_REVISION);
   // No bytes stand for an object without stored security. The result has no DACL, so an access
   // check on it restricts nothing.
   if (bytes.empty()) {
      return true;
   }
   // 20 is the length of the fixed header. With at least that many bytes, the subtractions from
   // the size below cannot wrap around.
   if (bytes.size() < 20 || bytes[0] != PLAT_SECURITY_DESCRIPTOR_REVISION) {
      return false;
   }
   uint16_t control;
   uint32_t offsets[4];
   memcpy(&control, &bytes[2], 2);
   memcpy(offsets, &bytes[4], sizeof offsets);
   // The descriptor will point into these bytes, so the vector must outlive it and must not be
   // resized meanwhile.
   uint8_t *base = const_cast<uint8_t *>(bytes.data());
   for (int i : {0, 1}) {
      if (offsets[i] == 0) {
         continue;
      }
      // The order of the tests matters. Eight bytes must be left before the count at offset 1 is
      // read, and the length from that count must fit before the SID is used. In 36 bytes an
      // offset of 20 leaves 16, just enough for two sub-authorities.
      if (offsets[i] > bytes.size() - 8 ||
          SidLength(bytes[offsets[i] + 1]) > bytes.size() - offsets[i] ||
          !PlatAccess_IsValidSid(base + offsets[i])) {
         return false;
      }
      (i == 0 ? sd->owner : sd->group) = base + offsets[i];
   }
   // A present bit with offset 0 is a null DACL: the pointer stays null and the bit is still kept
   // below.
   if ((control & PLAT_SE_DACL_PRESENT) != 0 && offsets[3] != 0) {
      if (offsets[3] > bytes.size() - sizeof(PlatAcl)) {
         return false;
      }
      PlatAcl *acl = reinterpret_cast<PlatAcl *>(base + offsets[3]);
      if (acl->aclSize < sizeof(PlatAcl) || acl->aclSize > bytes.size() - offsets[3]) {
         return false;
      }
      sd->dacl = acl;
   }
   // The self-relative bit is dropped because the result holds pointers, not offsets.
   sd->control = (uint16_t)(control & (PLAT_SE_DACL_PRESENT | PLAT_SE_DACL_PROTECTED));
   return true;
}

/* Whether every entry of an ACL lies inside it. */
bool
AclIsWhole(const PlatAcl *acl)
{
   const uint8_t *p = AceStart(acl);
   const uint8_t *end = reinterpret_cast<const uint8_t *>(acl) + acl->aclSize;
   for (uint32_t i = 0; i < acl->aceCount; i++) {
      uint16_t size;
      // The size at offset 2 may be read only when a whole entry head is left.
      if (end - p < 8) {
         return false;
      }
      memcpy(&size, p + 2, 2);
      // An entry needs 8 bytes of head and at least 8 of SID, which also puts the SID's count,
      // p[9], inside it. The size is compared with the end before p[9] is read. An entry of 24
      // bytes can hold a SID with two sub-authorities. The minimum also makes each step move
      // forward.
      if (size < 8 + 8 || size > end - p || SidLength(p[9]) > (uint32_t)size - 8u) {
         return false;
      }
      p += size;
   }
   return true;
}

}  // namespace

// Packs the header, then owner, group and DACL in that order, leaving offset 0 for a missing part.
// A false result may leave a half-built descriptor in the output, which must then be discarded.
// The descriptor must not point into the output vector, as that is overwritten first.
bool
PlatAccessToSelfRelative(const PlatSecurityDescriptor *sd, std::vector<uint8_t> *out)
{
   if (sd == nullptr || sd->revision != PLAT_SECURITY_DESCRIPTOR_REVISION) {
      return false;
   }
   out->assign(20, 0);
   uint16_t control = PLAT_SE_SELF_RELATIVE;
   uint32_t offsets[4] = {0, 0, 0, 0};
   for (int i : {0, 1}) {
      const void *sid = i == 0 ? sd->owner : sd->group;
      if (sid == nullptr) {
         continue;
      }
      if (!PlatAccess_IsValidSid(sid)) {
         return false;
      }
      offsets[i] = (uint32_t)out->size();
      const uint8_t *b = static_cast<const uint8_t *>(sid);
      out->insert(out->end(), b, b + PlatAccess_GetLengthSid(sid));
   }
   // A DACL that is present but null is stored as the bit with offset 0, which FromSelfRelative
   // turns back into the same state.
   if ((sd->control & PLAT_SE_DACL_PRESENT) != 0) {
      control |= PLAT_SE_DACL_PRESENT | (sd->control & PLAT_SE_DACL_PROTECTED);
      if (sd->dacl != nullptr) {
         // The entries are checked before the copy, so that a stored ACL can be walked by its
         // entry sizes later.
         if (sd->dacl->aclRevision != PLAT_ACL_REVISION || sd->dacl->aclSize < sizeof(PlatAcl) ||
             !AclIsWhole(sd->dacl)) {
            return false;
         }
         offsets[3] = (uint32_t)out->size();
         const uint8_t *b = reinterpret_cast<const uint8_t *>(sd->dacl);
         out->insert(out->end(), b, b + sd->dacl->aclSize);
      }
   }
   (*out)[0] = PLAT_SECURITY_DESCRIPTOR_REVISION;
   memcpy(&(*out)[2], &control, 2);
   memcpy(&(*out)[4], offsets, sizeof offsets);
   return true;
}

// Takes the parts named by information from sd and the others from the old bytes, then packs the
// result. The merged descriptor points into old while out is being written, so the two must be
// different vectors.
bool
PlatAccessMergeSelfRelative(const std::vector<uint8_t> &old, uint32_t information,
                            const PlatSecurityDescriptor *sd, std::vector<uint8_t> *out)
{
   PlatSecurityDescriptor merged;
   if (sd == nullptr || !FromSelfRelative(old, &merged)) {
      return false;
   }
   if ((information & PLAT_OWNER_SECURITY_INFORMATION) != 0) {
      // An owner can be replaced but not removed, while a null group below is accepted and stored
      // as absent.
      if (sd->owner == nullptr) {
         return false;
      }
      merged.owner = sd->owner;
   }
   if ((information & PLAT_GROUP_SECURITY_INFORMATION) != 0) {
      merged.group = sd->group;
   }
   if ((information & PLAT_DACL_SECURITY_INFORMATION) != 0) {
      // The present and protected bits move together with the pointer. Taking the pointer alone
      // could pair the new DACL with the old one's state.
      merged.control = (uint16_t)((merged.control & ~(PLAT_SE_DACL_PRESENT | PLAT_SE_DACL_PROTECTED)) |
                                  (sd->control & (PLAT_SE_DACL_PRESENT | PLAT_SE_DACL_PROTECTED)));
      merged.dacl = sd->dacl;
   }
   return PlatAccessToSelfRelative(&merged, out);
}

// Asks whether the current process would be granted the desired rights. Bytes that cannot be
// unpacked, or a token that cannot be made, count as a refusal.
bool
PlatAccessProcessMayAccess(const std::vector<uint8_t> &selfRelative, uint32_t desired,
                           const PlatGenericMapping *mapping)
{
   PlatSecurityDescriptor sd;
   if (!FromSelfRelative(selfRelative, &sd)) {
      return false;
   }
   /* Only the DACL decides; stand in for a missing owner or group. */
   SidBytes everyone = MakeSid(PLAT_SECURITY_WORLD_AUTHORITY, {0});
   if (sd.owner == nullptr) {
      sd.owner = everyone.bytes;
   }
   if (sd.group == nullptr) {
      sd.group = sd.owner;
   }
   // The calls below set the last error even when they succeed. It is put back at the end so that
   // the question leaves no trace for the caller.
   uint32_t saved = PlatError_GetLast();
   PlatToken *primary = nullptr, *token = nullptr;
   uint32_t granted = 0;
   bool status = false;
   // AccessCheck accepts impersonation tokens only, so the process token is duplicated first. The
   // chain stops at the first failure, leaving later pointers null for the clean-up.
   bool ok = PlatAccess_OpenProcessToken(PLAT_TOKEN_QUERY | PLAT_TOKEN_DUPLICATE, &primary) &&
             PlatAccess_DuplicateToken(primary, PLAT_SECURITY_IMPERSONATION, &token) &&
             PlatAccess_AccessCheck(&sd, token, desired, mapping, &granted, &status);
   if (token != nullptr) {
      PlatAccess_CloseToken(token);
   }
   if (primary != nullptr) {
      PlatAccess_CloseToken(primary);
   }
   PlatError_SetLast(saved);
   return ok && status;
}

/* ---- Explicit entries ---- */

bool
PlatAccess_IsValidAcl(const PlatAcl *acl)
{
   if (acl == nullptr || acl->aclRevision != PLAT_ACL_REVISION ||
       acl->aclSize < sizeof(PlatAcl) || !AclIsWhole(acl)) {
      PlatError_SetLast(ERROR_INVALID_ACL);
      return false;
   }
   // Runs after AclIsWhole because PlatAccess_GetAce steps by the stored sizes. That check covers
   // lengths; this one adds each SID's revision and count limit.
   for (uint32_t i = 0; i < acl->aceCount; i++) {
      const void *sid = nullptr;
      PlatAccess_GetAce(acl, i, nullptr, nullptr, &sid);
      if (!PlatAccess_IsValidSid(sid)) {
         PlatError_SetLast(ERROR_INVALID_ACL);
         return false;
      }
   }
   return true;
}

namespace {

// An entry with its own copy of the SID, so the lists can be filtered and reordered without regard
// to the ACL or trustee it came from.
struct AceBytes {
   uint8_t type;
   uint32_t mask;
   SidBytes sid;
};

}  // namespace

// Starts from the old entries, applies the requests in order, and writes a new ACL with the
// denials ahead of the grants. The result is an error code, not a bool. The new ACL is a separate
// heap block that passes to the caller, and the old one is left unchanged.
uint32_t
PlatAccess_SetEntriesInAcl(uint32_t count, const PlatExplicitAccess *entries,
                           const PlatAcl *oldAcl, PlatAcl **newAcl)
{
   uint32_t savedLast = PlatError_GetLast();
   if (newAcl == nullptr || (count > 0 && entries == nullptr)) {
      return ERROR_INVALID_PARAMETER;
   }
   *newAcl = nullptr;
   if (oldAcl != nullptr && !PlatAccess_IsValidAcl(oldAcl)) {
      PlatError_SetLast(savedLast);
      return ERROR_INVALID_ACL;
   }
   std::vector<AceBytes> denied, allowed;
   for (uint32_t i = 0; oldAcl != nullptr && i < oldAcl->aceCount; i++) {
      AceBytes ace = {};
      const void *sid = nullptr;
      PlatAccess_GetAce(oldAcl, i, &ace.type, &ace.mask, &sid);
      memcpy(ace.sid.bytes, sid, PlatAccess_GetLengthSid(sid));
      (ace.type == PLAT_ACCESS_DENIED_ACE_TYPE ? denied : allowed).push_back(ace);
   }
   for (uint32_t i = 0; i < count; i++) {
      const PlatExplicitAccess &e = entries[i];
      // Inheritance and multiple trustees are refused, not ignored. The range test on the mode
      // lets the branches below treat whatever is not named there as a grant.
      if (e.inheritance != PLAT_NO_INHERITANCE || e.trustee.multipleTrustee != nullptr ||
          e.trustee.multipleTrusteeOperation != PLAT_NO_MULTIPLE_TRUSTEE ||
          e.trustee.name == nullptr || e.accessMode < PLAT_NOT_USED_ACCESS ||
          e.accessMode > PLAT_REVOKE_ACCESS) {
         return ERROR_INVALID_PARAMETER;
      }
      AceBytes ace = {};
      ace.mask = e.accessPermissions;
      if (e.trustee.trusteeForm == PLAT_TRUSTEE_IS_SID) {
         if (!PlatAccess_IsValidSid(e.trustee.name)) {
            return ERROR_INVALID_SID;
         }
         memcpy(ace.sid.bytes, e.trustee.name, PlatAccess_GetLengthSid(e.trustee.name));
      } else if (e.trustee.trusteeForm == PLAT_TRUSTEE_IS_NAME) {
         uint32_t sidSize = sizeof ace.sid.bytes;
         char domain[256];
         uint32_t domainSize = sizeof domain;
         int use = 0;
         // The name is resolved on this host. The domain is fetched because the lookup requires
         // the buffer, and is then dropped.
         if (!PlatAccess_LookupAccountName(nullptr, (const char *)e.trustee.name, ace.sid.bytes,
                                           &sidSize, domain, &domainSize, &use)) {
            uint32_t err = PlatError_GetLast();
            PlatError_SetLast(savedLast);
            return err;
         }
      } else {
         return ERROR_INVALID_PARAMETER;
      }
      // Skipped only here, after the trustee was resolved, so an unused entry with a bad trustee
      // still fails the whole call.
      if (e.accessMode == PLAT_NOT_USED_ACCESS) {
         continue;
      }
      // Setting and revoking first remove the SID's earlier entries, both denials and grants. If
      // bob holds 4, setting 2 leaves him 2, while granting 2 adds a second entry and the check
      // adds the two up to 6.
      if (e.accessMode == PLAT_SET_ACCESS || e.accessMode == PLAT_REVOKE_ACCESS) {
         for (std::vector<AceBytes> *list : {&denied, &allowed}) {
            std::vector<AceBytes> kept;
            for (const AceBytes &a : *list) {
               if (!PlatAccess_EqualSid(a.sid.bytes, ace.sid.bytes)) {
                  kept.push_back(a);
               }
            }
            *list = kept;
         }
      }
      if (e.accessMode == PLAT_DENY_ACCESS) {
         ace.type = PLAT_ACCESS_DENIED_ACE_TYPE;
         denied.push_back(ace);
      } else if (e.accessMode != PLAT_REVOKE_ACCESS) {
         ace.type = PLAT_ACCESS_ALLOWED_ACE_TYPE;
         allowed.push_back(ace);
      }
   }
   // Counts the same entries that are added below. Each SID length is a multiple of four, so the
   // rounding in PlatAccess_InitializeAcl takes no space away.
   uint32_t size = sizeof(PlatAcl);
   for (const std::vector<AceBytes> *list : {&denied, &allowed}) {
      for (const AceBytes &a : *list) {
         size += 8 + PlatAccess_GetLengthSid(a.sid.bytes);
      }
   }
   PlatAcl *acl = (PlatAcl *)calloc(1, size);
   if (acl == nullptr) {
      return ERROR_NOT_ENOUGH_MEMORY;
   }
   PlatAccess_InitializeAcl(acl, size, PLAT_ACL_REVISION);
   // Denials go first because the first entry to mention a right decides it in
   // PlatAccess_AccessCheck; a grant placed ahead would override them.
   for (const std::vector<AceBytes> *list : {&denied, &allowed}) {
      for (const AceBytes &a : *list) {
         AddAce(acl, PLAT_ACL_REVISION, a.type, a.mask, a.sid.bytes);
      }
   }
   // The comparisons above may have reset the last error; the outcome is told by the return value
   // instead.
   PlatError_SetLast(savedLast);
   *newAcl = acl;
   return ERROR_SUCCESS;
}

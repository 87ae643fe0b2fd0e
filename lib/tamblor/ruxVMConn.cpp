/*
 * ruxVMConn.cpp --
 *
 *    The message connection to a running VM process: who may connect
 *    directly (administrators and members of the product's user group),
 *    the methods a connect tries, the requests of the connection chain,
 *    and the search for the product's installation directories.
 */
#include "tamblor/ruxVMConn.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/stat.h>

#include "log/log.h"
#include "platform/platAccessControl.h"
#include "platform/platSecurity.h"
#include "tamblor/ruxUtil.h"
#include "tamblor/ruxVMOpen.h"
#include "win32auth/win32auth.h"

namespace {

/* Rights the group test needs on the process's own token. */
constexpr uint32_t kOwnTokenAccess = 0x2000A;

/* The installation directories searched, by kind. */
const RuxInstallDirEntry kInstallDirs[] = {
   {RUX_INSTALLDIR_PROGRAMS, "bin"},
   {RUX_INSTALLDIR_LIBRARIES, "lib"},
   {RUX_INSTALLDIR_DATA, "share"},
   {0, nullptr},
};

std::mutex gLocalExeLock;
std::string gLocalExePath;

bool
IsDirectory(const std::string &path)
{
   struct stat st;
   return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool
EndsWithSeparator(const std::string &path)
{
   return !path.empty() && (path.back() == '/' || path.back() == '\\');
}

/* The first base that is set, or empty. */
std::string
InstallBase(void)
{
   const char *first = getenv(RUX_INSTALLDIR_ENV_FIRST);
   if (first != nullptr && first[0] != '\0') {
      return first;
   }
   {
      std::lock_guard<std::mutex> guard(gLocalExeLock);
      if (!gLocalExePath.empty()) {
         return gLocalExePath;
      }
   }
   const char *second = getenv(RUX_INSTALLDIR_ENV_SECOND);
   if (second != nullptr && second[0] != '\0') {
      return second;
   }
   char *product = RuxConfig_GetProductDirectory(nullptr);
   std::string base = product != nullptr ? product : "";
   free(product);
   return base;
}

} // namespace

bool
RuxVMConn_UserInGroup(void)
{
   PlatToken *token = nullptr;
   if (!PlatAccess_OpenProcessToken(kOwnTokenAccess, &token)) {
      return false;
   }
   char *error = nullptr;
   bool member = false;
   if (!Win32Auth_CheckGroupMembership(&error, token, &member)) {
      Log_Message("RuxVMConn: %s\n", error != nullptr ? error : "no group test");
      member = false;
   }
   free(error);
   PlatAccess_CloseToken(token);
   return member;
}

bool
RuxVMConn_UserIsAdministrator(void)
{
   PlatSid *sid = nullptr;
   if (!PlatSecurity_GetCurrentUserSid(&sid)) {
      return false;
   }
   bool admin = PlatSecurity_IsAdministrator(sid);
   PlatSecurity_FreeSid(sid);
   return admin;
}

uint32_t
RuxVMConn_SelectMethods(uint32_t hostMask, int32_t serviceProvider, bool preferDirect,
                        bool isAdministrator, bool inUserGroup)
{
   uint32_t methods = hostMask & (RUX_VMCONN_METHOD_DIRECT | RUX_VMCONN_METHOD_SERVICE);
   if ((serviceProvider == 3 || serviceProvider == 4) && preferDirect) {
      methods |= RUX_VMCONN_METHOD_DIRECT;
   }
   if (!isAdministrator && !inUserGroup) {
      methods &= ~(uint32_t)RUX_VMCONN_METHOD_DIRECT;
   }
   return methods;
}

RuxRequestHeader *
RuxVMConn_BuildChainRequest(uint32_t opcode, uint64_t cookie, uint32_t credentialType,
                            const char *credential, uint32_t *size)
{
   size_t length = RUX_MSG_REQUEST_HEADER_SIZE;
   bool flagged = false;
   switch (opcode) {
   case RUX_VMCONN_OP_CONNECTION_WORDS:
   case RUX_VMCONN_OP_GET_STATE:
   case RUX_VMCONN_OP_USB_LISTS:
      break;
   case RUX_VMCONN_OP_CREDENTIAL_KEY:
      length += 20;
      break;
   case RUX_VMCONN_OP_READY_STATE:
   case RUX_VMCONN_OP_TOOLS_STATE:
      flagged = true;
      break;
   default:
      return nullptr;
   }
   RuxRequestHeader *request = RuxMsg_AllocRequest(length, opcode, (uint32_t)cookie,
                                                   (uint32_t)(cookie >> 32), credentialType,
                                                   credential);
   if (request == nullptr) {
      return nullptr;
   }
   if (opcode == RUX_VMCONN_OP_CREDENTIAL_KEY) {
      const uint32_t one = 1;
      memcpy((uint8_t *)request + RUX_MSG_REQUEST_HEADER_SIZE + 16, &one, sizeof one);
   }
   if (flagged) {
      request->common.commonFlags |= RUX_VMCONN_CHAIN_FLAG;
   }
   if (size != nullptr) {
      *size = request->common.totalMessageLength;
   }
   return request;
}

char *
RuxUtil_FindDirCandidate(const RuxInstallDirEntry *entry)
{
   if (entry == nullptr || entry->name == nullptr) {
      return nullptr;
   }
   std::string base = InstallBase();
   if (base.empty()) {
      return nullptr;
   }
   if (base[0] == '"') {
      if (base.size() < 2 || base.back() != '"') {
         return nullptr;
      }
      base = base.substr(1, base.size() - 2);
   }
   if (!EndsWithSeparator(base) && IsDirectory(base)) {
      base += '/';
   }
   std::string directory = base;
   RuxUtil_CutToDirectory(directory.data());
   directory.resize(strlen(directory.c_str()));
   std::string candidate = directory + entry->name;
   return IsDirectory(candidate) ? strdup(candidate.c_str()) : nullptr;
}

char *
RuxUtil_FindInstallDir(int32_t kind, int32_t *foundKind)
{
   if (foundKind != nullptr) {
      *foundKind = RUX_INSTALLDIR_ANY;
   }
   for (const RuxInstallDirEntry *entry = kInstallDirs; entry->name != nullptr; entry++) {
      if (kind != RUX_INSTALLDIR_ANY && entry->kind != kind) {
         continue;
      }
      char *path = RuxUtil_FindDirCandidate(entry);
      if (path != nullptr) {
         if (foundKind != nullptr) {
            *foundKind = entry->kind;
         }
         return path;
      }
   }
   return nullptr;
}

void
RuxUtil_SetLocalExecutablePath(const char *path)
{
   std::lock_guard<std::mutex> guard(gLocalExeLock);
   gLocalExePath = path != nullptr ? path : "";
}

RuxError
RuxVMConn_StartConnect(RuxVMInfo *info, bool report)
{
   if (info == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   /* No attempt starts: an open waiting for the connection completes now. */
   if (report) {
      RuxVMCompleteOpen(info, RUX_OK);
   }
   return RUX_OK;
}

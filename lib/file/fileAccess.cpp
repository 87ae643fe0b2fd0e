/*
 * fileAccess.cpp --
 *
 *    Access checks of existing files: for another user's token, the
 *    file's security checked against that token; otherwise (or when that
 *    check does not grant access) by opening the file with the rights
 *    asked for.
 */
#include "file/file.h"

#include <cstring>
#include <vector>

#include "log/log.h"
#include "misc/byteOrder.h"
#include "platform/platAccessControl.h"
#include "platform/platError.h"
#include "platform/platFile.h"

namespace {

/* Rights of a Windows access mask that ask to change the file. */
constexpr uint32_t kWriteRights = 0x00000002 | 0x00000004 | 0x00000010 | 0x00000100 |
                                  0x00010000 | 0x40000000;
/* Rights that ask to read it. */
constexpr uint32_t kReadRights = 0x00000001 | 0x00000008 | 0x00000080 | 0x80000000;

/* The file rights the generic rights stand for. */
const PlatGenericMapping kFileMapping = {0x120089, 0x120116, 0x1200A0, 0x1F01FF};

/*
 * The token's check against the file's owner, group and access list;
 * true only when it ran and granted every right asked for. Each failing
 * step logs a warning.
 */
bool
FileTokenGrants(const char *path, uint32_t accessMask, PlatToken *token)
{
   const uint32_t info = PLAT_OWNER_SECURITY_INFORMATION | PLAT_GROUP_SECURITY_INFORMATION |
                         PLAT_DACL_SECURITY_INFORMATION;
   std::vector<uint8_t> buffer(256);
   uint32_t needed = 0;
   while (!PlatAccess_GetFileSecurity(path, info, buffer.data(), (uint32_t)buffer.size(),
                                      &needed)) {
      if (PlatError_GetLast() != ERROR_INSUFFICIENT_BUFFER || needed <= buffer.size()) {
         Log_Warning("%s: cannot read the security of \"%s\" (error %u).\n",
                     "File_IsAccessAllowed", path, (unsigned)PlatError_GetLast());
         return false;
      }
      buffer.resize(needed);
   }
   /* The self-relative descriptor: offsets of the owner, group and access list. */
   if (buffer.size() < 20) {
      return false;
   }
   PlatSecurityDescriptor sd = {};
   sd.revision = buffer[0];
   memcpy(&sd.control, &buffer[2], sizeof sd.control);
   sd.control = (uint16_t)(sd.control & ~PLAT_SE_SELF_RELATIVE);
   uint32_t offsets[4] = {ByteOrder_GetLE32(&buffer[4]), ByteOrder_GetLE32(&buffer[8]), ByteOrder_GetLE32(&buffer[12]),
                          ByteOrder_GetLE32(&buffer[16])};
   for (uint32_t off : offsets) {
      if (off >= buffer.size()) {
         Log_Warning("%s: the security of \"%s\" is malformed.\n", "File_IsAccessAllowed", path);
         return false;
      }
   }
   sd.owner = offsets[0] != 0 ? &buffer[offsets[0]] : nullptr;
   sd.group = offsets[1] != 0 ? &buffer[offsets[1]] : nullptr;
   sd.dacl = offsets[3] != 0 ? reinterpret_cast<PlatAcl *>(&buffer[offsets[3]]) : nullptr;

   PlatToken *impersonation = nullptr;
   if (!PlatAccess_DuplicateToken(token, PLAT_SECURITY_IMPERSONATION, &impersonation)) {
      Log_Warning("%s: cannot duplicate the token (error %u).\n", "File_IsAccessAllowed",
                  (unsigned)PlatError_GetLast());
      return false;
   }
   uint32_t granted = 0;
   bool status = false;
   bool ran = PlatAccess_AccessCheck(&sd, impersonation, accessMask, &kFileMapping, &granted,
                                     &status);
   if (!ran) {
      Log_Warning("%s: the access check of \"%s\" failed (error %u).\n", "File_IsAccessAllowed",
                  path, (unsigned)PlatError_GetLast());
   }
   PlatAccess_CloseToken(impersonation);
   return ran && status;
}

}  // namespace

bool
File_IsAccessAllowed(const char *path, uint32_t accessMask, void *token)
{
   if (token != nullptr && token != FILE_NO_TOKEN &&
       FileTokenGrants(path, accessMask, static_cast<PlatToken *>(token))) {
      return true;
   }
   uint32_t access = 0;
   if ((accessMask & kWriteRights) != 0) {
      access |= PLAT_GENERIC_WRITE;
   }
   if ((accessMask & kReadRights) != 0) {
      access |= PLAT_GENERIC_READ;
   }
   PlatFile *file = PlatFile_Create(path, access,
                                    PLAT_FILE_SHARE_READ | PLAT_FILE_SHARE_WRITE | PLAT_FILE_SHARE_DELETE,
                                    PLAT_OPEN_EXISTING, 0);
   if (file == nullptr) {
      return PlatError_GetLast() == ERROR_SHARING_VIOLATION;
   }
   PlatFile_Close(file);
   return true;
}

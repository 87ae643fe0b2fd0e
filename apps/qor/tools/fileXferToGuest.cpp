/*
 * fileXferToGuest.cpp --
 *
 *    Host to guest: the host tree is listed locally into the queue; each
 *    file is opened in the guest (which refuses an existing one), written
 *    in 61,440-byte writes (4096 after the guest refused the newer write),
 *    closed and given the host file's attributes; each directory is made
 *    in the guest (or must already be one there).
 */
#include "qor/tools/fileXferInt.h"

#include "file/file.h"
#include "log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

/* The kind of a host path (lstat), or the status it fails with. */
int
HostKind(const std::string &path, int *kind, uint64_t *size)
{
   struct stat st;
   // lstat looks at the path itself, so a link is reported as a link and ListHostTree does not
   // descend through it into another tree or a loop.
   if (lstat(path.c_str(), &st) != 0) {
      return errno == ENOENT ? FILEXFER_E_NOT_FOUND : FileXfer_StatusOfErrno(errno);
   }
   *size = (uint64_t)st.st_size;
   if (S_ISREG(st.st_mode)) {
      *kind = FXKIND_FILE;
   } else if (S_ISDIR(st.st_mode)) {
      *kind = FXKIND_DIR;
   } else if (S_ISLNK(st.st_mode)) {
      *kind = FXKIND_LINK;
   } else {
      // Sockets, pipes and devices end here. The status goes back through ListHostTree and ends
      // the copy while it is still being listed, before any request is sent.
      return FILEXFER_E_ACCESS;
   }
   return FILEXFER_OK;
}

/* Adds the tree below dir (its own entry is in already); a status. */
int
ListHostTree(FileXfer *x, const std::string &dir, const std::string &guestDir)
{
   char **names = nullptr;
   int count = File_ListDir(dir.c_str(), &names);
   if (count < 0) {
      return FILEXFER_E_ACCESS;
   }
   int status = FILEXFER_OK;
   for (int i = 0; i < count; i++) {
      std::string name = names[i];
      free(names[i]);
      // After a failure the loop keeps turning only to free the remaining names; leaving it early
      // would leak them. The first bad status stays, because nothing below this test runs again.
      if (status != FILEXFER_OK || name == "." || name == "..") {
         continue;
      }
      std::string host = dir + "/" + name;
      std::string guest = guestDir;
      // A guest name is its parts joined by NUL bytes, with no leading one. Below "a\0b" the name
      // "c" becomes "a\0b\0c"; below the guest's root, whose name is empty, it is just "c".
      if (!guest.empty()) {
         guest.push_back('\0');
      }
      guest += name;
      if (guest.size() > FILEXFER_MAX_NAME) {
         status = FILEXFER_E_NAME;
         continue;
      }
      int kind;
      uint64_t size;
      status = HostKind(host, &kind, &size);
      if (status != FILEXFER_OK) {
         continue;
      }
      // The directory's entry goes in ahead of the entries found below it, so the queue names a
      // parent before its children.
      FileXferAddEntry(x, host, guest, kind);
      if (kind == FXKIND_DIR) {
         status = ListHostTree(x, host, guest);
      } else if (kind == FXKIND_FILE) {
         x->total += size;
      }
   }
   free(names);
   return status;
}

/* Adds one item (and its tree); a status. */
int
AddItem(FileXfer *x, const std::string &host, std::string guest)
{
   int kind;
   uint64_t size;
   int status = HostKind(host, &kind, &size);
   if (status != FILEXFER_OK) {
      return status;
   }
   FileXferAddEntry(x, host, guest, kind);
   if (kind == FXKIND_DIR) {
      return ListHostTree(x, host, guest);
   }
   if (kind == FXKIND_FILE) {
      x->total += size;
   }
   return FILEXFER_OK;
}

// Called once the whole list is in, so x->total already holds the bytes of all queued files when
// progress starts.
void
Start(FileXfer *x)
{
   FileXferProgressStart(x);
   FileXferProcessNext(x);
}

/* The next write: as much of the host file as the packet's data room holds. */
void
SendWrite(FileXfer *x)
{
   bool v3 = x->opWrite == FXOP_WRITE_V3;
   size_t room = v3 ? FILEXFER_LARGE_DATA : FILEXFER_SMALL_DATA;
   // Must equal what is written ahead of the data below: 8 bytes for the request's own head, then
   // 4 + 1 + 8 + 4, which is 25, and 8 zero bytes more for the newer write, which is 33. Otherwise
   // the data read into the packet would not lie where q.Skip counts it.
   size_t header = 8 + 4 + 1 + 8 + 4 + (v3 ? 8 : 0);
   // Reading by x->offset and not by the file position lets the same bytes be read again, after a
   // refused write or one the guest took only in part.
   ssize_t n = pread(x->hostFd, x->packet.data() + header, room, (off_t)x->offset);
   if (n < 0) {
      FileXferFailHost(x, errno, x->current->hostPath);
      return;
   }
   // End of file. An empty host file comes here on its first call, so it is opened and closed in
   // the guest without a write.
   if (n == 0) {
      close(x->hostFd);
      x->hostFd = -1;
      FileXferSendClose(x, FXSTEP_CLOSE);
      return;
   }
   FileXferRequest q(&x->packet, x->opWrite);
   q.U32((uint32_t)x->guestHandle);
   q.U8(1);
   q.U64(x->offset);
   q.U32((uint32_t)n);
   if (v3) {
      q.Zeros(8);
   }
   q.Skip((size_t)n);  // the data is in place already
   x->lastRequested = (uint32_t)n;
   FileXferSend(x, q, FXSTEP_WRITE, false);
}

void
SendSetAttrs(FileXfer *x)
{
   FileXferEntry *e = x->current;
   FileXferAttrs a;
   // Attributes are best effort: if the host's cannot be read, the item stays as copied and the
   // next one starts.
   if (!FileXferHostAttrs(e->hostPath, &a)) {
      FileXferProcessNext(x);
      return;
   }
   FileXferRequest q(&x->packet, x->opSetAttr);
   if (x->opSetAttr == FXOP_SET_ATTR_V2) {
      q.U64(1 | 2);  // access and write times are set
      q.AttrsV2(a);
      q.U32(0);
   } else {
      q.U8(0x02 | 0x44 | 0x88 | 0x10);
      q.AttrsV1(a);
   }
   q.Name(e->guestName);
   FileXferSend(x, q, FXSTEP_SET_ATTR, true);
}

}  // namespace

void
FileXfer_HostToGuest(const char *hostPath, const char *guestPath, FileXferSendFn send,
                     GuestCmdStatus *status, FileXferDoneFn done, void *data, void *data2,
                     uint32_t options)
{
   // Created before anything is checked, so that a bad argument also ends in FileXferFinish.
   FileXfer *x = FileXferCreate(0, send, status, done, data, data2, options);
   std::string guest;
   if (hostPath == nullptr) {
      FileXferFinish(x, FILEXFER_E_NOT_FOUND);
      return;
   }
   int kind;
   uint64_t size;
   // AddItem asks for the kind again. This first call makes a missing host item show its own
   // status even when the guest path is bad too.
   int rc = HostKind(hostPath, &kind, &size);
   if (rc == FILEXFER_OK && !FileXfer_GuestNameFromPath(guestPath,
                                                         options & FILEXFER_WINDOWS_GUEST,
                                                         &guest)) {
      rc = FILEXFER_E_NAME;
   }
   if (rc == FILEXFER_OK) {
      rc = AddItem(x, hostPath, guest);
   }
   if (rc != FILEXFER_OK) {
      FileXferFinish(x, rc);
      return;
   }
   Start(x);
}

void
FileXfer_HostToGuestList(const char *hostPaths, size_t hostLength, const char *guestPaths,
                         size_t guestLength, const char *guestDest, size_t guestDestLength,
                         FileXferSendFn send, GuestCmdStatus *status, FileXferDoneFn done,
                         void *data, void *data2, uint32_t options)
{
   FileXfer *x = FileXferCreate(0, send, status, done, data, data2, options);
   bool windows = options & FILEXFER_WINDOWS_GUEST;
   std::string dest;
   if (guestDest == nullptr ||
       !FileXfer_GuestNameFromPath(std::string(guestDest, guestDestLength).c_str(), windows,
                                   &dest)) {
      FileXferFinish(x, FILEXFER_E_NAME);
      return;
   }
   size_t h = 0, g = 0;
   // Both lists hold texts separated by NUL and are walked in step. A last text without its NUL is
   // accepted: strnlen stops at the list's end, and the cursor then lands one past it, which the
   // >= tests allow for.
   while (h < hostLength || g < guestLength) {
      if (h >= hostLength || g >= guestLength) {
         FileXferFinish(x, FILEXFER_E_NAME);  // the lists are not of one length
         return;
      }
      std::string host(hostPaths + h, strnlen(hostPaths + h, hostLength - h));
      std::string item(guestPaths + g, strnlen(guestPaths + g, guestLength - g));
      h += host.size() + 1;
      g += item.size() + 1;
      std::string guest = dest;
      // Turns separators into NUL bytes and drops empty parts. With dest "in", the item "sub//b"
      // gives "sub" for 0 to 3, nothing at 4 and "b" for 5 to 6, so the name is "in\0sub\0b".
      for (size_t at = 0; at <= item.size();) {
         size_t end = item.find_first_of(windows ? "\\" : "/", at);
         if (end == std::string::npos) {
            end = item.size();
         }
         if (end > at) {
            if (!guest.empty()) {
               guest.push_back('\0');
            }
            guest.append(item, at, end - at);
         }
         at = end + 1;
      }
      if (guest.size() > FILEXFER_MAX_NAME) {
         FileXferFinish(x, FILEXFER_E_NAME);
         return;
      }
      int rc = AddItem(x, host, guest);
      if (rc != FILEXFER_OK) {
         FileXferFinish(x, rc);
         return;
      }
   }
   Start(x);
}

void
FileXferToGuestEntry(FileXfer *x, FileXferEntry *e)
{
   if (e->kind == FXKIND_DIR) {
      FileXferRequest q(&x->packet, FXOP_CREATE_DIR);
      q.U8(7);
      q.Name(e->guestName);
      FileXferSend(x, q, FXSTEP_CREATE_DIR, false);
      return;
   }
   // Tested before the host file is opened, so this ending has no descriptor to close.
   if (e->guestName.size() > FILEXFER_MAX_OPEN_NAME) {
      FileXferFinish(x, FILEXFER_E_NAME);
      return;
   }
   // O_NOFOLLOW makes the open fail if the file was replaced by a link after it was listed.
   x->hostFd = open(e->hostPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
   if (x->hostFd < 0) {
      FileXferFailHost(x, errno, e->hostPath);
      return;
   }
   FileXferSendOpen(x, true);
}

// Each reply chooses the next request. A file goes through open, writes, close and attributes; a
// directory through creation, or a look at the existing item, and then attributes. Every path
// sends something, moves to the next entry or finishes.
void
FileXferToGuestReply(FileXfer *x, FileXferStep step, uint32_t status, FileXferReply &r,
                     size_t length)
{
   switch (step) {
   case FXSTEP_OPEN:
      if (FileXferTakeOpenFile(x, status, r, length)) {
         SendWrite(x);
      }
      return;
   case FXSTEP_WRITE: {
      uint32_t written;
      // Tested before the plain status check, or an older guest's refusal would end the copy. The
      // offset has not moved, so SendWrite builds the same place again in the older form.
      if (FileXferFallBack(status, &x->opWrite)) {
         SendWrite(x);
      } else if (status != 0) {
         FileXferFinish(x, (int)status);
      } else if (length < FileXfer_MinReply(x->opWrite) || !r.U32(&written)) {
         // A success that wrote nothing would make SendWrite send the same block forever.
         FileXferFinish(x, FILEXFER_E_PROTOCOL);
      } else if (written == 0) {
         FileXferFinish(x, FILEXFER_E_FAILED);
      } else {
         // The guest's count is not taken beyond what was sent: if it claims 5000 for a 4096-byte
         // write, the offset moves by 4096 and no host bytes are skipped. A smaller count moves it
         // less, and the rest is read again.
         uint32_t n = written < x->lastRequested ? written : x->lastRequested;
         x->copied += n;
         x->offset += n;
         if (!FileXferProgress(x, nullptr, 0)) {
            FileXferFinish(x, FILEXFER_E_FAILED);
            return;
         }
         SendWrite(x);
      }
      return;
   }
   case FXSTEP_CLOSE:
      SendSetAttrs(x);
      return;
   case FXSTEP_SET_ATTR:
      if (FileXferFallBack(status, &x->opSetAttr)) {
         SendSetAttrs(x);
         return;
      }
      if (status != 0) {
         Log_Message("FileXfer: attributes of a guest item not set (%u).\n", status);
      }
      FileXferProcessNext(x);
      return;
   case FXSTEP_CREATE_DIR:
      if (status == 0) {
         SendSetAttrs(x);
      } else if (status == FILEXFER_E_EXISTS) {
         // The status says only that something has this name. The copy may go on into a directory,
         // but a file there must end it, so the kind is fetched first.
         FileXferSendGetAttrs(x, x->current->guestName, FXSTEP_DIR_ATTR);
      } else {
         FileXferFinish(x, (int)status);
      }
      return;
   case FXSTEP_DIR_ATTR: {
      FileXferAttrs a;
      if (FileXferFallBack(status, &x->opGetAttr)) {
         FileXferSendGetAttrs(x, x->current->guestName, FXSTEP_DIR_ATTR);
         return;
      }
      if (status != 0) {
         FileXferFinish(x, (int)status);
         return;
      }
      int rc = FileXferParseAttrs(x, r, length, &a, nullptr);
      if (rc != FILEXFER_OK) {
         FileXferFinish(x, rc);
      } else if (a.kind != FXKIND_DIR) {
         FileXferFinish(x, FILEXFER_E_EXISTS);
      } else {
         SendSetAttrs(x);
      }
      return;
   }
   default:
      FileXferFinish(x, FILEXFER_E_PROTOCOL);
      return;
   }
}

/*
 * fileXferFromGuest.cpp --
 *
 *    Guest to host: each item's attributes are fetched and directories
 *    are searched remotely into the queue; each file is created on the
 *    host and read from the guest in 61,440-byte reads (4096 after the
 *    guest refused the newer read); each directory is made on the host.
 *    Existing host destinations go through the overwrite rule.
 *
 *    Names the guest supplies are joined onto host paths only when they
 *    are single components (no separator of either kind, no NUL, not "."
 *    or ".."), and every host path is checked to lie under the
 *    destination before anything is made there. Symbolic links are
 *    never followed or made on the host.
 */
#include "qor/tools/fileXferInt.h"

#include "log/log.h"
#include "unicode/unicode.h"
#include "user/msg.h"
#include "user/util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

/* The path with "." and empty components dropped and ".." applied (lexically). */
std::string
Normalize(const std::string &path)
{
   // Walks the path one slash at a time, keeping a stack of components: "/a/./b//../c" pushes a
   // and b, pops b at "..", pushes c and comes out as "/a/c". A ".." with nothing left to pop is
   // dropped, so "/.." gives "/". The file system is not consulted, so links in the path are not
   // resolved.
   std::vector<std::string> parts;
   size_t at = 0;
   while (at <= path.size()) {
      size_t end = path.find('/', at);
      if (end == std::string::npos) {
         end = path.size();
      }
      std::string part = path.substr(at, end - at);
      if (part == "..") {
         if (!parts.empty()) {
            parts.pop_back();
         }
      } else if (!part.empty() && part != ".") {
         parts.push_back(part);
      }
      // When the last component ends at path.size(), this puts at one past it and ends the loop;
      // an empty path makes one pass with an empty part.
      at = end + 1;
   }
   // Only a leading slash is kept. A trailing one is lost, which lets UnderDestination compare
   // both paths in the same form.
   std::string out = path.empty() || path[0] != '/' ? "" : "/";
   for (size_t i = 0; i < parts.size(); i++) {
      out += (i > 0 ? "/" : "") + parts[i];
   }
   return out;
}

/* Whether path is the transfer's destination or lies below it. */
bool
UnderDestination(const FileXfer *x, const std::string &path)
{
   std::string root = Normalize(x->destination);
   std::string p = Normalize(path);
   // In the single-item form the item itself is written at the destination path, so equality is
   // accepted. In the list form the destination is the directory that holds the items, and no
   // entry may take its place.
   if (!x->listForm && p == root) {
      return true;
   }
   // The added slash makes the prefix test stop at a component boundary: with root "/tmp/out", the
   // path "/tmp/outer/f" must not match. The root directory already ends in its slash.
   if (root != "/") {
      root += "/";
   }
   return p.size() > root.size() && p.compare(0, root.size(), root) == 0;
}

// Opens the search of the directory on top of dirs, so PushDir must have pushed it first.
void
SendSearchOpen(FileXfer *x)
{
   FileXferRequest q(&x->packet, FXOP_SEARCH_OPEN);
   q.Name(x->dirs.back().name);
   FileXferSend(x, q, FXSTEP_SEARCH_OPEN, true);
}

// Asks for one entry of the innermost directory. The index is the number of entries already taken
// from it, kept beside its handle so that a search can be resumed after a subdirectory was walked.
void
SendSearchRead(FileXfer *x)
{
   FileXferRequest q(&x->packet, x->opSearchRead);
   q.U32(x->dirs.back().handle);
   q.U32(x->dirs.back().index);
   FileXferSend(x, q, FXSTEP_SEARCH_READ, false);
}

// Asks for the next block at x->offset. OnRead calls it again after writing a block, so one read
// is in flight at a time.
void
SendRead(FileXfer *x)
{
   bool v3 = x->opRead == FXOP_READ_V3;
   uint32_t size = v3 ? FILEXFER_LARGE_DATA : FILEXFER_SMALL_DATA;
   FileXferRequest q(&x->packet, x->opRead);
   q.U32((uint32_t)x->guestHandle);
   q.U64(x->offset);
   q.U32(size);
   // The newer read carries two more 32-bit fields, sent as zero; the older request ends at the
   // size.
   if (v3) {
      q.U32(0);
      q.U32(0);
   }
   // Set before the send because the record may be gone after it. OnRead uses it as the upper
   // limit for the size the guest reports.
   x->lastRequested = size;
   FileXferSend(x, q, FXSTEP_READ, false);
}

/* Starts the search of a guest directory whose host directory is hostDir. */
void
PushDir(FileXfer *x, const std::string &guestName, const std::string &hostDir)
{
   // A new search starts at index 0. Its handle is filled in when the search-open reply arrives.
   // The trailing slash on currentDir is relied on by OnSearchRead, which appends bare entry names
   // to it.
   FileXferGuestDir d;
   d.name = guestName;
   x->dirs.push_back(d);
   x->currentDir = hostDir + "/";
   SendSearchOpen(x);
}

/* Cuts the last component (and its separator) from the current host directory. */
void
PopDir(FileXfer *x)
{
   // Must mirror PushDir, dropping one directory from both the stack and the host path: "/h/a/b/"
   // is trimmed to "/h/a/b" and then cut after the last slash to "/h/a/".
   x->dirs.pop_back();
   std::string &d = x->currentDir;
   while (!d.empty() && d.back() == '/') {
      d.pop_back();
   }
   size_t cut = d.rfind('/');
   d.erase(cut == std::string::npos ? 0 : cut + 1);
}

// Turns the attributes of one requested item into a queue entry. A file or link leads straight to
// the next item; a directory is searched to its end first, and the search-close step then fetches
// the next item.
void
OnTopAttrs(FileXfer *x, uint32_t status, FileXferReply &r, size_t length)
{
   // FileXferFetchNext has already advanced nextFetch, so the item being answered is the one
   // before it. The same item is asked for again with the older operation.
   if (FileXferFallBack(status, &x->opGetAttr)) {
      FileXferSendGetAttrs(x, x->fetchList[x->nextFetch - 1], FXSTEP_TOP_ATTR);
      return;
   }
   if (status != 0) {
      FileXferFinish(x, (int)status);
      return;
   }
   FileXferAttrs a;
   std::string link;
   int rc = FileXferParseAttrs(x, r, length, &a, &link);
   if (rc != FILEXFER_OK) {
      FileXferFinish(x, rc);
      return;
   }
   const std::string &guest = x->fetchList[x->nextFetch - 1];
   std::string host = x->destination;
   // In the list form the host name comes from the guest name's last component, so "C:", "Users",
   // "a.txt" lands at destination + "/a.txt". A guest root such as "/" has an empty last component
   // and is refused.
   if (x->listForm) {
      std::string_view last = FileXfer_LastComponent(guest);
      if (!FileXfer_IsSafeEntryName(last)) {
         FileXferFinish(x, FILEXFER_E_NAME);
         return;
      }
      host += "/";
      host += last;
   }
   if (host.size() > FILEXFER_MAX_TOP_PATH) {
      FileXferFinish(x, FILEXFER_E_NAME);
      return;
   }
   FileXferEntry *e = FileXferAddEntry(x, host, guest, (int)a.kind);
   e->attrs = a;
   if (a.kind == FXKIND_LINK) {
      e->linkTarget = link;
   } else if (a.kind == FXKIND_FILE) {
      x->total += a.size;
   } else {
      PushDir(x, guest, host);
      return;
   }
   FileXferFetchNext(x);
}

// Handles one directory entry, then asks for the next, descends, or closes the search. The walk is
// depth first and is driven by the replies alone, without recursion.
void
OnSearchRead(FileXfer *x, uint32_t status, FileXferReply &r, size_t length)
{
   if (FileXferFallBack(status, &x->opSearchRead)) {
      SendSearchRead(x);
      return;
   }
   if (status != 0) {
      FileXferFinish(x, (int)status);
      return;
   }
   bool v2 = x->opSearchRead == FXOP_SEARCH_READ_V2;
   FileXferAttrs a;
   std::string name;
   // The two versions lay out attributes differently, so the reader must match the operation in
   // use, which FileXferFallBack may have just switched.
   if (length < FileXfer_MinReply(x->opSearchRead) || !(v2 ? r.AttrsV2(&a) : r.AttrsV1(&a)) ||
       !r.Name(&name)) {
      FileXferFinish(x, FILEXFER_E_PROTOCOL);
      return;
   }
   FileXferGuestDir &d = x->dirs.back();
   // An empty name marks the end of the directory. The stack is popped only when the close is
   // answered.
   if (name.empty()) {
      FileXferRequest q(&x->packet, FXOP_SEARCH_CLOSE);
      q.U32(d.handle);
      FileXferSend(x, q, FXSTEP_SEARCH_CLOSE, false);
      return;
   }
   // Counted before the "." and ".." test; otherwise a skipped entry would be requested again
   // without end.
   d.index++;
   if (name == "." || name == "..") {
      SendSearchRead(x);
      return;
   }
   if (!FileXfer_IsSafeEntryName(name)) {
      Log_Message("FileXfer: a guest entry name was refused.\n");
      FileXferFinish(x, FILEXFER_E_NAME);
      return;
   }
   // The codec copies the kind as it came, so the range is checked here before it is stored in an
   // entry.
   if (a.kind > FXKIND_LINK) {
      FileXferFinish(x, FILEXFER_E_PROTOCOL);
      return;
   }
   std::string host = x->currentDir + name;
   std::string guest = d.name;
   // Protocol names separate components with NUL. A guest root has an empty name and gets no
   // separator, so its child "etc" is named just "etc".
   if (!guest.empty()) {
      guest.push_back('\0');
   }
   guest += name;
   if (host.size() > FILEXFER_MAX_NAME || guest.size() > FILEXFER_MAX_NAME ||
       !UnderDestination(x, host)) {
      FileXferFinish(x, FILEXFER_E_NAME);
      return;
   }
   FileXferEntry *e = FileXferAddEntry(x, host, guest, (int)a.kind);
   e->attrs = a;
   if (a.kind == FXKIND_DIR) {
      // Pushing may move the elements of dirs, so the reference d must not be used after this
      // call. The names passed are local copies.
      PushDir(x, guest, host);
      return;
   }
   x->total += a.size;
   SendSearchRead(x);
}

void
OnRead(FileXfer *x, uint32_t status, FileXferReply &r, size_t length)
{
   if (FileXferFallBack(status, &x->opRead)) {
      SendRead(x);
      return;
   }
   if (status != 0) {
      FileXferFinish(x, (int)status);
      return;
   }
   uint32_t size;
   const uint8_t *bytes;
   // The newer reply has eight more bytes between the size and the data, skipped here. A size
   // above the request is refused before the data is taken.
   if (length < FileXfer_MinReply(x->opRead) || !r.U32(&size) ||
       (x->opRead == FXOP_READ_V3 && !r.Skip(8)) || size > x->lastRequested ||
       !r.Bytes(size, &bytes)) {
      FileXferFinish(x, FILEXFER_E_PROTOCOL);
      return;
   }
   // Zero bytes mean end of file. A file of 100,000 bytes arrives as 61,440 at offset 0, 38,560 at
   // 61,440, and an empty reply at 100,000.
   if (size == 0) {
      FileXferSendClose(x, FXSTEP_CLOSE);
      return;
   }
   // pwrite may take only part of the block, so the rest is written again from where it stopped;
   // an interrupted call is repeated. A result of 0 sets no errno and is reported as a full disk.
   size_t done = 0;
   while (done < size) {
      ssize_t n = pwrite(x->hostFd, bytes + done, size - done, (off_t)(x->offset + done));
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         FileXferFailHost(x, n < 0 ? errno : ENOSPC, x->current->hostPath);
         return;
      }
      done += (size_t)n;
   }
   x->offset += size;
   x->copied += size;
   if (!FileXferProgress(x, nullptr, 0)) {
      FileXferFinish(x, FILEXFER_E_FAILED);
      return;
   }
   SendRead(x);
}

/* The overwrite rule for an existing host destination: true to go on writing it. */
enum { OVERWRITE_YES, OVERWRITE_SKIP, OVERWRITE_STOP };

int
OverwriteRule(FileXfer *x, FileXferEntry *e)
{
   // The order of the tests ranks the options: overwrite wins over skip, and skip over quiet. The
   // user is asked only when none of the three is set.
   if (x->options & FILEXFER_OVERWRITE) {
      return OVERWRITE_YES;
   }
   if (x->options & FILEXFER_SKIP_EXISTING) {
      return OVERWRITE_SKIP;
   }
   if (x->options & FILEXFER_QUIET) {
      return OVERWRITE_STOP;
   }
   static const char *const choices[] = {
      "@&!*@*@(qor.fileXfer.overwrite)Overwrite",
      "@&!*@*@(qor.fileXfer.overwriteAll)Overwrite all",
      "@&!*@*@(qor.fileXfer.skip)Skip",
      "@&!*@*@(button.cancel)Cancel",
      nullptr,
   };
   char *shown = nullptr;
   // Only a path that is not valid UTF-8 is escaped for display; otherwise shown stays null and
   // the path is used as it is.
   if (!Unicode_IsBufferValid(e->hostPath.data(), (UnicodeIndex)e->hostPath.size(),
                              STRING_ENCODING_UTF8)) {
      shown = Unicode_EscapeBuffer(e->hostPath.data(), (UnicodeIndex)e->hostPath.size(),
                                   STRING_ENCODING_UTF8);
   }
   FileXferProgress(x, nullptr, 2);
   int answer = Msg_QuestionF(choices, 0, "@&!*@*@(qor.fileXfer.exists)\"%s\" exists already. "
                              "Overwrite it?", shown != nullptr ? shown : e->hostPath.c_str());
   free(shown);
   FileXferProgress(x, e->hostPath.c_str(), 0);
   // The answer is an index into choices, so the cases must follow that array's order. "Overwrite
   // all" sets the option on the transfer, and later entries then return at the first test above
   // without a question.
   switch (answer) {
   case 0:
      return OVERWRITE_YES;
   case 1:
      x->options |= FILEXFER_OVERWRITE;
      return OVERWRITE_YES;
   case 2:
      return OVERWRITE_SKIP;
   case 3:
      return OVERWRITE_STOP;
   default:
      Log_Message("FileXfer: unexpected answer %d to the overwrite question.\n", answer);
      return OVERWRITE_STOP;
   }
}

}  // namespace

void
FileXferFetchNext(FileXfer *x)
{
   // Advancing before the send leaves nextFetch - 1 as the item in flight, which OnTopAttrs
   // depends on.
   if (x->nextFetch < x->fetchList.size()) {
      const std::string &guest = x->fetchList[x->nextFetch++];
      FileXferSendGetAttrs(x, guest, FXSTEP_TOP_ATTR);
      return;
   }
   // The list form has started its progress already, in FileXfer_GuestToHostList; the single form
   // starts it here, once the total is known.
   if (!x->listForm) {
      FileXferProgressStart(x);
   }
   FileXferProcessNext(x);
}

void
FileXfer_GuestToHost(const char *hostDest, const char *guestPath, FileXferSendFn send,
                     GuestCmdStatus *status, FileXferDoneFn done, void *data, void *data2,
                     uint32_t options)
{
   // The record is created before the arguments are checked, so that bad ones also end through
   // FileXferFinish.
   FileXfer *x = FileXferCreate(1, send, status, done, data, data2, options);
   std::string guest;
   if (hostDest == nullptr || *hostDest == '\0' ||
       !FileXfer_GuestNameFromPath(guestPath, options & FILEXFER_WINDOWS_GUEST, &guest)) {
      FileXferFinish(x, FILEXFER_E_NAME);
      return;
   }
   x->destination = hostDest;
   x->fetchList.push_back(guest);
   FileXferFetchNext(x);
}

void
FileXfer_GuestToHostList(const char *hostDir, const char *guestNames, FileXferSendFn send,
                         GuestCmdStatus *status, FileXferDoneFn done, void *data, void *data2,
                         uint32_t options)
{
   FileXfer *x = FileXferCreate(1, send, status, done, data, data2, options);
   x->listForm = true;
   // guestNames is a run of NUL-terminated paths ended by an empty one, such as "/a", "/b", "".
   // One bad path ends the whole transfer before a host directory is made.
   for (const char *p = guestNames; p != nullptr && *p != '\0'; p += strlen(p) + 1) {
      std::string guest;
      if (!FileXfer_GuestNameFromPath(p, options & FILEXFER_WINDOWS_GUEST, &guest)) {
         FileXferFinish(x, FILEXFER_E_NAME);
         return;
      }
      x->fetchList.push_back(guest);
   }
   if (x->fetchList.empty()) {
      FileXferFinish(x, FILEXFER_E_NAME);
      return;
   }
   if (hostDir != nullptr && *hostDir != '\0') {
      x->destination = hostDir;
      if (mkdir(hostDir, 0700) != 0) {
         struct stat st;
         // An existing directory is accepted. lstat does not follow links, so a link to a
         // directory is refused as a destination.
         if (errno != EEXIST || lstat(hostDir, &st) != 0 || !S_ISDIR(st.st_mode)) {
            FileXferFinish(x, FILEXFER_E_NOT_FOUND);
            return;
         }
      }
   } else {
      char *tmp = Util_GetSafeTmpDir(true);
      std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/fileXfer-XXXXXX";
      free(tmp);
      // mkdtemp replaces the X's in place and creates the directory, so pattern holds the real
      // name only after it succeeds.
      if (mkdtemp(pattern.data()) == nullptr) {
         FileXferFinish(x, FILEXFER_E_NOT_FOUND);
         return;
      }
      x->destination = pattern;
   }
   FileXferProgressStart(x);
   FileXferFetchNext(x);
}

void
FileXferFromGuestEntry(FileXfer *x, FileXferEntry *e)
{
   // Checked again for each entry right before the host is touched, which also covers top-level
   // items that OnTopAttrs queued without this test.
   if (!UnderDestination(x, e->hostPath)) {
      FileXferFinish(x, FILEXFER_E_NAME);
      return;
   }
   struct stat st;
   // lstat makes a link count as existing even when its target is missing, so the overwrite rule
   // applies to the link itself.
   bool exists = lstat(e->hostPath.c_str(), &st) == 0;
   if (exists) {
      switch (OverwriteRule(x, e)) {
      case OVERWRITE_SKIP:
         if (e->kind == FXKIND_DIR) {
            // The trailing slash limits the prefix to what lies below the directory: skipping
            // "/h/a" must not match "/h/ab".
            x->skipPrefix = e->hostPath + "/";
         }
         FileXferProcessNext(x);
         return;
      case OVERWRITE_STOP:
         FileXferFinish(x, FILEXFER_E_EXISTS);
         return;
      default:
         break;
      }
   }
   if (e->kind == FXKIND_DIR) {
      if (mkdir(e->hostPath.c_str(), 0700) == 0) {
         // Set only when mkdir made the directory; one that was there before and is merged into
         // keeps created false.
         e->created = true;
      } else if (errno != EEXIST) {
         FileXferFailText(x, FILEXFER_E_ACCESS, strerror(errno), e->hostPath);
         return;
      } else if (lstat(e->hostPath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
         FileXferFailText(x, FILEXFER_E_EXISTS, "it exists and is not a directory",
                          e->hostPath);
         return;
      }
      FileXferSendGetAttrs(x, e->guestName, FXSTEP_DIR_ATTR);
      return;
   }
   if (exists && S_ISLNK(st.st_mode) && unlink(e->hostPath.c_str()) != 0) {
      // A link is replaced, never written through.
      FileXferFailHost(x, errno, e->hostPath);
      return;
   }
   // The open request allows a shorter name than the other limit does. Testing it before open()
   // avoids creating a host file for a name that cannot be sent.
   if (e->guestName.size() > FILEXFER_MAX_OPEN_NAME) {
      FileXferFinish(x, FILEXFER_E_NAME);
      return;
   }
   // O_NOFOLLOW makes the open fail if a link appears at this name after the lstat above. The mode
   // stays private to the owner until the guest's attributes are applied after the close.
   x->hostFd = open(e->hostPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                    0600);
   if (x->hostFd < 0) {
      FileXferFailHost(x, errno, e->hostPath);
      return;
   }
   // st is filled only when exists is true, so the order of the two tests matters. A replaced link
   // counts as a new file.
   e->created = !exists || S_ISLNK(st.st_mode);
   FileXferSendOpen(x, false);
}

// Continues the transfer from the step that the reply answers. Each case sends the next request,
// moves on to another entry or item, or ends the transfer.
void
FileXferFromGuestReply(FileXfer *x, FileXferStep step, uint32_t status, FileXferReply &r,
                       size_t length)
{
   switch (step) {
   case FXSTEP_TOP_ATTR:
      OnTopAttrs(x, status, r, length);
      return;
   case FXSTEP_SEARCH_OPEN: {
      uint32_t handle;
      if (FileXferReplyHandle(x, status, r, length, &handle)) {
         x->dirs.back().handle = handle;
         SendSearchRead(x);
      }
      return;
   }
   case FXSTEP_SEARCH_READ:
      OnSearchRead(x, status, r, length);
      return;
   case FXSTEP_SEARCH_CLOSE:
      // The parent's handle and index are still on the stack, so its search goes on with the entry
      // after the finished subdirectory. An empty stack means the top-level item is complete.
      PopDir(x);
      if (!x->dirs.empty()) {
         SendSearchRead(x);
      } else {
         FileXferFetchNext(x);
      }
      return;
   case FXSTEP_OPEN:
      if (FileXferTakeOpenFile(x, status, r, length)) {
         SendRead(x);
      }
      return;
   case FXSTEP_READ:
      OnRead(x, status, r, length);
      return;
   case FXSTEP_CLOSE:
      // The attributes are applied by path after the last write and the close, since a later write
      // would change the file's times again.
      close(x->hostFd);
      x->hostFd = -1;
      FileXferApplyAttrs(x->current->hostPath, x->current->attrs);
      FileXferProcessNext(x);
      return;
   case FXSTEP_DIR_ATTR: {
      if (FileXferFallBack(status, &x->opGetAttr)) {
         FileXferSendGetAttrs(x, x->current->guestName, FXSTEP_DIR_ATTR);
         return;
      }
      if (status != 0) {
         FileXferFinish(x, (int)status);
         return;
      }
      FileXferAttrs a;
      int rc = FileXferParseAttrs(x, r, length, &a, nullptr);
      if (rc != FILEXFER_OK) {
         FileXferFinish(x, rc);
      } else if (a.kind == FXKIND_LINK) {
         FileXferFinish(x, FILEXFER_E_NOT_SUPPORTED);
      } else {
         FileXferApplyAttrs(x->current->hostPath, a);
         FileXferProcessNext(x);
      }
      return;
   }
   // The remaining steps belong to the other direction or to no request, so a reply to them here
   // is a protocol error.
   default:
      FileXferFinish(x, FILEXFER_E_PROTOCOL);
      return;
   }
}

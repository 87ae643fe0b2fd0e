/*
 * fileXferInt.h --
 *
 *    What the file transfer's files share: the transfer record, its
 *    entries, the packet codec (fileXferPacket.cpp), the steps common to
 *    both directions (fileXfer.cpp) and each direction's own steps
 *    (fileXferToGuest.cpp, fileXferFromGuest.cpp).
 */
#pragma once

#include "qor/tools/fileXfer.h"

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

enum {
   FILEXFER_PACKET_SIZE = 0xF800,
   FILEXFER_MAX_NAME = 6144,        /* a guest name or host path */
   FILEXFER_MAX_OPEN_NAME = 6121,   /* a guest name in an open request */
   FILEXFER_MAX_TOP_PATH = 260,     /* a guest-to-host item's host path */
   FILEXFER_SMALL_DATA = 4096,
   FILEXFER_LARGE_DATA = 61440,
};

/* Packet operations. */
enum : uint32_t {
   FXOP_OPEN = 0,
   FXOP_READ = 1,
   FXOP_WRITE = 2,
   FXOP_CLOSE = 3,
   FXOP_SEARCH_OPEN = 4,
   FXOP_SEARCH_READ = 5,
   FXOP_SEARCH_CLOSE = 6,
   FXOP_GET_ATTR = 7,
   FXOP_SET_ATTR = 8,
   FXOP_CREATE_DIR = 9,
   FXOP_GET_ATTR_V2 = 15,
   FXOP_SET_ATTR_V2 = 16,
   FXOP_SEARCH_READ_V2 = 17,
   FXOP_READ_V3 = 25,
   FXOP_WRITE_V3 = 26,
};

enum : uint32_t { FILEXFER_REQUEST_ID = 0x80000000u };

/* Fields of the version-2 attribute mask. */
enum : uint64_t {
   FXATTR_VALID = 0x1,
   FXATTR_CREATE_TIME = 0x4,
   FXATTR_ACCESS_TIME = 0x8,
   FXATTR_WRITE_TIME = 0x10,
   FXATTR_CHANGE_TIME = 0x20,
   FXATTR_SPECIAL = 0x40,
   FXATTR_OWNER = 0x80,
   FXATTR_GROUP = 0x100,
   FXATTR_OTHER = 0x200,
   FXATTR_FROM_V1 = 0xBF,
};

enum { FXKIND_FILE = 0, FXKIND_DIR = 1, FXKIND_LINK = 2 };

enum { FXATTR_V1_SIZE = 45, FXATTR_V2_SIZE = 104 };

/* Attributes in version-2 form; times in 100 ns since 1601, 0 unknown. */
struct FileXferAttrs {
   uint64_t mask;
   uint32_t kind;
   uint64_t size;
   uint64_t times[4];  /* creation, access, write, change */
   uint8_t special, owner, group, other;
};

struct FileXferEntry {
   std::string hostPath;
   std::string guestName;  /* protocol form */
   bool created = false;
   FileXferAttrs attrs{};
   std::string linkTarget;
   int kind = FXKIND_FILE;
};

struct FileXferGuestDir {
   std::string name;
   uint32_t handle = 0;
   uint32_t index = 0;
};

/* What a reply, when it arrives, is the answer to. */
enum FileXferStep {
   FXSTEP_NONE,
   FXSTEP_TOP_ATTR,      /* guest to host: an item's attributes */
   FXSTEP_SEARCH_OPEN,
   FXSTEP_SEARCH_READ,
   FXSTEP_SEARCH_CLOSE,
   FXSTEP_OPEN,
   FXSTEP_WRITE,
   FXSTEP_READ,
   FXSTEP_CLOSE,
   FXSTEP_CREATE_DIR,
   FXSTEP_DIR_ATTR,      /* an existing or new directory's attributes */
   FXSTEP_SET_ATTR,
   FXSTEP_FINISH_CLOSE,  /* the guest handle closed before the end */
};

struct FileXfer {
   std::deque<FileXferEntry *> queue;
   std::vector<FileXferEntry *> created;
   std::vector<FileXferGuestDir> dirs;
   FileXferEntry *current = nullptr;
   std::string currentDir;  /* guest to host: the host directory of the current search */
   int hostFd = -1;
   int32_t guestHandle = -1;
   uint64_t total = 0, copied = 0, offset = 0;
   uint32_t lastRead = 0;
   int direction = 0;  /* 0 host to guest, 1 guest to host */
   std::vector<uint8_t> packet;
   uint32_t options = 0;
   std::vector<std::string> fetchList;  /* guest to host: guest names (protocol form) */
   size_t nextFetch = 0;
   bool listForm = false;
   std::string destination;  /* guest to host: the host destination (path or directory) */
   FileXferSendFn send = nullptr;
   GuestCmdStatus *status = nullptr;
   FileXferDoneFn done = nullptr;
   void *data = nullptr, *data2 = nullptr;
   bool doneCalled = false;
   bool processing = false;  /* the queue's processing has begun */
   bool deleteOutput = false;
   int delayedStatus = 0;
   std::string skipPrefix;
   std::string errorText, errorFile;
   uint32_t opGetAttr = FXOP_GET_ATTR_V2, opSetAttr = FXOP_SET_ATTR_V2,
            opSearchRead = FXOP_SEARCH_READ_V2, opRead = FXOP_READ_V3, opWrite = FXOP_WRITE_V3;
   FileXferStep step = FXSTEP_NONE;
   uint32_t lastRequested = 0;  /* bytes asked for by the write or read in flight */
   /* progress */
   bool progressShown = false;
   int64_t lastUpdateUs = 0;
   int lastPercent = -1;
   int lastKind = -1;
};

/* --- the packet codec (fileXferPacket.cpp) --- */

/* A request being built in x->packet. */
class FileXferRequest {
public:
   FileXferRequest(std::vector<uint8_t> *packet, uint32_t op);
   void U8(uint8_t v);
   void U32(uint32_t v);
   void U64(uint64_t v);
   void Bytes(const void *bytes, size_t length);
   void Zeros(size_t count);
   /* Counts count bytes already written in place after what was built. */
   void Skip(size_t count);
   void Name(std::string_view name);  /* length, bytes, NUL */
   void AttrsV1(const FileXferAttrs &a);
   void AttrsV2(const FileXferAttrs &a);
   /* Room left in the packet buffer. */
   size_t Room() const;
   size_t Length() const { return length_; }
   uint8_t *Data() { return packet_->data(); }
   bool Overflowed() const { return overflow_; }

private:
   std::vector<uint8_t> *packet_;
   size_t length_ = 0;
   bool overflow_ = false;
};

/* A reply being read; every read past the end fails. */
class FileXferReply {
public:
   FileXferReply(const char *bytes, size_t length) : p_((const uint8_t *)bytes), n_(length) {}
   bool U8(uint8_t *v);
   bool U32(uint32_t *v);
   bool U64(uint64_t *v);
   bool Skip(size_t count);
   bool Bytes(size_t count, const uint8_t **at);
   /* A name field: length, bytes, NUL; false when it passes the reply. */
   bool Name(std::string *name);
   bool AttrsV1(FileXferAttrs *a);
   bool AttrsV2(FileXferAttrs *a);
   size_t Left() const { return n_ - at_; }

private:
   const uint8_t *p_;
   size_t n_;
   size_t at_ = 0;
};

/* The least size of the reply to op (the header included). */
size_t FileXfer_MinReply(uint32_t op);

/* The older number of a version-2 or version-3 operation; 0 for the others. */
uint32_t FileXfer_OlderOp(uint32_t op);

/*
 * A guest path in protocol form (components separated by NUL bytes);
 * false for a path of the wrong syntax or a name too long.
 */
bool FileXfer_GuestNameFromPath(const char *path, bool windows, std::string *name);

/* The last component of a protocol-form name. */
std::string_view FileXfer_LastComponent(std::string_view name);

/* Whether a guest directory entry's name may be joined onto a host path. */
bool FileXfer_IsSafeEntryName(std::string_view name);

/* The transfer status for a host errno value. */
int FileXfer_StatusOfErrno(int error);

/* --- steps common to both directions (fileXfer.cpp) --- */

FileXfer *FileXferCreate(int direction, FileXferSendFn send, GuestCmdStatus *status,
                         FileXferDoneFn done, void *data, void *data2, uint32_t options);
/* Sends the request; after it the record may be gone. */
void FileXferSend(FileXfer *x, FileXferRequest &request, FileXferStep step, bool timeout);
/* Ends the transfer with status (the completion, roll-back and messages). */
void FileXferFinish(FileXfer *x, int status);
/* Ends it with a host error: the text and the file name are posted. */
void FileXferFailHost(FileXfer *x, int error, const std::string &path);
void FileXferFailText(FileXfer *x, int status, const char *text, const std::string &path);
/* Takes the next entry of the queue (the whole step 1-5). */
void FileXferProcessNext(FileXfer *x);
FileXferEntry *FileXferAddEntry(FileXfer *x, std::string hostPath, std::string guestName,
                                int kind);
/* Shows progress for text (NULL: the numbers only); false when the user cancelled. */
bool FileXferProgress(FileXfer *x, const char *text, int kind);
void FileXferProgressStart(FileXfer *x);
/* The host attributes of path (lstat). */
bool FileXferHostAttrs(const std::string &path, FileXferAttrs *a);
/* Applies guest attributes to a host file or directory. */
void FileXferApplyAttrs(const std::string &path, const FileXferAttrs &a);
/* Sends get-attributes for a guest name (the operation in use). */
void FileXferSendGetAttrs(FileXfer *x, const std::string &guestName, FileXferStep step);
/*
 * Reads a get-attributes reply of the operation in use (after its
 * header): the attributes and, for version 2, the link target; a status
 * (7 for a short reply, a mask without bit 0 or an unknown kind).
 */
int FileXferParseAttrs(FileXfer *x, FileXferReply &r, size_t length, FileXferAttrs *a,
                       std::string *linkTarget);
/*
 * The handle of an open or search-open reply; false when the transfer was
 * finished instead (the guest's status, or 7 for a short reply).
 */
bool FileXferReplyHandle(FileXfer *x, uint32_t status, FileXferReply &r, size_t length,
                         uint32_t *handle);
/*
 * Takes the handle of the current entry's open reply as the transfer's guest
 * file, at offset 0; false when the transfer was finished instead (as
 * FileXferReplyHandle).
 */
bool FileXferTakeOpenFile(FileXfer *x, uint32_t status, FileXferReply &r, size_t length);
/* Whether a refused newer operation falls back on its older number (*op switched). */
bool FileXferFallBack(uint32_t status, uint32_t *op);
/* Sends open for the current entry's guest name: for writing (host to guest) or reading. */
void FileXferSendOpen(FileXfer *x, bool write);
/* Sends close for the open guest handle. */
void FileXferSendClose(FileXfer *x, FileXferStep step);
/* The reply's header checks; false when the transfer was finished. */
bool FileXferCheckHeader(FileXfer *x, bool success, const char *answer, size_t length,
                         uint32_t *status);

/* --- each direction's steps --- */

void FileXferToGuestEntry(FileXfer *x, FileXferEntry *e);
void FileXferToGuestReply(FileXfer *x, FileXferStep step, uint32_t status, FileXferReply &r,
                          size_t length);
void FileXferFromGuestEntry(FileXfer *x, FileXferEntry *e);
void FileXferFromGuestReply(FileXfer *x, FileXferStep step, uint32_t status, FileXferReply &r,
                            size_t length);
/* Guest to host: the next item of the list, or the queue when none is left. */
void FileXferFetchNext(FileXfer *x);

/*
 * floppyPass.cpp --
 *
 *    The floppy controller's pass-through back end over the host's floppy
 *    driver (contract and states in floppyPass.h).
 */
#include "qor/devices/legacy/floppyPass.h"

#include <fcntl.h>
#include <linux/fd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "log/log.h"
#include "qor/state/checkpoint.h"

struct FloppyPassDrive {
   uint32_t unit;
   int fd;
   int state;                  /* FLOPPYPASS_* */
   bool writable;
   bool changed;               /* a new medium since the last refresh that asked */
   int32_t generation;         /* the driver's medium generation last seen; -1 unknown */
   int32_t sectorsPerTrack, heads, cylinders;
   char path[512];
   FloppyImgHeld held;         /* the completion for the next poll */
};

namespace {

const uint32_t kSector = 512;

int HostOpen(const char *path, int flags) { return open(path, flags | O_CLOEXEC); }
int HostIoctl(int fd, unsigned long request, void *arg) { return ioctl(fd, request, arg); }
ssize_t HostPread(int fd, void *b, size_t n, off_t at) { return pread(fd, b, n, at); }
ssize_t HostPwrite(int fd, const void *b, size_t n, off_t at) { return pwrite(fd, b, n, at); }
int HostClose(int fd) { return close(fd); }

const FloppyPassHost kHost = {HostOpen, HostIoctl, HostPread, HostPwrite, HostClose};
const FloppyPassHost *host = &kHost;

bool
Gone(int err)
{
   return err == ENODEV || err == ENXIO || err == EBADF;
}

/* The floppy type index of a geometry, as the image back end numbers them. */
int32_t
TypeIndex(int32_t spt)
{
   return spt >= 36 ? 1 : spt == 15 ? 2 : spt == 9 ? 3 : 0;
}

/* The medium's geometry from the driver; false when it has none (no medium). */
bool
LearnGeometry(FloppyPassDrive *p)
{
   struct floppy_struct g{};
   if (host->ioctl(p->fd, FDGETPRM, &g) != 0 || g.sect == 0 || g.head == 0 || g.track == 0) {
      return false;
   }
   p->sectorsPerTrack = (int32_t)g.sect;
   p->heads = (int32_t)g.head;
   p->cylinders = (int32_t)g.track;
   return true;
}

/* The driver's drive state; false (errno kept) when the node fails. */
bool
PollDrive(FloppyPassDrive *p, struct floppy_drive_struct *s)
{
   memset(s, 0, sizeof *s);
   return host->ioctl(p->fd, FDPOLLDRVSTAT, s) == 0;
}

void
Lose(FloppyPassDrive *p, int err)
{
   if (p->state != FLOPPYPASS_LOST) {
      Log_Message("FLOPPY%u: the host drive \"%s\" is gone (%s).\n", p->unit, p->path,
                  strerror(err));
   }
   p->state = FLOPPYPASS_LOST;
}

/*
 * The result bytes of a transfer of sectors from the command's C, H, R:
 * ST0, ST1, ST2 (st1 set: an abnormal termination), then the address the
 * controller stands at afterwards, and N.
 */
void
FillResult(const FloppyPassDrive *p, const uint8_t *cmd, uint8_t *res, uint8_t st1,
           uint32_t sectors)
{
   uint32_t spt = p->sectorsPerTrack > 0 ? (uint32_t)p->sectorsPerTrack : 1;
   uint32_t heads = p->heads > 0 ? (uint32_t)p->heads : 1;
   uint32_t c = cmd[2], h = cmd[3], r = cmd[4] != 0 ? cmd[4] : 1;
   if (st1 == 0) {
      uint64_t next = ((uint64_t)c * heads + h) * spt + (r - 1) + sectors;
      r = (uint32_t)(next % spt) + 1;
      h = (uint32_t)(next / spt % heads);
      c = (uint32_t)(next / spt / heads);
   }
   res[0] = (uint8_t)((st1 != 0 ? 0x40 : 0) | (cmd[1] & 7));
   res[1] = st1;
   res[2] = 0;
   res[3] = (uint8_t)c;
   res[4] = (uint8_t)h;
   res[5] = (uint8_t)r;
   res[6] = cmd[5];
}

/* The byte offset of the command's C, H, R on the medium. */
uint64_t
Offset(const FloppyPassDrive *p, const uint8_t *cmd)
{
   uint64_t spt = p->sectorsPerTrack > 0 ? (uint64_t)p->sectorsPerTrack : 1;
   uint64_t heads = p->heads > 0 ? (uint64_t)p->heads : 1;
   uint64_t r = cmd[4] != 0 ? cmd[4] : 1;
   return ((cmd[2] * heads + cmd[3]) * spt + r - 1) * kSector;
}

/* Moves length bytes at offset; the bytes moved, or negative with errno. */
int32_t
Transfer(FloppyPassDrive *p, bool write, uint8_t *buffer, uint32_t length, uint64_t offset)
{
   uint32_t done = 0;
   while (done < length) {
      ssize_t n = write ? host->pwrite(p->fd, buffer + done, length - done, (off_t)(offset + done))
                        : host->pread(p->fd, buffer + done, length - done, (off_t)(offset + done));
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         return n < 0 ? -1 : (int32_t)done;
      }
      done += (uint32_t)n;
   }
   return (int32_t)done;
}

/* FORMAT TRACK of the command's cylinder and head through the driver's format requests. */
bool
FormatTrack(FloppyPassDrive *p, const FloppyImgXfer *x)
{
   struct format_descr f{};
   f.device = x->cmd[1] & 3;
   f.head = (x->cmd[1] >> 2) & 1;
   f.track = x->cylinder;
   bool ok = host->ioctl(p->fd, FDFMTBEG, nullptr) == 0 && host->ioctl(p->fd, FDFMTTRK, &f) == 0;
   int err = errno;
   ok = host->ioctl(p->fd, FDFMTEND, nullptr) == 0 && ok;
   errno = ok ? 0 : err;
   return ok;
}

}  // namespace

const FloppyPassHost *
FloppyPass_SetHost(const FloppyPassHost *h)
{
   const FloppyPassHost *old = host;
   host = h != nullptr ? h : &kHost;
   return old == &kHost ? nullptr : old;
}

bool
FloppyPass_IsHostDrive(const char *name)
{
   struct stat st;
   return name != nullptr && (stat(name, &st) != 0 || !S_ISREG(st.st_mode));
}

FloppyPassDrive *
FloppyPass_Create(uint32_t unit)
{
   FloppyPassDrive *p = new FloppyPassDrive{};
   p->unit = unit;
   p->fd = -1;
   p->generation = -1;
   return p;
}

void
FloppyPass_Free(FloppyPassDrive *p)
{
   if (p != nullptr) {
      FloppyPass_Disconnect(p);
      delete p;
   }
}

bool
FloppyPass_Open(FloppyPassDrive *p, const char *path, int32_t *spt, int32_t *heads,
                int32_t *typeIndex, char **why)
{
   FloppyPass_Disconnect(p);
   *why = nullptr;
   snprintf(p->path, sizeof p->path, "%s", path);
   p->writable = true;
   p->fd = host->open(path, O_RDWR | O_NONBLOCK);
   if (p->fd < 0 && (errno == EROFS || errno == EACCES)) {
      p->writable = false;
      p->fd = host->open(path, O_RDONLY | O_NONBLOCK);
   }
   if (p->fd < 0) {
      int err = errno;
      char text[600];
      snprintf(text, sizeof text, err == ENOENT ? "there is no host floppy drive \"%s\""
                                                : "the host floppy drive \"%s\" cannot be opened",
               path);
      size_t n = strlen(text);
      snprintf(text + n, sizeof text - n, " (%s)", strerror(err));
      *why = strdup(text);
      Log_Message("FLOPPY%u: %s.\n", p->unit, text);
      return false;
   }
   struct floppy_drive_struct s;
   if (!PollDrive(p, &s)) {
      int err = errno;
      char text[600];
      snprintf(text, sizeof text, "\"%s\" is not a floppy drive (%s)", path, strerror(err));
      *why = strdup(text);
      Log_Message("FLOPPY%u: %s.\n", p->unit, text);
      (void)host->close(p->fd);
      p->fd = -1;
      return false;
   }
   p->generation = s.generation;
   p->changed = false;
   p->sectorsPerTrack = 18;
   p->heads = 2;
   p->cylinders = 80;
   bool medium = (s.flags & FD_DISK_CHANGED) == 0 && LearnGeometry(p);
   p->state = medium ? FLOPPYPASS_READY : FLOPPYPASS_EMPTY;
   if (medium && (s.flags & FD_DISK_WRITABLE) == 0 && (s.flags & FD_VERIFY) == 0) {
      p->writable = false;
   }
   *spt = p->sectorsPerTrack;
   *heads = p->heads;
   *typeIndex = TypeIndex(p->sectorsPerTrack);
   Log_Message("FLOPPY%u: host drive \"%s\" is in (%s, %d sectors per track, %d heads).\n",
               p->unit, path, medium ? "a medium" : "no medium", p->sectorsPerTrack, p->heads);
   return true;
}

int
FloppyPass_State(const FloppyPassDrive *p)
{
   return p->state;
}

void
FloppyPass_Geometry(const FloppyPassDrive *p, int32_t *spt, int32_t *heads, int32_t *cylinders)
{
   *spt = p->sectorsPerTrack;
   *heads = p->heads;
   *cylinders = p->cylinders;
}

int32_t
FloppyPass_Refresh(FloppyPassDrive *p, bool *changed)
{
   if (changed != nullptr) {
      *changed = false;
   }
   if (p->state == FLOPPYPASS_CLOSED || p->state == FLOPPYPASS_LOST) {
      return FLOPPYIMG_MEDIUM_LOST;
   }
   struct floppy_drive_struct s;
   if (!PollDrive(p, &s)) {
      int err = errno;
      if (Gone(err)) {
         Lose(p, err);
         return FLOPPYIMG_MEDIUM_LOST;
      }
      return -err;
   }
   if ((s.flags & FD_DISK_CHANGED) != 0) {
      /* The driver sees no medium, or one it has not read since it came in. */
      if (p->state == FLOPPYPASS_READY) {
         Log_Message("FLOPPY%u: the medium of \"%s\" is out.\n", p->unit, p->path);
      }
      p->state = FLOPPYPASS_EMPTY;
   }
   if (p->state == FLOPPYPASS_EMPTY || s.generation != p->generation) {
      /* A medium came in: what the driver holds of the old one goes, its geometry is read. */
      (void)host->ioctl(p->fd, FDFLUSH, nullptr);
      if ((s.flags & FD_DISK_CHANGED) != 0 || !LearnGeometry(p)) {
         p->state = FLOPPYPASS_EMPTY;
         return FLOPPYPASS_EMPTY;
      }
      p->generation = s.generation;
      p->state = FLOPPYPASS_READY;
      p->changed = true;
      Log_Message("FLOPPY%u: a medium is in \"%s\" (%d sectors per track, %d heads).\n", p->unit,
                  p->path, p->sectorsPerTrack, p->heads);
   }
   p->writable = (s.flags & FD_DISK_WRITABLE) != 0;
   if (changed != nullptr) {
      *changed = p->changed;
      p->changed = false;
   }
   return FLOPPYIMG_MEDIUM_PRESENT;
}

uint8_t
FloppyPass_SenseMedia(FloppyPassDrive *p)
{
   if (p->state != FLOPPYPASS_READY) {
      return 0;
   }
   struct floppy_drive_struct s;
   if (PollDrive(p, &s)) {
      p->writable = (s.flags & FD_DISK_WRITABLE) != 0;
   }
   return (uint8_t)((p->writable ? 0 : 0x40) | (p->heads > 1 ? 0x08 : 0));
}

int32_t
FloppyPass_Start(FloppyPassDrive *p, uint32_t kind, const char *name, const FloppyImgXfer *x,
                 FloppyImgDoneFn done, void *data)
{
   uint32_t sectors = x->length / kSector;
   int32_t status;
   uint8_t st1 = 0;
   struct floppy_drive_struct s;
   if ((kind == FLOPPYPASS_WRITE || kind == FLOPPYPASS_FORMAT) && p->state == FLOPPYPASS_READY &&
       PollDrive(p, &s)) {
      /* The write protection as the drive has it now. */
      p->writable = (s.flags & FD_DISK_WRITABLE) != 0;
   }
   if (p->state != FLOPPYPASS_READY) {
      st1 = 0x05;   /* no data, missing address mark */
      status = -1;
   } else if (kind == FLOPPYPASS_FORMAT) {
      if (!p->writable) {
         st1 = 0x02;
         status = -1;
      } else {
         status = FormatTrack(p, x) ? 0 : -1;
         st1 = status < 0 ? 0x04 : 0;
      }
      sectors = 0;
   } else if (x->backendOp == 72) {
      /* READ ID: the header under the head is the track's first sector. */
      uint8_t cmd[9] = {x->cmd[0], x->cmd[1], (uint8_t)x->cylinder, (uint8_t)((x->cmd[1] >> 2) & 1),
                        1, 2};
      FillResult(p, cmd, x->res, 0, 0);
      return FloppyImgHeld_Hold(&p->held, 0, done, data);
   } else {
      bool write = kind == FLOPPYPASS_WRITE;
      uint64_t offset = Offset(p, x->cmd);
      if (write && !p->writable) {
         st1 = 0x02;
         status = -1;
      } else {
         /*
          * Verify, scan and the like read what they name: into a scratch
          * buffer unless the bytes go to memory.
          */
         std::vector<uint8_t> scratch;
         uint8_t *buffer = x->buffer;
         if (!write && x->direction != FLOPPYIMG_DIR_TO_MEMORY) {
            scratch.resize(x->length);
            buffer = scratch.data();
         }
         status = Transfer(p, write, buffer, x->length, offset);
         if (status < 0 && Gone(errno)) {
            Lose(p, errno);
         }
         if (status != (int32_t)x->length) {
            Log_Message("FLOPPY%u: %s of %u bytes at %llu on \"%s\" failed (%d).\n", p->unit, name,
                        x->length, (unsigned long long)offset, p->path, status);
            status = status < 0 ? status : -1;
            st1 = 0x04;
         }
      }
   }
   FillResult(p, x->cmd, x->res, st1, st1 == 0 ? sectors : 0);
   return FloppyImgHeld_Hold(&p->held, status, done, data);
}

bool
FloppyPass_Poll(FloppyPassDrive *p)
{
   return FloppyImgHeld_Deliver(&p->held);
}

bool
FloppyPass_HasPending(const FloppyPassDrive *p)
{
   return p->held.pending;
}

void
FloppyPass_Disconnect(FloppyPassDrive *p)
{
   FloppyImgHeld_Drop(&p->held);
   if (p->fd >= 0) {
      (void)host->ioctl(p->fd, FDFLUSH, nullptr);
      (void)host->close(p->fd);
      Log_Message("FLOPPY%u: host drive \"%s\" let go.\n", p->unit, p->path);
   }
   p->fd = -1;
   p->state = FLOPPYPASS_CLOSED;
   p->generation = -1;
   p->changed = false;
}

bool
FloppyPass_Checkpoint(FloppyPassDrive *p, CheckpointCtx *ctx, int32_t index)
{
   uint32_t generation = (uint32_t)p->generation;
   uint8_t changed = p->changed ? 1 : 0;
   bool ok = Checkpoint_Item32(ctx, "passGeneration", index, -1, &generation);
   ok = Checkpoint_Item8(ctx, "passChanged", index, -1, &changed) && ok;
   if (!Checkpoint_IsSaving(ctx) && p->state != FLOPPYPASS_CLOSED && p->state != FLOPPYPASS_LOST) {
      /* The host drive's medium may have changed while the machine was away. */
      p->generation = -1;
      p->state = FLOPPYPASS_EMPTY;
      p->changed = false;
   }
   return ok;
}

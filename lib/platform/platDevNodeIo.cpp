/*
 * platDevNodeIo.cpp --
 *
 *    Handles on the host's device nodes ("\\.\CdRom0", "\\.\Scsi1:"):
 *    which node a name opens, opening it for CreateFileW's access and
 *    share mode, and the device controls carried out with the Linux ioctls
 *    that do the same. Every ioctl passes through the table of
 *    platDevNode.h, which a test replaces with a scripted device.
 *
 *    The SCSI pass-through record is the 44-byte one of 32-bit Windows:
 *    Length (16 bits), ScsiStatus, PathId, TargetId, Lun, CdbLength,
 *    SenseInfoLength, DataIn, three pad bytes, DataTransferLength,
 *    TimeOutValue (seconds), DataBufferOffset, SenseInfoOffset, Cdb[16];
 *    both offsets count from the start of the record, in the caller's
 *    buffer.
 */
#include <fcntl.h>
#include <linux/cdrom.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <scsi/scsi.h>
#include <scsi/scsi_ioctl.h>
#include <scsi/sg.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/platDevNode.h"
#include "platform/platDevNodeInt.h"
#include "platform/platError.h"
#include "platform/platFile.h"
#include "platform/platRoot.h"

namespace {

// The real device call needs only the descriptor. The node path is in the signature for a
// replacement table, which can tell devices apart by it.
int
HostIoctl(int fd, const char *, unsigned long request, void *arg)
{
   return ioctl(fd, request, arg);
}

const PlatDevNodeOps kHostOps = {HostIoctl};
// Starts at the host's table and is never null, since PlatDevNode_SetOps turns a null pointer back
// into kHostOps. Being atomic, the pointer can be replaced while another thread reads it, but the
// table it points to must stay valid.
std::atomic<const PlatDevNodeOps *> gOps{&kHostOps};

// Repeats a call that a signal interrupted. errno is looked at only after a negative result, since
// a successful call leaves it undefined. Callers can read errno straight after a failure.
int
Ioctl(int fd, const std::string &node, unsigned long request, void *arg)
{
   int rc;
   do {
      rc = gOps.load()->ioctl(fd, node.c_str(), request, arg);
   } while (rc < 0 && errno == EINTR);
   return rc;
}

/* The Windows error of a failed ioctl: a control the node does not know is 1. */
void
SetIoctlError(int err)
{
   // Drivers refuse an unknown request with different errno values, so these three are brought
   // together into one Windows error. Other values go through the general translation.
   PlatError_SetLast(err == ENOTTY || err == EINVAL || err == ENOSYS ? ERROR_INVALID_FUNCTION
                                                                   : PlatError_FromErrno(err));
}

void
SetOpenError(int err)
{
   // EBUSY is what an exclusive open of a block device gives while another holder has it, so it
   // becomes a sharing violation. A node whose device is gone (ENXIO, ENODEV) counts as not found,
   // just like a missing node.
   PlatError_SetLast(err == ENOENT || err == ENXIO || err == ENODEV ? ERROR_FILE_NOT_FOUND
                     : err == EBUSY                                 ? ERROR_SHARING_VIOLATION
                                                                    : PlatError_FromErrno(err));
}

// memcpy reads the value from any address, aligned or not, in the byte order of the machine. The
// caller must have checked that four bytes are there.
uint32_t
GetU32(const uint8_t *at)
{
   uint32_t value;
   memcpy(&value, at, sizeof value);
   return value;
}

void
PutU32(uint8_t *at, uint32_t value)
{
   memcpy(at, &value, sizeof value);
}

// Gives the whole answer or nothing: a short buffer is left untouched, and *returned keeps the 0
// that PlatDevNodeControl stored at the start.
bool
Answer(const void *answer, uint32_t length, void *output, uint32_t outputLength,
       uint32_t *returned)
{
   if (output == nullptr || outputLength < length) {
      PlatError_SetLast(ERROR_INSUFFICIENT_BUFFER);
      return false;
   }
   memcpy(output, answer, length);
   if (returned != nullptr) {
      *returned = length;
   }
   return true;
}

std::string
BaseName(const std::string &path)
{
   size_t slash = path.rfind('/');
   return slash == std::string::npos ? path : path.substr(slash + 1);
}

/* The sysfs block directory of a node, by its name. */
std::string
BlockDir(const std::string &node)
{
   char *dir = PlatDevNode_SysfsPath(("class/block/" + BaseName(node)).c_str());
   std::string out = dir != nullptr ? dir : "";
   free(dir);
   return out;
}

bool
IsCdRomNode(const std::string &node)
{
   std::string name = BaseName(node);
   // The name alone settles the usual case without reading sysfs. At least one digit and nothing
   // but digits must follow "sr", so "sr0" matches and "sr" does not.
   if (name.size() > 2 && name.compare(0, 2, "sr") == 0 &&
       strspn(name.c_str() + 2, "0123456789") == name.size() - 2) {
      return true;
   }
   // For any other name the SCSI type decides: 5 is a CD-ROM and 4 a write-once device. A file
   // that is missing or holds no number leaves -1, which is neither.
   FILE *f = fopen((BlockDir(node) + "/device/type").c_str(), "r");
   int type = -1;
   if (f != nullptr) {
      if (fscanf(f, "%d", &type) != 1) {
         type = -1;
      }
      fclose(f);
   }
   return type == 5 || type == 4;
}

bool
IsRemovableNode(const std::string &node)
{
   FILE *f = fopen((BlockDir(node) + "/removable").c_str(), "r");
   int removable = 0;
   if (f != nullptr) {
      // A missing or unreadable flag counts as not removable.
      if (fscanf(f, "%d", &removable) != 1) {
         removable = 0;
      }
      fclose(f);
   }
   return removable == 1;
}

bool
Length(int fd, const std::string &node, uint64_t *length)
{
   if (Ioctl(fd, node, BLKGETSIZE64, length) != 0) {
      SetIoctlError(errno);
      return false;
   }
   return true;
}

// Any failure here, including that of the ioctl itself, is reported as not ready, so the caller
// sees one answer for an empty drive and for one that does not respond.
bool
CheckVerify(int fd, const std::string &node)
{
   if (IsCdRomNode(node)) {
      // This request takes its argument as a number and not as a pointer, so CDSL_CURRENT, which
      // means the current disc slot, is passed in the pointer's place.
      int status = Ioctl(fd, node, CDROM_DRIVE_STATUS, reinterpret_cast<void *>(CDSL_CURRENT));
      if (status == CDS_DISC_OK) {
         return true;
      }
   } else {
      // A drive that answers but has a length of 0 holds no medium.
      uint64_t length = 0;
      if (Ioctl(fd, node, BLKGETSIZE64, &length) == 0 && length > 0) {
         return true;
      }
   }
   PlatError_SetLast(ERROR_NOT_READY);
   return false;
}

/*
 * One SG_IO on fd: false with the Windows error when it could not be
 * carried out (the ioctl failed, the adapter lost or timed out the
 * command); a SCSI status the device gave is the caller's to look at.
 */
bool
SgIo(int fd, const std::string &node, sg_io_hdr_t *io)
{
   if (Ioctl(fd, node, SG_IO, io) != 0) {
      SetIoctlError(errno);
      return false;
   }
   // A time-out can be reported by the adapter or by the driver. Both are tested before the
   // general failure below, so that the caller can tell a time-out from other errors.
   if (io->host_status == 3 /* DID_TIME_OUT */ || (io->driver_status & 0x0F) == 0x06) {
      PlatError_SetLast(ERROR_SEM_TIMEOUT);
      return false;
   }
   if (io->host_status != 0 || (io->driver_status & 0x0F) != 0) {
      PlatError_SetLast(ERROR_GEN_FAILURE);
      return false;
   }
   return true;
}

/* SMART_RCV_DRIVE_DATA with IDENTIFY DEVICE: ATA PASS-THROUGH (16), PIO data in. */
bool
SmartIdentify(int fd, const std::string &node, const void *input, uint32_t inputLength,
              void *output, uint32_t outputLength, uint32_t *returned)
{
   const uint8_t *in = static_cast<const uint8_t *>(input);
   // The command byte sits at offset 10: the register block starts after a 4-byte buffer size, and
   // the command is its seventh byte. The length test comes first so that this byte is known to
   // exist.
   if (in == nullptr || inputLength < 32 || in[4 + 6] != 0xEC) {
      PlatError_SetLast(ERROR_INVALID_FUNCTION);
      return false;
   }
   // Byte 6 is the sector count, one block of 512 bytes, and byte 14 holds the ATA command. The
   // flags in byte 2 say that the data comes in and that its length is counted in blocks by the
   // count field, which must agree with dxfer_len below.
   uint8_t cdb[16] = {0x85, 4 << 1 /* PIO data in */, 0x0E /* T_DIR in, blocks, count */,
                      0,    0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xEC, 0};
   uint8_t data[512] = {};
   uint8_t sense[32] = {};
   sg_io_hdr_t io = {};
   io.interface_id = 'S';
   io.dxfer_direction = SG_DXFER_FROM_DEV;
   io.cmd_len = sizeof cdb;
   io.mx_sb_len = sizeof sense;
   io.dxfer_len = sizeof data;
   io.dxferp = data;
   io.cmdp = cdb;
   io.sbp = sense;
   // SG_IO counts in milliseconds, so this is ten seconds.
   io.timeout = 10000;
   if (!SgIo(fd, node, &io)) {
      return false;
   }
   // SgIo returning true only means that the command was carried out. The device's own verdict is
   // in io.status.
   if (io.status != 0) {
      /* No ATA device behind it (a SCSI disk refuses the command). */
      PlatError_SetLast(ERROR_INVALID_FUNCTION);
      return false;
   }
   // The first four bytes give the data size, 512, and the other twelve bytes of the header stay
   // zero. The identify data starts at offset 16.
   uint8_t answer[16 + 512] = {};
   PutU32(answer, 512);
   memcpy(answer + 16, data, sizeof data);
   return Answer(answer, sizeof answer, output, outputLength, returned);
}

bool
Geometry(int fd, const std::string &node, void *output, uint32_t outputLength,
         uint32_t *returned)
{
   struct hd_geometry geo = {};
   if (Ioctl(fd, node, HDIO_GETGEO, &geo) != 0) {
      SetIoctlError(errno);
      return false;
   }
   uint64_t length = 0;
   if (!Length(fd, node, &length)) {
      return false;
   }
   // Drives without a real geometry may report 0 heads or sectors. The customary 255 and 63
   // replace them and also keep the division below from dividing by zero.
   uint32_t heads = geo.heads != 0 ? geo.heads : 255;
   uint32_t sectors = geo.sectors != 0 ? geo.sectors : 63;
   int sectorSize = 0;
   // The sector size is not essential, so a failed request falls back to 512 instead of failing
   // the control.
   if (Ioctl(fd, node, BLKSSZGET, &sectorSize) != 0 || sectorSize <= 0) {
      sectorSize = 512;
   }
   // The product is computed in 64 bits and the division rounds down. With 255 heads, 63 sectors
   // and 512 bytes a cylinder is 8225280 bytes, so a disk of 1073741824 bytes has 130.
   uint64_t cylinders = length / (uint64_t{heads} * sectors * static_cast<uint32_t>(sectorSize));
   uint32_t words[4] = {IsRemovableNode(node) ? 11u /* removable */ : 12u /* fixed */, heads,
                        sectors, static_cast<uint32_t>(sectorSize)};
   // The record is 24 bytes: the cylinders in 8, then the media type, heads, sectors per track and
   // bytes per sector in 4 each.
   uint8_t answer[24];
   memcpy(answer, &cylinders, 8);
   memcpy(answer + 8, words, sizeof words);
   return Answer(answer, sizeof answer, output, outputLength, returned);
}

bool
GetAddress(int fd, const std::string &node, void *output, uint32_t outputLength,
           uint32_t *returned)
{
   if (fd < 0) {
      PlatError_SetLast(ERROR_INVALID_FUNCTION);
      return false;
   }
   struct {
      int devId;
      int hostUniqueId;
   } idlun = {};
   if (Ioctl(fd, node, SCSI_IOCTL_GET_IDLUN, &idlun) != 0) {
      SetIoctlError(errno);
      return false;
   }
   uint32_t id = static_cast<uint32_t>(idlun.devId);
   uint8_t answer[8] = {8,
                        static_cast<uint8_t>(id >> 24),
                        static_cast<uint8_t>(id >> 16),
                        static_cast<uint8_t>(id),
                        static_cast<uint8_t>(id >> 8),
                        0, 0, 0};
   return Answer(answer, sizeof answer, output, outputLength, returned);
}

/* The node of the LUN a port's pass-through addresses, "" when the port has none there. */
std::string
PortLunNode(uint32_t port, uint8_t path, uint8_t target, uint8_t lun)
{
   // The map is read anew for each request, so a device that was just added is found. A LUN that
   // is known but has no node gives "" as well.
   for (const PlatDevNodeLun &entry : PlatDevNodeReadMap().luns) {
      if (entry.host == port && entry.channel == path && entry.target == target &&
          entry.lun == lun) {
         return entry.node;
      }
   }
   return std::string();
}

// Copies the caller's record, checks it, runs the command through buffers of its own and writes
// the results back. The input and output may be the same buffer, so nothing is written to the
// output before the input has been used and the command has succeeded.
bool
PassThrough(const PlatDevNodeTarget &target, int fd, const void *input, uint32_t inputLength,
            void *output, uint32_t outputLength, uint32_t *returned)
{
   enum : uint32_t { kHeader = 44 };
   const uint8_t *in = static_cast<const uint8_t *>(input);
   if (in == nullptr || output == nullptr || inputLength < kHeader || outputLength < kHeader) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   uint8_t header[kHeader];
   // All checks and uses work on this copy, so the values that were checked are the values that
   // are used, even if the caller's buffer changes meanwhile.
   memcpy(header, in, kHeader);
   uint16_t length = static_cast<uint16_t>(header[0] | header[1] << 8);
   uint8_t cdbLength = header[6], senseLength = header[7], direction = header[8];
   uint32_t transfer = GetU32(header + 12), timeout = GetU32(header + 16);
   uint32_t dataOffset = GetU32(header + 20), senseOffset = GetU32(header + 24);
   /* Every length and offset must lie inside the buffers the caller gave. */
   bool dataOut = direction == 0 && transfer != 0;
   // The sums are made in 64 bits because an offset close to 4 GiB plus a length would wrap around
   // in 32 bits and pass. Neither area may overlap the 44-byte header. The data range must fit the
   // output in both directions, and the input as well when data is sent. Offsets of areas with
   // length 0 are not looked at.
   if (length != kHeader || cdbLength == 0 || cdbLength > 16 || direction > 2 ||
       (transfer != 0 && (dataOffset < kHeader || uint64_t{dataOffset} + transfer > outputLength ||
                          (dataOut && uint64_t{dataOffset} + transfer > inputLength))) ||
       (senseLength != 0 &&
        (senseOffset < kHeader || uint64_t{senseOffset} + senseLength > outputLength))) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   std::string node = target.node;
   int lunFd = fd;
   // A port has no node, so the LUN named in the record is looked up and opened for this one
   // request. On a device handle the path, target and LUN in the record are ignored and the
   // handle's own descriptor is used.
   if (target.port) {
      node = PortLunNode(target.portNumber, header[3], header[4], header[5]);
      lunFd = node.empty() ? -1 : open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
      if (lunFd < 0) {
         PlatError_SetLast(ERROR_GEN_FAILURE);
         return false;
      }
   }
   uint8_t *out = static_cast<uint8_t *>(output);
   std::string data(transfer, '\0');
   if (dataOut) {
      memcpy(data.data(), in + dataOffset, transfer);
   }
   // The sense length is one byte, so 255 bytes hold the longest sense data a request can ask for.
   uint8_t sense[255] = {};
   sg_io_hdr_t io = {};
   io.interface_id = 'S';
   io.dxfer_direction = transfer == 0 ? SG_DXFER_NONE : dataOut ? SG_DXFER_TO_DEV
                                                                : SG_DXFER_FROM_DEV;
   io.cmd_len = cdbLength;
   io.mx_sb_len = senseLength;
   io.dxfer_len = transfer;
   io.dxferp = transfer != 0 ? data.data() : nullptr;
   io.cmdp = header + 28;
   io.sbp = sense;
   // The record counts in seconds and SG_IO in milliseconds. Above 4294967 seconds the product
   // would not fit in 32 bits, so the longest time-out is used instead.
   io.timeout = timeout > UINT_MAX / 1000 ? UINT_MAX : timeout * 1000;
   bool ok = SgIo(lunFd, node, &io);
   // The error is saved before the close and set again after it, so the caller sees the reason
   // that SgIo gave.
   uint32_t error = PlatError_GetLast();
   if (target.port) {
      close(lunFd);
   }
   if (!ok) {
      PlatError_SetLast(error);
      return false;
   }
   // The residue is the part that was not transferred: 36 bytes asked for with a residue of 4 give
   // 32. A residue that is negative or larger than the request is ignored, which keeps the
   // subtraction from wrapping.
   uint32_t done = transfer - static_cast<uint32_t>(io.resid > 0 && static_cast<uint32_t>(io.resid)
                                                                         <= transfer
                                                        ? io.resid
                                                        : 0);
   // With separate buffers the output gets the request's header first, and the result fields are
   // then written over it. memmove is used because the two buffers may overlap in part.
   if (out != in) {
      memmove(out, in, kHeader);
   }
   // The status, the sense length and the transfer length are replaced by what really happened. A
   // SCSI error from the device is therefore a successful control, and the caller has to look at
   // the status byte.
   out[2] = io.status;
   out[7] = io.sb_len_wr;
   PutU32(out + 12, done);
   if (!dataOut && done != 0) {
      memcpy(out + dataOffset, data.data(), done);
   }
   // The kernel writes no more sense bytes than mx_sb_len, so the range checked above covers this
   // copy.
   if (io.sb_len_wr != 0) {
      memcpy(out + senseOffset, sense, io.sb_len_wr);
   }
   if (returned != nullptr) {
      *returned = transfer != 0 && !dataOut ? dataOffset + done : kHeader;
   }
   return true;
}

} // namespace

void
PlatDevNode_SetOps(const PlatDevNodeOps *ops)
{
   gOps.store(ops != nullptr ? ops : &kHostOps);
}

// Accepts only a bare device name behind the prefix, with an optional "Global\", and compares it
// without regard to case. *target is written only when the name is found, and a false result sets
// no error here.
bool
PlatDevNodeResolve(const char *path, PlatDevNodeTarget *target)
{
   if (path == nullptr || strncmp(path, "\\\\.\\", 4) != 0) {
      return false;
   }
   const char *name = path + 4;
   if (strncasecmp(name, "Global\\", 7) == 0) {
      name += 7;
   }
   if (*name == '\0' || strchr(name, '\\') != nullptr || strchr(name, '/') != nullptr) {
      return false;
   }
   static const char *const kKinds[] = {"PhysicalDrive", "CdRom", "Tape", "Scanner",
                                        "Changer",       "COM",   "LPT",  "Scsi"};
   bool known = false;
   // This cheap test by prefix keeps other paths from causing a read of the whole device tree. It
   // is no final answer: "COMMON" passes it and is then missing from the map.
   for (const char *kind : kKinds) {
      known = known || strncasecmp(name, kind, strlen(kind)) == 0;
   }
   if (!known) {
      return false;
   }
   if (strncasecmp(name, "PhysicalDrive", 13) == 0) {
      /* An image that stands in for the drive wins (platPath.h). */
      char *image = PlatRoot_Path((std::string("devices/PhysicalDrive") + (name + 13)).c_str());
      struct stat st;
      bool hasImage = image != nullptr && stat(image, &st) == 0;
      free(image);
      if (hasImage) {
         return false;
      }
   }
   for (const auto &entry : PlatDevNodeReadMap().names) {
      if (strcasecmp(entry.first.c_str(), name) == 0) {
         target->node = entry.second;
         target->port = entry.second.empty();
         // The name of a port is "ScsiN:", so the number starts after four characters and atoi
         // stops at the colon: "Scsi2:" gives 2.
         target->portNumber = target->port ? static_cast<uint32_t>(atoi(name + 4)) : 0;
         return true;
      }
   }
   return false;
}

int
PlatDevNodeOpen(const PlatDevNodeTarget &target, uint32_t access, uint32_t shareMode)
{
   bool read = (access & (PLAT_GENERIC_READ | PLAT_GENERIC_EXECUTE)) != 0;
   bool write = (access & PLAT_GENERIC_WRITE) != 0;
   // Access that asks for neither reading nor writing still opens the node for reading, because
   // the controls need a descriptor.
   int flags = (read && write) ? O_RDWR : write ? O_WRONLY : O_RDONLY;
   flags |= O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
   struct stat st;
   // O_EXCL without O_CREAT has a defined meaning on Linux only for block devices, so the node
   // type is checked first. Sharing either reading or writing is enough to open without it.
   if (stat(target.node.c_str(), &st) == 0 && S_ISBLK(st.st_mode) &&
       (shareMode & (PLAT_FILE_SHARE_READ | PLAT_FILE_SHARE_WRITE)) == 0) {
      flags |= O_EXCL;
   }
   int fd;
   do {
      fd = open(target.node.c_str(), flags);
   } while (fd < 0 && errno == EINTR);
   if (fd < 0) {
      SetOpenError(errno);
      return -1;
   }
   /* Non-blocking only for the open (a CD-ROM without a disc, a port without carrier). */
   int fl = fcntl(fd, F_GETFL);
   if (fl >= 0) {
      (void)fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
   }
   return fd;
}

bool
PlatDevNodeControl(const PlatDevNodeTarget &target, int fd, uint32_t code, const void *input,
                   uint32_t inputLength, void *output, uint32_t outputLength,
                   uint32_t *returned)
{
   // Cleared first so that a control that fails, or one that returns no data such as the check for
   // a medium, reports 0 bytes.
   if (returned != nullptr) {
      *returned = 0;
   }
   // Pass-through comes before the descriptor test because a port handle has fd -1 and opens the
   // LUN's node by itself.
   if (code == PLAT_IOCTL_SCSI_PASS_THROUGH) {
      return PassThrough(target, fd, input, inputLength, output, outputLength, returned);
   }
   if (fd < 0) {
      /* A port answers only pass-through requests. */
      PlatError_SetLast(ERROR_INVALID_FUNCTION);
      return false;
   }
   const std::string &node = target.node;
   switch (code) {
   case PLAT_IOCTL_STORAGE_CHECK_VERIFY:
      return CheckVerify(fd, node);
   case PLAT_SMART_RCV_DRIVE_DATA:
      return SmartIdentify(fd, node, input, inputLength, output, outputLength, returned);
   case PLAT_IOCTL_DISK_GET_DRIVE_GEOMETRY:
      return Geometry(fd, node, output, outputLength, returned);
   case PLAT_IOCTL_DISK_GET_LENGTH_INFO: {
      uint64_t length = 0;
      // The length is stored as 64 bits, so the output must have room for 8 bytes. The && keeps
      // the error of a failed length request from being replaced.
      return Length(fd, node, &length) &&
             Answer(&length, sizeof length, output, outputLength, returned);
   }
   case PLAT_IOCTL_SCSI_GET_ADDRESS:
      return GetAddress(fd, node, output, outputLength, returned);
   default:
      PlatError_SetLast(ERROR_INVALID_FUNCTION);
      return false;
   }
}

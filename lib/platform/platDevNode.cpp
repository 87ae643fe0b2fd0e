/*
 * platDevNode.cpp --
 *
 *    The host's device map read from sysfs and devfs: which physical
 *    drives, CD-ROMs, tapes, scanners, changers, serial and parallel
 *    ports and SCSI ports there are, the Windows names they go by and the
 *    nodes those names open; the drive type of a drive letter that links
 *    to a node. Nothing is cached: every call reads the tree as it is.
 */
#include "platform/platDevNode.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <tuple>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platDevNodeInt.h"
#include "platform/platError.h"
#include "platform/platPath.h"
#include "platform/platRoot.h"
#include "platform/platVolume.h"

namespace {

// The variable is read again on each call, so a test can point it at another tree at any time. An
// empty value counts as unset. Trailing slashes are cut so that joined paths have a single one:
// "/tmp/tree//" gives "/tmp/tree", while a lone "/" is kept.
std::string
RootOf(const char *variable, const char *fallback)
{
   const char *value = getenv(variable);
   std::string root = value != nullptr && *value != '\0' ? value : fallback;
   while (root.size() > 1 && root.back() == '/') {
      root.pop_back();
   }
   return root;
}

std::string
Sysfs(const std::string &relative)
{
   return RootOf("PELQAR_SYSFS", "/sys") + "/" + relative;
}

std::string
Devfs(const std::string &relative)
{
   return RootOf("PELQAR_DEVFS", "/dev") + "/" + relative;
}

std::string
Procfs(const std::string &relative)
{
   return RootOf("PELQAR_PROCFS", "/proc") + "/" + relative;
}

/* The entries of a directory (no "." or ".."), sorted; empty when it cannot be read. */
std::vector<std::string>
Entries(const std::string &dir)
{
   // readdir gives entries in no fixed order. Sorting makes repeated reads of the same tree give
   // the same result, which matters where the first match or the position decides a name. The
   // order is that of text, so "sg10" comes before "sg2".
   std::vector<std::string> out;
   DIR *d = opendir(dir.c_str());
   if (d == nullptr) {
      return out;
   }
   while (struct dirent *e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
         out.push_back(e->d_name);
      }
   }
   closedir(d);
   std::sort(out.begin(), out.end());
   return out;
}

/* The first line of a small attribute file, without its newline; false when unreadable. */
bool
ReadAttr(const std::string &path, std::string *value)
{
   // An empty file still counts as read and gives "", so callers that need a value test for that
   // as well. When the file cannot be opened, *value keeps what it had. A line longer than 255
   // characters is cut.
   FILE *f = fopen(path.c_str(), "r");
   if (f == nullptr) {
      return false;
   }
   char line[256];
   bool ok = fgets(line, sizeof line, f) != nullptr;
   fclose(f);
   if (!ok) {
      line[0] = '\0';
   }
   *value = std::string(line, strcspn(line, "\n"));
   return true;
}

// lstat looks at the entry itself, so a symbolic link counts as present even when its target does
// not exist. The "device" entries of sysfs are such links.
bool
Exists(const std::string &path)
{
   struct stat st;
   return lstat(path.c_str(), &st) == 0;
}

/* Whether text is prefix followed by a decimal number and nothing else; the number. */
bool
Numbered(const std::string &text, const char *prefix, uint32_t *number)
{
   // At most nine digits are accepted, so the largest value is 999999999 and the sum cannot
   // overflow 32 bits. With the prefix "sr", "sr0" gives 0, while "sr" and "sr0p1" are refused.
   // *number is written only on success.
   size_t n = strlen(prefix);
   if (text.size() <= n || text.compare(0, n, prefix) != 0 || text.size() - n > 9) {
      return false;
   }
   uint32_t value = 0;
   for (size_t i = n; i < text.size(); i++) {
      if (text[i] < '0' || text[i] > '9') {
         return false;
      }
      value = value * 10 + static_cast<uint32_t>(text[i] - '0');
   }
   *number = value;
   return true;
}

/* The first entry of dir that is prefix and a number. */
bool
NumberedEntry(const std::string &dir, const char *prefix, std::string *name, uint32_t *number)
{
   // Names with a suffix after the number do not match: with the prefix "nst", "nst0a" is passed
   // over and "nst0" is taken. Without a match *name stays as it was, and callers test it for
   // emptiness.
   for (const std::string &e : Entries(dir)) {
      if (Numbered(e, prefix, number)) {
         *name = e;
         return true;
      }
   }
   return false;
}

// Cuts a longer text as well as filling up a shorter one, so the result is exactly width
// characters.
std::string
Padded(std::string text, size_t width)
{
   text.resize(width, ' ');
   return text;
}

/* The SCSI peripheral type of a device directory, -1 when it has none. */
int
ScsiType(const std::string &deviceDir)
{
   // An empty type file must give -1 and not the 0 that atoi would make of it, because 0 is the
   // type of a disk.
   std::string type;
   if (!ReadAttr(deviceDir + "/type", &type) || type.empty()) {
      return -1;
   }
   return atoi(type.c_str());
}

// A device without a SCSI type (-1), such as an NVMe disk, counts as a disk. 0 is a direct-access
// disk, 7 optical memory and 0xE a simplified direct-access device.
bool
IsDiskType(int type)
{
   return type == -1 || type == 0 || type == 7 || type == 0xE;
}

/*
 * The whole disks of /sys/block in PhysicalDrive order: those with a
 * device behind them (no loop, RAM, device-mapper or RAID disks) that
 * are neither floppies nor CD-ROMs, ordered by name length, then name,
 * so that sdb comes before sdaa as the kernel named them.
 */
std::vector<std::string>
PhysicalDisks()
{
   // The position in this list is the N of PhysicalDriveN: sda, sdb and sdaa become drives 0, 1
   // and 2. A disk that is added or removed can therefore shift the numbers of those after it.
   std::vector<std::string> disks;
   uint32_t number = 0;
   for (const std::string &name : Entries(Sysfs("block"))) {
      std::string dir = Sysfs("block/" + name);
      if (!Exists(dir + "/device") || Numbered(name, "fd", &number) ||
          Numbered(name, "sr", &number) || !IsDiskType(ScsiType(dir + "/device"))) {
         continue;
      }
      disks.push_back(name);
   }
   std::stable_sort(disks.begin(), disks.end(), [](const std::string &a, const std::string &b) {
      return a.size() != b.size() ? a.size() < b.size() : a < b;
   });
   return disks;
}

/* Parses "H:C:T:L". */
bool
ParseHctl(const std::string &text, PlatDevNodeLun *lun)
{
   unsigned h, c, t, l;
   char tail;
   // The extra %c catches trailing text. "0:0:1:0" fills four fields and is accepted; "0:0:1:0x"
   // fills five and is refused. *lun is written only after the whole text has matched.
   if (sscanf(text.c_str(), "%u:%u:%u:%u%c", &h, &c, &t, &l, &tail) != 4) {
      return false;
   }
   lun->host = h;
   lun->channel = c;
   lun->target = t;
   lun->lun = l;
   return true;
}

} // namespace

// Builds the map in one pass over the tree. The disks are listed first because the LUN loop looks
// up their positions, and the LUNs are sorted before the loop that numbers scanners and changers.
// The names are put together last, by kind: drives, CD-ROMs, tapes, scanners and changers, serial,
// parallel and SCSI ports.
PlatDevNodeMap
PlatDevNodeReadMap(void)
{
   PlatDevNodeMap map;
   std::vector<std::string> disks = PhysicalDisks();
   std::vector<std::pair<std::string, std::string>> cdroms, tapes, others;

   for (size_t i = 0; i < disks.size(); i++) {
      map.names.push_back({"PhysicalDrive" + std::to_string(i), Devfs(disks[i])});
   }
   uint32_t number = 0;
   for (const std::string &name : Entries(Sysfs("block"))) {
      if (Numbered(name, "sr", &number) && Exists(Sysfs("block/" + name + "/device"))) {
         cdroms.push_back({"CdRom" + std::to_string(number), Devfs(name)});
      }
   }

   /* The SCSI device map, in host, channel, target, LUN order. */
   uint32_t scanners = 0, changers = 0;
   std::vector<std::string> hctls = Entries(Sysfs("class/scsi_device"));
   // The directory names are parsed into numbers first, because sorted as text host 10 would come
   // before host 2.
   for (const std::string &hctl : hctls) {
      PlatDevNodeLun lun;
      if (!ParseHctl(hctl, &lun)) {
         continue;
      }
      map.luns.push_back(lun);
   }
   std::sort(map.luns.begin(), map.luns.end(), [](const PlatDevNodeLun &a,
                                                  const PlatDevNodeLun &b) {
      return std::tie(a.host, a.channel, a.target, a.lun) <
             std::tie(b.host, b.channel, b.target, b.lun);
   });
   for (PlatDevNodeLun &lun : map.luns) {
      // The directory name is rebuilt from the four numbers, since sorting has separated the
      // entries from the names they were read from.
      std::string hctl = std::to_string(lun.host) + ":" + std::to_string(lun.channel) + ":" +
                         std::to_string(lun.target) + ":" + std::to_string(lun.lun);
      std::string dev = Sysfs("class/scsi_device/" + hctl + "/device");
      // An attribute that cannot be read leaves its string empty and becomes spaces, so the
      // identifier is 28 characters long in any case.
      std::string vendor, model, rev;
      ReadAttr(dev + "/vendor", &vendor);
      ReadAttr(dev + "/model", &model);
      ReadAttr(dev + "/rev", &rev);
      lun.identifier = Padded(vendor, 8) + Padded(model, 16) + Padded(rev, 4);
      int type = ScsiType(dev);
      std::string block, generic, tape;
      uint32_t blockNumber = 0, genericNumber = 0, tapeNumber = 0;
      std::vector<std::string> blocks = Entries(dev + "/block");
      if (!blocks.empty()) {
         block = blocks.front();
      }
      NumberedEntry(dev + "/scsi_generic", "sg", &generic, &genericNumber);
      NumberedEntry(dev + "/scsi_tape", "nst", &tape, &tapeNumber);
      // The SCSI type and the nodes that exist choose the name together. A LUN that fits no branch
      // keeps an empty deviceName but stays in the map, and a pass-through can still reach it if
      // it has a node.
      if (!block.empty() && IsDiskType(type)) {
         // Searching the same list that gave the PhysicalDrive names keeps both numberings equal.
         // A block device left out of that list gets no name.
         auto at = std::find(disks.begin(), disks.end(), block);
         if (at != disks.end()) {
            lun.deviceName = "PhysicalDrive" + std::to_string(at - disks.begin());
         }
      } else if (!block.empty() && (type == 5 || type == 4) && Numbered(block, "sr", &blockNumber)) {
         lun.deviceName = "CdRom" + std::to_string(blockNumber);
      } else if (type == 1 && !tape.empty()) {
         // Tapes take the number of their node, as CD-ROMs do: nst0 is Tape0. Scanners and
         // changers have no number of their own in sysfs, so they are counted in LUN order
         // instead.
         lun.deviceName = "Tape" + std::to_string(tapeNumber);
         tapes.push_back({lun.deviceName, Devfs(tape)});
      } else if (type == 6 && !generic.empty()) {
         lun.deviceName = "Scanner" + std::to_string(scanners++);
         others.push_back({lun.deviceName, Devfs(generic)});
      } else if (type == 8 && !generic.empty()) {
         lun.deviceName = "Changer" + std::to_string(changers++);
         others.push_back({lun.deviceName, Devfs(generic)});
      }
      // The generic sg node is preferred because it takes SG_IO for every kind of device. The
      // block node and then the tape node stand in when there is none.
      lun.node = !generic.empty() ? Devfs(generic)
                 : !block.empty() ? Devfs(block)
                 : !tape.empty()  ? Devfs(tape)
                                  : std::string();
      // The LUNs are sorted by host, so comparing with the last port is enough to add each host
      // once: LUNs on hosts 0, 0 and 2 give the ports 0 and 2.
      if (map.ports.empty() || map.ports.back().first != lun.host) {
         std::string driver;
         ReadAttr(Sysfs("class/scsi_host/host" + std::to_string(lun.host) + "/proc_name"),
                  &driver);
         map.ports.push_back({lun.host, driver});
      }
   }
   /* Ports without devices. */
   for (const std::string &host : Entries(Sysfs("class/scsi_host"))) {
      if (!Numbered(host, "host", &number)) {
         continue;
      }
      bool known = std::any_of(map.ports.begin(), map.ports.end(),
                               [&](const auto &p) { return p.first == number; });
      if (!known) {
         std::string driver;
         ReadAttr(Sysfs("class/scsi_host/" + host + "/proc_name"), &driver);
         map.ports.push_back({number, driver});
      }
   }
   // Hosts without devices were appended at the end, so the list is sorted again: 0, 2 and then 1
   // become 0, 1, 2.
   std::sort(map.ports.begin(), map.ports.end());

   /* Serial ports with a device behind them (type 0 is a port the driver found nothing at). */
   for (const std::string &tty : Entries(Sysfs("class/tty"))) {
      std::string type;
      // A port whose type cannot be read is kept; only a type that reads as 0 drops it.
      if (Numbered(tty, "ttyS", &number) && Exists(Sysfs("class/tty/" + tty + "/device")) &&
          (!ReadAttr(Sysfs("class/tty/" + tty + "/type"), &type) || atoi(type.c_str()) != 0)) {
         map.serial.push_back(number);
      }
   }
   std::sort(map.serial.begin(), map.serial.end());
   for (const std::string &entry : Entries(Devfs(""))) {
      if (Numbered(entry, "parport", &number)) {
         map.parallel.push_back(number);
      }
   }
   std::sort(map.parallel.begin(), map.parallel.end());

   std::sort(cdroms.begin(), cdroms.end());
   map.names.insert(map.names.end(), cdroms.begin(), cdroms.end());
   map.names.insert(map.names.end(), tapes.begin(), tapes.end());
   map.names.insert(map.names.end(), others.begin(), others.end());
   // Windows counts these ports from 1 and Linux from 0, so ttyS0 is COM1 and parport0 is LPT1.
   for (uint32_t n : map.serial) {
      map.names.push_back({"COM" + std::to_string(n + 1), Devfs("ttyS" + std::to_string(n))});
   }
   for (uint32_t n : map.parallel) {
      map.names.push_back({"LPT" + std::to_string(n + 1), Devfs("parport" + std::to_string(n))});
   }
   // The empty node marks a SCSI port. PlatDevNodeResolve tells ports from other devices by it, so
   // no other kind of name may be stored without a node.
   for (const auto &port : map.ports) {
      map.names.push_back({"Scsi" + std::to_string(port.first) + ":", std::string()});
   }
   return map;
}

// A null path is taken as "". The path then ends in a slash, as in "/sys/". The copy comes from
// strdup because the caller releases it with free().
char *
PlatDevNode_SysfsPath(const char *relative)
{
   return strdup(Sysfs(relative != nullptr ? relative : "").c_str());
}

char *
PlatDevNode_DevfsPath(const char *relative)
{
   return strdup(Devfs(relative != nullptr ? relative : "").c_str());
}

char *
PlatDevNode_ProcfsPath(const char *relative)
{
   return strdup(Procfs(relative != nullptr ? relative : "").c_str());
}

uint32_t
PlatDevNode_ListNames(char *buffer, uint32_t size, uint32_t *needed)
{
   std::string list;
   for (const auto &entry : PlatDevNodeReadMap().names) {
      list += entry.first;
      list.push_back('\0');
   }
   // This NUL ends the list: "CdRom0" and "COM1" alone take 7 + 5 + 1 = 13 bytes. With no devices
   // the list is this single byte.
   list.push_back('\0');
   // The size is stored before the buffer is checked, so a call with a null buffer can ask for it.
   // The map is read again on the next call, so the size may have changed by then.
   if (needed != nullptr) {
      *needed = static_cast<uint32_t>(list.size());
   }
   if (buffer == nullptr || size < list.size()) {
      PlatError_SetLast(ERROR_INSUFFICIENT_BUFFER);
      return 0;
   }
   memcpy(buffer, list.data(), list.size());
   return static_cast<uint32_t>(list.size());
}

// A SCSI port is found and gives an empty string, which differs from the null pointer of an
// unknown name. A null name ends up as not found too.
char *
PlatDevNode_NodeOf(const char *name)
{
   if (name != nullptr) {
      for (const auto &entry : PlatDevNodeReadMap().names) {
         if (strcasecmp(entry.first.c_str(), name) == 0) {
            return strdup(entry.second.c_str());
         }
      }
   }
   PlatError_SetLast(ERROR_FILE_NOT_FOUND);
   return nullptr;
}

// The path is resolved through its links first, so a drive letter that links to a node is judged
// by the node. The node's sysfs name then decides: an optical drive is looked for before the
// removable flag, because such a drive may carry that flag too.
uint32_t
PlatDevNode_DriveTypeOf(const char *hostPath)
{
   char *resolved = hostPath != nullptr ? realpath(hostPath, nullptr) : nullptr;
   if (resolved == nullptr) {
      return PLAT_DRIVE_UNKNOWN;
   }
   std::string target = resolved;
   free(resolved);
   struct stat st;
   if (stat(target.c_str(), &st) != 0) {
      return PLAT_DRIVE_UNKNOWN;
   }
   /* The kernel's name of the node: by its device number, else its place under devfs. */
   std::string name;
   if (S_ISBLK(st.st_mode)) {
      char link[PATH_MAX];
      std::string dev = Sysfs("dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
                              std::to_string(minor(st.st_rdev)));
      // readlink does not end its result with a NUL, so one byte is kept free for it. The last
      // part of the link is the kernel's name: a link ending in "/block/sr0" gives "sr0".
      ssize_t n = readlink(dev.c_str(), link, sizeof link - 1);
      if (n > 0) {
         link[n] = '\0';
         const char *slash = strrchr(link, '/');
         name = slash != nullptr ? slash + 1 : link;
      }
   }
   // The devfs root is resolved as well, because target is free of links and would not match a
   // root that contains one. This step lets plain files in a test's tree stand for nodes: "sr0"
   // under the root is a CD-ROM.
   char *devRoot = realpath(RootOf("PELQAR_DEVFS", "/dev").c_str(), nullptr);
   if (name.empty() && devRoot != nullptr) {
      std::string root = std::string(devRoot) + "/";
      if (target.compare(0, root.size(), root) == 0) {
         name = target.substr(root.size());
      }
   }
   free(devRoot);
   if (name.empty()) {
      // A special file that has no name in either place is still a device and counts as fixed.
      // Other files and directories are unknown.
      return S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode) ? PLAT_DRIVE_FIXED : PLAT_DRIVE_UNKNOWN;
   }
   uint32_t number = 0;
   std::string dir = Sysfs("class/block/" + name);
   int type = ScsiType(dir + "/device");
   if (Numbered(name, "sr", &number) || type == 5 || type == 4) {
      return PLAT_DRIVE_CDROM;
   }
   std::string removable;
   if (Numbered(name, "fd", &number) ||
       (ReadAttr(dir + "/removable", &removable) && removable == "1")) {
      return PLAT_DRIVE_REMOVABLE;
   }
   return PLAT_DRIVE_FIXED;
}

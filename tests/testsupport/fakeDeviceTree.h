/*
 * fakeDeviceTree.h --
 *
 *    Test support: a fake sysfs, devfs and procfs under a TempRoot's
 *    directory (where PELQAR_SYSFS, PELQAR_DEVFS and PELQAR_PROCFS
 *    point), holding what the platform's device map and sound outputs read, and a scripted device that answers the
 *    device-node ioctls (platform/platDevNode.h) for the fake nodes,
 *    which are plain files. Build it before the first registry call of
 *    the root: the registry's boot fill reads it then.
 *
 *    The standard tree: SCSI host 0 (ahci) with disk 0:0:0:0 (sda, sg0),
 *    host 1 (ata_piix) with CD-ROM 1:0:0:0 (sr0, sg1), host 2 (mptspi)
 *    with tape 2:0:3:0 (nst0, sg2), scanner 2:0:4:0 (sg3), processor
 *    2:0:6:1 (sg5, no device name) and changer 2:1:5:0 (sg4), host 3
 *    (usb-storage) without devices; a virtio disk vda, a floppy fd0, a
 *    loop device; serial ports ttyS0 (a UART) and ttyS1 (none found);
 *    parallel port parport0; the sound outputs "ALC892 Analog" and
 *    "HDMI 0" (and a PCM that only captures).
 */
#pragma once

#include <linux/cdrom.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <scsi/scsi.h>
#include <scsi/scsi_ioctl.h>
#include <scsi/sg.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/platDevNode.h"

struct FakeScsiDevice {
   std::string inquiry;           /* 28 bytes of vendor, product, revision; "" no answer */
   int host = -1, channel = 0, target = 0, lun = 0;   /* host -1: no SCSI address */
   bool ata = false;              /* answers IDENTIFY DEVICE through ATA PASS-THROUGH */
   uint64_t size = 0;             /* BLKGETSIZE64 (0: no medium) */
   bool geometry = false;         /* answers HDIO_GETGEO */
};

class FakeDeviceTree {
public:
   explicit FakeDeviceTree(const std::string &root) : root_(root)
   {
      Lun("0:0:0:0", 0, "ATA", "Disk One", "1.0", "block/sda", "sg0");
      Lun("1:0:0:0", 5, "HL-DT-ST", "DVDRAM GH24NSD1", "LG00", "block/sr0", "sg1");
      Lun("2:0:3:0", 1, "HP", "Ultrium 5-SCSI", "Z6ED", "scsi_tape/nst0", "sg2");
      write(sysfs("class/scsi_device/2:0:3:0/device/scsi_tape/st0/dev"), "9:0\n");
      Lun("2:0:4:0", 6, "EPSON", "Scanner GT", "1.01", "", "sg3");
      Lun("2:0:6:1", 3, "DELL", "Enclosure", "A04", "", "sg5");
      Lun("2:1:5:0", 8, "QUANTUM", "Scalar i40", "800G", "", "sg4");
      const char *drivers[] = {"ahci", "ata_piix", "mptspi", "usb-storage"};
      for (int h = 0; h < 4; h++) {
         write(sysfs("class/scsi_host/host" + std::to_string(h) + "/proc_name"),
               std::string(drivers[h]) + "\n");
      }
      for (const char *disk : {"sda", "vda", "sr0", "fd0"}) {
         std::filesystem::create_directories(sysfs(std::string("block/") + disk + "/device"));
         std::filesystem::create_directories(sysfs(std::string("class/block/") + disk));
      }
      write(sysfs("block/sda/device/type"), "0\n");
      write(sysfs("block/sr0/device/type"), "5\n");
      write(sysfs("class/block/sr0/removable"), "1\n");
      write(sysfs("class/block/fd0/removable"), "1\n");
      std::filesystem::create_directories(sysfs("block/loop0"));
      write(sysfs("class/tty/ttyS0/type"), "4\n");
      std::filesystem::create_directories(sysfs("class/tty/ttyS0/device"));
      write(sysfs("class/tty/ttyS1/type"), "0\n");
      std::filesystem::create_directories(sysfs("class/tty/ttyS1/device"));
      write(sysfs("class/tty/tty0/dev"), "4:0\n");
      write(procfs("asound/pcm"), "00-00: ALC892 Analog : ALC892 Analog : playback 1 : capture 1\n"
                                  "00-02: ALC892 Alt Analog : ALC892 Alt Analog : capture 1\n"
                                  "01-03: HDMI 0 : HDMI 0 : playback 1\n");
      for (const char *node : {"sda", "vda", "sr0", "fd0", "nst0", "sg0", "sg1", "sg2", "sg3",
                               "sg4", "sg5", "ttyS0", "ttyS1", "parport0", "loop0"}) {
         write(devfs(node), "");
      }
      devices["sda"] = {Inquiry("ATA", "Disk One", "1.0"), 0, 0, 0, 0, true, 1ull << 30, true};
      devices["sg0"] = devices["sda"];
      devices["vda"] = {"", -1, 0, 0, 0, false, 1ull << 31, true};
      devices["sr0"] = {Inquiry("HL-DT-ST", "DVDRAM GH24NSD1", "LG00"), 1, 0, 0, 0, false, 0, false};
      devices["nst0"] = {Inquiry("HP", "Ultrium 5-SCSI", "Z6ED"), 2, 0, 3, 0, false, 0, false};
      devices["sg3"] = {Inquiry("EPSON", "Scanner GT", "1.01"), 2, 0, 4, 0, false, 0, false};
      devices["sg4"] = {Inquiry("QUANTUM", "Scalar i40", "800G"), 2, 1, 5, 0, false, 0, false};
      devices["sg5"] = {Inquiry("DELL", "Enclosure", "A04"), 2, 0, 6, 1, false, 0, false};
      Active() = this;
      static const PlatDevNodeOps ops = {ScriptedIoctl};
      PlatDevNode_SetOps(&ops);
   }
   ~FakeDeviceTree()
   {
      PlatDevNode_SetOps(nullptr);
      Active() = nullptr;
   }
   FakeDeviceTree(const FakeDeviceTree &) = delete;
   FakeDeviceTree &operator=(const FakeDeviceTree &) = delete;

   std::string sysfs(const std::string &relative) const { return root_ + "/sysfs/" + relative; }
   std::string devfs(const std::string &relative) const { return root_ + "/devfs/" + relative; }
   std::string procfs(const std::string &relative) const { return root_ + "/procfs/" + relative; }

   /* Writes a file whole, making its directories. */
   static void write(const std::string &path, const std::string &contents)
   {
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
   }

   /* The 28 bytes of an INQUIRY's vendor, product and revision fields. */
   static std::string Inquiry(const char *vendor, const char *product, const char *revision)
   {
      char text[29];
      snprintf(text, sizeof text, "%-8.8s%-16.16s%-4.4s", vendor, product, revision);
      return text;
   }

   /* The scripted device of each node, by its base name ("sg2", "sda"). */
   std::map<std::string, FakeScsiDevice> devices;
   /* Every SG_IO: the node's base name, its CDB, time-out (ms) and transfer length. */
   struct Command {
      std::string node;
      std::vector<uint8_t> cdb;
      uint32_t timeout, length;
      int direction;
   };
   std::vector<Command> commands;

private:
   static FakeDeviceTree *&Active()
   {
      static FakeDeviceTree *active = nullptr;
      return active;
   }

   /* One LUN: its attributes, its block or tape node and its generic node. */
   void Lun(const std::string &hctl, int type, const char *vendor, const char *model,
            const char *rev, const std::string &node, const std::string &generic)
   {
      std::string dev = sysfs("class/scsi_device/" + hctl + "/device/");
      write(dev + "type", std::to_string(type) + "\n");
      write(dev + "vendor", std::string(vendor) + "\n");
      write(dev + "model", std::string(model) + "\n");
      write(dev + "rev", std::string(rev) + "\n");
      if (!node.empty()) {
         std::filesystem::create_directories(dev + node);
      }
      std::filesystem::create_directories(dev + "scsi_generic/" + generic);
   }

   static int ScriptedIoctl(int, const char *node, unsigned long request, void *arg)
   {
      FakeDeviceTree *tree = Active();
      std::string name = std::filesystem::path(node).filename();
      auto it = tree->devices.find(name);
      if (it == tree->devices.end()) {
         errno = ENOTTY;
         return -1;
      }
      const FakeScsiDevice &d = it->second;
      switch (request) {
      case SG_IO: {
         sg_io_hdr_t *io = static_cast<sg_io_hdr_t *>(arg);
         const uint8_t *cdb = io->cmdp;
         tree->commands.push_back({name, std::vector<uint8_t>(cdb, cdb + io->cmd_len),
                                   io->timeout, io->dxfer_len, io->dxfer_direction});
         io->status = 0;
         io->host_status = 0;
         io->driver_status = 0;
         io->resid = 0;
         io->sb_len_wr = 0;
         uint8_t *data = static_cast<uint8_t *>(io->dxferp);
         if (cdb[0] == 0x12 && !d.inquiry.empty()) {
            uint8_t answer[36] = {};
            memcpy(answer + 8, d.inquiry.data(), 28);
            uint32_t n = io->dxfer_len < 36 ? io->dxfer_len : 36;
            memcpy(data, answer, n);
            io->resid = static_cast<int>(io->dxfer_len - n);
         } else if (cdb[0] == 0x85 && d.ata) {
            memset(data, 0x5A, io->dxfer_len);
         } else if (cdb[0] == 0x12 || cdb[0] == 0x85) {
            if (d.inquiry.empty() && !d.ata) {
               errno = ENOTTY;   /* no SCSI behind the node at all */
               return -1;
            }
            io->status = 2;   /* CHECK CONDITION: not supported */
         }
         return 0;
      }
      case BLKGETSIZE64:
         *static_cast<uint64_t *>(arg) = d.size;
         return 0;
      case BLKSSZGET:
         *static_cast<int *>(arg) = 512;
         return 0;
      case HDIO_GETGEO: {
         if (!d.geometry) {
            errno = ENOTTY;
            return -1;
         }
         hd_geometry *geo = static_cast<hd_geometry *>(arg);
         geo->heads = 255;
         geo->sectors = 63;
         geo->cylinders = 0;
         geo->start = 0;
         return 0;
      }
      case SCSI_IOCTL_GET_IDLUN: {
         if (d.host < 0) {
            errno = EINVAL;
            return -1;
         }
         int *idlun = static_cast<int *>(arg);
         idlun[0] = d.target | d.lun << 8 | d.channel << 16 | d.host << 24;
         idlun[1] = d.host + 1;
         return 0;
      }
      case CDROM_DRIVE_STATUS:
         return d.size > 0 ? CDS_DISC_OK : CDS_NO_DISC;
      default:
         errno = ENOTTY;
         return -1;
      }
   }

   std::string root_;
};

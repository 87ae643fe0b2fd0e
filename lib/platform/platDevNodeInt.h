/*
 * platDevNodeInt.h --
 *
 *    What the registry, the volume and the file facilities need of the
 *    host's device sources (platDevNode.h): the device map as the
 *    registry keeps it, and opening and controlling device-node handles.
 */
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

/* One logical unit of /sys/class/scsi_device/H:C:T:L. */
struct PlatDevNodeLun {
   uint32_t host = 0, channel = 0, target = 0, lun = 0;
   std::string identifier;   /* vendor (8), model (16) and revision (4), space-padded */
   std::string deviceName;   /* "CdRom0", "PhysicalDrive1" ...; "" when it has none */
   std::string node;         /* the node a pass-through to it goes to ("" none) */
};

/* The device map of the host, each list in number order. */
struct PlatDevNodeMap {
   std::vector<uint32_t> serial;     /* N of ttySN: "\Device\SerialN" = "COM<N+1>" */
   std::vector<uint32_t> parallel;   /* N of parportN: "\Device\ParallelN" = LPT<N+1> */
   std::vector<std::pair<uint32_t, std::string>> ports;   /* SCSI host and its driver */
   std::vector<PlatDevNodeLun> luns;
   std::vector<std::pair<std::string, std::string>> names;   /* device name, node ("" port) */
};

/* The device map read from the sysfs and devfs roots now. */
PlatDevNodeMap PlatDevNodeReadMap(void);

/* What a "\\.\NAME" handle stands for. */
struct PlatDevNodeTarget {
   bool port = false;          /* a SCSI port "ScsiN:" (no node of its own) */
   uint32_t portNumber = 0;
   std::string node;           /* the host path of the node */
};

/*
 * Whether path is "\\.\NAME" of a device of the map, and what it stands
 * for. A physical drive whose image $PELQAR_ROOT/devices/PhysicalDriveN
 * exists is not: the image stands in for it (platPath.h).
 */
bool PlatDevNodeResolve(const char *path, PlatDevNodeTarget *target);

/*
 * Opens the node of a target for CreateFileW's access and share mode: a
 * share mode that admits neither readers nor writers opens a block
 * device exclusively (O_EXCL; 32 while another holds it). The descriptor,
 * or -1 with the last error.
 */
int PlatDevNodeOpen(const PlatDevNodeTarget &target, uint32_t access, uint32_t shareMode);

/* DeviceIoControl on a device-node handle (fd -1 for a port); see platDevNode.h. */
bool PlatDevNodeControl(const PlatDevNodeTarget &target, int fd, uint32_t code,
                        const void *input, uint32_t inputLength, void *output,
                        uint32_t outputLength, uint32_t *returned);

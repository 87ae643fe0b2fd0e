/*
 * viriGosTable.cpp --
 *
 *    The built-in guest-OS catalogue that "cfgLimits/gosinfos/" publishes:
 *    for hardware versions 4, 6 and 7 the families of guests with their
 *    defaults and memory ranges. A guest's key is the name its machine's
 *    configuration gives in "guestOS" (as stored, in the case a user
 *    interface writes it), so a machine made from the catalogue is
 *    recognised; the memory ranges and processor counts stay within what
 *    the hardware version allows a hosted machine.
 */
#include "vmhostsvcs/viriInt.h"

namespace {

/* Memory ranges: host memory from which a range applies, minimum, maximum, default, warning. */
const ViriGosMemRange kMemDos[] = {{64, 4, 128, 32, 0}, {0, 0, 0, 0, 0}};
const ViriGosMemRange kMemWin9x[] = {
   {128, 32, 512, 64, 1}, {256, 32, 512, 128, 0}, {1024, 64, 512, 256, 0}, {0, 0, 0, 0, 0}};
const ViriGosMemRange kMemWinNt[] = {
   {256, 64, 3600, 128, 1}, {512, 96, 3600, 256, 0}, {2048, 128, 3600, 512, 0}, {0, 0, 0, 0, 0}};
const ViriGosMemRange kMemServer[] = {
   {512, 128, 3600, 256, 1}, {1024, 256, 3600, 512, 0}, {4096, 256, 3600, 1024, 0},
   {0, 0, 0, 0, 0}};
const ViriGosMemRange kMemVista[] = {
   {1024, 512, 3600, 512, 1}, {2048, 512, 3600, 1024, 0}, {0, 0, 0, 0, 0}};
const ViriGosMemRange kMem64[] = {
   {2048, 512, 3600, 1024, 1}, {4096, 1024, 3600, 2048, 0}, {0, 0, 0, 0, 0}};
const ViriGosMemRange kMemUnix[] = {
   {256, 64, 3600, 256, 1}, {1024, 256, 3600, 512, 0}, {0, 0, 0, 0, 0}};

const uint64_t S = VIRI_GOS_SUPPORTED;
const uint64_t LEGACY = S | VIRI_GOS_AUDIO;
const uint64_t DESKTOP = S | VIRI_GOS_USB | VIRI_GOS_AUDIO | VIRI_GOS_THINPRINT;
const uint64_t SERVER = S | VIRI_GOS_SCSI_DISK | VIRI_GOS_LSILOGIC | VIRI_GOS_USB |
                        VIRI_GOS_NOT_ON_CAP8;
const uint64_t NEW_DESKTOP = DESKTOP | VIRI_GOS_SCSI_DISK | VIRI_GOS_LSILOGIC |
                             VIRI_GOS_MULTIMON | VIRI_GOS_MIRRORED_FOLDERS | VIRI_GOS_GHI;
const uint64_t HOTPLUG = VIRI_GOS_VCPU_ADD | VIRI_GOS_MEM_HOTADD;
const uint64_t B64 = VIRI_GOS_64BIT;
const uint64_t UNIX = S | VIRI_GOS_SCSI_DISK | VIRI_GOS_USB | VIRI_GOS_AUDIO;
const ViriGosGuest kEnd = {nullptr, nullptr, nullptr, 0, 0, 0, 0, 0};

/* ---- Version 7 ---- */

const ViriGosGuest kWindows7[] = {
   {"windows7", "Windows 7", kMemVista, 24576, 32, 8, 8, NEW_DESKTOP | VIRI_GOS_ACCEL3D},
   {"windows7-64", "Windows 7 x64", kMem64, 32768, 32, 8, 8,
    NEW_DESKTOP | VIRI_GOS_ACCEL3D | B64},
   {"winVista", "Windows Vista", kMemVista, 24576, 32, 8, 8, NEW_DESKTOP | VIRI_GOS_ACCEL3D},
   {"winVista-64", "Windows Vista x64", kMem64, 32768, 32, 8, 8, NEW_DESKTOP | B64},
   {"winXPPro", "Windows XP Professional", kMemWinNt, 8192, 32, 8, 2,
    DESKTOP | VIRI_GOS_MULTIMON | VIRI_GOS_ACCEL3D | VIRI_GOS_GHI},
   {"winXPHome", "Windows XP Home Edition", kMemWinNt, 8192, 32, 8, 1,
    DESKTOP | VIRI_GOS_MULTIMON | VIRI_GOS_GHI},
   {"winXPPro-64", "Windows XP Professional x64", kMem64, 8192, 32, 8, 2, DESKTOP | B64},
   {"longhorn", "Windows Server 2008", kMemServer, 40960, 32, 8, 8, SERVER | HOTPLUG},
   {"longhorn-64", "Windows Server 2008 x64", kMem64, 40960, 32, 8, 8,
    SERVER | HOTPLUG | VIRI_GOS_VCPU_ADDREMOVE | VIRI_GOS_LSISAS | B64},
   {"winNetStandard", "Windows Server 2003 Standard Edition", kMemServer, 8192, 32, 8, 4,
    SERVER},
   {"winNetEnterprise", "Windows Server 2003 Enterprise Edition", kMemServer, 8192, 32, 8, 8,
    SERVER | HOTPLUG},
   {"winNetWeb", "Windows Server 2003 Web Edition", kMemServer, 8192, 32, 2, 2, SERVER},
   {"winNetBusiness", "Windows Small Business Server 2003", kMemServer, 8192, 32, 2, 2,
    SERVER},
   {"winNetStandard-64", "Windows Server 2003 Standard x64 Edition", kMem64, 8192, 32, 8, 4,
    SERVER | B64},
   {"winNetEnterprise-64", "Windows Server 2003 Enterprise x64 Edition", kMem64, 8192, 32, 8, 8,
    SERVER | HOTPLUG | B64},
   {"win2000Pro", "Windows 2000 Professional", kMemWinNt, 4096, 24, 2, 2, DESKTOP},
   {"win2000Serv", "Windows 2000 Server", kMemServer, 4096, 24, 4, 4, SERVER},
   {"win2000AdvServ", "Windows 2000 Advanced Server", kMemServer, 4096, 24, 8, 8, SERVER},
   {"winNT", "Windows NT", kMemWinNt, 4096, 16, 1, 1, LEGACY},
   {"winMe", "Windows Me", kMemWin9x, 4096, 24, 1, 1, LEGACY | VIRI_GOS_USB},
   {"win98", "Windows 98", kMemWin9x, 4096, 24, 1, 1, LEGACY | VIRI_GOS_USB},
   {"win95", "Windows 95", kMemWin9x, 2048, 16, 1, 1, LEGACY},
   {"win31", "Windows 3.1", kMemDos, 2048, 8, 1, 1, LEGACY},
   kEnd,
};
const ViriGosMinHw kWindowsMinHw7[] = {
   {"windows7", 7}, {"windows7-64", 7}, {"winVista-64", 6}, {"longhorn-64", 6}, {nullptr, 4}};

const ViriGosGuest kLinux7[] = {
   {"other26xLinux", "Other Linux 2.6.x kernel", kMemUnix, 8192, 24, 8, 8,
    UNIX | VIRI_GOS_LSILOGIC | HOTPLUG},
   {"other24xLinux", "Other Linux 2.4.x kernel", kMemUnix, 8192, 24, 4, 4, UNIX},
   {"otherLinux", "Other Linux", kMemUnix, 8192, 24, 1, 1, UNIX},
   {"otherLinux-64", "Other Linux 64-bit", kMem64, 8192, 24, 8, 8,
    UNIX | VIRI_GOS_LSILOGIC | HOTPLUG | B64},
   kEnd,
};
const ViriGosGuest kNetware7[] = {
   {"netware6", "Novell NetWare 6.x", kMemServer, 4096, 16, 4, 4, SERVER},
   {"netware5", "Novell NetWare 5.1", kMemServer, 4096, 16, 2, 2, SERVER},
   kEnd,
};
const ViriGosGuest kSolaris7[] = {
   {"solaris10", "Sun Solaris 10", kMemUnix, 12288, 24, 8, 8, UNIX | VIRI_GOS_LSILOGIC},
   {"solaris10-64", "Sun Solaris 10 64-bit", kMem64, 12288, 24, 8, 8,
    UNIX | VIRI_GOS_LSILOGIC | B64},
   kEnd,
};
const ViriGosGuest kOther7[] = {
   {"freeBSD", "FreeBSD", kMemUnix, 8192, 24, 4, 4, UNIX},
   {"freeBSD-64", "FreeBSD 64-bit", kMem64, 8192, 24, 4, 4, UNIX | B64},
   {"os2", "OS/2", kMemWin9x, 2048, 16, 1, 1, LEGACY},
   {"dos", "MS-DOS", kMemDos, 2048, 8, 1, 1, LEGACY},
   {"other", "Other", kMemUnix, 8192, 24, 1, 1, S},
   {"other-64", "Other 64-bit", kMem64, 8192, 24, 1, 1, S | B64},
   kEnd,
};
const ViriGosMinHw kOtherMinHw7[] = {{"other-64", 4}, {nullptr, 3}};

const ViriGosFamily kFamilies7[] = {
   {"Windows", "Microsoft Windows", "winXPPro", kWindows7, kWindowsMinHw7},
   {"Linux", "Linux", nullptr, kLinux7, nullptr},
   {"Netware", "Novell NetWare", nullptr, kNetware7, nullptr},
   {"Solaris", "Sun Solaris", nullptr, kSolaris7, nullptr},
   {"Other", "Other", "other", kOther7, kOtherMinHw7},
   {nullptr, nullptr, nullptr, nullptr, nullptr},
};

/* ---- Version 6: no Windows 7 and no processor hot plug ---- */

const ViriGosGuest kWindows6[] = {
   {"winVista", "Windows Vista", kMemVista, 24576, 32, 2, 2, DESKTOP | VIRI_GOS_MULTIMON},
   {"winVista-64", "Windows Vista x64", kMem64, 32768, 32, 2, 2, DESKTOP | B64},
   {"winXPPro", "Windows XP Professional", kMemWinNt, 8192, 32, 2, 2,
    DESKTOP | VIRI_GOS_MULTIMON},
   {"winXPHome", "Windows XP Home Edition", kMemWinNt, 8192, 32, 2, 1, DESKTOP},
   {"winXPPro-64", "Windows XP Professional x64", kMem64, 8192, 32, 2, 2, DESKTOP | B64},
   {"longhorn", "Windows Server 2008", kMemServer, 40960, 32, 2, 2, SERVER},
   {"longhorn-64", "Windows Server 2008 x64", kMem64, 40960, 32, 2, 2, SERVER | B64},
   {"winNetStandard", "Windows Server 2003 Standard Edition", kMemServer, 8192, 32, 2, 2,
    SERVER},
   {"winNetEnterprise", "Windows Server 2003 Enterprise Edition", kMemServer, 8192, 32, 2, 2,
    SERVER},
   {"win2000Pro", "Windows 2000 Professional", kMemWinNt, 4096, 24, 2, 2, DESKTOP},
   {"win2000Serv", "Windows 2000 Server", kMemServer, 4096, 24, 2, 2, SERVER},
   {"winNT", "Windows NT", kMemWinNt, 4096, 16, 1, 1, LEGACY},
   {"win98", "Windows 98", kMemWin9x, 4096, 24, 1, 1, LEGACY | VIRI_GOS_USB},
   {"win95", "Windows 95", kMemWin9x, 2048, 16, 1, 1, LEGACY},
   kEnd,
};
const ViriGosMinHw kWindowsMinHw6[] = {{"winVista-64", 6}, {"longhorn-64", 6}, {nullptr, 4}};

const ViriGosGuest kLinux6[] = {
   {"other26xLinux", "Other Linux 2.6.x kernel", kMemUnix, 8192, 24, 2, 2,
    UNIX | VIRI_GOS_LSILOGIC},
   {"other24xLinux", "Other Linux 2.4.x kernel", kMemUnix, 8192, 24, 2, 2, UNIX},
   {"otherLinux-64", "Other Linux 64-bit", kMem64, 8192, 24, 2, 2,
    UNIX | VIRI_GOS_LSILOGIC | B64},
   kEnd,
};
const ViriGosGuest kOther6[] = {
   {"solaris10", "Sun Solaris 10", kMemUnix, 12288, 24, 2, 2, UNIX | VIRI_GOS_LSILOGIC},
   {"freeBSD", "FreeBSD", kMemUnix, 8192, 24, 2, 2, UNIX},
   {"dos", "MS-DOS", kMemDos, 2048, 8, 1, 1, LEGACY},
   {"other", "Other", kMemUnix, 8192, 24, 1, 1, S},
   kEnd,
};

const ViriGosFamily kFamilies6[] = {
   {"Windows", "Microsoft Windows", "winXPPro", kWindows6, kWindowsMinHw6},
   {"Linux", "Linux", nullptr, kLinux6, nullptr},
   {"Other", "Other", "other", kOther6, nullptr},
   {nullptr, nullptr, nullptr, nullptr, nullptr},
};

/* ---- Version 4: one or two processors, no 64-bit guests ---- */

const ViriGosGuest kWindows4[] = {
   {"winXPPro", "Windows XP Professional", kMemWinNt, 8192, 32, 2, 2, DESKTOP},
   {"winXPHome", "Windows XP Home Edition", kMemWinNt, 8192, 32, 2, 1, DESKTOP},
   {"winNetStandard", "Windows Server 2003 Standard Edition", kMemServer, 8192, 32, 2, 2,
    SERVER},
   {"win2000Pro", "Windows 2000 Professional", kMemWinNt, 4096, 24, 2, 2, DESKTOP},
   {"winNT", "Windows NT", kMemWinNt, 4096, 16, 1, 1, LEGACY},
   {"win98", "Windows 98", kMemWin9x, 4096, 24, 1, 1, LEGACY},
   kEnd,
};
const ViriGosGuest kLinux4[] = {
   {"other26xLinux", "Other Linux 2.6.x kernel", kMemUnix, 4096, 24, 2, 2, UNIX},
   {"otherLinux", "Other Linux", kMemUnix, 4096, 24, 1, 1, UNIX},
   kEnd,
};
const ViriGosGuest kOther4[] = {
   {"dos", "MS-DOS", kMemDos, 2048, 8, 1, 1, LEGACY},
   {"other", "Other", kMemUnix, 4096, 24, 1, 1, S},
   kEnd,
};

const ViriGosFamily kFamilies4[] = {
   {"Windows", "Microsoft Windows", "winXPPro", kWindows4, nullptr},
   {"Linux", "Linux", nullptr, kLinux4, nullptr},
   {"Other", "Other", "other", kOther4, nullptr},
   {nullptr, nullptr, nullptr, nullptr, nullptr},
};

} // namespace

const ViriGosInfoSet viriGosInfoSets[] = {
   {4, "windows", kFamilies4},
   {6, "windows", kFamilies6},
   {7, "windows", kFamilies7},
   {0, nullptr, nullptr},
};

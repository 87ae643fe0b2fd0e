/*
 * toolsInstall.cpp --
 *
 *    The guest tools installation, one per process, as a state machine
 *    (the states of toolsInstall.h without their TOOLS_INSTALL_ prefix, set
 *    through SetState):
 *
 *       NONE --ToolsInstall_Begin (image checked, earlier switch undone)--> STARTING
 *       STARTING --manual: ToolsInstall_SwitchDrive, then (at once or after
 *          the disconnect's delay) ToolsInstall_Connect--> WAITING
 *       STARTING --automatic: StartAutomatic, ToolsInstall_RunUpgrader--> AUTO_RUNNING
 *       STARTING --automatic, the upgrader first copied (CopyUpgrader)--> AUTO_RUNNING
 *          --ToolsInstall_OnUpgradeStarted: ToolsInstall_RunUpgrader--> AUTO_RUNNING
 *       NONE --ToolsInstall_StartAutomatic, ToolsInstall_CmdCanAuto
 *          (StartAutomatic), ToolsInstall_CmdStartAuto--> AUTO_RUNNING
 *       AUTO_RUNNING --ToolsInstall_OnUpgradeAnswer: the guest ran it--> WAITING
 *       WAITING (automatic) --ToolsInstall_CmdStartAuto--> AUTO_RUNNING
 *          (in any other state it is refused and the installation left alone)
 *       any --ToolsInstall_CmdStatus "restart"--> WAITING;  "finished"--> AUTO_DONE
 *       any --ToolsInstall_CmdStatus "success" / "cancel" / "failure"--> NONE
 *          (through FINISHING and ToolsInstall_Reset)
 *       WAITING --ToolsInstall_CmdDone: ToolsInstall_End--> FINISHING (manual,
 *          ToolsInstall_Finish) or NONE (automatic, or no guest data file)
 *       WAITING, AUTO_RUNNING, AUTO_DONE --ToolsInstall_Cancel--> FINISHING
 *          (manual) or NONE (automatic, the upgrader told to cancel)
 *       FINISHING --the drive put back, FinishDrive (after the reconnect
 *          delay): ToolsInstall_Reset--> NONE
 *       any --an error: Fail, ToolsInstall_Reset--> NONE, the error published,
 *          the completion called once (CallDone)
 *       after a restore, ReEnter: STARTING begins again, AUTO_RUNNING sends
 *          the upgrader again, FINISHING finishes again
 *
 *    The manual way saves the drive's "fileName", "deviceType" and its two
 *    booleans before it writes the image into them, and writes the saved
 *    values back when it finishes. The state, the error, the drive's saved
 *    settings and the automatic way's texts go into checkpoints and into
 *    the execution recorder's entries, and are re-entered after a restore.
 *    Main thread only.
 */
#include "qor/tools/toolsInstall.h"

#include "qor/deviceRegistry/device.h"
#include "qor/disk/diskConsts.h"
#include "qor/disk/diskSlots.h"
#include "qor/guestos/guestOSGroups.h"
#include "qor/guestrpc/guestCmdQueue.h"
#include "qor/guestrpc/guestCmds.h"
#include "qor/guestrpc/namedCmd.h"
#include "qor/guestos/guestOS.h"
#include "qor/guestrpc/guestState.h"
#include "qor/guestrpc/vmState.h"
#include "qor/monitor/monitor.h"
#include "qor/qorRunState.h"
#include "qor/rux/ruxGuestAgent.h"
#include "qor/state/checkpoint.h"
#include "qor/tools/fileXfer.h"
#include "qor/guestrpc/guestCmdDeferred.h"
#include "qor/tools/toolsConst.h"
#include "qor/tools/toolsInt.h"
#include "qor/tools/toolsVersion.h"
#include "qor/vmdbLink/vmVmdb.h"

#include "config/config.h"
#include "file/file.h"
#include "log/log.h"
#include "misc/panic.h"
#include "platform/platClock.h"
#include "platform/platPath.h"
#include "pollDefault/poll.h"
#include "user/msg.h"
#include "user/util.h"
#include "vmdb/vmdb.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>

#include <unistd.h>

namespace {

struct InstallState {
   int32_t state;
   int32_t error;
   std::string drive;            /* "" none */
   std::string savedFileName;
   std::string savedDeviceType;
   bool savedStartConnected = true;
   bool wasConnected;
   bool savedAutodetect;
   bool automatic;
   std::string upgradeArgs;
   std::string guestImagePath;
   bool wantedAutomatic;
   ToolsInstallDoneFn done;
   void *doneData;
   int32_t reconnectDelay = 1;   /* seconds */
   uint64_t startTime;
   bool initialised;
   bool doneRegistered;          /* slot 5 */
   bool guestCmds;               /* slots 39, 45, 75, 95 */
   bool activeCmds;              /* slots 8, 9 */
   bool reminded;
   DeviceDesc *device;
   void *recorder;
   int32_t recorderNumber;
};

InstallState gInstall;

/* The replay entry: the recorder's header, the flag word, the texts' length, the texts. */
enum { REPLAY_FIXED = MONITOR_RECORD_HEADER_SIZE + 8, REPLAY_KIND = 6 };

const char kItemState[] = "toolsInstall.state";
const char kItemError[] = "toolsInstall.error";
const char kItemFlags[] = "toolsInstall.flags";
const char kItemTextLength[] = "toolsInstall.textLength";
const char kItemText[] = "toolsInstall.text";

void NoteChange(void);
void ToolsInstall_Connect(void *data);
void FinishDrive(void *data);
void ToolsInstall_Finish(bool reconnect);
bool RegisterDone(void);
void ForgetCopy(void);

bool
IsRecording(void)
{
   return Monitor_IsRecording();
}

void
SetState(int32_t state)
{
   gInstall.state = state;
   (void)VmVmdb_SetToolsInstallState(state);
   NoteChange();
}

void
PublishError(int32_t error)
{
   gInstall.error = error;
   (void)VmVmdb_SetToolsInstallError(error);
}

/* Calls the stored completion once. */
void
CallDone(void)
{
   ToolsInstallDoneFn done = gInstall.done;
   void *data = gInstall.doneData;
   gInstall.done = nullptr;
   gInstall.doneData = nullptr;
   if (done != nullptr) {
      done(gInstall.error, data);
   }
}

/* Tells the user (the messages' texts carry their identifiers). */
#define Post(...) Msg_PostFmt(MSG_INFO, __VA_ARGS__)

std::string
GetText(const char *format, const std::string &drive, const char *fallback)
{
   char *value = Config_GetString(fallback, format, drive.c_str());
   std::string out = value != nullptr ? value : "";
   free(value);
   return out;
}

bool
DriveConnected(const std::string &drive)
{
   DeviceDesc *d = Device_FindByName(drive.c_str());
   return d != nullptr && Device_IsConnected(d);
}

void
SaveConfig(void)
{
   VmVmdb_PublishConfig();
   if (!Config_Save()) {
      Log_Message("TOOLS: the configuration could not be saved.\n");
   }
}

/* Calls fn for every possible CD-ROM drive name. */
template <typename Fn>
void
ForEachDrive(Fn fn)
{
   char name[32];
   for (int c = 0; c < 2; c++) {
      for (int u = 0; u < 2; u++) {
         snprintf(name, sizeof name, "ide%d:%d", c, u);
         fn(std::string(name));
      }
   }
   for (int c = 0; c < 4; c++) {
      for (int u = 0; u < 16; u++) {
         snprintf(name, sizeof name, "scsi%d:%d", c, u);
         fn(std::string(name));
      }
   }
}

/*
 * The first present and connected CD-ROM drive, else the first present
 * one, as the configured slots classify them (a SCSI unit counts only
 * while its controller is present).
 */
std::string
ToolsInstall_PickDrive(void)
{
   std::string first;
   std::string connected;
   DiskSlotCursor cursor;
   Disk_StartWalk(&cursor, DISK_SLOT_BUS_IDE | DISK_SLOT_BUS_SCSI | DISK_SLOT_CDROM);
   while (Disk_NextConfigured(&cursor) != nullptr) {
      std::string drive = cursor.name;
      if (first.empty()) {
         first = drive;
      }
      if (DriveConnected(drive)) {
         connected = drive;
         break;
      }
   }
   return connected.empty() ? first : connected;
}

std::string
BaseName(const std::string &path)
{
   size_t cut = path.find_last_of("/\\");
   return cut == std::string::npos ? path : path.substr(cut + 1);
}

/*
 * A connection of drive that the configuration keeps for the next power-on
 * ("powerOnChanges%d.name" naming its start-connected setting) is written
 * off: the image it would connect is gone.
 */
void
DropPowerOnConnect(const std::string &drive)
{
   char key[64];
   snprintf(key, sizeof key, TOOLS_DRIVE_START_CONNECTED, drive.c_str());
   int32_t count = Config_GetLong(0, "%s", RECONFIG_POWERON_COUNT);
   for (int32_t i = 0; i < count; i++) {
      char *name = Config_GetString("", RECONFIG_POWERON_NAME, i);
      if (name != nullptr && strcasecmp(name, key) == 0) {
         Config_SetString("FALSE", RECONFIG_POWERON_VALUE, i);
      }
      free(name);
   }
}

/* Every drive still holding an installer image goes back to the host drive. */
void
ToolsInstall_RestoreDrives(void)
{
   const char *image = GuestOS_GetDataFilePath(nullptr);
   if (image == nullptr) {
      return;
   }
   std::string name = BaseName(image);
   bool changed = false;
   ForEachDrive([&](const std::string &drive) {
      if (GetText(TOOLS_DRIVE_DEVICE_TYPE, drive, "") != TOOLS_DRIVE_IMAGE_TYPE) {
         return;
      }
      std::string file = GetText(TOOLS_DRIVE_FILE_NAME, drive, "");
      if (file.size() < name.size() || file.compare(file.size() - name.size(), name.size(),
                                                    name) != 0) {
         return;
      }
      Log_Message("TOOLS: %s still holds the tools image: back to the host drive.\n",
                  drive.c_str());
      bool connected = DriveConnected(drive);
      if (connected) {
         (void)Device_ConnectByName(drive.c_str(), false);
      }
      Config_SetString(TOOLS_DRIVE_AUTO_DETECT, TOOLS_DRIVE_FILE_NAME, drive.c_str());
      Config_SetString(TOOLS_DRIVE_HOST_TYPE, TOOLS_DRIVE_DEVICE_TYPE, drive.c_str());
      if (connected) {
         (void)Device_ConnectByName(drive.c_str(), true);
      }
      DropPowerOnConnect(drive);
      changed = true;
   });
   if (changed) {
      SaveConfig();
   }
}

void
ForgetDrive(void)
{
   gInstall.drive.clear();
   gInstall.savedFileName.clear();
   gInstall.savedDeviceType.clear();
   gInstall.savedStartConnected = true;
   gInstall.wasConnected = false;
   gInstall.savedAutodetect = false;
}

void
UnregisterDone(void)
{
   if (gInstall.doneRegistered) {
      NamedCmd_Unregister(5);
      gInstall.doneRegistered = false;
   }
}

void
ToolsInstall_Reset(void)
{
   ForgetCopy();
   gInstall.upgradeArgs.clear();
   UnregisterDone();
   (void)Poll_RemoveEventCallback(ToolsInstall_Connect, nullptr, false);
   (void)Poll_RemoveEventCallback(FinishDrive, nullptr, false);
   (void)VmVmdb_SetToolsCustomPath("");
   PublishError(gInstall.error);
   SetState(TOOLS_INSTALL_NONE);
   gInstall.automatic = false;
   CallDone();
}

void
Fail(int32_t error)
{
   gInstall.error = error;
   ToolsInstall_Reset();
}

/* The image check at the start: error 1 or 2 after telling the user; 0 when usable. */
int32_t
ToolsInstall_CheckImage(const std::string &path)
{
   if (path.empty()) {
      int32_t id = GuestOS_GetConfigured();
      if (id == (int32_t)(GUESTOS_ID_BASE + 0x18)) {
         char *name = Config_GetString("", "guestOS");
         Post(TOOLS_MSG_INSTALL_NO_IMAGE_GUEST, name != nullptr ? name : "");
         free(name);
      } else {
         Post(TOOLS_MSG_INSTALL_NO_IMAGE);
      }
      return TOOLS_INSTALL_E_NO_IMAGE;
   }
   if (!ToolsInstall_IsImageReadable(path.c_str())) {
      Log_Message("TOOLS: the tools image %s cannot be read.\n", path.c_str());
      Post(TOOLS_MSG_INSTALL_NO_ACCESS, path.c_str());
      return TOOLS_INSTALL_E_IMAGE_ACCESS;
   }
   return TOOLS_INSTALL_OK;
}

std::string
DefaultImage(void)
{
   const char *path = GuestOS_GetDataFilePath(nullptr);
   return path != nullptr ? path : "";
}

bool
IsWindowsGuest(void)
{
   const char *path = GuestOS_GetDataFilePath(nullptr);
   int kind = 0;
   int32_t id = GuestOS_GetConfigured();
   return path != nullptr && id >= 0 &&
          ToolsImage_NameForGuest((int)(id - (int32_t)GUESTOS_ID_BASE), &kind) != nullptr &&
          kind == TOOLS_IMAGE_KIND_2;
}

/* Saves the drive's settings and writes the image into them; error 0 when switched. */
int32_t
ToolsInstall_SwitchDrive(const std::string &drive, const std::string &image)
{
   if (drive.empty()) {
      Post(TOOLS_MSG_INSTALL_NO_DRIVE);
      return TOOLS_INSTALL_E_NO_DRIVE;
   }
   Log_Message("TOOLS: the tools image goes into %s.\n", drive.c_str());
   gInstall.drive = drive;
   gInstall.savedFileName = GetText(TOOLS_DRIVE_FILE_NAME, drive, "");
   gInstall.savedDeviceType = GetText(TOOLS_DRIVE_DEVICE_TYPE, drive, "");
   gInstall.savedStartConnected = Config_GetBool(true, TOOLS_DRIVE_START_CONNECTED,
                                                 drive.c_str());
   gInstall.savedAutodetect = Config_GetBool(false, TOOLS_DRIVE_AUTODETECT, drive.c_str());
   gInstall.wasConnected = DriveConnected(drive);
   if (gInstall.wasConnected &&
       Device_ConnectByName(drive.c_str(), false) != DEVICE_CONNECT_OK) {
      Log_Message("TOOLS: %s could not be disconnected.\n", drive.c_str());
      ForgetDrive();
      return TOOLS_INSTALL_E_DRIVE;
   }
   Config_SetString(image.c_str(), TOOLS_DRIVE_FILE_NAME, drive.c_str());
   Config_SetBool(false, TOOLS_DRIVE_START_CONNECTED, drive.c_str());
   Config_SetBool(false, TOOLS_DRIVE_AUTODETECT, drive.c_str());
   Config_SetString(TOOLS_DRIVE_IMAGE_TYPE, TOOLS_DRIVE_DEVICE_TYPE, drive.c_str());
   SaveConfig();
   if (gInstall.wasConnected) {
      (void)Poll_AddEventCallback(ToolsInstall_Connect, nullptr, false,
                                  (int64_t)gInstall.reconnectDelay * 1000 * 1000, nullptr);
   } else {
      ToolsInstall_Connect(nullptr);
   }
   return TOOLS_INSTALL_OK;
}

/* Connects the drive holding the image and waits for the guest (state 2). */
void
ToolsInstall_Connect(void *)
{
   SetState(TOOLS_INSTALL_WAITING);
   if (Device_ConnectByName(gInstall.drive.c_str(), true) != DEVICE_CONNECT_OK) {
      Log_Message("TOOLS: %s could not be connected with the tools image.\n",
                  gInstall.drive.c_str());
      /* The drive goes back without the disconnect that just failed. */
      gInstall.error = TOOLS_INSTALL_E_DRIVE;
      ToolsInstall_Finish(true);
      return;
   }
   (void)RegisterDone();
   Post(TOOLS_MSG_INSTALL_STARTED);
}

/* The delayed second half of the finish: reconnect the drive when it was, then reset. */
void
FinishDrive(void *)
{
   if (gInstall.wasConnected &&
       Device_ConnectByName(gInstall.drive.c_str(), true) != DEVICE_CONNECT_OK) {
      Post(TOOLS_MSG_INSTALL_RECONNECT, gInstall.drive.c_str());
   }
   ForgetDrive();
   ToolsInstall_Reset();
}

/* Puts the drive back as it was before the switch (state 5), then resets. */
void
ToolsInstall_Finish(bool reconnect)
{
   if (gInstall.state == TOOLS_INSTALL_FINISHING) {
      return;
   }
   if (gInstall.drive.empty()) {
      ToolsInstall_Reset();
      return;
   }
   if (reconnect && gInstall.error != TOOLS_INSTALL_E_DRIVE && DriveConnected(gInstall.drive) &&
       Device_ConnectByName(gInstall.drive.c_str(), false) != DEVICE_CONNECT_OK) {
      Log_Warning("TOOLS: %s could not be disconnected to put it back.\n",
                  gInstall.drive.c_str());
      ToolsInstall_Reset();
      return;
   }
   SetState(TOOLS_INSTALL_FINISHING);
   const std::string &drive = gInstall.drive;
   Config_SetString(gInstall.savedFileName.c_str(), TOOLS_DRIVE_FILE_NAME, drive.c_str());
   Config_SetString(gInstall.savedDeviceType.c_str(), TOOLS_DRIVE_DEVICE_TYPE, drive.c_str());
   Config_SetBool(gInstall.savedStartConnected, TOOLS_DRIVE_START_CONNECTED, drive.c_str());
   Config_SetBool(gInstall.savedAutodetect, TOOLS_DRIVE_AUTODETECT, drive.c_str());
   SaveConfig();
   if (gInstall.wasConnected) {
      (void)Poll_AddEventCallback(FinishDrive, nullptr, false,
                                  (int64_t)gInstall.reconnectDelay * 1000 * 1000, nullptr);
   } else {
      FinishDrive(nullptr);
   }
}

/* The end the guest reported. */
void
ToolsInstall_End(int32_t error)
{
   if (!Main_IsPoweredOn()) {
      Log_Warning("TOOLS: the installation ends without a running machine.\n");
   }
   PublishError(error);
   if (error == TOOLS_INSTALL_OK) {
      Tools_SetUpgradeSuppressed(false);
   }
   if (gInstall.automatic) {
      ToolsInstall_Reset();
   } else if (GuestOS_GetDataFilePath(nullptr) != nullptr) {
      ToolsInstall_Finish(false);
   } else {
      ToolsInstall_Reset();
   }
}

/* ---- the automatic way ---- */

/* How the guest's tools run the upgrader: -1 they cannot, 1 a formatted command, 2 a fixed one. */
int
UpgradeMethod(void)
{
   if (Tools_GetVersion() < TOOLS_VERSION_AUTO_MIN) {
      return -1;
   }
   bool own = false;
   return VmVmdb_GetGuestBool(VMVMDB_GUEST_AUTO_UPGRADE, &own) && own ? 2 : 1;
}

void
ToolsInstall_OnUpgradeAnswer(void *data, uint16_t flags, int status, const char *, size_t)
{
   delete static_cast<std::string *>(data);   /* the command's text */
   if (flags & (GUESTCMD_RESET | GUESTCMD_SHUTDOWN)) {
      Log_Message("TOOLS: the upgrader command ended with the channel (%#x).\n", flags);
      if (flags & GUESTCMD_NOT_SENT) {
         return;
      }
   }
   if (!(flags & GUESTCMD_ANSWERED) || status != GUESTCMD_STATUS_OK) {
      Log_Message("TOOLS: the guest did not run the upgrader (%#x, %d).\n", flags, status);
      if (!gInstall.automatic) {
         Tools_SetUpgradeSuppressed(true);
      }
      Fail(TOOLS_INSTALL_E_GUEST);
      return;
   }
   SetState(TOOLS_INSTALL_WAITING);
   if (!gInstall.automatic) {
      Tools_SetUpgradeSuppressed(true);
   }
}

/* The upgrader's file on the tools image (the program the command runs from its directory). */
const char *
UpgraderProgram(void)
{
   if (!IsWindowsGuest()) {
      return TOOLS_UPGRADER_OTHER_SCRIPT;
   }
   int32_t id = GuestOS_GetConfigured();
   return GuestOS_InGroupN((uint32_t)id)   ? TOOLS_UPGRADER_WINDOWS_OLD
          : GuestOS_InGroupQ((uint32_t)id) ? TOOLS_UPGRADER_WINDOWS64
                                           : TOOLS_UPGRADER_WINDOWS;
}

/* A guest upgrade program the configuration names, or "". */
std::string
ConfiguredUpgrader(void)
{
   char *configured = Config_GetString(nullptr, "%s", TOOLS_SETTING_INSTALL_UPGRADER);
   std::string out = configured != nullptr ? configured : "";
   free(configured);
   return out;
}

/* The upgrader's command line for the guest. */
std::string
UpgraderCommand(void)
{
   std::string configured = ConfiguredUpgrader();
   if (!configured.empty()) {
      return configured;
   }
   /* The guest's path room bounds the command line. */
   const std::string &image = gInstall.guestImagePath;
   char text[TOOLS_UPGRADER_BUFFER];
   if (IsWindowsGuest()) {
      snprintf(text, sizeof text, TOOLS_UPGRADER_WINDOWS_ARGS, image.c_str());
      std::string line = image + "\\" + UpgraderProgram() + " " + text;
      return line.substr(0, sizeof text - 1);
   }
   snprintf(text, sizeof text, TOOLS_UPGRADER_OTHER, image.c_str());
   return text;
}

/* Sends the upgrader command to the system agent; false when it cannot go. */
bool
ToolsInstall_RunUpgrader(void)
{
   int method = UpgradeMethod();
   std::string command;
   if (method == 2) {
      command = TOOLS_SEND_UPGRADER_START;
   } else {
      std::string line = UpgraderCommand();
      std::string guestForm = line;
      if (!IsWindowsGuest()) {
         /* The other family's command is a NUL-separated argument list. */
         for (char &c : guestForm) {
            if (c == '|') {
               c = '\0';
            }
         }
      }
      char head[64];
      int n = snprintf(head, sizeof head, TOOLS_SEND_UPGRADER_RUN, "");
      command.assign(head, (size_t)n);
      command += guestForm;
   }
   if (!gInstall.upgradeArgs.empty() && method != 2) {
      command += ' ';
      command += gInstall.upgradeArgs;
   }
   /* The queue keeps the text until the completion, which frees it. */
   auto *text = new std::string(command);
   if (GuestCmd_Send(TOOLS_LISTENER_SYSTEM, text->data(), (uint32_t)text->size(), ToolsInstall_OnUpgradeAnswer,
                     text, 0) == nullptr) {
      Log_Message("TOOLS: the upgrader command could not be queued.\n");
      delete text;
      return false;
   }
   return true;
}

/* An upgrader copy in flight: the transfer's data until its completion. */
struct UpgraderCopy {
   std::string hostPath;    /* the upgrader extracted from the host's image */
   GuestCmdStatus status;   /* the listener record the transfer sends through */
};
UpgraderCopy *copyInFlight;  /* the copy the installation waits for; NULL when none */

/* The installation no longer waits for its copy (the transfer frees it when it ends). */
void
ForgetCopy(void)
{
   copyInFlight = nullptr;
}

/* The transfer's end: the upgrader is in the guest, its command goes to the system agent. */
bool
ToolsInstall_OnUpgradeStarted(bool started, int status, void *data, void *)
{
   auto *copy = static_cast<UpgraderCopy *>(data);
   bool current = copy == copyInFlight;
   (void)unlink(copy->hostPath.c_str());
   delete copy;
   if (!current) {
      return true;   /* the installation ended meanwhile */
   }
   copyInFlight = nullptr;
   if (!started) {
      Log_Message("TOOLS: the upgrader could not be copied into the guest (%d).\n", status);
      Fail(TOOLS_INSTALL_E_GUEST);
   } else if (!ToolsInstall_RunUpgrader()) {
      Fail(TOOLS_INSTALL_E_GUEST);
   }
   return true;
}

/*
 * Copies the upgrader from the guest's tools image into the tools
 * directory the guest reported (state 3 while it goes); the command that
 * runs it follows in ToolsInstall_OnUpgradeStarted. False when the copy cannot start.
 */
bool
CopyUpgrader(void)
{
   char guestDir[255] = "";
   if (!GuestState_GetText(GUESTSTATE_TEMP_DIR, guestDir, sizeof guestDir) ||
       guestDir[0] == '\0') {
      Log_Message("TOOLS: the guest's tools directory is not known: no upgrader to copy.\n");
      return false;
   }
   char *configPath = Config_GetFileNameCopy();
   int kind = 0;
   char *project = Tools_GetImagePath(nullptr, configPath, &kind);
   char *image = project != nullptr ? PlatPath_ToHost(project) : nullptr;
   free(project);
   free(configPath);
   char *tmp = Util_GetSafeTmpDir(true);
   const char *program = UpgraderProgram();
   auto *copy = new UpgraderCopy();
   if (tmp != nullptr) {
      copy->hostPath = std::string(tmp) + "/" + program + "-" + std::to_string(getpid());
   }
   bool extracted = image != nullptr && tmp != nullptr &&
                    ToolsImage_ExtractFile(image, kind, program, copy->hostPath.c_str());
   free(image);
   free(tmp);
   if (!extracted) {
      Log_Message("TOOLS: the upgrader %s cannot be taken from the tools image.\n", program);
      if (!copy->hostPath.empty()) {
         (void)unlink(copy->hostPath.c_str());
      }
      delete copy;
      return false;
   }
   bool windows = IsWindowsGuest();
   gInstall.guestImagePath = guestDir;
   std::string guestPath = std::string(guestDir) + (windows ? "\\" : "/") + program;
   copy->status.listener = TOOLS_LISTENER_SYSTEM;
   copyInFlight = copy;
   SetState(TOOLS_INSTALL_AUTO_RUNNING);
   Log_Message("TOOLS: copying the upgrader into the guest as %s.\n", guestPath.c_str());
   /* The completion may run before the call returns. */
   FileXfer_HostToGuest(copy->hostPath.c_str(), guestPath.c_str(), GuestCmd_SendDeferrable,
                        &copy->status, ToolsInstall_OnUpgradeStarted, copy, nullptr,
                        FILEXFER_QUIET | (windows ? (uint32_t)FILEXFER_WINDOWS_GUEST : 0u));
   return true;
}

/*
 * Starts the automatic way. The upgrader of the product's image is copied
 * into the guest first; the guest's own upgrader (method 2) and a guest
 * program the configuration names are there already. False (with the
 * error set) when it does not start; true when it started, even if it
 * already ended (the error and state say so).
 */
bool
StartAutomatic(void)
{
   gInstall.automatic = true;
   if (UpgradeMethod() < 0) {
      Log_Message("TOOLS: the guest's tools cannot run the upgrader.\n");
      gInstall.error = TOOLS_INSTALL_E_NO_AUTO;
      return false;
   }
   if (UpgradeMethod() == 2 || !ConfiguredUpgrader().empty()) {
      if (!ToolsInstall_RunUpgrader()) {
         gInstall.error = TOOLS_INSTALL_E_GUEST;
         return false;
      }
      SetState(TOOLS_INSTALL_AUTO_RUNNING);
      return true;
   }
   if (!CopyUpgrader()) {
      gInstall.error = TOOLS_INSTALL_E_GUEST;
      return false;
   }
   return true;
}

/* ---- guest requests ---- */

std::string
ArgText(const char *arg, size_t length)
{
   size_t i = 0;
   while (i < length && arg[i] == ' ') {
      i++;
   }
   return std::string(arg + i, length - i);
}

TOOLS_HANDLER(ToolsInstall_CmdGetArgs)
{
   (void)data, (void)channel, (void)arg, (void)argLength;
   return Tools_SetReply(reply, replyLength, gInstall.upgradeArgs.c_str(), true);
}

TOOLS_HANDLER(ToolsInstall_CmdStartAuto)
{
   (void)data, (void)channel;
   bool allowed = gInstall.state == TOOLS_INSTALL_NONE ||
                  (gInstall.state == TOOLS_INSTALL_WAITING && gInstall.automatic);
   if (!allowed) {
      /* An installation under way (a manual one holds the drive) is left as it is. */
      Log_Message("TOOLS: an automatic installation cannot start in state %d.\n",
                  (int)gInstall.state);
      return Tools_SetReply(reply, replyLength, TOOLS_TEXT_FAILED, false);
   }
   if (ToolsInstall_CheckImage(DefaultImage()) == TOOLS_INSTALL_OK) {
      gInstall.automatic = true;
      gInstall.guestImagePath = ArgText(arg, argLength);
      SetState(TOOLS_INSTALL_AUTO_RUNNING);
      if (ToolsInstall_RunUpgrader()) {
         return Tools_SetReply(reply, replyLength, "", true);
      }
   }
   Fail(TOOLS_INSTALL_E_NO_AUTO);
   return Tools_SetReply(reply, replyLength, TOOLS_TEXT_FAILED, false);
}

TOOLS_HANDLER(ToolsInstall_CmdCanAuto)
{
   (void)data, (void)channel, (void)arg, (void)argLength;
   bool ok = Tools_CanUpgrade(nullptr) && gInstall.state == TOOLS_INSTALL_NONE &&
             StartAutomatic();
   return Tools_SetReply(reply, replyLength, ok ? "" : TOOLS_TEXT_FAILED, ok);
}

TOOLS_HANDLER(ToolsInstall_CmdStatus)
{
   (void)data, (void)channel;
   std::string word = ArgText(arg, argLength);
   if (word == TOOLS_INSTALL_WORD_RESTART) {
      gInstall.state = TOOLS_INSTALL_NONE;
      SetState(TOOLS_INSTALL_STARTING);
      SetState(TOOLS_INSTALL_WAITING);
   } else if (word == TOOLS_INSTALL_WORD_FINISHED) {
      SetState(TOOLS_INSTALL_AUTO_DONE);
   } else if (word == TOOLS_INSTALL_WORD_SUCCESS || word == TOOLS_INSTALL_WORD_CANCEL ||
              word == TOOLS_INSTALL_WORD_FAILURE) {
      int32_t error = word == TOOLS_INSTALL_WORD_SUCCESS  ? TOOLS_INSTALL_OK
                      : word == TOOLS_INSTALL_WORD_CANCEL ? TOOLS_INSTALL_E_CANCELED
                                                          : TOOLS_INSTALL_E_GUEST;
      PublishError(error);
      if (error == TOOLS_INSTALL_OK) {
         Tools_SetUpgradeSuppressed(false);
      }
      SetState(TOOLS_INSTALL_FINISHING);
      ToolsInstall_Reset();
   }
   return Tools_SetReply(reply, replyLength, "", true);
}

TOOLS_HANDLER(ToolsInstall_CmdDone)
{
   (void)data, (void)channel;
   std::string answer = ArgText(arg, argLength);
   if (answer.empty()) {
      answer = "1";
   }
   int32_t error = answer == "1"                         ? TOOLS_INSTALL_OK
                   : answer == TOOLS_INSTALL_DONE_CANCEL ? TOOLS_INSTALL_E_CANCELED
                                                         : TOOLS_INSTALL_E_GUEST;
   ToolsInstall_End(error);
   return Tools_SetReply(reply, replyLength, "1", true);
}

TOOLS_HANDLER(ToolsInstall_CmdQuery)
{
   (void)data, (void)channel, (void)arg, (void)argLength;
   bool running = gInstall.state >= TOOLS_INSTALL_WAITING &&
                  gInstall.state <= TOOLS_INSTALL_FINISHING;
   return Tools_SetReply(reply, replyLength, running ? "1" : "0", true);
}

TOOLS_HANDLER(ToolsInstall_CmdSetActive)
{
   (void)data, (void)channel;
   std::string value = ArgText(arg, argLength);
   if (value == "0" && gInstall.state >= TOOLS_INSTALL_WAITING &&
       gInstall.state <= TOOLS_INSTALL_AUTO_DONE) {
      ToolsInstall_End(TOOLS_INSTALL_E_CANCELED);
   }
   (void)VmState_SetInstallFlag(value != "0");
   return Tools_SetReply(reply, replyLength, "", true);
}

bool
RegisterDone(void)
{
   if (!gInstall.doneRegistered) {
      (void)NamedCmd_Register(5, nullptr, TOOLS_CMD_INSTALL_DONE, ToolsInstall_CmdDone, nullptr);
      gInstall.doneRegistered = true;
   }
   return true;
}

struct Slot {
   int slot;
   const char *word;
   NamedCmdFn fn;
};
const Slot kGuestSlots[] = {
   {39, TOOLS_CMD_INSTALL_ARGS, ToolsInstall_CmdGetArgs},
   {45, TOOLS_CMD_INSTALL_START_AUTO, ToolsInstall_CmdStartAuto},
   {75, TOOLS_CMD_INSTALL_CAN_AUTO, ToolsInstall_CmdCanAuto},
   {95, TOOLS_CMD_INSTALL_STATUS, ToolsInstall_CmdStatus},
};
const Slot kActiveSlots[] = {
   {8, TOOLS_CMD_INSTALL_QUERY, ToolsInstall_CmdQuery},
   {9, TOOLS_CMD_INSTALL_ACTIVE, ToolsInstall_CmdSetActive},
};

/* ---- checkpoints and the execution recorder ---- */

uint32_t
FlagWord(void)
{
   return ((uint32_t)gInstall.state & 7u) | (gInstall.savedStartConnected ? 0x08u : 0) |
          (gInstall.wasConnected ? 0x10u : 0) | (gInstall.savedAutodetect ? 0x20u : 0) |
          (gInstall.automatic ? 0x40u : 0) | (gInstall.wantedAutomatic ? 0x80u : 0);
}

void
TakeFlagWord(uint32_t word)
{
   gInstall.state = (int32_t)(word & 7u);
   gInstall.savedStartConnected = (word & 0x08u) != 0;
   gInstall.wasConnected = (word & 0x10u) != 0;
   gInstall.savedAutodetect = (word & 0x20u) != 0;
   gInstall.automatic = (word & 0x40u) != 0;
   gInstall.wantedAutomatic = (word & 0x80u) != 0;
}

/* The five texts, each ended by its NUL. */
std::string
Texts(void)
{
   std::string out;
   for (const std::string *s : {&gInstall.drive, &gInstall.savedFileName,
                                &gInstall.savedDeviceType, &gInstall.upgradeArgs,
                                &gInstall.guestImagePath}) {
      out += *s;
      out += '\0';
   }
   return out;
}

/* Takes the five texts back; false when they are not five NUL-ended texts. */
bool
TakeTexts(const char *p, size_t length)
{
   if (length == 0 || p[length - 1] != '\0') {
      return false;
   }
   std::string *fields[] = {&gInstall.drive, &gInstall.savedFileName, &gInstall.savedDeviceType,
                            &gInstall.upgradeArgs, &gInstall.guestImagePath};
   size_t at = 0;
   for (std::string *f : fields) {
      if (at >= length) {
         return false;
      }
      size_t n = strnlen(p + at, length - at);
      f->assign(p + at, n);
      at += n + 1;
   }
   return at == length;
}

void
NoteChange(void)
{
   if (gInstall.recorder != nullptr && IsRecording()) {
      Monitor_GetRecorderOps()->slotChanged(gInstall.recorder, 0, 0);
   }
}

/* The recorder asks for the state (recording) or hands it back (replaying). */
void
ToolsInstall_OnReplayEvent(void *, int32_t)
{
   const MonitorRecorderOps *rec = Monitor_GetRecorderOps();
   if (IsRecording()) {
      std::string texts = Texts();
      std::string entry(REPLAY_FIXED, '\0');
      entry += texts;
      auto *bytes = reinterpret_cast<uint8_t *>(entry.data());
      MonitorRecord_PutWord(bytes + MONITOR_RECORD_HEADER_SIZE, FlagWord());
      MonitorRecord_PutWord(bytes + MONITOR_RECORD_HEADER_SIZE + 4, (uint32_t)texts.size());
      if (!rec->writeEntry(gInstall.recorder, REPLAY_KIND, bytes, entry.size())) {
         rec->failure(TOOLS_INSTALL_DEVICE_NAME, "the installation state could not be written");
      }
      return;
   }
   size_t size = 0;
   const uint8_t *entry = rec->readEntry(gInstall.recorder, REPLAY_KIND, &size);
   if (entry == nullptr || size < REPLAY_FIXED + 1 ||
       MonitorRecord_GetWord(entry + MONITOR_RECORD_HEADER_SIZE + 4) != size - REPLAY_FIXED) {
      rec->failure(TOOLS_INSTALL_DEVICE_NAME, "an installation entry is missing or short");
      return;
   }
   /* The entry comes from our own recording: a broken one is a fault of ours. */
   ASSERT_BUG(48213, entry[size - 1] == '\0');
   TakeFlagWord(MonitorRecord_GetWord(entry + MONITOR_RECORD_HEADER_SIZE));
   if (!TakeTexts(reinterpret_cast<const char *>(entry) + REPLAY_FIXED, size - REPLAY_FIXED)) {
      rec->failure(TOOLS_INSTALL_DEVICE_NAME, "an installation entry does not hold five texts");
   }
}

/* After a restore the state is entered again. */
void
ReEnter(void)
{
   (void)VmVmdb_SetToolsInstallState(gInstall.state);
   switch (gInstall.state) {
   case TOOLS_INSTALL_STARTING:
      gInstall.state = TOOLS_INSTALL_NONE;
      (void)ToolsInstall_BeginDefault();
      break;
   case TOOLS_INSTALL_WAITING:
      (void)RegisterDone();
      break;
   case TOOLS_INSTALL_AUTO_RUNNING:
      if (!ToolsInstall_RunUpgrader()) {
         Fail(TOOLS_INSTALL_E_GUEST);
      }
      break;
   case TOOLS_INSTALL_FINISHING:
      gInstall.state = TOOLS_INSTALL_AUTO_DONE;
      ToolsInstall_Finish(false);
      break;
   default:
      break;
   }
}

int
ToolsInstall_Checkpoint(CheckpointCtx *ctx, void *)
{
   bool saving = Checkpoint_IsSaving(ctx);
   uint32_t state = (uint32_t)gInstall.state;
   uint32_t error = (uint32_t)gInstall.error;
   uint32_t flags = FlagWord();
   std::string texts = saving ? Texts() : std::string();
   uint32_t length = (uint32_t)texts.size();
   bool ok = Checkpoint_Item32(ctx, kItemState, -1, -1, &state) &&
             Checkpoint_Item32(ctx, kItemError, -1, -1, &error) &&
             Checkpoint_Item32(ctx, kItemFlags, -1, -1, &flags) &&
             Checkpoint_Item32(ctx, kItemTextLength, -1, -1, &length);
   if (!ok || length > 5 * 8192) {
      return saving || !Checkpoint_ItemExists(ctx, kItemState, -1, -1) ? 1 : 0;
   }
   if (!saving) {
      texts.assign(length, '\0');
   }
   if (length > 0 && !Checkpoint_Block(ctx, kItemText, -1, -1, texts.data(), length, 0)) {
      return 0;
   }
   if (!saving) {
      if (state > TOOLS_INSTALL_FINISHING || !TakeTexts(texts.data(), texts.size())) {
         Log_Message("TOOLS: the installation's checkpoint does not read back.\n");
         return 0;
      }
      TakeFlagWord(flags);
      gInstall.state = (int32_t)state;
      gInstall.error = (int32_t)error;
      ReEnter();
   }
   return 1;
}

void
ExitFn(DeviceDesc *desc)
{
   ToolsInstall_Exit();
   Device_Free(desc);
}

/* The firmware steps' installation: a request with nothing set, and the cancel that is not the user's. */
void
GuestStepBegin(void)
{
   ToolsInstallRequest request{};
   (void)ToolsInstall_Begin(&request);
}

void
GuestStepCancel(void)
{
   ToolsInstall_Cancel(false);
}

const GuestCmdsToolsInstallOps kGuestStepOps = {GuestStepBegin, GuestStepCancel};
const RuxToolsInstallOps kAutomationOps = {ToolsInstall_Begin, ToolsInstall_CancelByUser};

}  // namespace

bool
ToolsInstall_Init(void)
{
   /* The guest channel's firmware steps and the automation server install through the service. */
   GuestCmds_SetToolsInstall(&kGuestStepOps);
   RuxServer_RegisterToolsInstall(&kAutomationOps);
   if (gInstall.initialised) {
      return true;
   }
   auto *desc = static_cast<DeviceDesc *>(calloc(1, sizeof(DeviceDesc)));
   if (desc == nullptr) {
      return false;
   }
   desc->name = TOOLS_INSTALL_DEVICE_NAME;
   desc->checkpoint.checkpoint = ToolsInstall_Checkpoint;
   desc->remove = ExitFn;
   Device_Register(desc);
   gInstall.device = desc;
   if (!Monitor_GetRecorderOps()->registerModule(TOOLS_INSTALL_DEVICE_NAME, ToolsInstall_OnReplayEvent, nullptr,
                                                 &gInstall.recorder, &gInstall.recorderNumber)) {
      Log_Warning("TOOLS: the execution recorder does not take the installation.\n");
      gInstall.recorder = nullptr;
   }
   int32_t delay = Config_GetLong(1, "%s", TOOLS_SETTING_INSTALL_DELAY);
   gInstall.reconnectDelay = delay < 0 ? 0 : delay;
   gInstall.state = TOOLS_INSTALL_NONE;
   gInstall.error = TOOLS_INSTALL_OK;
   gInstall.automatic = false;
   gInstall.upgradeArgs.clear();
   gInstall.guestImagePath.clear();
   ForgetDrive();
   gInstall.startTime = (uint64_t)PlatClock_MonotonicUs();
   gInstall.guestCmds = !Config_GetBool(false, "%s", TOOLS_SETTING_INSTALL_NO_GUEST_CMDS);
   if (gInstall.guestCmds) {
      for (const Slot &s : kGuestSlots) {
         (void)NamedCmd_Register(s.slot, nullptr, s.word, s.fn, nullptr);
      }
   }
   gInstall.activeCmds = !Config_GetBool(false, "%s", TOOLS_SETTING_INSTALL_NO_ACTIVE_CMDS);
   if (gInstall.activeCmds) {
      for (const Slot &s : kActiveSlots) {
         (void)NamedCmd_Register(s.slot, nullptr, s.word, s.fn, nullptr);
      }
   }
   if (Config_GetBool(false, "%s", TOOLS_SETTING_INSTALL_REMIND)) {
      std::string image = DefaultImage();
      if (!image.empty() && File_PathExists(image.c_str()) &&
          !ToolsInstall_IsImageReadable(image.c_str())) {
         Log_Message("TOOLS: the tools image %s cannot be read.\n", image.c_str());
      } else {
         (void)Msg_Hint(0, MSG_HINT_OK, TOOLS_MSG_INSTALL_HINT);
      }
   }
   gInstall.initialised = true;
   return true;
}

void
ToolsInstall_Exit(void)
{
   if (!gInstall.initialised) {
      return;
   }
   uint64_t now = (uint64_t)PlatClock_MonotonicUs();
   if (Config_GetBool(false, "%s", TOOLS_SETTING_INSTALL_REMIND) &&
       !Config_GetBool(false, "%s", TOOLS_SETTING_INSTALL_REMINDED) &&
       now - gInstall.startTime > 599999999 && Tools_GetVersion() == 0) {
      Post(TOOLS_MSG_INSTALL_REMINDER);
      Config_SetBool(true, "%s", TOOLS_SETTING_INSTALL_REMINDED);
   }
   if (gInstall.state >= TOOLS_INSTALL_WAITING && gInstall.state <= TOOLS_INSTALL_AUTO_DONE) {
      ToolsInstall_Cancel(true);
   }
   (void)Poll_RemoveEventCallback(ToolsInstall_Connect, nullptr, false);
   (void)Poll_RemoveEventCallback(FinishDrive, nullptr, false);
   UnregisterDone();
   if (gInstall.guestCmds) {
      for (const Slot &s : kGuestSlots) {
         NamedCmd_Unregister(s.slot);
      }
   }
   if (gInstall.activeCmds) {
      for (const Slot &s : kActiveSlots) {
         NamedCmd_Unregister(s.slot);
      }
   }
   if (gInstall.recorder != nullptr) {
      Monitor_GetRecorderOps()->unregisterModule(gInstall.recorder);
      gInstall.recorder = nullptr;
   }
   gInstall.device = nullptr;
   gInstall.upgradeArgs.clear();
   gInstall.guestImagePath.clear();
   ForgetDrive();
   gInstall.state = TOOLS_INSTALL_NONE;
   gInstall.done = nullptr;
   gInstall.initialised = false;
}

int32_t
ToolsInstall_Begin(const ToolsInstallRequest *request)
{
   if (gInstall.state != TOOLS_INSTALL_NONE) {
      /* The running installation keeps its own completion. */
      Log_Message("TOOLS: an installation of the guest tools is already running.\n");
      (void)VmVmdb_SetToolsInstallError(TOOLS_INSTALL_E_BUSY);
      if (request->done != nullptr) {
         request->done(TOOLS_INSTALL_E_BUSY, request->doneData);
      }
      return TOOLS_INSTALL_E_BUSY;
   }
   gInstall.done = request->done;
   gInstall.doneData = request->doneData;
   gInstall.error = TOOLS_INSTALL_OK;
   if (!Main_IsPoweredOn()) {
      PublishError(TOOLS_INSTALL_E_NOT_READY);
      CallDone();
      return TOOLS_INSTALL_E_NOT_READY;
   }
   SetState(TOOLS_INSTALL_STARTING);
   bool explicitImage = request->imagePath != nullptr && request->imagePath[0] != '\0';
   std::string image = explicitImage ? request->imagePath : DefaultImage();
   if (ToolsInstall_CheckImage(image) != TOOLS_INSTALL_OK) {
      Fail(TOOLS_INSTALL_E_IMAGE_CHECK);
      return TOOLS_INSTALL_E_IMAGE_CHECK;
   }
   ToolsInstall_RestoreDrives();
   ForgetDrive();
   gInstall.wantedAutomatic = request->automatic;
   if (request->automatic) {
      gInstall.automatic = true;
      int reason = 0;
      if (!Tools_CanUpgrade(&reason)) {
         Fail(reason);
         return reason;
      }
      if (!Tools_IsRunning()) {
         Fail(TOOLS_INSTALL_E_NOT_READY);
         return TOOLS_INSTALL_E_NOT_READY;
      }
      gInstall.upgradeArgs = request->upgradeArgs != nullptr ? request->upgradeArgs : "";
      if (!StartAutomatic()) {
         int32_t error = gInstall.error;
         ToolsInstall_Reset();
         return error;
      }
      return gInstall.state == TOOLS_INSTALL_NONE ? gInstall.error : TOOLS_INSTALL_OK;
   }
   std::string drive = ToolsInstall_PickDrive();
   if (explicitImage) {
      (void)VmVmdb_SetToolsCustomPath(image.c_str());
   } else if (!ToolsInstall_VerifyImage(image.c_str())) {
      Log_Message("TOOLS: the signature of %s is not valid.\n", image.c_str());
      Fail(TOOLS_INSTALL_E_SIGNATURE);
      return TOOLS_INSTALL_E_SIGNATURE;
   }
   int32_t error = ToolsInstall_SwitchDrive(drive, image);
   if (error != TOOLS_INSTALL_OK) {
      Fail(error);
      return error;
   }
   return gInstall.state == TOOLS_INSTALL_NONE ? gInstall.error : TOOLS_INSTALL_OK;
}

int32_t
ToolsInstall_BeginDefault(void)
{
   ToolsInstallRequest request{};
   return ToolsInstall_Begin(&request);
}

int32_t
ToolsInstall_BeginWithImage(const char *imagePath)
{
   ToolsInstallRequest request{};
   request.imagePath = imagePath;
   return ToolsInstall_Begin(&request);
}

void
ToolsInstall_Cancel(bool byUser)
{
   gInstall.error = TOOLS_INSTALL_E_CANCELED;
   if (!Main_IsPoweredOn() || gInstall.state < TOOLS_INSTALL_WAITING ||
       gInstall.state > TOOLS_INSTALL_AUTO_DONE) {
      PublishError(TOOLS_INSTALL_E_CANCELED);
      CallDone();
      return;
   }
   if (!gInstall.automatic) {
      ToolsInstall_Finish(byUser);
      return;
   }
   if (gInstall.state != TOOLS_INSTALL_AUTO_DONE) {
      (void)GuestCmd_Send(TOOLS_LISTENER_SYSTEM, TOOLS_SEND_UPGRADER_CANCEL,
                          (uint32_t)strlen(TOOLS_SEND_UPGRADER_CANCEL), nullptr, nullptr, 0);
   }
   ToolsInstall_Reset();
}

void
ToolsInstall_CancelByUser(void)
{
   ToolsInstall_Cancel(true);
}

bool
ToolsInstall_IsInstallDrive(const char *name)
{
   if (gInstall.state == TOOLS_INSTALL_NONE) {
      return false;
   }
   return name == nullptr || strcasecmp(name, gInstall.drive.c_str()) == 0;
}

bool
ToolsInstall_StartAutomatic(void)
{
   if (gInstall.state != TOOLS_INSTALL_NONE) {
      return false;
   }
   gInstall.error = TOOLS_INSTALL_OK;
   if (!StartAutomatic()) {
      ToolsInstall_Reset();
      return false;
   }
   return true;
}

int32_t
ToolsInstall_GetState(void)
{
   return gInstall.state;
}

int32_t
ToolsInstall_GetError(void)
{
   return gInstall.error;
}

const char *
ToolsInstall_GetDrive(void)
{
   return gInstall.drive.c_str();
}

/* ---- the VMDB install request ---- */

namespace {

/* The request's own answer: start (0) or cancel (anything else). */
VmdbError
ServeRequest(VmdbCtx *ctx)
{
   char val[64] = "";
   VmdbError rc = Vmdb_Get(ctx, TOOLS_REQUEST_VAL, val, sizeof val);
   if (rc < 0) {
      return rc;
   }
   if (strcmp(val, TOOLS_REQUEST_NONE) == 0) {
      ToolsInstall_Cancel(true);
      return VMDB_S_OK;
   }
   if (strcmp(val, TOOLS_REQUEST_INSTALL) != 0) {
      return VMDB_E_ONE_OF;
   }
   char *image = nullptr;
   if (Vmdb_GetAlloc(ctx, nullptr, TOOLS_REQUEST_IMAGE, &image) >= 0 && image != nullptr &&
       image[0] != '\0') {
      (void)ToolsInstall_BeginWithImage(image);
      free(image);
      return VMDB_S_OK;
   }
   free(image);
   bool ask = true;
   if (Vmdb_GetBool(ctx, TOOLS_REQUEST_ASK, &ask) < 0) {
      ask = false;
   }
   if (ask) {
      static const char *const choices[] = {"@&!*@*@(button.install)Install",
                                            "@&!*@*@(button.cancel)Cancel", nullptr};
      int answer = Msg_QuestionF(choices, 0, "%s",
                                 IsWindowsGuest() ? TOOLS_MSG_INSTALL_ASK_WINDOWS
                                                  : TOOLS_MSG_INSTALL_ASK_OTHER);
      if (answer == 1) {
         return VMDB_S_OK;
      }
   }
   (void)ToolsInstall_BeginDefault();
   return VMDB_S_OK;
}

}  // namespace

void
ToolsInstall_OnRequest(void *, VmdbChange *changes)
{
   for (VmdbChange *c = changes; c != nullptr; c = c->next) {
      char path[VMDB_PATH_SIZE];
      VmdbCtx *ctx = nullptr;
      if (!VmVmdb_BeginChangedRequest(c, path, &ctx)) {
         continue;
      }
      VmdbError rc = ServeRequest(ctx);
      Vmdb_FreeCtx(ctx);
      if (rc < 0) {
         Log_Message("TOOLS: the installation request %s: %s (%d).\n", path,
                     Vmdb_GetErrorText(rc), rc);
      }
      (void)VmVmdb_FinishRequest(path, rc, rc >= 0);
   }
}

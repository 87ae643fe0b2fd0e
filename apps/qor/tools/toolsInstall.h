/*
 * toolsInstall.h --
 *
 *    Installing or upgrading the guest tools: the manual way puts the
 *    checked installer image into a CD-ROM drive of the machine and waits
 *    for the guest's report, then puts the drive back; the automatic way
 *    has the tools in the guest run the upgrader from the image. One
 *    installation at a time per process; it publishes its state and error
 *    and calls the requester's completion once when it ends.
 */
#pragma once

#include <cstdint>

#include "qor/toolsInstallReq.h"

/* Installation states (published). */
enum {
   TOOLS_INSTALL_NONE = 0,
   TOOLS_INSTALL_STARTING = 1,
   TOOLS_INSTALL_WAITING = 2,     /* image connected; the guest installs */
   TOOLS_INSTALL_AUTO_RUNNING = 3,
   TOOLS_INSTALL_AUTO_DONE = 4,   /* waiting for the guest's final report */
   TOOLS_INSTALL_FINISHING = 5,   /* the drive is being put back */
};

/* Installation errors (published, and passed to the completion). */
enum {
   TOOLS_INSTALL_OK = 0,
   TOOLS_INSTALL_E_NO_IMAGE = 1,
   TOOLS_INSTALL_E_IMAGE_ACCESS = 2,
   TOOLS_INSTALL_E_NO_DRIVE = 3,
   TOOLS_INSTALL_E_DRIVE = 4,
   TOOLS_INSTALL_E_CANCELED = 5,
   TOOLS_INSTALL_E_IMAGE_CHECK = 6,
   TOOLS_INSTALL_E_NO_AUTO = 7,
   TOOLS_INSTALL_E_UPGRADE_REFUSED = 8,   /* and the upgrade check's other reasons */
   TOOLS_INSTALL_E_NOT_READY = 9,
   TOOLS_INSTALL_E_BUSY = 10,
   TOOLS_INSTALL_E_SIGNATURE = 11,
   TOOLS_INSTALL_E_GUEST = 12,
};

/* The request and its completion: qor/toolsInstallReq.h. */

/*
 * Set-up at start-up: the module's device (its checkpoint and removal),
 * its execution recorder entries, the guest's installation requests and
 * the installation calls of the guest channel and the automation server.
 * ToolsInstall_Exit is the device's removal.
 */
bool ToolsInstall_Init(void);
void ToolsInstall_Exit(void);

/*
 * Starts an installation; the error code (0: started). Every failure is
 * also published and given to the completion.
 */
int32_t ToolsInstall_Begin(const ToolsInstallRequest *request);
int32_t ToolsInstall_BeginDefault(void);
int32_t ToolsInstall_BeginWithImage(const char *imagePath);

/*
 * The VMDB install request: "none" cancels; the install value starts with
 * the request's image path, or with the default image (asking the user
 * first when the request says so). Answered with its status.
 */
struct VmdbChange;
void ToolsInstall_OnRequest(void *data, VmdbChange *changes);

/* Ends a running installation as canceled (error 5). */
void ToolsInstall_Cancel(bool byUser);
void ToolsInstall_CancelByUser(void);

/* Whether an installation runs (name NULL) or runs with the image in drive name. */
bool ToolsInstall_IsInstallDrive(const char *name);
/* Starts the automatic way for an installation the tools service decided on. */
bool ToolsInstall_StartAutomatic(void);

/*
 * Whether the image's signature ("<image>.sig", SHA-1) verifies with the
 * PEM public key beside it (project paths).
 */
bool ToolsInstall_VerifyImage(const char *image);
/* Whether the image file can be opened for reading. */
bool ToolsInstall_IsImageReadable(const char *image);

/* The state, the error and the drive ("" none) of the process's installation. */
int32_t ToolsInstall_GetState(void);
int32_t ToolsInstall_GetError(void);
const char *ToolsInstall_GetDrive(void);

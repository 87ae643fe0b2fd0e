/*
 * hostFacility.h --
 *
 *    The host facility switch: a facility of the host that the host turns
 *    on and off (at power-on from a setting, later through the automation
 *    requests), whose state is published in VMDB ("qor/hostFacility/on"
 *    of the VM) and whose 32-bit state word is checkpointed and, while
 *    the machine records, logged as a replay event.
 *
 *       off --HostFacility_Set(true): VMDB written, facility started--> on
 *       on --HostFacility_Set(false): VMDB written, facility stopped--> off
 *       off --a start that fails: VMDB written back to false--> off
 *
 *    The facility itself is this host's stand-in: it records its starts
 *    and stops and keeps its state word.
 *
 *    Runs on the main thread under the device lock (HostFacility_Lock).
 */
#pragma once

#include <cstdint>

struct CheckpointCtx;
struct UserRecMutex;

#define HOSTFACILITY_DEVICE_NAME "hostFacility"
#define HOSTFACILITY_EVENT_NAME "hostFacility.state"
#define HOSTFACILITY_VMDB_PATH "qor/hostFacility/on"
#define HOSTFACILITY_VALUE_NAME "hostFacility.on"
/* Default true: the facility starts off (the switch is the setting's opposite). */
#define HOSTFACILITY_SETTING_OFF "hostFacility.disabled"

/* Creates the device and sets the facility from the setting; false (logged) on failure. */
bool HostFacility_Create(void);
/* Switches the facility; true when it is in the requested state. */
bool HostFacility_Set(bool on);
bool HostFacility_IsOn(void);
/* The facility reports a change of its state word (posted while recording). */
void HostFacility_PostState(uint32_t low, uint32_t high);
UserRecMutex *HostFacility_Lock(void);
int HostFacility_Checkpoint(CheckpointCtx *ctx, void *data);

/* ---- the host's facility (this host's stand-in) ---- */
bool HostFacility_StartHost(void *record);
void HostFacility_StopHost(int zero);
uint32_t HostFacility_GetState(void);
void HostFacility_SetState(uint32_t state);
/* What the stand-in saw: starts, stops; a start that fails (tests). */
uint32_t HostFacility_StartCount(void);
uint32_t HostFacility_StopCount(void);
void HostFacility_FailNextStart(bool fail);
/* VMDB writes of the switch so far (tests). */
uint32_t HostFacility_VmdbWrites(void);

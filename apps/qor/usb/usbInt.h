/*
 * usbInt.h --
 *
 *    The USB connection layer's state shared by its files (usb.cpp: start,
 *    backends, controllers, timer; usbRequest.cpp; usbCheckpoint.cpp;
 *    usbConnect.cpp; usbAutoconnect.cpp). Touched only under the module lock.
 */
#pragma once

#include <cstdint>

#include "qor/usb/usb.h"
#include "qor/usb/usbConsts.h"

struct UserRecMutex;

struct UsbLayer {
   UsbController *controllers;
   UsbBackend *backends;
   uint32_t pendingMask;
   bool checkpointBusy;
   bool deferredWork;
   bool warnedThisOperation;
   bool restartTiming;
   int64_t lastRestart;
   int64_t interval;
   bool timerArmed;
   /* Settings. */
   int64_t defaultInterval;
   int64_t secondInterval;
   int64_t maxInterval;
   int64_t idleThreshold;
   bool maintenance;
   bool attachOption;
   bool thirdOption;
   int32_t backendParameter;
   bool hasController;
   int attached;
   RuxDeviceLocator autoconnect[USB_AUTOCONNECT_ENTRIES];
   int autoconnectUsed;
   UserRecMutex *lock;
   bool running;
   void *recorder;
};

extern UsbLayer usbLayer;

/* RAII holder of the module lock. */
class UsbLock {
public:
   UsbLock();
   ~UsbLock();
   UsbLock(const UsbLock &) = delete;
   UsbLock &operator=(const UsbLock &) = delete;
};

/* Whether the VM is stopping (run state 4). */
bool UsbVmStopping(void);
bool UsbRecordingOrReplaying(void);
/* The poll loop's clock. */
int64_t UsbNow(void);
/* The readiness step: deferred while a checkpoint runs, else published when nothing is pending. */
void UsbReadinessStep(void);
/* Arms the poll timer anew. */
void UsbArmTimer(void);
/* The configured maximum by the host kind. */
int64_t UsbMaxIntervalFor(int hostKind, int64_t configured);
/* The locator the backends list for the keys (into *out), false when none. */
bool UsbFindListed(uint32_t key1, uint32_t key2, RuxDeviceLocator *out);
/* Loads the autoconnect list at start (under the lock). */
void UsbAutoconnectLoad(void);

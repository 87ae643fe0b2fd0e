/*
 * hostioConsts.h --
 *
 *    The names that the VM process's guest channel modules choose for
 *    themselves: settings, device and checkpoint item names and the
 *    record/replay module names. The modules, their tests and the guest
 *    harness include this one header so each name is written once.
 */
#pragma once

/* ---- message channels (guestMsg.cpp) ---- */

/* Settings (typed configuration reads). */
#define GUESTMSG_SETTING_NO_SIZE_LIMIT "guestMsg.noSizeLimit"     /* boolean, FALSE */
#define GUESTMSG_SETTING_HIGH_BANDWIDTH "guestMsg.highBandwidth"  /* boolean, TRUE */
#define GUESTMSG_SETTING_IDLE_TIMEOUT "guestMsg.idleTimeout"      /* seconds, 30 */

/* The disabling setting of command 30 and of bulk entry 0 (no "guestIsolation" node). */
#define GUESTMSG_SETTING_DISABLE "guestMsgDisable"

/* The layer's device (its checkpoint group). */
#define GUESTMSG_DEVICE_NAME "guestMsg"

/* Checkpoint items of the device's group. */
#define GUESTMSG_ITEM_COUNT "channels"
#define GUESTMSG_ITEM_STATE "state"
#define GUESTMSG_ITEM_PROTOCOL "protocol"
#define GUESTMSG_ITEM_ACTIVITY "lastActivity"
#define GUESTMSG_ITEM_COOKIES_ON "cookiesOn"
#define GUESTMSG_ITEM_COOKIES "cookies"

/* Recorder modules: the bulk-transfer stream and the channel-state stream/object. */
#define GUESTMSG_REPLAY_BULK "guestMsg.bulk"
#define GUESTMSG_REPLAY_CHANNELS "guestMsg.channels"

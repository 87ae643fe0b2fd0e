/*
 * deviceUnplug.h --
 *
 *    The hot unplug of a registered device (qor/deviceRegistry/device.h keeps the
 *    registry and its removal states). An unplug asks the device, and
 *    through its unplug function every device that depends on it, to go;
 *    once none defers, a quiet checkpoint prepare (kind
 *    DEVICE_UNPLUG_CHECKPOINT_KIND) brings the machine to a point where
 *    the devices may leave:
 *
 *       present --Device_BeginUnplug--> unplug requested
 *       requested --prepare succeeded: "<name>.present" FALSE saved,
 *           the configuration published, the operation finished-->
 *           removed --Device_ReapUnplugged--> unlinked, released
 *       requested --prepare failed: finished--> requested, retried after
 *           DEVICE_UNPLUG_RETRY_US on the main class
 *
 *    Main thread only.
 */
#pragma once

struct DeviceDesc;

/* Starts the unplug of desc (nothing when it is not present). */
void Device_BeginUnplug(DeviceDesc *desc);

/*
 * haldenResource.h --
 *
 *    Identifiers of the add-in's string resources that its code names.
 *    The texts are in haldenStrings.cpp.
 */
#pragma once

enum : uint32_t {
   IDS_ALL_CONFIGURATIONS = 134,
   IDS_CAPTION = 137,
   IDS_AUTOMATION_FAILED = 169,
   IDS_FAILURE_NOTICE = 199,
   IDS_LOG_OPEN_ERROR = 200,
   IDS_FAILURE_FORMAT = 201,
   IDS_MONITOR_STOPPED = 202,
   IDS_MONITOR_STOP_FAILED = 250,
   IDS_LIST_PROCESSES = 252,
   IDS_READ_VM_NAME = 254,
   IDS_VERSION = 255,
   IDS_DEFAULT = 294,
   IDS_LOG_HEADER = 320,
   IDS_ATTACH_UI = 321,
   IDS_BINDING_SCOPE = 325,
   IDS_BINDING_SCOPE_ITALIAN = 326,
   IDS_READ_SNAPSHOT = 376,
   IDS_KILL_FAILED = 434,
   IDS_SNAPSHOT_CACHE_FAILED = 477,
   IDS_READ_VM_UUID = 530,
};

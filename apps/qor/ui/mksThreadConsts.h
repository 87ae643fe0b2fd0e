/*
 * mksThreadConsts.h --
 *
 *    The fixed values of the mks thread (qor/ui/mksThread.h): its name,
 *    thread-table entry, setting, shared-state record and period.
 */
#pragma once

#include <cstdint>

#define MKS_THREAD_NAME "mks"
#define MKS_SETTING_PRIORITY "mks.threadPriority"   /* integer, default 0: unchanged */
#define MKS_SHARED_RECORD "mksThread"
enum { MKS_THREAD_ID = 1 };
enum : int64_t { MKS_PERIOD_US = 1000000 };

/*
 * statsConsts.h --
 *
 *    The names and texts the statistics build chooses for itself: its
 *    settings, the statistics log's names and the format of every
 *    statistics-log line. The module and its tests include this one
 *    header so that each text is written once.
 */
#pragma once

/* Settings. */
#define STATS_SETTING_ENABLE "stats.enable"              /* boolean, TRUE: samples write */
#define STATS_SETTING_PERIOD "stats.period"              /* microseconds, 10,000,000 */
#define STATS_SETTING_LOG "stats.log"                    /* boolean, TRUE: a log of its own */
#define STATS_SETTING_LOG_ROTATE "stats.log.rotateSize"  /* bytes, 0: never rotate */
#define STATS_SETTING_LOG_FILE "stats.log.fileName"      /* string preference, the file */

enum { STATS_DEFAULT_PERIOD_US = 10000000 };

/* The statistics log: its file-name suffix, application name and subdirectory. */
#define STATS_LOG_SUFFIX "stats"
#define STATS_LOG_APP_NAME "pelqar-qor-stats"
#define STATS_LOG_SUBDIR "stats"

/* Lines (each ends the line it writes). */
#define STATS_LINE_DESC "STATDESC %s %u\n"                  /* name, kind */
/* sample, thread, set, count, total, min, max, events */
#define STATS_LINE_ENTRY "STAT %u %u %s %u %" PRIu64 " %" PRIu64 " %" PRIu64 " %u\n"
#define STATS_LINE_PERIOD "STATPERIOD %d\n"                 /* microseconds */
#define STATS_LINE_CPU_BEGIN "STATCPU begin %d %u\n"        /* cpu, sample */
#define STATS_LINE_CPU_END "STATCPU end %d %u\n"            /* cpu, sample */
#define STATS_LINE_COUNTER "STATCOUNTER %u %s %u\n"          /* sample, counter, value */
/* sample, module, instance, counter, value */
#define STATS_LINE_INSTANCE "STATINSTANCE %u %s %s %s %u\n"
/* sample, disk, requests, their total microseconds, those finished on thread 0 */
#define STATS_LINE_DISK_TIME "STATDISKTIME %u %s %" PRIu64 " %" PRIu64 " %" PRIu64 "\n"
/* sample, back end, counter, value: a back end's record, every counter */
#define STATS_LINE_BACKEND "STATBACKEND %u %s %s %" PRIu64 "\n"
#define STATS_LINE_LOCK "STATLOCK %s %u\n"                  /* lock name, semaphore slot */
/* sample, owner, histogram, count, total, min, max, then " low:count" per bucket in use */
#define STATS_LINE_HISTO "STATHISTO %u %s %s %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 "%s\n"

/* Messages. */
#define STATS_MSG_LOG_SETUP \
   "@&!*@*@(qor.stats.logSetup)The statistics log could not be set up."
#define STATS_MSG_LOG_OPEN \
   "@&!*@*@(qor.stats.logOpen)The statistics log could not be opened."

/* The exit code of a statistics build whose statistics log cannot be set up. */
enum { STATS_EXIT_LOG_SETUP = -19 };

/*
 * The guest commands of the statistics build: the words and the slots of
 * the guest request table they take (slots no other command uses), and
 * the error replies.
 */
#define STATSCMD_WORD_PROCESS_TIMES "stats.processTimes"
#define STATSCMD_WORD_HOST_CPU "stats.hostCpu"
#define STATSCMD_WORD_CPU_STATS "stats.vcpuRun"   /* 13 characters */
enum {
   STATSCMD_SLOT_PROCESS_TIMES = 84,
   STATSCMD_SLOT_HOST_CPU = 85,
   STATSCMD_SLOT_CPU_STATS = 86,
   STATSCMD_TIMES_BUFFER = 128,
};
#define STATSCMD_TEXT_NO_TIMES "The process times cannot be read."
#define STATSCMD_TEXT_FORMAT "The reply cannot be formatted."
#define STATSCMD_TEXT_NO_SAMPLE "The host processors cannot be sampled."
#define STATSCMD_TEXT_NO_MEMORY "There is no memory for the reply."

/*
 * preferenceInt.h --
 *
 *    The preference state, shared by preference.cpp and its tests.
 */
#pragma once

#include <cstdint>

#include "platform/platEvent.h"

struct Dictionary;
struct KeySafeUserRing;

/* The layers, in lookup order. */
enum {
   PREF_GLOBAL_SETTINGS = 0,
   PREF_IN_MEMORY = 1,
   PREF_USER_PREFERENCES = 2,
   PREF_USER_DEFAULTS = 3,
   PREF_HOST_DEFAULTS = 4,
   PREF_SITE_DEFAULTS = 5,
   PREF_NUM_LAYERS = 6,
};

/* Kinds of the registered reload check. */
enum {
   PREF_CHECK_TIMER = 1,
   PREF_CHECK_NOTIFICATION = 2,
};

/* What tells one version of the user preferences file from the next. */
struct PreferenceFileStamp {
   int64_t mtimeNs;  /* modification time */
   int64_t ctimeNs;  /* status change: a rewrite in the same clock tick still moves it */
   uint64_t inode;   /* a file renamed over the old one is a new file */
   int64_t size;
   bool exists;
};

struct PreferenceState {
   bool initialized;
   bool userPrefsDisabled;
   bool noWatch;
   PreferenceFileStamp userPrefsStamp; /* at the last successful load */
   int32_t failedLoads;                /* consecutive failed reloads */
   Dictionary *layers[PREF_NUM_LAYERS];
   char *paths[PREF_NUM_LAYERS];       /* the in-memory layer has none */
   double averageCheckMs;
   KeySafeUserRing *keySource;
   int checkKind;                      /* PREF_CHECK_* */
   PlatHandle notification;            /* 0 when none */
};

/*
 * One reload check (the body of the poll callback without its
 * rescheduling): reloads the user preferences when the file changed.
 */
void PreferenceCheck(void);

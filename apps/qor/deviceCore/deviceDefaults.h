/*
 * deviceDefaults.h --
 *
 *    The defaults of the machine's device settings, made known in
 *    configuration layer 7 (the process's own defaults) as default
 *    entries: reading a setting no layer holds through a typed getter
 *    records the getter's default in the current layer, so the list is
 *    read once with layer 7 selected. No explicit value changes.
 */
#pragma once

#include <cstddef>

/* One setting of the list: its name, kind ('b', 's', 'i') and default text (NULL: none). */
struct DeviceDefault {
   char name[64];
   char kind;
   const char *value;
};

/* Selects layer 7, reads the list, commits the layer's defaults, restores the layer: true. */
bool DeviceDefaults_Register(void);
/* The same without reading the list. */
bool DeviceDefaults_Commit(void);
/* Reads every setting of the list through the typed getters (strings released). */
void DeviceDefaults_ReadAll(void);
/* The list in reading order into out (at most max entries); the full count. */
size_t DeviceDefaults_List(DeviceDefault *out, size_t max);

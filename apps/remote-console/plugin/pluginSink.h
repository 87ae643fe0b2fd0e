/*
 * pluginSink.h --
 *
 *    A display plug-in (rcPluginAbi.h) as a consumer of the display hub:
 *    the sink forwards its operations to the plug-in's table with the
 *    plug-in's own context, installs the optional ones only when the
 *    table's size covers them and they are present, takes the plug-in's
 *    capabilities (default flags 0x1F: every mode unconverted) and polls
 *    the plug-in on the console's timer service while it asks for it.
 *
 *    The display start attaches one sink (kind 6) for each plug-in that
 *    loads of the files "*.so" in "remoteConsole.displayPlugins.dir", at
 *    most 16, in name order. The hub releases the sinks. Main thread only.
 */
#pragma once

#include <cstdint>

#include "remote-console/display/displaySink.h"

struct RcDisplayPluginOps;

enum { PLUGIN_SINK_MAX_PLUGINS = 16 };

#define PLUGIN_SINK_DIR_PREF "remoteConsole.displayPlugins.dir"

/* A loaded display plug-in: its module, context and table. */
struct DisplayPlugin {
   void *module;
   void *context;
   const RcDisplayPluginOps *ops;
   char *path;
};

struct PluginSink {
   DisplaySink sink;    /* first: the hub frees the record as a sink */
   DisplayPlugin *plugin;
};

/* A sink for the plug-in of that file (a path); NULL when it cannot be loaded. */
PluginSink *PluginSink_Create(const char *name);
bool PluginSink_Init(const char *name, PluginSink *sink);
/* The display start's step: the configured plug-ins attached to the hub; how many. */
uint32_t PluginSink_AttachConfigured(DisplayHub *hub);

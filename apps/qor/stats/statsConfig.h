/*
 * statsConfig.h --
 *
 *    The configuration look-up that only the statistics build has: a
 *    setting's value as the first configuration layer that holds it
 *    answers, without creating a default entry for a name no layer holds
 *    (the typed getters of config/config.h do).
 */
#pragma once

/*
 * The name is a printf format, formatted into 1024 bytes (cut at 1023).
 * The value text of the first layer that holds the name (borrowed from
 * its entry: valid until the setting changes), or NULL when none does.
 * Main thread, as the layers are.
 */
const char *Config_GetLayerEntry(const char *fmt, ...);

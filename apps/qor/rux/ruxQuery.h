/*
 * ruxQuery.h --
 *
 *    What the automation server's state queries keep and offer beside
 *    their opcode handlers: the memory hot-add values (read once per run),
 *    the guest tools state and the tools-state event body, the plenar
 *    flag, and the completions of the outside providers.
 */
#pragma once

#include <cstdint>

#include "tamblor/ruxError.h"

struct RuxPropList;
struct RuxServerRequest;

/* Reads the grow step, maximum and current guest memory once per run (cleared when not running). */
void RuxServer_RefreshMemoryHotAddInfo(void);
void RuxServer_SetMemoryHotAddInfo(int32_t step, int32_t maximum);
void RuxServer_ClearMemoryHotAddInfo(void);
/*
 * Refreshes the memory hot-add values and adds them to list as the
 * tools-state list carries them: 249 current guest memory (MB), 244 hot
 * add active, 251 grow step, 250 maximum guest memory. The first failing
 * set ends it with its error.
 */
RuxError RuxServer_AddMemoryHotAddProps(RuxPropList *list);

/*
 * The guest tools state the lists report (2 running, 4 not installed),
 * set whenever the tools-state body is built (RuxServer_BuildToolsStateEvent).
 */
int32_t RuxServer_GetToolsState(void);
void RuxServer_SetToolsState(int32_t state);

/* The plenar flag of the machine's tree; 16 without VMDB or on a read failure. */
RuxError RuxServer_GetPlenarActive(bool *active);

/* The outside providers' answers. */
void RuxServer_OnTextQueryDone(uint32_t id, const char *text, uint32_t number);
void RuxServer_OnPlainDone(uint32_t id);
RuxError RuxServer_ListRecords(RuxServerRequest *request, const char *provider);

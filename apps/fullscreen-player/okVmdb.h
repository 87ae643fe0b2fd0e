/*
 * okVmdb.h --
 *
 *    The kiosk player's VMDB set-up: the process database, its poll
 *    object, the host services that launch and connect the VM processes,
 *    an in-process automation host over the same database, and the VM
 *    process link and MKS modules. All of it belongs to the main thread.
 */
#pragma once

#include <cstdint>

struct VIRIContext;

/* TRUE when the whole set-up succeeded; what was set up stays for OKVmdb_Exit. */
bool OKVmdb_Init(void);
/* Undoes OKVmdb_Init, also after a partial set-up. */
void OKVmdb_Exit(void);

/*
 * The host services' launch callback: hands the managed machine's extra
 * VM-process arguments to the next launch and launches it.
 */
void OKVmdbLaunchCb(VIRIContext *ctx, const char *vmPath, const char *cfgPath, bool launch,
                    const char *launchArg, bool dashP, bool keepStdout);

/*
 * legacyUndo.h --
 *
 *    Power-on conversions of the machine's configuration: the undo state of
 *    configurations older than version "8" becomes a snapshot (the store
 *    file renamed, the redo-log directory made the working directory, the
 *    undo-point settings carried over), and the configuration moves an
 *    earlier run deferred are applied.
 */
#ifndef PQ_QOR_VMSNAPSHOT_LEGACYUNDO_H
#define PQ_QOR_VMSNAPSHOT_LEGACYUNDO_H

struct Dictionary;

/* The suffix of the converted non-volatile store file (after the configuration's base). */
#define LEGACYUNDO_STORE_SUFFIX ".nvram"
/* The converted snapshot's state file: the configuration's base and the snapshot's uid. */
#define LEGACYUNDO_STATE_FMT "%s-Snapshot%u.pqsn"
/* The search path of a converted machine: its working directory, then its own. */
#define LEGACYUNDO_SEARCH_PATH_FMT "%s;."
/* The hardware version the converted undo point's configuration gets, and its gate. */
#define LEGACYUNDO_HW_VERSION_NAME "virtualHW.version"
#define LEGACYUNDO_HW_VERSION 7
#define LEGACYUNDO_HW_VERSION_GATE "undopoint.setHWVersion"

/* The deferred configuration moves: the count, each move's destination and value. */
#define CONFIGMOVES_COUNT_NAME "config.moves"
#define CONFIGMOVES_DEST_FMT "config.move%d.name"
#define CONFIGMOVES_VALUE_FMT "config.move%d.value"

/*
 * Converts the running configuration's undo state (a configuration older
 * than "8") into a snapshot; a failed step is logged and skipped. True.
 */
bool LegacyUndo_Convert(void);
/* The present disks of dict go on in persistent mode without a redo log. */
void LegacyUndo_MakeDisksPersistent(Dictionary *dict);
/* Applies the deferred moves of the main configuration (none during a checkpoint). True. */
bool ConfigMoves_Apply(void);

#endif

/*
 * ruxGuestListing.h --
 *
 *    The guest tools' answer to a listing (the guest's processes, a
 *    directory's entries, one file's details), which the VM process hands
 *    back as text, and the job results made from it.
 *
 *    The text holds one record a line, each line ended by "\n"; the fields
 *    of a record are separated by one tab. In a text field a backslash
 *    starts an escape: "\\" is a backslash, "\t" a tab, "\n" a line end;
 *    any other escape is malformed. Numbers are decimal. An empty text
 *    holds no record.
 *
 *       process:     name, process id, owner, being debugged (0 or 1),
 *                    command line
 *       file entry:  name, flags (RUX_FILE_ATTRIBUTES_*), size in bytes,
 *                    modification time (seconds since 1970)
 *
 *    A text that is malformed anywhere gives the job no result at all.
 */
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tamblor/ruxApi.h"

/*
 * The records of text, each with exactly fieldCount fields (unescaped),
 * into *records; false (and *records empty) when the text is malformed.
 */
bool RuxGuestListing_Parse(std::string_view text, size_t fieldCount,
                           std::vector<std::vector<std::string>> *records);

/*
 * Each process of text as one result set of job: RUX_PROPERTY_JOB_RESULT_-
 * ITEM_NAME, _PROCESS_ID, _PROCESS_OWNER, _PROCESS_BEING_DEBUGGED and
 * _PROCESS_COMMAND. RUX_E_INVALID_MESSAGE_BODY (no results) for a
 * malformed text.
 */
RuxError RuxGuestListing_AddProcesses(RuxHandle job, std::string_view text);

/*
 * Each entry of text as one result set of job: RUX_PROPERTY_JOB_RESULT_-
 * ITEM_NAME, _FILE_FLAGS, _FILE_SIZE and _FILE_MOD_TIME. With single, the
 * text must hold exactly one entry (a file's details).
 */
RuxError RuxGuestListing_AddFiles(RuxHandle job, std::string_view text, bool single);

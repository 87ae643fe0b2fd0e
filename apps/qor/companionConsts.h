/*
 * companionConsts.h --
 *
 *    The names the configuration companion chooses for itself: its file's
 *    extension and keys, the configuration extensions it takes, and the
 *    entries a member keeps, has rewritten or loses in a copy.
 */
#pragma once

/* The extensions of the companion beside a configuration and of the file copied per member. */
#define COMPANION_EXTENSION "qorteam"
#define COMPANION_EXTRA_EXTENSION "qorsd"

/* The two configuration extensions taken (three characters, compared exactly). */
#define COMPANION_CONFIG_EXTENSION_A "qor"
#define COMPANION_CONFIG_EXTENSION_B "qtm"

/* The companion's main entry and its four members (0-3). */
#define COMPANION_MAIN_KEY "team.main"
#define COMPANION_MEMBER_FORMAT "team.member%d"
enum { COMPANION_MEMBERS = 4 };

/* The identity a member shares with the machine it copies. */
#define COMPANION_IDENTITY_KEY "team.uuid"

/* Set when the machine still lacks them: the first to this text, the second to its own key. */
#define COMPANION_STAMP_KEY "team.version"
#define COMPANION_STAMP_TEXT "1"
#define COMPANION_NAME_KEY "team.name"

/* With the switch on, the member's further text survives the copy. */
#define COMPANION_SWITCH_KEY "team.keepMemberNotes"
#define COMPANION_FURTHER_KEY "annotation"

/* The text a member's name is appended to when a path does not hold the machine's name. */
#define COMPANION_RENAME_PREFIX "member-"

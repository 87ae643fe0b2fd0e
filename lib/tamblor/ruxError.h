/*
 * ruxError.h --
 *
 *    The automation API's error values and everything that turns them into
 *    names and texts: the error table (one row per code: name, localizable
 *    message, its text localized once and kept), the client's one logging
 *    routine for failures, and the translators from the status codes of
 *    the layers below (VMDB, file I/O, the disk library, snapshots, key
 *    safes, crypto, network disks, disk plug-ins, Win32 and the messages
 *    of the VM process).
 *
 *    An error is a 64-bit value whose code sits in its low 16 bits; 0 is
 *    success. Rows are matched on that code alone.
 */
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint64_t RuxError;

enum : RuxError {
   RUX_E_FAIL = 1,
   RUX_OK = 0,
   RUX_E_OUT_OF_MEMORY = 2,
   RUX_E_INVALID_ARG = 3,
   RUX_E_FILE_NOT_FOUND = 4,
   RUX_E_OBJECT_IS_BUSY = 5,
   RUX_E_NOT_SUPPORTED = 6,
   RUX_E_FILE_ERROR = 7,
   RUX_E_DISK_FULL = 8,
   RUX_E_INCORRECT_FILE_TYPE = 9,
   RUX_E_CANCELLED = 10,
   RUX_E_FILE_READ_ONLY = 11,
   RUX_E_FILE_ALREADY_EXISTS = 12,
   RUX_E_FILE_ACCESS_ERROR = 13,
   RUX_E_REQUIRES_LARGE_FILES = 14,
   RUX_E_FILE_ALREADY_LOCKED = 15,
   RUX_E_VMDB = 16,
   RUX_E_RPC_ERROR = 17,
   RUX_E_GUESTSOCKET_ERROR = 18,
   RUX_E_TIMEOUT = 19,
   RUX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT = 20,
   RUX_E_FILE_TOO_BIG = 21,
   RUX_E_FILE_NAME_INVALID = 22,
   RUX_E_ALREADY_EXISTS = 23,
   RUX_E_BUFFER_TOOSMALL = 24,
   RUX_E_OBJECT_NOT_FOUND = 25,
   RUX_E_HOST_NOT_CONNECTED = 26,
   RUX_E_INVALID_UTF8_STRING = 27,
   RUX_E_CANNOT_WAIT_IN_CALLBACK = 28,
   RUX_E_UNFINISHED_JOB = 29,
   RUX_E_NEED_KEY = 30,
   RUX_E_OPERATION_ALREADY_IN_PROGRESS = 31,
   RUX_E_METHOD_DISABLED = 33,
   RUX_E_VM_HOST_DISCONNECTED = 34,
   RUX_E_AUTHENTICATION_FAIL = 35,
   RUX_E_INVALID_HANDLE = 1000,
   RUX_E_NOT_SUPPORTED_ON_HANDLE_TYPE = 1001,
   RUX_E_TOO_MANY_HANDLES = 1002,
   RUX_E_NOT_FOUND = 2000,
   RUX_E_TYPE_MISMATCH = 2001,
   RUX_E_INVALID_XML = 2002,
   RUX_E_TIMEOUT_WAITING_FOR_TOOLS = 3000,
   RUX_E_UNRECOGNIZED_COMMAND = 3001,
   RUX_E_OP_NOT_SUPPORTED_ON_GUEST = 3003,
   RUX_E_PROGRAM_NOT_STARTED = 3004,
   RUX_E_CANNOT_START_READ_ONLY_VM = 3005,
   RUX_E_VM_NOT_RUNNING = 3006,
   RUX_E_VM_IS_RUNNING = 3007,
   RUX_E_VM_NOT_RECORDING = 3044,
   RUX_E_VM_NOT_REPLAYING = 3045,
   RUX_E_CANNOT_CONNECT_TO_VM = 3008,
   RUX_E_POWEROP_SCRIPTS_NOT_AVAILABLE = 3009,
   RUX_E_NO_GUEST_OS_INSTALLED = 3010,
   RUX_E_VM_INSUFFICIENT_HOST_MEMORY = 3011,
   RUX_E_SUSPEND_ERROR = 3012,
   RUX_E_VM_NOT_ENOUGH_CPUS = 3013,
   RUX_E_GUEST_USER_PERMISSIONS = 3015,
   RUX_E_HOST_USER_PERMISSIONS = 3014,
   RUX_E_TOOLS_NOT_RUNNING = 3016,
   RUX_E_GUEST_OPERATIONS_PROHIBITED = 3017,
   RUX_E_ANON_GUEST_OPERATIONS_PROHIBITED = 3018,
   RUX_E_ROOT_GUEST_OPERATIONS_PROHIBITED = 3019,
   RUX_E_MISSING_ANON_GUEST_ACCOUNT = 3023,
   RUX_E_CANNOT_AUTHENTICATE_WITH_GUEST = 3024,
   RUX_E_UNRECOGNIZED_COMMAND_IN_GUEST = 3025,
   RUX_E_CONSOLE_GUEST_OPERATIONS_PROHIBITED = 3026,
   RUX_E_MUST_BE_CONSOLE_USER = 3027,
   RUX_E_QOR_MSG_DIALOG_AND_NO_UI = 3028,
   RUX_E_NOT_ALLOWED_DURING_VM_RECORDING = 3029,
   RUX_E_NOT_ALLOWED_DURING_VM_REPLAY = 3030,
   RUX_E_OPERATION_NOT_ALLOWED_FOR_LOGIN_TYPE = 3031,
   RUX_E_LOGIN_TYPE_NOT_SUPPORTED = 3032,
   RUX_E_EMPTY_PASSWORD_NOT_ALLOWED_IN_GUEST = 3033,
   RUX_E_INTERACTIVE_SESSION_NOT_PRESENT = 3034,
   RUX_E_INTERACTIVE_SESSION_USER_MISMATCH = 3035,
   RUX_E_OP_NOT_SUPPORTED_ON_NON_PELQAR_VM = 3038,
   RUX_E_TIMEMARKER_IN_PAST = 3036,
   RUX_E_TIMEMARKER_CANCELED = 3037,
   RUX_E_UNABLE_TO_REPLAY_VM = 3039,
   RUX_E_SUSPEND_DISABLED = 3040,
   RUX_E_CANNOT_POWER_ON_VM = 3041,
   RUX_E_VM_EXCEEDS_HOST_RESOURCE_LIMIT = 3042,
   RUX_E_NO_DISPLAY_SERVER = 3043,
   RUX_E_VM_NOT_FOUND = 4000,
   RUX_E_NOT_SUPPORTED_FOR_VM_VERSION = 4001,
   RUX_E_CANNOT_READ_VM_CONFIG = 4002,
   RUX_E_TEMPLATE_VM = 4003,
   RUX_E_VM_ALREADY_LOADED = 4004,
   RUX_E_MSG_ALREADY_ANSWERED = 4005,
   RUX_E_VM_ALREADY_UP_TO_DATE = 4006,
   RUX_E_CANNOT_MOUNT_VM_IN_VMDB = 4007,
   RUX_E_INVALID_SECONDARY_UUID = 4008,
   RUX_E_NO_SUCH_SECONDARY = 4009,
   RUX_E_SECONDARY_EXISTS = 4010,
   RUX_E_VM_IS_IN_VMTEAM = 5000,
   RUX_E_VM_IS_NOT_IN_VMTEAM = 5001,
   RUX_E_VMTEAM_IS_RUNNING = 5002,
   RUX_E_VMTEAM_IS_NOT_RUNNING = 5007,
   RUX_E_DIFFERENT_VM = 5003,
   RUX_E_REMOVE_NETWORK_IN_USE = 5004,
   RUX_E_VMTEAM_IS_IN_POWER_OP = 5005,
   RUX_E_TOO_MANY_VMS = 5006,
   RUX_E_WRAPPER_BENCHRA_NOT_INSTALLED = 22001,
   RUX_E_WRAPPER_VERSION_NOT_FOUND = 22002,
   RUX_E_WRAPPER_SERVICEPROVIDER_NOT_FOUND = 22003,
   RUX_E_WRAPPER_ONDEX_NOT_INSTALLED = 22004,
   RUX_E_UNRECOGNIZED_PROPERTY = 6000,
   RUX_E_INVALID_PROPERTY_VALUE = 6001,
   RUX_E_READ_ONLY_PROPERTY = 6002,
   RUX_E_MISSING_REQUIRED_PROPERTY = 6003,
   RUX_E_INVALID_SERIALIZED_DATA = 6004,
   RUX_E_PROPERTY_TYPE_MISMATCH = 6005,
   RUX_E_WORKING_COPY_EXISTS = 7003,
   RUX_E_BAD_VM_INDEX = 8000,
   RUX_E_UNSUPPORTED_FILE_SYSTEM = 9000,
   RUX_E_INVALID_MESSAGE_HEADER = 10000,
   RUX_E_INVALID_MESSAGE_BODY = 10001,
   RUX_E_NOTHING_TO_REPAIR = 11000,
   RUX_E_NEED_DIFFERENT_REPAIR = 11001,
   RUX_E_SNAPSHOT_INVAL = 13000,
   RUX_E_SNAPSHOT_DUMPER = 13001,
   RUX_E_SNAPSHOT_DISKLIB = 13002,
   RUX_E_SNAPSHOT_NOTFOUND = 13003,
   RUX_E_SNAPSHOT_EXISTS = 13004,
   RUX_E_SNAPSHOT_VERSION = 13005,
   RUX_E_SNAPSHOT_NOPERM = 13006,
   RUX_E_SNAPSHOT_CONFIG = 13007,
   RUX_E_SNAPSHOT_NOCHANGE = 13008,
   RUX_E_SNAPSHOT_CHECKPOINT = 13009,
   RUX_E_SNAPSHOT_LOCKED = 13010,
   RUX_E_SNAPSHOT_INCONSISTENT = 13011,
   RUX_E_SNAPSHOT_NAMETOOLONG = 13012,
   RUX_E_SNAPSHOT_RUXFILE = 13013,
   RUX_E_SNAPSHOT_DISKLOCKED = 13014,
   RUX_E_SNAPSHOT_DUPLICATEDDISK = 13015,
   RUX_E_SNAPSHOT_INDEPENDENTDISK = 13016,
   RUX_E_SNAPSHOT_NONUNIQUE_NAME = 13017,
   RUX_E_SNAPSHOT_MEMORY_ON_INDEPENDENT_DISK = 13018,
   RUX_E_SNAPSHOT_MAXSNAPSHOTS = 13019,
   RUX_E_SNAPSHOT_MIN_FREE_SPACE = 13020,
   RUX_E_SNAPSHOT_RRSUSPEND = 13021,
   RUX_E_CANNOT_CONNECT_TO_HOST = 18000,
   RUX_E_NOT_FOR_REMOTE_HOST = 18001,
   RUX_E_INVALID_HOSTNAME_SPECIFICATION = 18002,
   RUX_E_CRYPTO_UNKNOWN_ALGORITHM = 17000,
   RUX_E_CRYPTO_BAD_BUFFER_SIZE = 17001,
   RUX_E_CRYPTO_INVALID_OPERATION = 17002,
   RUX_E_CRYPTO_RANDOM_DEVICE = 17003,
   RUX_E_CRYPTO_NEED_PASSWORD = 17004,
   RUX_E_CRYPTO_BAD_PASSWORD = 17005,
   RUX_E_CRYPTO_NOT_IN_DICTIONARY = 17006,
   RUX_E_CRYPTO_NO_CRYPTO = 17007,
   RUX_E_CRYPTO_ERROR = 17008,
   RUX_E_CRYPTO_BAD_FORMAT = 17009,
   RUX_E_CRYPTO_LOCKED = 17010,
   RUX_E_CRYPTO_EMPTY = 17011,
   RUX_E_CRYPTO_KEYSAFE_LOCATOR = 17012,
   RUX_E_SCREEN_CAPTURE_ERROR = 19000,
   RUX_E_SCREEN_CAPTURE_COMPRESSION_FAIL = 19002,
   RUX_E_SCREEN_CAPTURE_LARGE_DATA = 19003,
   RUX_E_SCREEN_CAPTURE_BAD_FORMAT = 19001,
   RUX_E_DISK_INVAL = 16000,
   RUX_E_DISK_NOINIT = 16001,
   RUX_E_DISK_NOIO = 16002,
   RUX_E_DISK_PARTIALCHAIN = 16003,
   RUX_E_DISK_NEEDSREPAIR = 16006,
   RUX_E_DISK_OUTOFRANGE = 16007,
   RUX_E_DISK_CID_MISMATCH = 16008,
   RUX_E_DISK_CANTSHRINK = 16009,
   RUX_E_DISK_PARTMISMATCH = 16010,
   RUX_E_DISK_UNSUPPORTEDDISKVERSION = 16011,
   RUX_E_DISK_OPENPARENT = 16012,
   RUX_E_DISK_NOTSUPPORTED = 16013,
   RUX_E_DISK_NEEDKEY = 16014,
   RUX_E_DISK_NOKEYOVERRIDE = 16015,
   RUX_E_DISK_NOTENCRYPTED = 16016,
   RUX_E_DISK_NOKEY = 16017,
   RUX_E_DISK_INVALIDPARTITIONTABLE = 16018,
   RUX_E_DISK_NOTNORMAL = 16019,
   RUX_E_DISK_NOTENCDESC = 16020,
   RUX_E_DISK_NEEDLUMBRA = 16022,
   RUX_E_DISK_RAWTOOBIG = 16024,
   RUX_E_DISK_TOOMANYOPENFILES = 16027,
   RUX_E_DISK_TOOMANYREDO = 16028,
   RUX_E_DISK_RAWTOOSMALL = 16029,
   RUX_E_DISK_INVALIDCHAIN = 16030,
   RUX_E_DISK_INVALIDDISK = 16063,
   RUX_E_DISK_KEY_NOTFOUND = 16052,
   RUX_E_DISK_SUBSYSTEM_INIT_FAIL = 16053,
   RUX_E_DISK_INVALID_CONNECTION = 16054,
   RUX_E_DISK_ENCODING = 16061,
   RUX_E_DISK_CANTREPAIR = 16062,
   RUX_E_DISK_NODEVICE = 16065,
   RUX_E_DISK_UNSUPPORTEDDEVICE = 16066,
   RUX_E_DISK_THIN_NOT_SUPPORTED = 16065,
   RUX_E_DISK_ZEROEDTHICK_NOT_SUPPORTED = 16066,
   RUX_E_HOST_DISK_INVALID_VALUE = 14003,
   RUX_E_HOST_DISK_SECTORSIZE = 14004,
   RUX_E_HOST_FILE_ERROR_EOF = 14005,
   RUX_E_HOST_NETBLKDEV_HANDSHAKE = 14006,
   RUX_E_HOST_SOCKET_CREATION_ERROR = 14007,
   RUX_E_HOST_SERVER_NOT_FOUND = 14008,
   RUX_E_HOST_NETWORK_CONN_REFUSED = 14009,
   RUX_E_HOST_TCP_SOCKET_ERROR = 14010,
   RUX_E_HOST_TCP_CONN_LOST = 14011,
   RUX_E_HOST_NBD_HASHFILE_VOLUME = 14012,
   RUX_E_HOST_NBD_HASHFILE_INIT = 14013,
   RUX_E_GUEST_VOLUMES_NOT_FROZEN = 20000,
   RUX_E_NOT_A_FILE = 20001,
   RUX_E_NOT_A_DIRECTORY = 20002,
   RUX_E_NO_SUCH_PROCESS = 20003,
   RUX_E_FILE_NAME_TOO_LONG = 20004,
   RUX_E_TOOLS_INSTALL_NO_IMAGE = 21000,
   RUX_E_TOOLS_INSTALL_IMAGE_INACCESIBLE = 21001,
   RUX_E_TOOLS_INSTALL_NO_DEVICE = 21002,
   RUX_E_TOOLS_INSTALL_DEVICE_NOT_CONNECTED = 21003,
   RUX_E_TOOLS_INSTALL_CANCELLED = 21004,
   RUX_E_TOOLS_INSTALL_INIT_FAILED = 21005,
   RUX_E_TOOLS_INSTALL_AUTO_NOT_SUPPORTED = 21006,
   RUX_E_TOOLS_INSTALL_GUEST_NOT_READY = 21007,
   RUX_E_TOOLS_INSTALL_SIG_CHECK_FAILED = 21008,
   RUX_E_TOOLS_INSTALL_ERROR = 21009,
   RUX_E_TOOLS_INSTALL_ALREADY_UP_TO_DATE = 21010,
   RUX_E_TOOLS_INSTALL_IN_PROGRESS = 21011,
   RUX_E_DEBUGGER_REPLAYDEBUGGING_NOT_ALLOWED = 23001,
   RUX_E_DEBUGGER_COMMAND_TOO_LONG = 23002,
   RUX_E_DEBUGGER_UNINITIALIZED = 23003,
   RUX_E_REG_INCORRECT_VALUE_TYPE = 25000,

   /* Codes the client returns that have no row of their own (they read as RUX_E_FAIL). */
   RUX_E_REQUIRES_WORKING_COPY = 7004,
   RUX_E_CANNOT_USE_WORKING_COPY = 7005,
   RUX_E_DEVICE_INVALID_TYPE = 12004,
   /* The device layer's name for 25: the machine's tree is not in VMDB. */
   RUX_E_VMDB_NOT_MOUNTED = 25,
};

/* The code of an error: its low 16 bits. */
static inline uint32_t
RuxError_Code(RuxError error)
{
   return (uint32_t)(error & 0xFFFF);
}

/* One row of the error table. */
struct RuxErrorEntry {
   RuxError code;
   const char *name;      /* the constant's name, "RUX_E_INVALID_HANDLE" */
   const char *message;   /* "@&!*@*@(msg.tamblorErrMsgId.<name>)<default text>" */
};

/*
 * The row of the error's code; the last row (RUX_E_FAIL, "Unknown error")
 * for a code without one. Where a code has two rows the first wins.
 */
const RuxErrorEntry *Rux_FindErrorEntry(RuxError error);

/* The whole table, its last row being RUX_E_FAIL (for checks over it). */
const RuxErrorEntry *Rux_ErrorTable(size_t *count);

/*
 * The localized text of the error's row, made on first use and kept for
 * the life of the process (the caller does not free it). The locale is
 * not used: the process's message catalogue decides.
 */

/* The name of the error's row ("RUX_E_FAIL" for a code without a row). */
const char *Rux_GetErrorKind(RuxError error);

/* The part after the last '/', or without one after the last '\\'; "" for none. */
const char *RuxUtil_BaseName(const char *path);

/*
 * Logs one line for the error (thread id, file, line, the error's name,
 * the function and its text, or the extra message when format is a
 * non-empty text) and returns the error unchanged. Every failure path of
 * the client goes through it, mostly by RUX_LOG_ERROR.
 */
RuxError RuxUtil_LogError(RuxError error, const char *function, int line, const char *file,
                          uint32_t thread, const char *format, ...)
   __attribute__((format(printf, 6, 7)));

uint32_t RuxUtilCurrentThread(void);

#define RUX_LOG_ERROR(error)                                                         \
   RuxUtil_LogError((error), __func__, __LINE__, RuxUtil_BaseName(__FILE__),     \
                    RuxUtilCurrentThread(), nullptr)
#define RUX_LOG_ERROR_MSG(error, ...)                                                \
   RuxUtil_LogError((error), __func__, __LINE__, RuxUtil_BaseName(__FILE__),     \
                    RuxUtilCurrentThread(), __VA_ARGS__)

/*
 * Translators from the status codes of the layers below; each answers an
 * automation error. Unknown codes give RUX_E_FAIL unless noted.
 */
RuxError RuxError_FromVmdb(int status);
RuxError RuxError_FromFileIO(int result);
RuxError RuxError_FromNetDisk(int status);
RuxError RuxError_FromKeySafe(int status);
RuxError RuxError_FromDiskPlugin(int status);
RuxError RuxError_FromConnect(int status);
/* A wrapped host I/O value: its kind in the low 4 bits, the code above. */
RuxError RuxError_FromHostIO(uint32_t value);
/* A disk library error: its kind in the low byte, a wrapped code above. */
RuxError RuxError_FromDiskLib(uint32_t error);
/* A snapshot error given as its kind (low word) and wrapped code (high word). */
RuxError RuxError_FromSnapshot(uint32_t kind, uint32_t wrapped);
/* A Win32 error; the system's text for it is logged. */
RuxError RuxError_FromWin32(uint32_t code);
/* A crypto status (0-11). */
RuxError RuxClient_TranslateStatus(int status);

/*
 * Recognises a message that the VM process posted: true, with the error
 * in *out, when the text carries one of the known message identifiers;
 * false otherwise (logged). One identifier writes RUX_E_DISK_FULL without
 * ending the search, so a false answer may leave 8 in *out.
 */
bool RuxError_FromQorMessage(const char *text, RuxError *out);
#include "tamblor/ruxApi.h"

/*
 * ruxErrorTranslate.cpp --
 *
 *    Translation of the status codes of the layers below into automation
 *    errors (tamblor/ruxError.h). Each plain translator is a table of
 *    {status, error} pairs with a default; the disk library, snapshot and
 *    host I/O translators also unwrap the codes they carry and hand them to
 *    the translator of the layer that made them.
 */
#include "tamblor/ruxError.h"

#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "platform/platMsgTable.h"

namespace {

struct Pair {
   int64_t from;
   RuxError to;
};

/* A status code's error: its pair, or the default. */
template <size_t N>
RuxError
RuxErrorLookup(const Pair (&pairs)[N], int64_t status, RuxError otherwise)
{
   for (const Pair &p : pairs) {
      if (p.from == status) {
         return p.to;
      }
   }
   return otherwise;
}

const Pair vmdbPairs[] = {
   {0, 0}, {1, 0}, {2, 0}, {3, 0}, {-1, 1}, {-44, 1}, {-57, 1}, {-6, 3}, {-7, 2},
   {-14, 3006}, {-31, 3006}, {-32, 3006}, {-33, 3006}, {-41, 3006}, {-45, 3006},
   {-51, 3006}, {-21, 31}, {-37, 13}, {-38, 13}, {-39, 13}, {-46, 3041}, {-48, 10},
   {-54, 30}, {-55, 4}, {-58, 4002}, {-65, 3042},
};

const Pair fileIOPairs[] = {
   {0, 0}, {1, 10}, {3, 12}, {4, 15}, {5, 14005}, {6, 4}, {7, 13}, {8, 20004},
   {9, 21}, {10, 8}, {11, 8},
};

/* 7 stands for a status that is logged before it is answered. */
const Pair netDiskPairs[] = {
   {0, 0}, {2, 3}, {5, 3}, {3, 2}, {6, 14006}, {7, 14007}, {8, 14008}, {9, 14009},
   {10, 14010}, {11, 14010}, {12, 14011}, {13, 14012}, {15, 14013}, {14, 7},
   {16, 7}, {17, 7},
};

const Pair keySafePairs[] = {
   {0, 0}, {1, 2}, {2, 17008}, {5, 17008}, {3, 17004}, {4, 17009}, {6, 17010},
   {7, 17011}, {8, 7}, {9, 17012}, {10, 3},
};

const Pair diskPluginPairs[] = {
   {0, 0}, {1, 16044}, {2, 16046}, {3, 16045}, {4, 2}, {5, 16048}, {6, 3},
   {7, 16049}, {8, 16050}, {9, 16051}, {10, 13},
};

const Pair win32Pairs[] = {
   {2, 4}, {3, 4}, {111, 4}, {161, 4}, {267, 4}, {4, 7}, {18, 7}, {25, 7}, {29, 7},
   {30, 7}, {32, 7}, {82, 7}, {5, 13}, {8, 2}, {13, 2000}, {232, 2000}, {39, 8},
   {112, 8}, {50, 6}, {80, 12}, {183, 12}, {87, 3}, {148, 5}, {170, 5},
};

const Pair cryptoPairs[] = {
   {0, 0}, {1, 3015}, {2, 17000}, {3, 17001}, {4, 17002}, {5, 2}, {6, 17004},
   {7, 17005}, {8, 7}, {9, 1}, {10, 17006}, {11, 17007},
};

/* The disk library's own kinds; the kinds that wrap a code are in RuxError_FromDiskLib. */
const Pair diskLibPairs[] = {
   {0, 0}, {3, 0}, {1, 16000}, {2, 16001}, {4, 16002}, {5, 16003}, {6, 11},
   {12, 21}, {13, 8}, {14, 16006}, {15, 16063}, {16, 13}, {38, 13}, {17, 16007},
   {18, 16008}, {19, 16009}, {20, 14003}, {21, 16010}, {22, 16011}, {23, 16012},
   {24, 16013}, {25, 4}, {26, 16014}, {27, 16015}, {28, 16016}, {29, 16017},
   {30, 16018}, {31, 16019}, {32, 16020}, {33, 10}, {35, 16022}, {37, 16024},
   {39, 12}, {40, 16027}, {41, 16028}, {42, 16029}, {43, 16030}, {61, 16061},
   {63, 16065}, {64, 16066},
};

/* The snapshot kinds that are a plain mapping; 3 and 5 unwrap their code. */
const Pair snapshotPairs[] = {
   {0, 0}, {1, 13000}, {2, 2}, {4, 13001}, {6, 4002}, {7, 4}, {17, 4}, {8, 13004},
   {9, 13005}, {10, 13006}, {11, 13007}, {12, 13008}, {13, 13009}, {14, 13010},
   {15, 13011}, {16, 13012}, {18, 13013}, {19, 4003}, {20, 13014}, {21, 13015},
   {33, 13018}, {34, 8}, {35, 13019}, {36, 13020}, {37, 13003}, {38, 5}, {39, 13021},
};

}  // namespace

RuxError
RuxError_FromVmdb(int status)
{
   return RuxErrorLookup(vmdbPairs, status, RUX_E_VMDB);
}

RuxError
RuxError_FromFileIO(int result)
{
   return RuxErrorLookup(fileIOPairs, result, RUX_E_FAIL);
}

RuxError
RuxError_FromNetDisk(int status)
{
   RuxError error = RuxErrorLookup(netDiskPairs, status, RUX_E_FAIL);
   if (error == RUX_E_FILE_ERROR) {
      Log_Message("RUX: network disk status %d taken as a file error\n", status);
   }
   return error;
}

RuxError
RuxError_FromKeySafe(int status)
{
   RuxError error = RuxErrorLookup(keySafePairs, status, RUX_E_FAIL);
   if (error == RUX_E_FILE_ERROR) {
      Log_Message("RUX: key safe status %d taken as a file error\n", status);
   }
   return error;
}

RuxError
RuxError_FromDiskPlugin(int status)
{
   return RuxErrorLookup(diskPluginPairs, status, RUX_E_FAIL);
}

RuxError
RuxError_FromConnect(int status)
{
   if (status == 0) {
      return RUX_OK;
   }
   return status == 4 ? RUX_E_HOST_USER_PERMISSIONS : RUX_E_CANNOT_CONNECT_TO_VM;
}

RuxError
RuxClient_TranslateStatus(int status)
{
   RuxError error = RuxErrorLookup(cryptoPairs, status, RUX_E_FAIL);
   if (error == RUX_E_FILE_ERROR) {
      Log_Message("RUX: crypto status %d taken as a file error\n", status);
   }
   return error;
}

RuxError
RuxError_FromWin32(uint32_t code)
{
   RuxError error = RuxErrorLookup(win32Pairs, code, RUX_E_FAIL);
   if (error == RUX_E_FILE_ERROR) {
      Log_Message("RUX: Windows error %u taken as a file error\n", code);
   }
   char *text = PlatMsgTable_Lookup(code, 0);
   Log_Message("RUX: Windows error %u: %s\n", code, text != nullptr ? text : "(no text)\r\n");
   free(text);
   return error;
}

RuxError
RuxError_FromHostIO(uint32_t value)
{
   switch (value & 0xF) {
   case 0:
   case 1: return RUX_OK;
   case 2: return RuxError_FromWin32((value >> 8) & 0xFFFF);
   case 3: return RuxError_FromFileIO((int)((value >> 4) & 0xF));
   case 4: return RuxClient_TranslateStatus((int)((value >> 4) & 0xF));
   case 6: return RUX_E_HOST_DISK_SECTORSIZE;
   case 7: return RuxError_FromNetDisk((int)((value >> 4) & 0xF));
   case 9: return RUX_E_HOST_FILE_ERROR_EOF;
   default: return RUX_E_FAIL;
   }
}

RuxError
RuxError_FromDiskLib(uint32_t error)
{
   switch (error & 0xFF) {
   case 7: return RuxError_FromHostIO(error >> 8);
   case 8: return RuxError_FromFileIO((int)((error >> 12) & 0xF));
   case 9: return RuxError_FromWin32(error >> 16);
   case 10: return RuxClient_TranslateStatus((int)(error >> 8));
   case 11: return RuxError_FromKeySafe((int)(error >> 8));
   case 34: return RuxError_FromNetDisk((int)(error >> 8));
   case 44: return RuxError_FromDiskPlugin((int)(error >> 8));
   case 62: return error >> 8;   /* an automation error carried inside */
   default: return RuxErrorLookup(diskLibPairs, error & 0xFF, RUX_E_FAIL);
   }
}

RuxError
RuxError_FromSnapshot(uint32_t kind, uint32_t wrapped)
{
   RuxError error;
   switch (kind) {
   case 3:
      error = RuxError_FromFileIO((int)wrapped);
      if (error == RUX_E_FAIL) {
         Log_Message("RUX: snapshot file error %u taken as a file error\n", wrapped);
         error = RUX_E_FILE_ERROR;
      }
      return error;
   case 5:
      error = RuxError_FromDiskLib(wrapped);
      return error == RUX_E_FAIL ? RUX_E_SNAPSHOT_DISKLIB : error;
   default: return RuxErrorLookup(snapshotPairs, kind, RUX_E_FAIL);
   }
}

/*
 * The messages of the VM process that answer for a failed operation, in
 * the order they are searched; the first one found decides. The entry
 * with "also" counts only when that second identifier occurs as well; the
 * one with "goOn" records its error and keeps searching.
 */
namespace {

struct QorMessage {
   const char *id;
   const char *also;
   RuxError error;
   bool goOn;
};

const QorMessage qorMessages[] = {
   /* The machine found no operating system to boot. */
   {"msg.qor.boot.noGuestOS", nullptr, RUX_E_NO_GUEST_OS_INSTALLED, false},
   /* Power-on refused: the host cannot give the configured memory. */
   {"msg.qor.memsize.insufficientHostMemory", nullptr, RUX_E_VM_INSUFFICIENT_HOST_MEMORY, false},
   /* A write failed for lack of space; a more precise message may follow. */
   {"msg.disk.full", nullptr, RUX_E_DISK_FULL, true},
   /* The machine has more virtual processors than the host. */
   {"msg.qor.cpus.tooMany", nullptr, RUX_E_VM_NOT_ENOUGH_CPUS, false},
   /* A file the machine needs was not found. */
   {"msg.fileio.notfound", nullptr, RUX_E_FILE_NOT_FOUND, false},
   /* A file is locked by another process. */
   {"msg.fileio.lock", nullptr, RUX_E_FILE_ALREADY_LOCKED, false},
   /* The configuration file is in use by another machine. */
   {"msg.config.locked", nullptr, RUX_E_FILE_ALREADY_LOCKED, false},
   /* The replay of a recording cannot start. */
   {"msg.replay.cannotStart", nullptr, RUX_E_UNABLE_TO_REPLAY_VM, false},
   /* The recording's log cannot be read for the replay. */
   {"msg.replay.badLog", nullptr, RUX_E_UNABLE_TO_REPLAY_VM, false},
   /* The team already holds its largest number of machines. */
   {"msg.team.tooManyVMs", nullptr, RUX_E_TOO_MANY_VMS, false},
   /* A disk could not be opened because one of its files is locked. */
   {"msg.disk.noBackEnd", "msg.disk.fileLocked", RUX_E_FILE_ALREADY_LOCKED, false},
   /* The checkpoint file could not be written for lack of space. */
   {"msg.checkpoint.save.noSpace", nullptr, RUX_E_DISK_FULL, false},
   /* Guest memory could not be reserved on the host. */
   {"msg.qor.mainMem.allocFailed", nullptr, RUX_E_VM_INSUFFICIENT_HOST_MEMORY, false},
   /* The machine is already running in another process. */
   {"msg.qor.alreadyRunning", nullptr, RUX_E_FILE_ALREADY_LOCKED, false},
};

}  // namespace

bool
RuxError_FromQorMessage(const char *text, RuxError *out)
{
   if (text == nullptr || out == nullptr) {
      return false;
   }
   for (const QorMessage &m : qorMessages) {
      if (strstr(text, m.id) == nullptr || (m.also != nullptr && strstr(text, m.also) == nullptr)) {
         continue;
      }
      *out = m.error;
      if (!m.goOn) {
         return true;
      }
   }
   Log_Message("RUX: no error known for the VM process's message \"%s\"\n", text);
   return false;
}

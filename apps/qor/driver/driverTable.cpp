/*
 * driverTable.cpp --
 *
 *    The rows of the I/O control table (driverTable.h). Controls whose
 *    answer needs more than the row says (cached values, the page
 *    counter, events, the per-processor control) have named wrappers in
 *    driver.cpp that still take their code and sizes from here.
 */
#include "qor/driver/driverTable.h"

namespace {

constexpr DriverId M = DRIVER_MAIN;
constexpr DriverId S = DRIVER_SECOND;

}  // namespace

const DriverControl DriverTable[] = {
   /* code        drv in            inSz  out            outSz result          fail  silent wordAt name */
   {0x81013F48, M, DRVIN_NONE, 0, DRVOUT_LOCAL, 4, DRVRES_VALUE, -1, false, 0, "GetVersion"},
   {0x81013F4C, M, DRVIN_NONE, 0, DRVOUT_LOCAL, 4, DRVRES_VALUE, -1, true, 0, "Query4C"},
   {0x81013F50, M, DRVIN_NONE, 0, DRVOUT_NONE, 0, DRVRES_ZERO, -1, false, 0, "Release50"},
   {0x81013F54, M, DRVIN_NONE, 0, DRVOUT_LOCAL, 4, DRVRES_VALUE, -1, false, 0, "Query54"},
   {0x81013F58, M, DRVIN_NONE, 0, DRVOUT_CALLER, 300, DRVRES_ZERO, -1, false, 0, "Read58"},
   {0x81013F5C, M, DRVIN_RECORD, 300, DRVOUT_SAME, 300, DRVRES_ZERO, -1, false, 0, "Setup5C"},
   {0x81013F60, M, DRVIN_RECORD, 12, DRVOUT_NONE, 0, DRVRES_COUNT, -1, false, 0, "Send60"},
   {0x81013F64, M, DRVIN_NONE, 0, DRVOUT_NONE, 0, DRVRES_ZERO, -1, false, 0, "Call64"},
   {0x81013F6B, M, DRVIN_NEITHER, 4, DRVOUT_NONE, 0, DRVRES_COUNT, -1, false, 0, "Call6B"},
   {0x81013F6C, M, DRVIN_PAIR, 8, DRVOUT_LOCAL, 4, DRVRES_VALUE, -10010, false, 0, "Checked6C"},
   {0x81013F70, M, DRVIN_PAIR, 8, DRVOUT_LOCAL, 4, DRVRES_VALUE, -10010, false, 0, "Alloc70"},
   {0x81013F74, M, DRVIN_PAIR, 8, DRVOUT_LOCAL, 4, DRVRES_VALUE, -1, false, 0, "Call74"},
   {0x81013F78, M, DRVIN_BYTE, 1, DRVOUT_NONE, 0, DRVRES_BOOL, 0, false, 0, "Flag78"},
   {0x81013F7C, M, DRVIN_WORD, 4, DRVOUT_NONE, 0, DRVRES_ZERO, -1, true, 0, "SetSize7C"},
   {0x81013F80, M, DRVIN_BYTE, 1, DRVOUT_CALLER, 368, DRVRES_ZERO, -1, false, 0, "MemStats80"},
   {0x81013F84, M, DRVIN_RECORD, 368, DRVOUT_SAME, 368, DRVRES_RESULTBYTE, 0, false, 346, "Admit84"},
   {0x81013F88, M, DRVIN_RECORD, 16, DRVOUT_NONE, 0, DRVRES_ZERO, -1, true, 0, "Send88"},
   {0x81013F8C, M, DRVIN_RECORD, 12, DRVOUT_NONE, 0, DRVRES_ZERO, -1, true, 0, "Send8C"},
   {0x81013F90, M, DRVIN_NONE, 0, DRVOUT_LOCAL, 4, DRVRES_LOWBYTE, 255, false, 0, "Query90"},
   {0x81013F94, M, DRVIN_NONE, 0, DRVOUT_LOCAL, 4, DRVRES_LOWBYTE, 0, false, 0, "Query94"},
   {0x81013F98, M, DRVIN_NONE, 0, DRVOUT_LOCAL, 4, DRVRES_VALUE, 0, false, 0, "Query98"},
   {0x81013FA0, M, DRVIN_NONE, 0, DRVOUT_LOCAL, 4, DRVRES_VALUE, 0, false, 0, "CachedA0"},
   {0x81013FA4, M, DRVIN_WORD, 4, DRVOUT_LOCAL, 4, DRVRES_VALUE, -1, false, 0, "CallA4"},
   {0x81013FA8, M, DRVIN_WORD, 4, DRVOUT_CALLER, 4096, DRVRES_BOOL, 0, false, 0, "ReadHostPage"},
   {0x81013FB0, M, DRVIN_PAIR, 8, DRVOUT_LOCAL, 4, DRVRES_VALUE, -10010, false, 0, "AllocB0"},
   {0x81013FB4, M, DRVIN_RECORD, 16, DRVOUT_LOCAL, 4, DRVRES_VALUE, -1, false, 0, "CallB4"},
   {0x81013FBC, M, DRVIN_RECORD, 12, DRVOUT_SAME, 12, DRVRES_ZERO, -1, false, 0, "RecordBC"},
   {0x81013FC0, M, DRVIN_RECORD, 260, DRVOUT_SAME, 260, DRVRES_ZERO, -1, false, 0, "TargetsC0"},
   {0x81013FC4, M, DRVIN_RECORD, 132, DRVOUT_SAME, 132, DRVRES_ZERO, -1, false, 0, "RecordC4"},
   {0x81013FC8, M, DRVIN_WORD, 4, DRVOUT_NONE, 0, DRVRES_ZERO, -1, false, 0, "SetC8"},
   {0x81013FCC, M, DRVIN_NONE, 0, DRVOUT_LOCAL, 4, DRVRES_VALUE, -1, false, 0, "QueryCC"},
   {0x81013FD0, M, DRVIN_NONE, 0, DRVOUT_NONE, 0, DRVRES_ZERO, -1, false, 0, "CallD0"},
   {0x81013FD4, M, DRVIN_RECORD, 16, DRVOUT_SAME, 16, DRVRES_FIRSTWORD, -1, false, 0, "RecordD4"},
   {0x81013FD8, M, DRVIN_RECORD, 16, DRVOUT_NONE, 0, DRVRES_ZERO, -1, false, 0, "RecordD8"},
   {0x81013FDC, M, DRVIN_RECORD, 16, DRVOUT_SAME, 16, DRVRES_FIRSTWORD, -1, false, 0, "RecordDC"},
   {0x81013FE0, M, DRVIN_NONE, 0, DRVOUT_LOCAL, 1, DRVRES_BYTE, 255, false, 0, "QueryE0"},
   {0x81013FE4, M, DRVIN_BYTE, 1, DRVOUT_LOCAL, 4, DRVRES_NONZERO, 0, false, 0, "FeatureE4"},
   {0x81013FE8, M, DRVIN_BYTE, 1, DRVOUT_LOCAL, 4, DRVRES_NONZERO, 0, false, 0, "FeatureE8"},
   {0x81013FEC, M, DRVIN_NONE, 0, DRVOUT_LOCAL, 4, DRVRES_LOWBYTE, 0, false, 0, "QueryEC"},
   {0x81013FF0, M, DRVIN_VARIABLE, 8, DRVOUT_SAME, 8, DRVRES_BOOL, 0, false, 0, "RecordF0"},
   {0x81013FF4, M, DRVIN_NONE, 0, DRVOUT_LOCAL, 1, DRVRES_BYTE, -1, false, 0, "PerProcessorF4"},
   {0x81013FFC, M, DRVIN_VARIABLE, 8, DRVOUT_NONE, 0, DRVRES_ZERO, -1, false, 0, "NumaTable"},
   {0x81014000, M, DRVIN_NONE, 0, DRVOUT_CALLER, 40, DRVRES_ZERO, -1, false, 0, "Read4000"},
   {0x81014004, M, DRVIN_NONE, 0, DRVOUT_LOCAL, 8, DRVRES_VALUE64, -1, false, 0, "CounterRate"},
   {0x81014008, M, DRVIN_RECORD, 32, DRVOUT_SAME, 32, DRVRES_BOOL, 0, false, 0, "TimeSourceSetup"},
   {0x8101400C, M, DRVIN_RECORD, 24, DRVOUT_SAME, 24, DRVRES_RESULTBYTE, 0, false, 16, "TimeSourceOn"},
   {0x81014013, M, DRVIN_NONE, 0, DRVOUT_LOCAL, 8, DRVRES_VALUE64, -1, false, 0, "Counter"},
   {0x81014014, M, DRVIN_NONE, 0, DRVOUT_CALLER, 520, DRVRES_BOOL, 0, false, 0, "CounterCheck"},
   {0x8101401C, M, DRVIN_NONE, 0, DRVOUT_LOCAL, 2, DRVRES_TWOBYTES, 0, false, 0, "Query401C"},
   {0x81014023, M, DRVIN_NEITHER, 4, DRVOUT_NONE, 0, DRVRES_COUNT, 0, false, 0, "Call4023"},
   {0x81014024, M, DRVIN_RECORD, 24, DRVOUT_LOCAL, 8, DRVRES_VALUE64, 0, false, 0, "AllocPages"},
   {0x8101402C, M, DRVIN_RECORD, 8, DRVOUT_NONE, 0, DRVRES_ZERO, -1, false, 0, "FreePages"},
   {0x81014030, M, DRVIN_WORD, 4, DRVOUT_NONE, 0, DRVRES_ZERO, -1, false, 0, "Set4030"},
   {0x81014040, M, DRVIN_VARIABLE, 2, DRVOUT_LOCAL, 8, DRVRES_VALUE64, 0, false, 0, "String4040"},
   {0x81014044, M, DRVIN_RECORD, 8, DRVOUT_CALLER, 0, DRVRES_ERRORCODE, 0, false, 0, "Read4044"},
   {0x81014048, M, DRVIN_RECORD, 16, DRVOUT_NONE, 0, DRVRES_ZERO, -1, false, 0, "MemorySizes"},
   {0x8101404C, M, DRVIN_WORD, 4, DRVOUT_LOCAL, 4, DRVRES_VALUE, 0, false, 0, "SetCached"},
   {0x81014054, M, DRVIN_WORD, 4, DRVOUT_LOCAL, 4, DRVRES_LOWBYTE, 0, false, 0, "GetByteParam"},
   {0x81014058, M, DRVIN_WORD, 4, DRVOUT_LOCAL, 4, DRVRES_VALUE, 0, false, 0, "GetIntParam"},

   {0x81032004, S, DRVIN_NONE, 0, DRVOUT_LOCAL, 4, DRVRES_VALUE, -13, false, 0, "GetVersion"},
   {0x81032024, S, DRVIN_WORD, 4, DRVOUT_LOCAL, 4, DRVRES_VALUE, -13, false, 0, "NegotiateVersion"},
   {0x81032008, S, DRVIN_RECORD, 16, DRVOUT_LOCAL, 4, DRVRES_VALUE, -13, false, 0, "RegisterEvent"},
   {0x81032028, S, DRVIN_RECORD, 72, DRVOUT_LOCAL, 4, DRVRES_WORDAT, -13, false, 64, "Attach"},
   {0x8103202C, S, DRVIN_VARIABLE, 64, DRVOUT_LOCAL, 4, DRVRES_WORDAT, -13, false, 40, "Configure"},
   {0x81032030, S, DRVIN_RECORD, 16, DRVOUT_LOCAL, 4, DRVRES_WORDAT, -13, false, 8, "Query"},
   {0x81032034, S, DRVIN_VARIABLE, 24, DRVOUT_LOCAL, 4, DRVRES_ZERO, -20, false, 0, "Send"},
   {0x8103203B, S, DRVIN_NONE, 0, DRVOUT_CALLER, 0, DRVRES_ZERO, -20, false, 0, "Receive"},
   {0x8103203C, S, DRVIN_PAIR, 8, DRVOUT_LOCAL, 4, DRVRES_VALUE, -13, false, 0, "Enable"},
   {0x81032040, S, DRVIN_PAIR, 8, DRVOUT_LOCAL, 4, DRVRES_VALUE, -13, false, 0, "Disable"},
   {0x81032044, S, DRVIN_PAIR, 8, DRVOUT_LOCAL, 4, DRVRES_VALUE, -13, false, 0, "Detach"},
   {0x8103204C, S, DRVIN_RECORD, 24, DRVOUT_SAME, 24, DRVRES_VALUE, -13, false, 0, "Exchange"},
   {0x81032050, S, DRVIN_RECORD, 24, DRVOUT_SAME, 24, DRVRES_VALUE, -13, false, 0, "Control"},
};

const size_t DriverTableSize = sizeof DriverTable / sizeof DriverTable[0];

const DriverControl *
DriverTable_Find(uint32_t code)
{
   for (size_t i = 0; i < DriverTableSize; i++) {
      if (DriverTable[i].code == code) {
         return &DriverTable[i];
      }
   }
   return nullptr;
}

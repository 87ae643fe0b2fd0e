/*
 * statsDesc.cpp --
 *
 *    The descriptors of the default block: the 155 counter sets that
 *    instrumented code names by index (see the STATS_SET_* indices of
 *    stats.h). Sets 0, 1 and 2 seed every thread's slots of kinds 0, 1
 *    and 2; the sets no code instruments keep a numbered name.
 */
#include "qor/stats/stats.h"

static const StatsSetDesc statsDefaultDescriptors[STATS_DEFAULT_SETS] = {
   {"idle", 0},  /* 0 */
   {"busy", 1},  /* 1 */
   {"stopRun", 2},  /* 2 */
   {"stopDevices", 0},  /* 3 */
   {"set004", 0},  /* 4 */
   {"set005", 0},  /* 5 */
   {"set006", 0},  /* 6 */
   {"set007", 0},  /* 7 */
   {"set008", 0},  /* 8 */
   {"set009", 0},  /* 9 */
   {"set010", 0},  /* 10 */
   {"set011", 0},  /* 11 */
   {"set012", 0},  /* 12 */
   {"set013", 0},  /* 13 */
   {"set014", 0},  /* 14 */
   {"set015", 0},  /* 15 */
   {"set016", 0},  /* 16 */
   {"set017", 0},  /* 17 */
   {"set018", 0},  /* 18 */
   {"set019", 0},  /* 19 */
   {"set020", 0},  /* 20 */
   {"set021", 0},  /* 21 */
   {"guestNumbered", 0},  /* 22 */
   {"set023", 0},  /* 23 */
   {"set024", 0},  /* 24 */
   {"cmosClock", 0},  /* 25 */
   {"set026", 0},  /* 26 */
   {"set027", 0},  /* 27 */
   {"set028", 0},  /* 28 */
   {"set029", 0},  /* 29 */
   {"stopSave", 0},  /* 30 */
   {"stopFree", 0},  /* 31 */
   {"set032", 0},  /* 32 */
   {"set033", 0},  /* 33 */
   {"set034", 0},  /* 34 */
   {"set035", 0},  /* 35 */
   {"set036", 0},  /* 36 */
   {"set037", 0},  /* 37 */
   {"netRecv", 0},  /* 38 */
   {"netSend", 0},  /* 39 */
   {"netPoll", 0},  /* 40 */
   {"netFilter", 0},  /* 41 */
   {"netDeliver", 0},  /* 42 */
   {"set043", 0},  /* 43 */
   {"set044", 0},  /* 44 */
   {"set045", 0},  /* 45 */
   {"set046", 0},  /* 46 */
   {"crcFrame", 0},  /* 47 */
   {"set048", 0},  /* 48 */
   {"guestPort", 0},  /* 49 */
   {"set050", 0},  /* 50 */
   {"set051", 0},  /* 51 */
   {"set052", 0},  /* 52 */
   {"storage4Cmd", 0},  /* 53 */
   {"storage4Data", 0},  /* 54 */
   {"ideCmd", 0},  /* 55 */
   {"statsSample", 0},  /* 56 */
   {"set057", 0},  /* 57 */
   {"pollPass", 0},  /* 58 */
   {"pollEveryPass", 0},  /* 59 */
   {"pollTimers", 0},  /* 60 */
   {"pollDispatch", 0},  /* 61 */
   {"pollCompact", 0},  /* 62 */
   {"pollSocket", 0},  /* 63 */
   {"pollWait", 1},  /* 64 */
   {"pollCallback", 1},  /* 65 */
   {"set066", 0},  /* 66 */
   {"set067", 0},  /* 67 */
   {"cmosRtc", 0},  /* 68 */
   {"counterSample", 0},  /* 69 */
   {"counterQuery", 0},  /* 70 */
   {"set071", 0},  /* 71 */
   {"set072", 0},  /* 72 */
   {"diskRead", 0},  /* 73 */
   {"diskWrite", 0},  /* 74 */
   {"diskFlush", 0},  /* 75 */
   {"set076", 0},  /* 76 */
   {"floppyCmd", 0},  /* 77 */
   {"set078", 0},  /* 78 */
   {"set079", 0},  /* 79 */
   {"kbdData", 0},  /* 80 */
   {"devStatusTick", 0},  /* 81 */
   {"set082", 0},  /* 82 */
   {"adapterA", 0},  /* 83 */
   {"adapterB", 0},  /* 84 */
   {"set085", 0},  /* 85 */
   {"set086", 0},  /* 86 */
   {"set087", 0},  /* 87 */
   {"set088", 0},  /* 88 */
   {"set089", 0},  /* 89 */
   {"set090", 0},  /* 90 */
   {"set091", 0},  /* 91 */
   {"set092", 0},  /* 92 */
   {"inputEvent", 0},  /* 93 */
   {"set094", 0},  /* 94 */
   {"set095", 0},  /* 95 */
   {"set096", 0},  /* 96 */
   {"set097", 0},  /* 97 */
   {"set098", 0},  /* 98 */
   {"set099", 0},  /* 99 */
   {"set100", 0},  /* 100 */
   {"set101", 0},  /* 101 */
   {"soundCmd", 0},  /* 102 */
   {"set103", 0},  /* 103 */
   {"diskHelperA", 0},  /* 104 */
   {"diskHelperB", 0},  /* 105 */
   {"crcRecv", 0},  /* 106 */
   {"crcSend", 0},  /* 107 */
   {"crcCtl", 0},  /* 108 */
   {"set109", 0},  /* 109 */
   {"crcIrq", 0},  /* 110 */
   {"crcTimer", 0},  /* 111 */
   {"crcDma", 0},  /* 112 */
   {"crcReset", 0},  /* 113 */
   {"set114", 0},  /* 114 */
   {"crcStatus", 0},  /* 115 */
   {"set116", 0},  /* 116 */
   {"crcConfig", 0},  /* 117 */
   {"set118", 0},  /* 118 */
   {"set119", 0},  /* 119 */
   {"usbDevice", 0},  /* 120 */
   {"set121", 0},  /* 121 */
   {"set122", 0},  /* 122 */
   {"set123", 0},  /* 123 */
   {"set124", 0},  /* 124 */
   {"floppyData", 0},  /* 125 */
   {"floppyStatus", 0},  /* 126 */
   {"kbdCmd", 0},  /* 127 */
   {"diskNested", 1},  /* 128 */
   {"set129", 0},  /* 129 */
   {"set130", 0},  /* 130 */
   {"set131", 0},  /* 131 */
   {"set132", 0},  /* 132 */
   {"set133", 0},  /* 133 */
   {"set134", 0},  /* 134 */
   {"set135", 0},  /* 135 */
   {"diskTimer", 1},  /* 136 */
   {"set137", 0},  /* 137 */
   {"set138", 0},  /* 138 */
   {"set139", 0},  /* 139 */
   {"deviceMisc", 0},  /* 140 */
   {"set141", 0},  /* 141 */
   {"set142", 0},  /* 142 */
   {"set143", 0},  /* 143 */
   {"set144", 0},  /* 144 */
   {"set145", 0},  /* 145 */
   {"set146", 0},  /* 146 */
   {"set147", 0},  /* 147 */
   {"set148", 0},  /* 148 */
   {"set149", 0},  /* 149 */
   {"set150", 0},  /* 150 */
   {"set151", 0},  /* 151 */
   {"set152", 0},  /* 152 */
   {"set153", 0},  /* 153 */
   {"set154", 0},  /* 154 */
};

const StatsSetDesc *
Stats_DefaultDescriptors(void)
{
   return statsDefaultDescriptors;
}

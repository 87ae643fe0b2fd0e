# The VM process's sources that hold code under QOR_STATS_BUILD: compiled
# once for pelqar-qor and once, with the definition, for pelqar-qor-stats.
# A source that gains such code (or includes a header whose inline code
# depends on it) belongs here; checkStatsVariant.cmake fails otherwise.
set(qor_stats_variant_sources
    "${CMAKE_CURRENT_LIST_DIR}/startup/moduleTable.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/startup/qorMain.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/poll/qorPoll.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/startup/qorRunLoop.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/input/mksInput.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/display/displayObjects.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/display/gfx3d.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/devices/audio/soundDevice.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/devices/legacy/cmos.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/devices/legacy/floppyCtrl.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/devices/legacy/kbdCtrl.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/ethernet/netBackend.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/devices/network/gbeDataPath.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/devices/network/gbeFilter.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/devices/network/gbePhy.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/devices/network/gbeRate.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/disk/diskIO.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/disk/diskDevice.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/devices/storage/ide.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/devices/storage/ideStats.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/devices/storage/scsiDevice.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/devices/storage/scsiDeviceStats.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/guestrpc/namedCmd.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/aio/aioBackend.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/vcpu/cpuStats.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/deviceCore/devStatus.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/guestrpc/guestChan.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/counters/statCounter.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/state/startup.cpp")

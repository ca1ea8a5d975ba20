// I/O control codes of the DPC latency monitor and the statistics record it returns; shared with
// the diagnostics tool.
#pragma once

#include <cstddef>
#include <cstdint>

#include "devioctl.h"

#define KORVA_DPC_DEVICE_TYPE 0x8089u

// No input, no output.
#define IOCTL_DPC_LATENCY_START CTL_CODE(KORVA_DPC_DEVICE_TYPE, 0xA11, METHOD_BUFFERED, FILE_ANY_ACCESS)
// No input, no output.
#define IOCTL_DPC_LATENCY_STOP CTL_CODE(KORVA_DPC_DEVICE_TYPE, 0xA12, METHOD_BUFFERED, FILE_ANY_ACCESS)
// No input; output tDPCLatencyStatistics, at least kDPCStatisticsMinSize bytes.
#define IOCTL_DPC_LATENCY_GET_STATISTICS \
    CTL_CODE(KORVA_DPC_DEVICE_TYPE, 0xA13, METHOD_BUFFERED, FILE_ANY_ACCESS)
// No input, no output; clears the overall maximum only.
#define IOCTL_DPC_LATENCY_RESET CTL_CODE(KORVA_DPC_DEVICE_TYPE, 0xA14, METHOD_BUFFERED, FILE_ANY_ACCESS)

static_assert(IOCTL_DPC_LATENCY_START == 0x80892844);
static_assert(IOCTL_DPC_LATENCY_STOP == 0x80892848);
static_assert(IOCTL_DPC_LATENCY_GET_STATISTICS == 0x8089284C);
static_assert(IOCTL_DPC_LATENCY_RESET == 0x80892850);

// Statistics record, byte-packed little-endian. m_arrWindowMax has m_nNumEntries entries
// (0 to kDPCStatisticsMaxEntries): window maxima, oldest first. With no entries the record is still
// kDPCStatisticsMinSize bytes and the first entry reads 0. Read entries beyond the first with
// memcpy at offsetof(tDPCLatencyStatistics, m_arrWindowMax) + 8 * i.
#pragma pack(push, 1)
struct tDPCLatencyStatistics {
    uint16_t m_nVersion;        // always 1
    uint8_t m_bRunning;         // 1 while measuring
    uint8_t m_nReserved0;       // 0
    int64_t m_nMaxLatency;      // largest window maximum since the last reset, microseconds
    uint8_t m_arrReserved[16];  // 0
    uint32_t m_nNumEntries;     // window maxima that follow
    int64_t m_arrWindowMax[1];  // microseconds; m_nNumEntries of them
};
#pragma pack(pop)

constexpr size_t kDPCStatisticsMinSize = 40;
constexpr uint32_t kDPCStatisticsMaxEntries = 20;
constexpr size_t kDPCStatisticsMaxSize = 32 + 8 * kDPCStatisticsMaxEntries;

static_assert(sizeof(tDPCLatencyStatistics) == kDPCStatisticsMinSize);
static_assert(offsetof(tDPCLatencyStatistics, m_nMaxLatency) == 4);
static_assert(offsetof(tDPCLatencyStatistics, m_nNumEntries) == 28);
static_assert(offsetof(tDPCLatencyStatistics, m_arrWindowMax) == 32);

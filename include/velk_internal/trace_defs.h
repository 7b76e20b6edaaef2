/* Tracepoint groups, tracepoint ids, owner types and object types of the kit.
 *
 * Tracepoint id t is bit t % 64 of group t / 64's enable mask.
 */
#ifndef VELK_INTERNAL_TRACE_DEFS_H
#define VELK_INTERNAL_TRACE_DEFS_H

#include <cstdint>

#define VELK_TPOINT_ID(group, tpoint) (((group) * 64) + (tpoint))

/* Type 0 of either table means none and is never registered. */
inline constexpr uint8_t OWNER_TYPE_NONE = 0;
inline constexpr uint8_t OBJECT_NONE = 0;

/* The NVMe PCIe transport: queue pairs own its records, requests are their
 * objects. */
inline constexpr uint8_t TGROUP_NVME_PCIE = 11;
inline constexpr uint8_t OWNER_TYPE_PCIE_QPAIR = 3;
inline constexpr uint8_t OBJECT_PCIE_REQUEST = 3;
inline constexpr uint16_t TPOINT_NVME_PCIE_SUBMIT = VELK_TPOINT_ID(TGROUP_NVME_PCIE, 0x0);
inline constexpr uint16_t TPOINT_NVME_PCIE_COMPLETE = VELK_TPOINT_ID(TGROUP_NVME_PCIE, 0x1);

static_assert(TPOINT_NVME_PCIE_SUBMIT == 0x2c0 && TPOINT_NVME_PCIE_COMPLETE == 0x2c1);

#endif /* VELK_INTERNAL_TRACE_DEFS_H */

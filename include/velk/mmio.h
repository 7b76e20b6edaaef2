/* Device register accessors: each is exactly one volatile access of its
 * width, never split, merged or fenced. Ordering is the caller's business. */
#ifndef VELK_MMIO_H
#define VELK_MMIO_H

#include <cstdint>

static inline uint32_t velk_mmio_read_4(const volatile uint32_t *addr)
{
	return *addr;
}

static inline void velk_mmio_write_4(volatile uint32_t *addr, uint32_t val)
{
	*addr = val;
}

static inline uint64_t velk_mmio_read_8(volatile uint64_t *addr)
{
	return *addr;
}

static inline void velk_mmio_write_8(volatile uint64_t *addr, uint64_t val)
{
	*addr = val;
}

#endif /* VELK_MMIO_H */

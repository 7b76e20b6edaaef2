/* Integer helpers: base-2 logarithms and power-of-two rounding. */
#ifndef VELK_UTIL_H
#define VELK_UTIL_H

#include <stdint.h>

/* Index of the highest set bit; 0 for both 0 and 1. */
uint32_t velk_u32log2(uint32_t x);
uint64_t velk_u64log2(uint64_t x);

/* Smallest power of two not below x, for 2 <= x <= 2^31; 1 gives 2. There
 * is no 32-bit answer for 0 or above 2^31: those give 0. */
static inline uint32_t velk_align32pow2(uint32_t x)
{
	uint64_t r = UINT64_C(1) << (velk_u32log2(x - 1) + 1);

	return r > UINT32_MAX ? 0 : (uint32_t)r;
}

#endif /* VELK_UTIL_H */

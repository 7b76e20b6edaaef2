/* Base-2 logarithms of unsigned integers. */
#include "velk/util.h"

uint32_t velk_u32log2(uint32_t x)
{
	if (x == 0) {
		return 0; /* clz of 0 is undefined */
	}
	return 31u - (uint32_t)__builtin_clz(x);
}

uint64_t velk_u64log2(uint64_t x)
{
	if (x == 0) {
		return 0;
	}
	return 63u - (uint64_t)__builtin_clzll(x);
}

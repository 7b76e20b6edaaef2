/* Bit arrays, bit pools and CPU sets. */
#include "velk/bit_array.h"
#include "velk/cpuset.h"
#include "velk/env.h"
#include "velk/log.h"
#include "velk_internal/cunit.h"
#include "velk_internal/mock.h"
#include "test/common/capture.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

/* ---- helpers ---- */

/* Whether fn stops through an assertion whose message contains expr. */
bool dies_with(void (*fn)(void), const char *expr)
{
	// Holds the child's standard error; run_in_child keeps at most 1023 bytes of it, so the
	// assertion message has to appear within that much output.
	char out[1024];

	// The signal is compared first because run_in_child leaves out unwritten when it returns -1. A
	// child that returns normally yields 0, so a missing assertion counts as a failure too.
	return run_in_child(fn, out, sizeof(out)) == SIGABRT && strstr(out, expr) != NULL;
}

/* ---- bit arrays ---- */

void test_bit_array_bounds(void)
{
	struct velk_bit_array *ba = velk_bit_array_create(100);
	// The rows sit on both sides of each limit: 63 and 64 straddle two 64-bit words, 99 is the
	// last valid bit, and 100 and 101 still fall inside the second word although they exceed the
	// count.
	const struct {
		uint32_t bit;
		int rc;
	} rows[] = {{0, 0}, {63, 0}, {64, 0}, {99, 0}, {100, -EINVAL}, {101, -EINVAL},
		    {UINT32_MAX, -EINVAL}};

	VELK_UT_FATAL_CHECK(ba != NULL);
	CU_ASSERT_EQUAL(velk_bit_array_capacity(ba), 100);
	for (const auto &row : rows) {
		CU_ASSERT_EQUAL(velk_bit_array_set(ba, row.bit), row.rc);
		// A bit that set refused must also read back as clear, so get answers false for an index
		// out of range instead of failing.
		CU_ASSERT_EQUAL(velk_bit_array_get(ba, row.bit), row.rc == 0);
	}
	// Four rows are in range, which leaves 100 - 4 = 96 clear bits; a refused set that still
	// touched the spare bits of the last word could show up here.
	CU_ASSERT_EQUAL(velk_bit_array_count_set(ba), 4);
	CU_ASSERT_EQUAL(velk_bit_array_count_clear(ba), 96);
	// The out-of-range rows are cleared as well, which has to be harmless: the counts below end at
	// exactly 0 and 100.
	for (const auto &row : rows) {
		velk_bit_array_clear(ba, row.bit);
		CU_ASSERT_FALSE(velk_bit_array_get(ba, row.bit));
	}
	CU_ASSERT_EQUAL(velk_bit_array_count_set(ba), 0);
	CU_ASSERT_EQUAL(velk_bit_array_count_clear(ba), 100);
	velk_bit_array_free(&ba);
	CU_ASSERT_PTR_NULL(ba);
	// The first free set ba to NULL, so freeing through the same variable again does nothing.
	velk_bit_array_free(&ba);
	CU_ASSERT_PTR_NULL(ba);
	velk_bit_array_free(NULL);

	// An empty array is a real object, not a failure: create returns a pointer, and both searches
	// report UINT32_MAX because there is no bit to find.
	ba = velk_bit_array_create(0);
	VELK_UT_FATAL_CHECK(ba != NULL);
	CU_ASSERT_EQUAL(velk_bit_array_capacity(ba), 0);
	CU_ASSERT_EQUAL(velk_bit_array_count_set(ba), 0);
	CU_ASSERT_EQUAL(velk_bit_array_count_clear(ba), 0);
	CU_ASSERT_EQUAL(velk_bit_array_find_first_set(ba, 0), UINT32_MAX);
	CU_ASSERT_EQUAL(velk_bit_array_find_first_clear(ba, 0), UINT32_MAX);
	CU_ASSERT_EQUAL(velk_bit_array_set(ba, 0), -EINVAL);
	velk_bit_array_free(&ba);

	// UINT32_MAX is refused as a count; the largest accepted one is UINT32_MAX - 1, which
	// test_bit_array_largest uses.
	CU_ASSERT_PTR_NULL(velk_bit_array_create(UINT32_MAX));
}

// Sets the half-open range from..to-1, so passing the capacity as "to" fills the array up to its
// last bit, and equal bounds set nothing.
void set_range(struct velk_bit_array *ba, uint32_t from, uint32_t to)
{
	for (uint32_t i = from; i < to; i++) {
		velk_bit_array_set(ba, i);
	}
}

void test_bit_array_search(void)
{
	// The start position is included in both searches. With only bit 65 set, starting at 65 finds
	// 65 as set and 66 as clear, while starting at 66 finds no set bit. A start at or above the
	// count gives UINT32_MAX for both.
	const struct {
		uint32_t bits;
		uint32_t set[3]; /* UINT32_MAX ends the list */
		uint32_t start;
		uint32_t first_set;
		uint32_t first_clear;
	} rows[] = {
		{128, {65, UINT32_MAX}, 66, UINT32_MAX, 66},
		{128, {65, UINT32_MAX}, 65, 65, 66},
		{128, {65, UINT32_MAX}, 0, 65, 0},
		{128, {65, 100, UINT32_MAX}, 66, 100, 66},
		{128, {0, 127, UINT32_MAX}, 1, 127, 1},
		{128, {65, UINT32_MAX}, 128, UINT32_MAX, UINT32_MAX},
		{128, {65, UINT32_MAX}, UINT32_MAX, UINT32_MAX, UINT32_MAX},
		{300, {299, UINT32_MAX}, 3, 299, 3},
		{300, {UINT32_MAX}, 250, UINT32_MAX, 250},
	};

	for (const auto &row : rows) {
		struct velk_bit_array *ba = velk_bit_array_create(row.bits);

		VELK_UT_FATAL_CHECK(ba != NULL);
		// Relies on each row ending its list with UINT32_MAX, so three slots hold at most two
		// bits.
		for (uint32_t i = 0; row.set[i] != UINT32_MAX; i++) {
			velk_bit_array_set(ba, row.set[i]);
		}
		CU_ASSERT_EQUAL(velk_bit_array_find_first_set(ba, row.start), row.first_set);
		CU_ASSERT_EQUAL(velk_bit_array_find_first_clear(ba, row.start), row.first_clear);
		velk_bit_array_free(&ba);
	}

	/* Full arrays: the clear bits above the count are not "free". */
	const uint32_t full[] = {64, 100, 128, 130};
	// 64 and 128 end exactly on a word boundary, while 100 and 130 leave unused bits in the last
	// word that a search for clear bits could mistake for free ones.
	for (uint32_t bits : full) {
		struct velk_bit_array *ba = velk_bit_array_create(bits);

		VELK_UT_FATAL_CHECK(ba != NULL);
		set_range(ba, 0, bits);
		CU_ASSERT_EQUAL(velk_bit_array_find_first_clear(ba, 0), UINT32_MAX);
		CU_ASSERT_EQUAL(velk_bit_array_find_first_set(ba, bits - 1), bits - 1);
		CU_ASSERT_EQUAL(velk_bit_array_count_set(ba), bits);
		CU_ASSERT_EQUAL(velk_bit_array_count_clear(ba), 0);
		velk_bit_array_free(&ba);
	}
}

/* The largest array: its sentinel's bit positions lie above 2^32, so a
 * 32-bit search position would wrap to a small bit index. */
void test_bit_array_largest(void)
{
	// Close to 2^32 bits, so the bit storage alone takes about 512 MiB.
	struct velk_bit_array *ba = velk_bit_array_create(UINT32_MAX - 1);

	// A NULL result is taken as lack of memory and ends the test early without failing it.
	if (ba == NULL) {
		fprintf(stderr, "skipped: no memory for %u bits\n", UINT32_MAX - 1);
		return;
	}
	CU_ASSERT_EQUAL(velk_bit_array_capacity(ba), UINT32_MAX - 1);
	// UINT32_MAX - 2 is the last valid index here. The search starts there to run straight into
	// the end of the array, and then from 0 to cross all of it.
	CU_ASSERT_EQUAL(velk_bit_array_find_first_set(ba, UINT32_MAX - 2), UINT32_MAX);
	CU_ASSERT_EQUAL(velk_bit_array_find_first_set(ba, 0), UINT32_MAX);
	CU_ASSERT_EQUAL(velk_bit_array_set(ba, UINT32_MAX - 2), 0);
	CU_ASSERT_EQUAL(velk_bit_array_find_first_clear(ba, UINT32_MAX - 2), UINT32_MAX);
	CU_ASSERT_EQUAL(velk_bit_array_count_set(ba), 1);
	CU_ASSERT_EQUAL(velk_bit_array_count_clear(ba), UINT32_MAX - 2);
	velk_bit_array_free(&ba);
}

void test_bit_array_resize(void)
{
	// Each row fills an array of "from" bits, resizes it to "to" and then to "back". For {128, 60,
	// 64}, 60 bits survive the shrink, and after growing to 64 the first clear bit must be 60,
	// which fails if bits 60..63 come back with their old value.
	const struct {
		uint32_t from, to, back; /* all bits set at "from" */
		uint32_t count_at_to;
		uint32_t first_clear_after_back;
	} rows[] = {
		{60, 200, 200, 60, 60},    /* grow: new bits clear */
		{128, 60, 64, 60, 60},     /* shrink a word: 60..63 clear */
		{100, 70, 100, 70, 70},    /* same word count: 70..99 clear */
		{128, 64, 128, 64, 64},    /* shrink on a word boundary */
		{130, 0, 130, 0, 0},
		{64, 64, 64, 64, UINT32_MAX},
	};

	for (const auto &row : rows) {
		struct velk_bit_array *ba = velk_bit_array_create(row.from);

		VELK_UT_FATAL_CHECK(ba != NULL);
		set_range(ba, 0, row.from);
		CU_ASSERT_EQUAL(velk_bit_array_resize(&ba, row.to), 0);
		CU_ASSERT_EQUAL(velk_bit_array_capacity(ba), row.to);
		CU_ASSERT_EQUAL(velk_bit_array_count_set(ba), row.count_at_to);
		CU_ASSERT_EQUAL(velk_bit_array_count_clear(ba), row.to - row.count_at_to);
		// The surviving bits form one run from 0, so the first clear bit equals their number,
		// unless the run fills the whole array and no clear bit exists.
		CU_ASSERT_EQUAL(velk_bit_array_find_first_clear(ba, 0),
				row.count_at_to < row.to ? row.count_at_to : UINT32_MAX);
		CU_ASSERT_EQUAL(velk_bit_array_resize(&ba, row.back), 0);
		// Growing may not bring back bits that the shrink cut off, so the count stays what it was
		// at "to".
		CU_ASSERT_EQUAL(velk_bit_array_count_set(ba), row.count_at_to);
		CU_ASSERT_EQUAL(velk_bit_array_find_first_clear(ba, 0), row.first_clear_after_back);
		// For the 64-bit row this start equals the capacity, which also has to give UINT32_MAX.
		CU_ASSERT_EQUAL(velk_bit_array_find_first_set(ba, row.count_at_to), UINT32_MAX);
		velk_bit_array_free(&ba);
	}

	/* Shrinking to the same word keeps a bit set in the middle clear. */
	struct velk_bit_array *ba = velk_bit_array_create(100);
	VELK_UT_FATAL_CHECK(ba != NULL);
	velk_bit_array_set(ba, 80);
	// Bit 80 lies in the second word, which both 70 and 100 bits need. No word is dropped by this
	// resize, so the bit goes away only if the resize clears the tail of the kept word.
	CU_ASSERT_EQUAL(velk_bit_array_resize(&ba, 70), 0);
	CU_ASSERT_EQUAL(velk_bit_array_resize(&ba, 100), 0);
	CU_ASSERT_FALSE(velk_bit_array_get(ba, 80));

	/* Failures leave the array as it was. */
	velk_bit_array_set(ba, 99);
	// Remembers the address so that the failed resize can be shown to leave the caller's pointer
	// alone.
	struct velk_bit_array *before = ba;
	CU_ASSERT_EQUAL(velk_bit_array_resize(NULL, 8), -EINVAL);
	CU_ASSERT_EQUAL(velk_bit_array_resize(&ba, UINT32_MAX), -EINVAL);
	// The queued NULL becomes the result of velk_realloc in the next resize. That resize asks for
	// 1000 bits, more words than the array has, so it cannot do without new memory.
	ut_override_queue(velk_realloc, (void *)NULL);
	CU_ASSERT_EQUAL(velk_bit_array_resize(&ba, 1000), -ENOMEM);
	CU_ASSERT_PTR_EQUAL(ba, before);
	CU_ASSERT_EQUAL(velk_bit_array_capacity(ba), 100);
	CU_ASSERT(velk_bit_array_get(ba, 99));
	CU_ASSERT_EQUAL(velk_bit_array_count_set(ba), 1);
	// Also sets ba to NULL, which the creating resize below depends on.
	velk_bit_array_free(&ba);

	/* Resizing a null pointer creates. */
	CU_ASSERT_EQUAL(velk_bit_array_resize(&ba, 10), 0);
	VELK_UT_FATAL_CHECK(ba != NULL);
	CU_ASSERT_EQUAL(velk_bit_array_capacity(ba), 10);
	CU_ASSERT_EQUAL(velk_bit_array_count_clear(ba), 10);
	velk_bit_array_free(&ba);

	// Creation gets its block from velk_realloc as well, so the same queued NULL makes it fail.
	ut_override_queue(velk_realloc, (void *)NULL);
	CU_ASSERT_PTR_NULL(velk_bit_array_create(8));

	/* A fresh block holds garbage, its count included. */
	void *junk = malloc(64);
	VELK_UT_FATAL_CHECK(junk != NULL);
	// With every byte at 0xff, any header field or word that creation does not initialise shows up
	// as set bits or a wrong count.
	memset(junk, 0xff, 64);
	// Hands junk to the array as its own block, as the pointer check below confirms; it is
	// released through velk_bit_array_free and must not be freed separately.
	ut_override_queue(velk_realloc, junk);
	ba = velk_bit_array_create(70);
	CU_ASSERT_PTR_EQUAL(ba, junk);
	CU_ASSERT_EQUAL(velk_bit_array_count_set(ba), 0);
	CU_ASSERT_EQUAL(velk_bit_array_find_first_set(ba, 0), UINT32_MAX);
	// Bit 69 is the last valid one, so this checks that the clear bit next to the end is still
	// found.
	CU_ASSERT_EQUAL(velk_bit_array_find_first_clear(ba, 69), 69);
	velk_bit_array_free(&ba);
}

void test_bit_array_masks(void)
{
	struct velk_bit_array *ba = velk_bit_array_create(12);
	// Twelve bits need two bytes; the third is a guard that must keep its fill value.
	uint8_t mask[3];

	VELK_UT_FATAL_CHECK(ba != NULL);
	velk_bit_array_set(ba, 0);
	velk_bit_array_set(ba, 7);
	velk_bit_array_set(ba, 9);

	/* Bits 4..7 of the last byte keep what they held. */
	const uint8_t fills[] = {0x00, 0xff, 0xa5};
	for (uint8_t fill : fills) {
		memset(mask, fill, sizeof(mask));
		velk_bit_array_store_mask(ba, mask);
		// Bits 0 and 7 give 0x01 + 0x80 = 0x81, the lowest bit index being the lowest bit of the
		// byte.
		CU_ASSERT_EQUAL(mask[0], 0x81);
		// Bit 9 is bit 1 of the second byte, hence 0x02. With the fill 0xa5 the kept upper half
		// makes this 0xa2.
		CU_ASSERT_EQUAL(mask[1], (fill & 0xf0) | 0x02);
		CU_ASSERT_EQUAL(mask[2], fill);
	}

	/* Bits 4..7 of the last byte are ignored. */
	const uint8_t in[] = {0x3c, 0xf9};
	velk_bit_array_load_mask(ba, in);
	// 0x3c sets bits 2..5, and the low half of 0xf9 sets bits 8 and 11, six in all. The load
	// replaces the old content rather than adding to it, so the earlier bit 9 is gone.
	CU_ASSERT_EQUAL(velk_bit_array_count_set(ba), 6);
	CU_ASSERT_EQUAL(velk_bit_array_find_first_set(ba, 0), 2);
	CU_ASSERT_EQUAL(velk_bit_array_find_first_set(ba, 6), 8);
	CU_ASSERT_FALSE(velk_bit_array_get(ba, 9));
	CU_ASSERT(velk_bit_array_get(ba, 11));
	CU_ASSERT_EQUAL(velk_bit_array_find_first_set(ba, 12), UINT32_MAX);

	/* The load leaves nothing above the count: growing shows it. */
	CU_ASSERT_EQUAL(velk_bit_array_resize(&ba, 64), 0);
	// Had the ignored upper half of 0xf9 been stored, bits 12..15 would now be in range and the
	// count would be 10.
	CU_ASSERT_EQUAL(velk_bit_array_count_set(ba), 6);
	CU_ASSERT_EQUAL(velk_bit_array_resize(&ba, 12), 0);

	velk_bit_array_clear_mask(ba);
	CU_ASSERT_EQUAL(velk_bit_array_count_set(ba), 0);
	CU_ASSERT_EQUAL(velk_bit_array_find_first_set(ba, 0), UINT32_MAX);
	velk_bit_array_free(&ba);

	/* Whole bytes only: nothing past ceil(n / 8) bytes is touched. */
	ba = velk_bit_array_create(16);
	VELK_UT_FATAL_CHECK(ba != NULL);
	set_range(ba, 0, 16);
	memset(mask, 0, sizeof(mask));
	velk_bit_array_store_mask(ba, mask);
	// Sixteen bits fill two bytes exactly, the case in which there is no partial byte to merge and
	// a third byte must not be written.
	CU_ASSERT(mask[0] == 0xff && mask[1] == 0xff && mask[2] == 0);
	velk_bit_array_clear_mask(ba);
	CU_ASSERT_EQUAL(velk_bit_array_count_set(ba), 0);
	velk_bit_array_free(&ba);
}

/* ---- bit pools ---- */

void test_bit_pool_order(void)
{
	struct velk_bit_pool *pool = velk_bit_pool_create(4);
	const uint32_t expected[] = {0, 1, 2, 3, UINT32_MAX};

	VELK_UT_FATAL_CHECK(pool != NULL);
	CU_ASSERT_EQUAL(velk_bit_pool_capacity(pool), 4);
	CU_ASSERT_EQUAL(velk_bit_pool_count_free(pool), 4);
	// Allocation hands out the lowest free index each time, and UINT32_MAX once the pool is
	// exhausted.
	for (uint32_t id : expected) {
		CU_ASSERT_EQUAL(velk_bit_pool_allocate_bit(pool), id);
	}
	CU_ASSERT_EQUAL(velk_bit_pool_count_allocated(pool), 4);
	CU_ASSERT_EQUAL(velk_bit_pool_count_free(pool), 0);

	// Freed in the order 2, 1 but handed out again as 1, 2: the index decides, not the order of
	// freeing.
	velk_bit_pool_free_bit(pool, 2);
	velk_bit_pool_free_bit(pool, 1);
	CU_ASSERT_FALSE(velk_bit_pool_is_allocated(pool, 1));
	CU_ASSERT(velk_bit_pool_is_allocated(pool, 3));
	// Asking about an index at the capacity is allowed and answers false, unlike freeing it, which
	// asserts.
	CU_ASSERT_FALSE(velk_bit_pool_is_allocated(pool, 4));
	CU_ASSERT_EQUAL(velk_bit_pool_count_free(pool), 2);
	CU_ASSERT_EQUAL(velk_bit_pool_allocate_bit(pool), 1);
	CU_ASSERT_EQUAL(velk_bit_pool_allocate_bit(pool), 2);
	CU_ASSERT_EQUAL(velk_bit_pool_allocate_bit(pool), UINT32_MAX);

	velk_bit_pool_free_all_bits(pool);
	CU_ASSERT_EQUAL(velk_bit_pool_count_free(pool), 4);
	CU_ASSERT_EQUAL(velk_bit_pool_allocate_bit(pool), 0);
	velk_bit_pool_free(&pool);
	CU_ASSERT_PTR_NULL(pool);
	velk_bit_pool_free(&pool);
	velk_bit_pool_free(NULL);

	pool = velk_bit_pool_create(0);
	VELK_UT_FATAL_CHECK(pool != NULL);
	// The second pass repeats the checks after velk_bit_pool_free_all_bits, which must not make a
	// bit available in an empty pool.
	for (int i = 0; i < 2; i++) {
		CU_ASSERT_EQUAL(velk_bit_pool_count_free(pool), 0);
		CU_ASSERT_EQUAL(velk_bit_pool_count_allocated(pool), 0);
		CU_ASSERT_EQUAL(velk_bit_pool_allocate_bit(pool), UINT32_MAX);
		velk_bit_pool_free_all_bits(pool);
	}
	velk_bit_pool_free(&pool);
}

void test_bit_pool_from_array_and_masks(void)
{
	struct velk_bit_array *ba = velk_bit_array_create(10);
	struct velk_bit_pool *pool;
	uint8_t mask[2] = {0xff, 0xff};

	VELK_UT_FATAL_CHECK(ba != NULL);
	velk_bit_array_set(ba, 0);
	velk_bit_array_set(ba, 1);
	velk_bit_array_set(ba, 3);
	pool = velk_bit_pool_create_from_array(ba);
	VELK_UT_FATAL_CHECK(pool != NULL);
	// Bits already set in the array count as allocated: 3 of 10 are taken and 7 are free.
	CU_ASSERT_EQUAL(velk_bit_pool_count_free(pool), 7);
	CU_ASSERT_EQUAL(velk_bit_pool_count_allocated(pool), 3);
	// Allocation has to step over the taken bits 0, 1 and 3, which gives 2, 4 and 5.
	CU_ASSERT_EQUAL(velk_bit_pool_allocate_bit(pool), 2);
	CU_ASSERT_EQUAL(velk_bit_pool_allocate_bit(pool), 4);
	CU_ASSERT_EQUAL(velk_bit_pool_allocate_bit(pool), 5);
	velk_bit_pool_store_mask(pool, mask);
	// Bits 0..5 are now allocated, giving 0x3f. Bits 8 and 9 are free, so the second byte loses
	// its two low bits and keeps the rest of its 0xff, giving 0xfc.
	CU_ASSERT_EQUAL(mask[0], 0x3f);
	CU_ASSERT_EQUAL(mask[1], 0xfc);
	velk_bit_pool_free(&pool); /* the array goes with it */

	pool = velk_bit_pool_create(8);
	VELK_UT_FATAL_CHECK(pool != NULL);
	const uint8_t in = 0x0f;
	// Loading has to refresh the free count and the place where allocation looks next, not just
	// the bits: 0x0f takes 0..3, leaving 4 free with bit 4 as the next one.
	velk_bit_pool_load_mask(pool, &in);
	CU_ASSERT(velk_bit_pool_is_allocated(pool, 3));
	CU_ASSERT_FALSE(velk_bit_pool_is_allocated(pool, 4));
	CU_ASSERT_EQUAL(velk_bit_pool_count_free(pool), 4);
	CU_ASSERT_EQUAL(velk_bit_pool_allocate_bit(pool), 4);
	// Freeing an index below the last one handed out must move the search back, so 0 comes next;
	// after that 1..4 are all taken and 5 follows.
	velk_bit_pool_free_bit(pool, 0);
	CU_ASSERT_EQUAL(velk_bit_pool_allocate_bit(pool), 0);
	CU_ASSERT_EQUAL(velk_bit_pool_allocate_bit(pool), 5);
	velk_bit_pool_free(&pool);
}

void test_bit_pool_resize(void)
{
	struct velk_bit_pool *pool = velk_bit_pool_create(8);
	// Keeps the pool's address: a resize may replace the bit storage, but the pool itself has to
	// stay where it is.
	struct velk_bit_pool *record = pool;

	VELK_UT_FATAL_CHECK(pool != NULL);
	for (uint32_t i = 0; i < 8; i++) {
		velk_bit_pool_allocate_bit(pool);
	}
	// Bits 4..7 are allocated when they are cut off, so the allocated count must fall from 8 to 4
	// with them.
	CU_ASSERT_EQUAL(velk_bit_pool_resize(&pool, 4), 0);
	CU_ASSERT_PTR_EQUAL(pool, record);
	CU_ASSERT_EQUAL(velk_bit_pool_count_allocated(pool), 4);
	CU_ASSERT_EQUAL(velk_bit_pool_count_free(pool), 0);
	CU_ASSERT_EQUAL(velk_bit_pool_allocate_bit(pool), UINT32_MAX);

	CU_ASSERT_EQUAL(velk_bit_pool_resize(&pool, 8), 0);
	CU_ASSERT_EQUAL(velk_bit_pool_count_free(pool), 4);
	// Growing returns bits 4..7 as free even though they were allocated before the shrink.
	CU_ASSERT_FALSE(velk_bit_pool_is_allocated(pool, 4));
	CU_ASSERT_EQUAL(velk_bit_pool_allocate_bit(pool), 4);

	ut_override_queue(velk_realloc, (void *)NULL);
	CU_ASSERT_EQUAL(velk_bit_pool_resize(&pool, 100), -ENOMEM);
	CU_ASSERT_EQUAL(velk_bit_pool_resize(&pool, UINT32_MAX), -EINVAL);
	// Both failed resizes leave the pool usable: bits 0..4 are still allocated, 3 are free, and 5
	// is the next one.
	CU_ASSERT_EQUAL(velk_bit_pool_capacity(pool), 8);
	CU_ASSERT_EQUAL(velk_bit_pool_count_free(pool), 3);
	CU_ASSERT_EQUAL(velk_bit_pool_allocate_bit(pool), 5);
	velk_bit_pool_free(&pool);
}

/* A leak on these paths shows up in the leak checker of the sanitizer build. */
void test_bit_pool_alloc_failure(void)
{
	struct velk_bit_array *ba;

	// Unlike a queued value, this stays in force for each calloc call until ut_override_clear,
	// which is why it covers three different functions.
	ut_override_set(calloc, NULL);
	CU_ASSERT_PTR_NULL(velk_bit_pool_create(8));
	// Made while calloc fails, because the array's memory comes from velk_realloc.
	ba = velk_bit_array_create(8);
	CU_ASSERT_PTR_NULL(velk_bit_pool_create_from_array(ba));
	CU_ASSERT_PTR_NULL(velk_cpuset_alloc());
	ut_override_clear(calloc);

	/* The caller keeps the array after a failed create_from_array. */
	VELK_UT_FATAL_CHECK(ba != NULL);
	CU_ASSERT_EQUAL(velk_bit_array_set(ba, 7), 0);
	velk_bit_array_free(&ba);

	// Here calloc works again and the array inside the pool fails instead, so creation has to give
	// back what it had already allocated.
	ut_override_queue(velk_realloc, (void *)NULL);
	CU_ASSERT_PTR_NULL(velk_bit_pool_create(8));
	CU_ASSERT_PTR_NULL(velk_bit_pool_create(UINT32_MAX));
}

// The die_ functions run in the child started by dies_with and are expected to abort there, so
// they release nothing.
void die_free_unallocated(void)
{
	struct velk_bit_pool *pool = velk_bit_pool_create(4);

	velk_bit_pool_free_bit(pool, 1);
}

// Index 4 is one past the end. The bit array reads it as clear, so this stops at the same
// assertion as freeing an unallocated bit.
void die_free_beyond_capacity(void)
{
	struct velk_bit_pool *pool = velk_bit_pool_create(4);

	velk_bit_pool_free_bit(pool, 4);
}

void die_pool_resize_null(void)
{
	velk_bit_pool_resize(NULL, 4);
}

void die_set_cpu_1024(void)
{
	// The set is valid and only the CPU number is wrong: 1023 is the highest CPU a set can hold.
	struct velk_cpuset set = {};

	velk_cpuset_set_cpu(&set, 1024, true);
}

void die_get_cpu_1024(void)
{
	struct velk_cpuset set = {};

	velk_cpuset_get_cpu(&set, 1024);
}

void test_assertions(void)
{
	const struct {
		void (*fn)(void);
		// This is the source text of the library's assertion, so rewording that condition or
		// renaming its variables means changing the row as well.
		const char *expr;
	} rows[] = {
		{die_free_unallocated, "velk_bit_array_get(pool->array, bit_index) == true"},
		{die_free_beyond_capacity, "velk_bit_array_get(pool->array, bit_index) == true"},
		{die_pool_resize_null, "ppool != NULL"},
		{die_set_cpu_1024, "cpu < sizeof(set->cpus) * 8"},
		{die_get_cpu_1024, "cpu < sizeof(set->cpus) * 8"},
	};

	for (const auto &row : rows) {
		CU_ASSERT(dies_with(row.fn, row.expr));
	}
}

/* ---- CPU sets ---- */

void set_cpus(struct velk_cpuset *set, const uint32_t *cpus, size_t n)
{
	// Empties the set first so that one object can serve row after row. With n equal to 0, cpus is
	// not read and may be NULL.
	velk_cpuset_zero(set);
	for (size_t i = 0; i < n; i++) {
		velk_cpuset_set_cpu(set, cpus[i], true);
	}
}

// 1024 CPUs at four per hex digit make 256 digits, plus one byte for the terminator.
char g_all_f[257];      /* all 1024 CPUs */
char g_top_bit[257];    /* CPU 1023 */
char g_over_long[258];  /* a one beyond CPU 1023 */

// Must run before the tests that use these texts; main calls it. The last byte of each array is
// not written and ends the string because globals start out zeroed.
void fill_long_texts(void)
{
	memset(g_all_f, 'f', 256);
	// CPU 1023 is the highest of the four CPUs in the first digit, hence 8.
	g_top_bit[0] = '8';
	memset(g_top_bit + 1, '0', 255);
	// A one followed by 256 zeros is bit 256 * 4 = 1024, the first one that does not fit.
	g_over_long[0] = '1';
	memset(g_over_long + 1, '0', 256);
}

void test_cpuset_fmt(void)
{
	const uint32_t c0[] = {0}, c3[] = {3}, c4[] = {4}, c07[] = {0, 1, 2, 3, 4, 5, 6, 7},
		       c8[] = {8}, c09[] = {0, 9}, c1023[] = {1023}, c15[] = {1, 5, 1022};
	// The text is one hexadecimal number with CPU 0 as its lowest bit and no leading zeros. CPUs 0
	// and 9 give 0x001 + 0x200, so "201", and the empty set gives "0".
	const struct {
		const uint32_t *cpus;
		size_t n;
		const char *text;
	} rows[] = {
		{NULL, 0, "0"},
		{c0, 1, "1"},
		{c3, 1, "8"},
		{c4, 1, "10"},
		{c07, 8, "ff"},
		{c8, 1, "100"},
		{c09, 2, "201"},
		{c1023, 1, g_top_bit},
	};
	struct velk_cpuset set = {};

	for (const auto &row : rows) {
		set_cpus(&set, row.cpus, row.n);
		CU_ASSERT_STRING_EQUAL(velk_cpuset_fmt(&set), row.text);
		// The text lives inside the set, so the next format call on the same set overwrites it.
		CU_ASSERT_PTR_EQUAL(velk_cpuset_fmt(&set), set.str);
	}

	/* {1, 5, 1022}: "4", 252 zeros, "22" */
	set_cpus(&set, c15, 3);
	const char *text = velk_cpuset_fmt(&set);
	CU_ASSERT_EQUAL(strlen(text), 256);
	// CPU 1022 is bit 2 of the first digit, giving 4; CPUs 1 and 5 are bit 1 of the last two
	// digits, giving 22. Between them lie 256 - 3 = 253 zeros.
	CU_ASSERT(text[0] == '4' && strspn(text + 1, "0") == 253 && strcmp(text + 254, "22") == 0);

	velk_cpuset_zero(&set);
	velk_cpuset_negate(&set);
	CU_ASSERT_STRING_EQUAL(velk_cpuset_fmt(&set), g_all_f);
	CU_ASSERT_EQUAL(set.str[256], '\0');
}

void visit(void *ctx, uint32_t cpu)
{
	uint32_t *log = static_cast<uint32_t *>(ctx);

	// log[0] is the number of visits and the CPUs follow from log[1], so an array of 8 has room
	// for 7 visits.
	log[++log[0]] = cpu;
}

// Carries the set being walked along with the log, because the callback gets only one context
// pointer.
struct edit_ctx {
	struct velk_cpuset *set;
	uint32_t log[8];
};

/* Drops CPU 12 and adds CPU 3 and 20 while visiting CPU 1: only the bytes
 * not read yet see the change. */
void visit_and_edit(void *ctx, uint32_t cpu)
{
	struct edit_ctx *edit = static_cast<struct edit_ctx *>(ctx);

	visit(edit->log, cpu);
	// CPU 3 shares byte 0 with CPU 1, which has been read already, so adding it goes unnoticed.
	// CPU 12 is in byte 1 and CPU 20 in byte 2, both still to be read, so the walk misses 12 and
	// meets 20.
	if (cpu == 1) {
		velk_cpuset_set_cpu(edit->set, 3, true);
		velk_cpuset_set_cpu(edit->set, 12, false);
		velk_cpuset_set_cpu(edit->set, 20, true);
	}
}

void test_cpuset_algebra(void)
{
	struct velk_cpuset a = {}, b = {};
	uint32_t log[8] = {};

	velk_cpuset_negate(&a);
	CU_ASSERT_EQUAL(velk_cpuset_count(&a), 1024);
	// Both operands are the same set, which has to work in place and leaves it empty.
	velk_cpuset_xor(&a, &a);
	CU_ASSERT_EQUAL(velk_cpuset_count(&a), 0);
	CU_ASSERT(velk_cpuset_equal(&a, &b));

	velk_cpuset_set_cpu(&a, 1, true);
	velk_cpuset_set_cpu(&a, 9, true);
	velk_cpuset_set_cpu(&a, 1023, true);
	velk_cpuset_set_cpu(&b, 9, true);
	velk_cpuset_set_cpu(&b, 500, true);

	// The operations write their result into the first operand, so each one starts from a fresh
	// copy of a = {1, 9, 1023}, with b = {9, 500}.
	struct velk_cpuset r = a;
	velk_cpuset_and(&r, &b);
	CU_ASSERT_STRING_EQUAL(velk_cpuset_fmt(&r), "200");
	r = a;
	velk_cpuset_or(&r, &b);
	// The union is {1, 9, 500, 1023}; CPU 9 is in both sets and counts once.
	CU_ASSERT_EQUAL(velk_cpuset_count(&r), 4);
	CU_ASSERT(velk_cpuset_get_cpu(&r, 500) && velk_cpuset_get_cpu(&r, 1023));
	r = a;
	velk_cpuset_xor(&r, &b);
	// Only CPU 9 is shared, so 1, 500 and 1023 remain, and negating them below leaves 1024 - 3 =
	// 1021.
	CU_ASSERT_EQUAL(velk_cpuset_count(&r), 3);
	CU_ASSERT_FALSE(velk_cpuset_get_cpu(&r, 9));
	velk_cpuset_negate(&r);
	CU_ASSERT_EQUAL(velk_cpuset_count(&r), 1021);
	CU_ASSERT(velk_cpuset_get_cpu(&r, 9) && !velk_cpuset_get_cpu(&r, 1));
	velk_cpuset_set_cpu(&a, 1023, false);
	CU_ASSERT_FALSE(velk_cpuset_get_cpu(&a, 1023));
	// Puts CPU 1023 back, since the copy checks below use a again.
	velk_cpuset_set_cpu(&a, 1023, true);

	/* copy and equal look at the membership only */
	char old_text[sizeof(b.str)];
	strcpy(old_text, velk_cpuset_fmt(&b));
	CU_ASSERT_FALSE(velk_cpuset_equal(&a, &b));
	velk_cpuset_copy(&b, &a);
	// The copy leaves the text of b alone, so it describes the old members until b is formatted
	// again.
	CU_ASSERT_STRING_EQUAL(b.str, old_text);
	CU_ASSERT(velk_cpuset_equal(&a, &b));
	CU_ASSERT_STRING_NOT_EQUAL(velk_cpuset_fmt(&b), old_text);
	velk_cpuset_fmt(&a);
	CU_ASSERT(velk_cpuset_equal(&a, &b));

	/* ascending order, nothing for the empty set */
	struct velk_cpuset c = {};
	velk_cpuset_set_cpu(&c, 1000, true);
	velk_cpuset_set_cpu(&c, 9, true);
	velk_cpuset_set_cpu(&c, 1, true);
	velk_cpuset_for_each_cpu(&c, visit, log);
	// Added as 1000, 9, 1 but visited from the lowest CPU up.
	CU_ASSERT(log[0] == 3 && log[1] == 1 && log[2] == 9 && log[3] == 1000);
	velk_cpuset_zero(&c);
	// visit only ever counts up, so the counter is reset by hand before the log is used again.
	log[0] = 0;
	velk_cpuset_for_each_cpu(&c, visit, log);
	CU_ASSERT_EQUAL(log[0], 0);

	/* each byte is read once, before its bits are visited */
	struct edit_ctx edit = {&c, {}};
	velk_cpuset_set_cpu(&c, 1, true);
	velk_cpuset_set_cpu(&c, 12, true);
	velk_cpuset_for_each_cpu(&c, visit_and_edit, &edit);
	CU_ASSERT(edit.log[0] == 2 && edit.log[1] == 1 && edit.log[2] == 20);

	struct velk_cpuset *heap = velk_cpuset_alloc();
	VELK_UT_FATAL_CHECK(heap != NULL);
	CU_ASSERT_EQUAL(velk_cpuset_count(heap), 0);
	CU_ASSERT_EQUAL(heap->str[0], '\0');
	velk_cpuset_free(heap);
	velk_cpuset_free(NULL);
}

/* ---- CPU set parsing ---- */

const char INVALID_MASK[] = "Invalid character in core mask '%s' (%c)\n";
// These strings must match the library's format strings exactly, since they are compared with the
// unexpanded format that reached the log hook.
const char CONVERSION[] = "Conversion of core mask in '%s' failed\n";
const char OUT_OF_RANGE[] = "Core number %u is out of range in '%s'\n";
const char BAD_RANGE[] = "Invalid range of CPUs (%u > %u)\n";
const char UNEXPECTED_END[] = "Unexpected end of core list '%s'\n";
const char FAILED_ON[] = "Parsing of core list '%s' failed on character '%c'\n";

void test_cpuset_parse(void)
{
	/* Every case starts from {5} ("20"), which the silent failures keep. */
	const struct {
		// A text that starts with a bracket after leading blanks is read as a list of CPUs,
		// otherwise as a hexadecimal mask in which commas are skipped. Mask digits beyond CPU 1023
		// are dropped without an error, so g_over_long gives "0".
		const char *text;
		int rc;
		// A failure that logs a message drops the starting {5} but keeps what was parsed before
		// the error. Masks are read from the last digit, so "0xg1" leaves "1". In a list an entry
		// is stored only once its comma or closing bracket is reached, so "[1,2" leaves CPU 1,
		// shown as "2".
		const char *set;    /* velk_cpuset_fmt of the result */
		const char *format; /* NULL: nothing logged */
		// The quoted text starts after leading blanks and after a 0x prefix but keeps trailing
		// blanks.
		const char *message;
	} rows[] = {
		{"0x3", 0, "3", NULL, NULL},
		{"0X3", 0, "3", NULL, NULL},
		{"3", 0, "3", NULL, NULL},
		{"ff", 0, "ff", NULL, NULL},
		{"1,00000000", 0, "100000000", NULL, NULL},
		{"0", 0, "0", NULL, NULL},
		{"0x", 0, "0", NULL, NULL},
		{",", 0, "0", NULL, NULL},
		{" \t0xA,b \t", 0, "ab", NULL, NULL},
		{g_over_long, 0, "0", NULL, NULL},
		{g_all_f, 0, g_all_f, NULL, NULL},
		{"0xg1", -1, "1", INVALID_MASK, "Invalid character in core mask 'g1' (g)\n"},
		{"x1", -1, "1", INVALID_MASK, "Invalid character in core mask 'x1' (x)\n"},
		{"0xg1 \t", -1, "1", INVALID_MASK, "Invalid character in core mask 'g1 \t' (g)\n"},
		{"1 1", -1, "1", INVALID_MASK, "Invalid character in core mask '1 1' ( )\n"},
		{"\xe9" "1", -1, "1", INVALID_MASK, "Invalid character in core mask '\xe9" "1' (\xe9)\n"},
		{"  [1-3, 5]\t", 0, "2e", NULL, NULL},
		{"[ 1 - 3 , 5 ]", 0, "2e", NULL, NULL},
		{"[1-2-3]", 0, "c", NULL, NULL},
		{"[7]", 0, "80", NULL, NULL},
		{"[1]abc", 0, "2", NULL, NULL},
		{"[0-1023]", 0, g_all_f, NULL, NULL},
		{"[3,2]", 0, "c", NULL, NULL},
		{"[4294967296]", 0, "1", NULL, NULL},
		{"[5-3]", -1, "0", BAD_RANGE, "Invalid range of CPUs (5 > 3)\n"},
		{"[1024]", -1, "0", OUT_OF_RANGE, "Core number 1024 is out of range in '[1024]'\n"},
		{"[2,99999999999999999999]", -1, "4", CONVERSION,
		 "Conversion of core mask in '[2,99999999999999999999]' failed\n"},
		{"[", -1, "0", UNEXPECTED_END, "Unexpected end of core list '['\n"},
		{"[1,2", -1, "2", UNEXPECTED_END, "Unexpected end of core list '[1,2'\n"},
		{"[1-2 ", -1, "0", UNEXPECTED_END, "Unexpected end of core list '[1-2 '\n"},
		{"[]", -1, "0", FAILED_ON, "Parsing of core list '[]' failed on character ']'\n"},
		{"[ ]", -1, "0", FAILED_ON, "Parsing of core list '[ ]' failed on character ' '\n"},
		{"[1,]", -1, "2", FAILED_ON, "Parsing of core list '[1,]' failed on character ','\n"},
		{"[1,", -1, "2", FAILED_ON, "Parsing of core list '[1,' failed on character ','\n"},
		{"[1-]", -1, "0", FAILED_ON, "Parsing of core list '[1-]' failed on character '-'\n"},
		{" [1 2] ", -1, "0", FAILED_ON, "Parsing of core list '[1 2] ' failed on character '2'\n"},
		{"[3x]", -1, "0", FAILED_ON, "Parsing of core list '[3x]' failed on character 'x'\n"},
		{NULL, -1, "20", NULL, NULL},
		{"", -1, "20", NULL, NULL},
		{" \t \t", -1, "20", NULL, NULL},
	};
	struct velk_cpuset set;

	for (const auto &row : rows) {
		memset(&set, 0, sizeof(set));
		velk_cpuset_set_cpu(&set, 5, true);
		log_capture_reset();
		CU_ASSERT_EQUAL(velk_cpuset_parse(&set, row.text), row.rc);
		CU_ASSERT_STRING_EQUAL(velk_cpuset_fmt(&set), row.set);
		// Covers successful parses as well as the failures on NULL, empty and blank text, which
		// are silent.
		if (row.format == NULL) {
			CU_ASSERT_EQUAL(g_log_capture.calls, 0);
			continue;
		}
		CU_ASSERT_EQUAL(g_log_capture.calls, 1);
		// CU_ASSERT_EQUAL lets the test go on after a mismatch. With no call recorded, file and
		// format are NULL after the reset, so the string comparisons below must be skipped.
		if (g_log_capture.calls == 0) {
			continue;
		}
		CU_ASSERT_EQUAL(g_log_capture.level, VELK_LOG_ERROR);
		CU_ASSERT_STRING_EQUAL(g_log_capture.file, "lib/util/cpuset.cpp");
		CU_ASSERT_STRING_EQUAL(g_log_capture.format, row.format);
		CU_ASSERT_STRING_EQUAL(g_log_capture.last, row.message);
	}

	log_capture_reset();
	CU_ASSERT_EQUAL(velk_cpuset_parse(NULL, "1"), -1);
	CU_ASSERT_EQUAL(g_log_capture.calls, 0);
}

} // namespace

int main(int argc, char **argv)
{
	/* The hook cannot be removed again; nothing else in here logs. */
	velk_log_open(log_capture_hook);
	// Has to come before the tests run, because the format and parse tables point at these
	// buffers.
	fill_long_texts();

	CU_initialize_registry();
	CU_pSuite s = CU_add_suite("bit_array", NULL, NULL);
	CU_add_test(s, "test_bit_array_bounds", test_bit_array_bounds);
	CU_add_test(s, "test_bit_array_search", test_bit_array_search);
	CU_add_test(s, "test_bit_array_largest", test_bit_array_largest);
	CU_add_test(s, "test_bit_array_resize", test_bit_array_resize);
	CU_add_test(s, "test_bit_array_masks", test_bit_array_masks);
	s = CU_add_suite("bit_pool", NULL, NULL);
	CU_add_test(s, "test_bit_pool_order", test_bit_pool_order);
	CU_add_test(s, "test_bit_pool_from_array_and_masks", test_bit_pool_from_array_and_masks);
	CU_add_test(s, "test_bit_pool_resize", test_bit_pool_resize);
	CU_add_test(s, "test_bit_pool_alloc_failure", test_bit_pool_alloc_failure);
	// Part of the pool suite, although two of its rows check CPU sets.
	CU_add_test(s, "test_assertions", test_assertions);
	s = CU_add_suite("cpuset", NULL, NULL);
	CU_add_test(s, "test_cpuset_fmt", test_cpuset_fmt);
	CU_add_test(s, "test_cpuset_algebra", test_cpuset_algebra);
	CU_add_test(s, "test_cpuset_parse", test_cpuset_parse);
	// The result becomes the exit status of the process, so it is kept until the registry has been
	// cleaned up.
	int rc = velk_ut_run_tests(argc, argv, NULL);
	CU_cleanup_registry();
	return rc;
}

/* Bit arrays and bit pools.
 *
 * The words are followed by a sentinel word holding a set and a clear bit,
 * so the searches need no bound check; every bit at or above bit_count is
 * kept clear, which makes the counts exact and lets a clear-bit search stop
 * early without reporting a position past the end.
 */
#include "velk/bit_array.h"

#include "velk/env.h"
#include "velk/util.h"

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>

/* Masks move the words as bytes: byte j must hold bits 8j to 8j + 7. */
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "byte masks assume little-endian words");

// With 64-bit words the shift is 6 and the mask 63, so bit 70 is bit 6 of word 1.
#define VELK_BIT_ARRAY_WORD_INDEX_SHIFT velk_u32log2(VELK_BIT_ARRAY_WORD_BITS)
#define VELK_BIT_ARRAY_WORD_INDEX_MASK ((1u << VELK_BIT_ARRAY_WORD_INDEX_SHIFT) - 1)
// Binary 10: bit 1 stops a search for a set bit, bit 0 a search for a clear one.
#define VELK_BIT_ARRAY_SENTINEL ((velk_bit_array_word)2)

// One allocation holds the count, the words and the sentinel, so a resize may move it and old
// pointers to it must not be kept.
struct velk_bit_array {
	uint32_t bit_count;
	velk_bit_array_word words[];
};

// Hands out the bits of an array it owns. The two cached fields must match the array, so code that
// changes the array has to update them or call bit_pool_recount.
struct velk_bit_pool {
	struct velk_bit_array *array;
	// Lowest clear bit, or UINT32_MAX when there is none.
	uint32_t lowest_free_bit;
	uint32_t free_count;
};

static uint32_t bit_array_word_count(uint32_t num_bits)
{
	/* 64-bit: num_bits + 63 overflows 32 bits near UINT32_MAX. */
	return (uint32_t)(((uint64_t)num_bits + VELK_BIT_ARRAY_WORD_BITS - 1) >>
			  VELK_BIT_ARRAY_WORD_INDEX_SHIFT);
}

static velk_bit_array_word bit_array_word_mask(uint32_t num_bits)
{
	// Yields the low num_bits bits, so 3 gives 7 and 0 gives 0. A full word is excluded because
	// shifting by the word's width is undefined.
	assert(num_bits < VELK_BIT_ARRAY_WORD_BITS);
	return ((velk_bit_array_word)1 << num_bits) - 1;
}

int velk_bit_array_resize(struct velk_bit_array **bap, uint32_t num_bits)
{
	struct velk_bit_array *ba;
	uint32_t old_word_count, new_word_count;
	bool fresh;
	size_t size;

	// UINT32_MAX is what the searches return for "not found", so it cannot be a size.
	if (bap == NULL || num_bits == UINT32_MAX) {
		return -EINVAL;
	}

	fresh = *bap == NULL;
	new_word_count = bit_array_word_count(num_bits);
	// The extra word is the sentinel's.
	size = sizeof(*ba) + ((size_t)new_word_count + 1) * sizeof(velk_bit_array_word);
	ba = static_cast<struct velk_bit_array *>(velk_realloc(*bap, size, 64));
	if (ba == NULL) {
		return -ENOMEM;
	}

	// Written at the new end. After growing from 64 to 128 bits the old sentinel still sits in
	// word 1, now a data word, and the memset below clears it.
	ba->words[new_word_count] = VELK_BIT_ARRAY_SENTINEL;

	if (fresh) {
		/* A fresh block: its count is whatever the allocator left. */
		ba->bit_count = 0;
		old_word_count = 0;
	} else {
		// Taken from the old count, which must not be overwritten before the memset and the
		// masking below have used it.
		old_word_count = bit_array_word_count(ba->bit_count);
	}

	// When growth stays within the last word, as from 10 to 20 bits, nothing needs clearing,
	// because bits above the old count are already 0.
	if (new_word_count > old_word_count) {
		memset(&ba->words[old_word_count], 0,
		       (size_t)(new_word_count - old_word_count) * sizeof(velk_bit_array_word));
	}

	/* Also when the word count stays: bits above the count must be clear. */
	if (num_bits < ba->bit_count && (num_bits & VELK_BIT_ARRAY_WORD_INDEX_MASK) != 0) {
		// Shrinking from 100 to 70 bits keeps two words and only the low 6 bits of the second.
		// Otherwise a later growth would bring old bits back.
		ba->words[new_word_count - 1] &=
			bit_array_word_mask(num_bits & VELK_BIT_ARRAY_WORD_INDEX_MASK);
	}

	ba->bit_count = num_bits;
	*bap = ba;
	return 0;
}

struct velk_bit_array *velk_bit_array_create(uint32_t num_bits)
{
	struct velk_bit_array *ba = NULL;

	// The result can be ignored: on failure ba is not written and stays NULL, which is what the
	// caller gets.
	velk_bit_array_resize(&ba, num_bits);
	return ba;
}

void velk_bit_array_free(struct velk_bit_array **bap)
{
	struct velk_bit_array *ba;

	if (bap == NULL) {
		return;
	}
	ba = *bap;
	*bap = NULL;
	velk_free(ba);
}

uint32_t velk_bit_array_capacity(const struct velk_bit_array *ba)
{
	return ba->bit_count;
}

static int bit_array_get_word(const struct velk_bit_array *ba, uint32_t bit_index,
			      uint32_t *word_index, uint32_t *word_bit_index)
{
	// Splits a bit number into word and bit. Out of range, the outputs are not written, so callers
	// must test the result first.
	if (bit_index >= ba->bit_count) {
		return -EINVAL;
	}
	*word_index = bit_index >> VELK_BIT_ARRAY_WORD_INDEX_SHIFT;
	*word_bit_index = bit_index & VELK_BIT_ARRAY_WORD_INDEX_MASK;
	return 0;
}

bool velk_bit_array_get(const struct velk_bit_array *ba, uint32_t bit_index)
{
	uint32_t word_index, word_bit_index;

	// A bit past the end reads as clear.
	if (bit_array_get_word(ba, bit_index, &word_index, &word_bit_index)) {
		return false;
	}
	return (ba->words[word_index] >> word_bit_index) & 1u;
}

int velk_bit_array_set(struct velk_bit_array *ba, uint32_t bit_index)
{
	uint32_t word_index, word_bit_index;

	if (bit_array_get_word(ba, bit_index, &word_index, &word_bit_index)) {
		return -EINVAL;
	}
	// The cast makes the shift 64 bits wide; a plain int 1 could not reach the upper half of the
	// word.
	ba->words[word_index] |= (velk_bit_array_word)1 << word_bit_index;
	return 0;
}

void velk_bit_array_clear(struct velk_bit_array *ba, uint32_t bit_index)
{
	uint32_t word_index, word_bit_index;

	if (bit_array_get_word(ba, bit_index, &word_index, &word_bit_index)) {
		return;
	}
	ba->words[word_index] &= ~((velk_bit_array_word)1 << word_bit_index);
}

/* xor_mask 0 finds a set bit, all ones a clear bit. The position is 64-bit:
 * with 2^26 words the sentinel's positions pass 2^32 and must still read as
 * "at or beyond bit_count". */
static uint64_t bit_array_find_first(const struct velk_bit_array *ba, uint32_t start_bit_index,
				     velk_bit_array_word xor_mask)
{
	uint64_t cur;
	velk_bit_array_word word;

	// Without this a start beyond the end could begin after the sentinel and run on through
	// foreign memory.
	if (start_bit_index >= ba->bit_count) {
		return ba->bit_count;
	}

	cur = start_bit_index >> VELK_BIT_ARRAY_WORD_INDEX_SHIFT;
	// Drops the bits below the start: starting at bit 5 ignores bits 0 to 4 of that word.
	word = (ba->words[cur] ^ xor_mask) &
	       ~bit_array_word_mask(start_bit_index & VELK_BIT_ARRAY_WORD_INDEX_MASK);
	// Needs no bound, because the sentinel is nonzero with either mask and ends the loop at the
	// latest.
	while (word == 0) {
		word = ba->words[++cur] ^ xor_mask;
	}
	return (cur << VELK_BIT_ARRAY_WORD_INDEX_SHIFT) + (uint64_t)__builtin_ctzll(word);
}

static uint32_t bit_array_find(const struct velk_bit_array *ba, uint32_t start_bit_index,
			       velk_bit_array_word xor_mask)
{
	uint64_t pos = bit_array_find_first(ba, start_bit_index, xor_mask);

	// Turns a hit in the unused top bits or the sentinel into "not found". With 70 bits, all set,
	// the clear search stops at position 70 and returns UINT32_MAX.
	return pos >= ba->bit_count ? UINT32_MAX : (uint32_t)pos;
}

uint32_t velk_bit_array_find_first_set(const struct velk_bit_array *ba, uint32_t start_bit_index)
{
	return bit_array_find(ba, start_bit_index, 0);
}

uint32_t velk_bit_array_find_first_clear(const struct velk_bit_array *ba, uint32_t start_bit_index)
{
	return bit_array_find(ba, start_bit_index, ~(velk_bit_array_word)0);
}

uint32_t velk_bit_array_count_set(const struct velk_bit_array *ba)
{
	// Excludes the sentinel, whose set bit would add one to the count.
	uint32_t word_count = bit_array_word_count(ba->bit_count);
	uint32_t count = 0;

	for (uint32_t i = 0; i < word_count; i++) {
		count += (uint32_t)__builtin_popcountll(ba->words[i]);
	}
	return count;
}

uint32_t velk_bit_array_count_clear(const struct velk_bit_array *ba)
{
	return ba->bit_count - velk_bit_array_count_set(ba);
}

void velk_bit_array_store_mask(const struct velk_bit_array *ba, void *mask)
{
	uint32_t size = ba->bit_count / 8;
	uint32_t num_bits = ba->bit_count & 7;
	// First byte not copied whole. If the count is a multiple of 8 it lies past the mask, and the
	// loop below then makes no pass and does not touch it.
	uint8_t *last = static_cast<uint8_t *>(mask) + size;

	memcpy(mask, ba->words, size);
	// With 20 bits, two bytes are copied and 4 bits follow one at a time, so the upper half of the
	// caller's third byte keeps its value.
	for (uint32_t i = 0; i < num_bits; i++) {
		if (velk_bit_array_get(ba, size * 8 + i)) {
			*last |= (uint8_t)(1u << i);
		} else {
			*last &= (uint8_t)~(1u << i);
		}
	}
}

void velk_bit_array_load_mask(struct velk_bit_array *ba, const void *mask)
{
	uint32_t size = ba->bit_count / 8;
	uint32_t num_bits = ba->bit_count & 7;
	const uint8_t *last = static_cast<const uint8_t *>(mask) + size;

	memcpy(ba->words, mask, size);
	// The last bits go one by one so that stray bits in the mask above bit_count don't enter the
	// array, where they would upset the counts.
	for (uint32_t i = 0; i < num_bits; i++) {
		if (*last & (1u << i)) {
			velk_bit_array_set(ba, size * 8 + i);
		} else {
			velk_bit_array_clear(ba, size * 8 + i);
		}
	}
}

void velk_bit_array_clear_mask(struct velk_bit_array *ba)
{
	uint32_t size = ba->bit_count / 8;
	uint32_t num_bits = ba->bit_count & 7;

	// Whole bytes first, then the rest by bit; what lies above bit_count is already clear.
	memset(ba->words, 0, size);
	for (uint32_t i = 0; i < num_bits; i++) {
		velk_bit_array_clear(ba, size * 8 + i);
	}
}

/* Brings the cached fields back in line after the array changed wholesale. */
static void bit_pool_recount(struct velk_bit_pool *pool)
{
	pool->lowest_free_bit = velk_bit_array_find_first_clear(pool->array, 0);
	pool->free_count = velk_bit_array_count_clear(pool->array);
}

struct velk_bit_pool *velk_bit_pool_create(uint32_t num_bits)
{
	struct velk_bit_pool *pool;
	struct velk_bit_array *array;

	array = velk_bit_array_create(num_bits);
	if (array == NULL) {
		return NULL;
	}

	pool = static_cast<struct velk_bit_pool *>(calloc(1, sizeof(*pool)));
	if (pool == NULL) {
		velk_bit_array_free(&array);
		return NULL;
	}

	pool->array = array;
	// A new array is all clear, so the cached fields are known without a search. An empty pool
	// starts out as full.
	pool->lowest_free_bit = num_bits > 0 ? 0 : UINT32_MAX;
	pool->free_count = num_bits;
	return pool;
}

struct velk_bit_pool *velk_bit_pool_create_from_array(struct velk_bit_array *array)
{
	struct velk_bit_pool *pool;

	// On success the pool owns the array and frees it with itself. If this allocation fails, the
	// array stays with the caller.
	pool = static_cast<struct velk_bit_pool *>(calloc(1, sizeof(*pool)));
	if (pool == NULL) {
		return NULL;
	}

	pool->array = array;
	bit_pool_recount(pool);
	return pool;
}

void velk_bit_pool_free(struct velk_bit_pool **ppool)
{
	struct velk_bit_pool *pool;

	if (ppool == NULL) {
		return;
	}
	pool = *ppool;
	*ppool = NULL;
	if (pool != NULL) {
		velk_bit_array_free(&pool->array);
		free(pool);
	}
}

int velk_bit_pool_resize(struct velk_bit_pool **ppool, uint32_t num_bits)
{
	struct velk_bit_pool *pool;
	int rc;

	assert(ppool != NULL);
	pool = *ppool;
	// The array may move, but the pool does not, so *ppool keeps its value. On failure the cached
	// fields are left as they were.
	rc = velk_bit_array_resize(&pool->array, num_bits);
	if (rc != 0) {
		return rc;
	}
	bit_pool_recount(pool);
	return 0;
}

uint32_t velk_bit_pool_capacity(const struct velk_bit_pool *pool)
{
	return velk_bit_array_capacity(pool->array);
}

bool velk_bit_pool_is_allocated(const struct velk_bit_pool *pool, uint32_t bit_index)
{
	return velk_bit_array_get(pool->array, bit_index);
}

uint32_t velk_bit_pool_allocate_bit(struct velk_bit_pool *pool)
{
	// Always hands out the lowest free bit. If bits 0, 1 and 3 are taken, this call returns 2 and
	// the next one 4.
	uint32_t bit = pool->lowest_free_bit;

	if (bit == UINT32_MAX) {
		return UINT32_MAX;
	}
	velk_bit_array_set(pool->array, bit);
	/* The bit just taken is set, so this finds the next clear one. */
	pool->lowest_free_bit = velk_bit_array_find_first_clear(pool->array, bit);
	// Reached only when a bit was free, so the count cannot drop below 0.
	pool->free_count--;
	return bit;
}

void velk_bit_pool_free_bit(struct velk_bit_pool *pool, uint32_t bit_index)
{
	// The bit must be allocated, since the count below goes up by one whatever the bit was.
	assert(velk_bit_array_get(pool->array, bit_index) == true);

	velk_bit_array_clear(pool->array, bit_index);
	// Also right for a full pool, where the field is UINT32_MAX and any valid bit is lower.
	if (bit_index < pool->lowest_free_bit) {
		pool->lowest_free_bit = bit_index;
	}
	pool->free_count++;
}

uint32_t velk_bit_pool_count_allocated(const struct velk_bit_pool *pool)
{
	return velk_bit_array_capacity(pool->array) - pool->free_count;
}

uint32_t velk_bit_pool_count_free(const struct velk_bit_pool *pool)
{
	return pool->free_count;
}

void velk_bit_pool_store_mask(const struct velk_bit_pool *pool, void *mask)
{
	velk_bit_array_store_mask(pool->array, mask);
}

void velk_bit_pool_load_mask(struct velk_bit_pool *pool, const void *mask)
{
	velk_bit_array_load_mask(pool->array, mask);
	// The mask may set or clear any bit, so both cached fields have to be worked out again.
	bit_pool_recount(pool);
}

void velk_bit_pool_free_all_bits(struct velk_bit_pool *pool)
{
	uint32_t capacity = velk_bit_array_capacity(pool->array);

	velk_bit_array_clear_mask(pool->array);
	// The same state as in a new pool, set directly because every bit is now clear.
	pool->lowest_free_bit = capacity > 0 ? 0 : UINT32_MAX;
	pool->free_count = capacity;
}

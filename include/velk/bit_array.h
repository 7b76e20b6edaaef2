/* Growable bit arrays and lowest-free bit pools.
 *
 * Searches and counts answer UINT32_MAX for "none". Neither type is
 * thread-safe; callers serialise their own use.
 */
#ifndef VELK_BIT_ARRAY_H
#define VELK_BIT_ARRAY_H

#include <cstdint>

typedef uint64_t velk_bit_array_word;
#define VELK_BIT_ARRAY_WORD_BITS 64

struct velk_bit_array;
struct velk_bit_pool;

/* Null when num_bits is UINT32_MAX or memory is exhausted. */
struct velk_bit_array *velk_bit_array_create(uint32_t num_bits);
/* Keeps the bits below both counts; *bap may be null (creates) and is
 * updated to the possibly moved array. 0, -EINVAL or -ENOMEM; on failure
 * *bap is untouched. */
int velk_bit_array_resize(struct velk_bit_array **bap, uint32_t num_bits);
void velk_bit_array_free(struct velk_bit_array **bap);
uint32_t velk_bit_array_capacity(const struct velk_bit_array *ba);
/* Out-of-range indexes: get is false, set is -EINVAL, clear is ignored. */
bool velk_bit_array_get(const struct velk_bit_array *ba, uint32_t bit_index);
int velk_bit_array_set(struct velk_bit_array *ba, uint32_t bit_index);
void velk_bit_array_clear(struct velk_bit_array *ba, uint32_t bit_index);
uint32_t velk_bit_array_find_first_set(const struct velk_bit_array *ba, uint32_t start_bit_index);
uint32_t velk_bit_array_find_first_clear(const struct velk_bit_array *ba, uint32_t start_bit_index);
uint32_t velk_bit_array_count_set(const struct velk_bit_array *ba);
uint32_t velk_bit_array_count_clear(const struct velk_bit_array *ba);
/* Byte masks: bit k is bit k & 7 of byte k >> 3, ceil(capacity / 8) bytes.
 * Store leaves the unused high bits of the last byte as they were; load
 * ignores them. */
void velk_bit_array_store_mask(const struct velk_bit_array *ba, void *mask);
void velk_bit_array_load_mask(struct velk_bit_array *ba, const void *mask);
void velk_bit_array_clear_mask(struct velk_bit_array *ba);

/* A set bit is an allocated identifier; allocation takes the lowest free. */
struct velk_bit_pool *velk_bit_pool_create(uint32_t num_bits);
/* The pool takes the array over on success; on failure the caller keeps it. */
struct velk_bit_pool *velk_bit_pool_create_from_array(struct velk_bit_array *array);
void velk_bit_pool_free(struct velk_bit_pool **ppool);
/* The pool record stays put; identifiers at or above the new capacity go. */
int velk_bit_pool_resize(struct velk_bit_pool **ppool, uint32_t num_bits);
uint32_t velk_bit_pool_capacity(const struct velk_bit_pool *pool);
bool velk_bit_pool_is_allocated(const struct velk_bit_pool *pool, uint32_t bit_index);
/* UINT32_MAX when no identifier is free. */
uint32_t velk_bit_pool_allocate_bit(struct velk_bit_pool *pool);
/* The identifier must be allocated (asserted). */
void velk_bit_pool_free_bit(struct velk_bit_pool *pool, uint32_t bit_index);
uint32_t velk_bit_pool_count_allocated(const struct velk_bit_pool *pool);
uint32_t velk_bit_pool_count_free(const struct velk_bit_pool *pool);
void velk_bit_pool_store_mask(const struct velk_bit_pool *pool, void *mask);
void velk_bit_pool_load_mask(struct velk_bit_pool *pool, const void *mask);
void velk_bit_pool_free_all_bits(struct velk_bit_pool *pool);

#endif /* VELK_BIT_ARRAY_H */

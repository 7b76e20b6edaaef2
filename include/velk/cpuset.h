/* Sets of up to 1024 CPUs as plain values, with set algebra, ascending
 * iteration, a hexadecimal text form and parsing of mask and list texts.
 */
#ifndef VELK_CPUSET_H
#define VELK_CPUSET_H

#include <cstdint>

#define VELK_CPUSET_SIZE 1024

struct velk_cpuset {
	/* Written only by velk_cpuset_fmt: up to 256 hex digits and the NUL. */
	char str[VELK_CPUSET_SIZE / 4 + 1];
	/* CPU c is bit c & 7 of byte c >> 3. */
	uint8_t cpus[VELK_CPUSET_SIZE / 8];
};

typedef void (*velk_cpuset_fn)(void *ctx, uint32_t cpu);

/* An empty set from calloc, or null; release with velk_cpuset_free. */
struct velk_cpuset *velk_cpuset_alloc(void);
void velk_cpuset_free(struct velk_cpuset *set);

/* The algebra reads and writes the membership only, never str. */
bool velk_cpuset_equal(const struct velk_cpuset *set1, const struct velk_cpuset *set2);
void velk_cpuset_copy(struct velk_cpuset *dst, const struct velk_cpuset *src);
void velk_cpuset_negate(struct velk_cpuset *set);
void velk_cpuset_and(struct velk_cpuset *dst, const struct velk_cpuset *src);
void velk_cpuset_or(struct velk_cpuset *dst, const struct velk_cpuset *src);
void velk_cpuset_xor(struct velk_cpuset *dst, const struct velk_cpuset *src);
void velk_cpuset_zero(struct velk_cpuset *set);
/* cpu must be below VELK_CPUSET_SIZE (asserted). */
void velk_cpuset_set_cpu(struct velk_cpuset *set, uint32_t cpu, bool state);
bool velk_cpuset_get_cpu(const struct velk_cpuset *set, uint32_t cpu);
/* Calls fn for every member in ascending order. */
void velk_cpuset_for_each_cpu(const struct velk_cpuset *set, velk_cpuset_fn fn, void *ctx);
uint32_t velk_cpuset_count(const struct velk_cpuset *set);
/* Lowercase hex without prefix or leading zeros ("0" when empty), kept in
 * set->str until the next velk_cpuset_fmt of the same set. */
const char *velk_cpuset_fmt(struct velk_cpuset *set);

/* Accepts a hex mask ("0x" optional, commas skipped) or a list such as
 * "[0-3, 8]". 0 on success, -1 on failure (logged at ERROR, except for a
 * null, empty or blank text, which leaves the set untouched). */
int velk_cpuset_parse(struct velk_cpuset *set, const char *mask);

#endif /* VELK_CPUSET_H */

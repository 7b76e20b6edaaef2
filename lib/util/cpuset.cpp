/* CPU sets: algebra, hexadecimal form and parsing of mask and list texts. */
#include "velk/cpuset.h"

#include "velk/log.h"

#include <array>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

// Stores a set of CPUs as a bit array, CPU n being bit n % 8 of byte n / 8, a layout shared by the
// bit access, the walk over members and the text code. The binary operations edit their first
// operand in place. Parsing turns a hexadecimal mask or a bracketed list into bits, and formatting
// writes a mask that the parser can read back. Allocation returns a zeroed, thus empty, set that
// the caller must free, or NULL when memory runs out.
struct velk_cpuset *velk_cpuset_alloc(void)
{
	return static_cast<struct velk_cpuset *>(calloc(1, sizeof(struct velk_cpuset)));
}

void velk_cpuset_free(struct velk_cpuset *set)
{
	free(set);
}

bool velk_cpuset_equal(const struct velk_cpuset *set1, const struct velk_cpuset *set2)
{
	assert(set1 != NULL);
	assert(set2 != NULL);
	return memcmp(set1->cpus, set2->cpus, sizeof(set1->cpus)) == 0;
}

void velk_cpuset_copy(struct velk_cpuset *dst, const struct velk_cpuset *src)
{
	assert(dst != NULL);
	assert(src != NULL);
	memcpy(dst->cpus, src->cpus, sizeof(src->cpus));
}

// Flips every bit the array has, so the result also holds numbers beyond the CPUs a machine really
// has.
void velk_cpuset_negate(struct velk_cpuset *set)
{
	assert(set != NULL);
	for (uint8_t &byte : set->cpus) {
		byte = (uint8_t)~byte;
	}
}

// Both arguments may be the same set, since each byte pair is read before the result is stored.
template <typename Op>
static void cpuset_combine(struct velk_cpuset *dst, const struct velk_cpuset *src, Op op)
{
	assert(dst != NULL);
	assert(src != NULL);
	for (size_t i = 0; i < sizeof(dst->cpus); i++) {
		dst->cpus[i] = op(dst->cpus[i], src->cpus[i]);
	}
}

void velk_cpuset_and(struct velk_cpuset *dst, const struct velk_cpuset *src)
{
	cpuset_combine(dst, src, [](uint8_t a, uint8_t b) { return (uint8_t)(a & b); });
}

void velk_cpuset_or(struct velk_cpuset *dst, const struct velk_cpuset *src)
{
	cpuset_combine(dst, src, [](uint8_t a, uint8_t b) { return (uint8_t)(a | b); });
}

void velk_cpuset_xor(struct velk_cpuset *dst, const struct velk_cpuset *src)
{
	cpuset_combine(dst, src, [](uint8_t a, uint8_t b) { return (uint8_t)(a ^ b); });
}

void velk_cpuset_zero(struct velk_cpuset *set)
{
	assert(set != NULL);
	memset(set->cpus, 0, sizeof(set->cpus));
}

void velk_cpuset_set_cpu(struct velk_cpuset *set, uint32_t cpu, bool state)
{
	assert(set != NULL);
	// The array bound depends on this check, so callers must limit the number first, as both
	// parsers do.
	assert(cpu < sizeof(set->cpus) * 8);
	if (state) {
		// CPU 10, for example, is bit 2 of byte 1, so this ORs in 0x04.
		set->cpus[cpu / 8] |= (uint8_t)(1u << (cpu % 8));
	} else {
		set->cpus[cpu / 8] &= (uint8_t)~(1u << (cpu % 8));
	}
}

bool velk_cpuset_get_cpu(const struct velk_cpuset *set, uint32_t cpu)
{
	assert(set != NULL);
	assert(cpu < sizeof(set->cpus) * 8);
	return (set->cpus[cpu / 8] >> (cpu % 8)) & 1u;
}

// Calls fn once per member, in ascending CPU order.
void velk_cpuset_for_each_cpu(const struct velk_cpuset *set, velk_cpuset_fn fn, void *ctx)
{
	for (uint32_t i = 0; i < sizeof(set->cpus); i++) {
		/* One read per byte: a callback that edits the set only affects
		 * the bytes not reached yet. */
		uint8_t byte = set->cpus[i];

		for (uint32_t j = 0; j < 8; j++) {
			if (byte & (1u << j)) {
				fn(ctx, i * 8 + j);
			}
		}
	}
}

static void count_fn(void *ctx, uint32_t cpu)
{
	(void)cpu;
	(*static_cast<uint32_t *>(ctx))++;
}

uint32_t velk_cpuset_count(const struct velk_cpuset *set)
{
	uint32_t count = 0;

	velk_cpuset_for_each_cpu(set, count_fn, &count);
	return count;
}

// The text lives inside the set itself, so it goes away with the set and the next call overwrites
// it. CPUs 0 and 9 give bytes 0x01 and 0x02, printed as "201".
const char *velk_cpuset_fmt(struct velk_cpuset *set)
{
	static const char hex[] = "0123456789abcdef";
	uint32_t max = 0;
	uint32_t i;
	char *p;

	assert(set != NULL);
	// An empty set leaves max at 0 and is therefore printed as "0".
	for (i = 0; i < sizeof(set->cpus) * 8; i++) {
		if (velk_cpuset_get_cpu(set, i)) {
			max = i;
		}
	}

	p = set->str;
	i = max / 8;
	// Only the top byte may drop a zero high digit; the lower bytes need both digits to keep their
	// place value.
	if (set->cpus[i] >> 4) {
		*p++ = hex[set->cpus[i] >> 4];
	}
	*p++ = hex[set->cpus[i] & 0xf];
	while (i-- > 0) {
		*p++ = hex[set->cpus[i] >> 4];
		*p++ = hex[set->cpus[i] & 0xf];
	}
	*p = '\0';
	return set->str;
}

/* Digit value plus one, 0 for anything that is not a hex digit. */
static constexpr std::array<int8_t, 256> hex_table = [] {
	std::array<int8_t, 256> t{};

	for (int c = '0'; c <= '9'; c++) {
		t[c] = (int8_t)(c - '0' + 1);
	}
	for (int c = 'a'; c <= 'f'; c++) {
		t[c] = (int8_t)(c - 'a' + 11);
		t[c - 'a' + 'A'] = (int8_t)(c - 'a' + 11);
	}
	return t;
}();

static int hex_value(uint8_t c)
{
	// Undoes the table's offset of one, so a character that is no hex digit becomes -1.
	return hex_table[c] - 1;
}

static int parse_mask(const char *mask, struct velk_cpuset *set, size_t len)
{
	uint32_t lcore = 0;

	if (mask[0] == '0' && (mask[1] == 'x' || mask[1] == 'X')) {
		mask += 2;
		len -= 2;
	}

	velk_cpuset_zero(set);
	// The last digit holds the lowest CPUs, so the text is read backwards. In "201" the 1 covers
	// CPUs 0 to 3 and the 2 covers 8 to 11, which sets CPUs 0 and 9. Commas use up no CPU numbers.
	for (size_t i = len; i-- > 0;) {
		char c = mask[i];
		int val;

		if (c == ',') {
			continue;
		}
		val = hex_value((uint8_t)c);
		if (val < 0) {
			VELK_LOG_AT_ERROR("Invalid character in core mask '%s' (%c)\n", mask, c);
			return -1;
		}
		for (uint32_t j = 0; j < 4 && lcore < sizeof(set->cpus) * 8; j++, lcore++) {
			if (val & (1 << j)) {
				velk_cpuset_set_cpu(set, lcore, true);
			}
		}
	}
	return 0;
}

/* Names the character that ended the last number (or follows "["), which
 * is where the list stopped making sense. */
static int parse_list_invalid(const char *mask, const char *end)
{
	if (*end == '\0') {
		VELK_LOG_AT_ERROR("Unexpected end of core list '%s'\n", mask);
	} else {
		VELK_LOG_AT_ERROR("Parsing of core list '%s' failed on character '%c'\n", mask, *end);
	}
	return -1;
}

// Reads "[2-4,7]" style lists. Here 2 is kept as a range start, 4 closes the range and sets CPUs 2
// to 4, and 7 then stands alone. On failure the set keeps the entries read so far.
static int parse_list(const char *mask, struct velk_cpuset *set)
{
	uint32_t lcore, lcore_min = UINT32_MAX, lcore_max;
	const char *ptr = mask + 1;
	char *end = const_cast<char *>(ptr);

	velk_cpuset_zero(set);
	do {
		while (isblank((unsigned char)*ptr)) {
			ptr++;
		}
		// A number must start here, which also rejects a sign that strtoul would accept.
		if (*ptr == '\0' || *ptr == ']' || *ptr == '-' || *ptr == ',') {
			return parse_list_invalid(mask, end);
		}

		errno = 0;
		lcore = (uint32_t)strtoul(ptr, &end, 10);
		if (errno != 0) {
			VELK_LOG_AT_ERROR("Conversion of core mask in '%s' failed\n", mask);
			return -1;
		}
		if (lcore >= sizeof(set->cpus) * 8) {
			VELK_LOG_AT_ERROR("Core number %u is out of range in '%s'\n", lcore, mask);
			return -1;
		}

		while (isblank((unsigned char)*end)) {
			end++;
		}
		if (*end == '-') {
			lcore_min = lcore;
		} else if (*end == ',' || *end == ']') {
			lcore_max = lcore;
			// UINT32_MAX means no range is open, so a single number becomes a range of one.
			if (lcore_min == UINT32_MAX) {
				lcore_min = lcore_max;
			}
			if (lcore_min > lcore_max) {
				VELK_LOG_AT_ERROR("Invalid range of CPUs (%u > %u)\n", lcore_min,
						  lcore_max);
				return -1;
			}
			for (uint32_t cpu = lcore_min; cpu <= lcore_max; cpu++) {
				velk_cpuset_set_cpu(set, cpu, true);
			}
			lcore_min = UINT32_MAX;
		} else {
			return parse_list_invalid(mask, end);
		}
		// The end of the text was rejected above, so this steps over a separator and never past
		// the terminator.
		ptr = end + 1;
	} while (*end != ']');

	return 0;
}

int velk_cpuset_parse(struct velk_cpuset *set, const char *mask)
{
	size_t len;

	if (mask == NULL || set == NULL) {
		return -1;
	}

	while (isblank((unsigned char)*mask)) {
		mask++;
	}
	/* Trailing blanks only shorten the count; they stay in the text. */
	len = strlen(mask);
	while (len > 0 && isblank((unsigned char)mask[len - 1])) {
		len--;
	}
	// A blank text is an error, not an empty set, and leaves the set untouched.
	if (len == 0) {
		return -1;
	}

	if (mask[0] == '[') {
		return parse_list(mask, set);
	}
	return parse_mask(mask, set, len);
}

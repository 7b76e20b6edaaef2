/* String helpers: formatting, editing, parsing, string arrays. */
#include "velk/string.h"

#include <assert.h>
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Provides formatting into heap buffers, in-place editing, number and address parsing, and
// NULL-terminated string arrays. The printf-style helpers all end in the append function, which
// measures the output, grows the buffer and then formats at its old end. If that fails, the caller
// still owns the old buffer. Parsers report errors as negative errno values, while functions that
// allocate return NULL and leave the caller to free a successful result.
char *velk_vsprintf_append_realloc(char *buffer, const char *format, va_list args)
{
	size_t orig_len = buffer ? strlen(buffer) : 0;
	va_list args_copy;

	// Measuring uses up a va_list, so it works on a copy and args stays fresh for the real
	// formatting.
	va_copy(args_copy, args);
	int len = vsnprintf(NULL, 0, format, args_copy);
	va_end(args_copy);
	if (len < 0) {
		return NULL;
	}

	size_t new_size;
	if (__builtin_add_overflow(orig_len, (size_t)len + 1, &new_size)) {
		return NULL;
	}
	// The block may move, so after success the old pointer is dead, and no format argument may
	// point into it.
	char *grown = (char *)realloc(buffer, new_size);
	if (grown == NULL) {
		return NULL;
	}
	// Appending "5" to "ab" gives a new_size of 4, which leaves 2 bytes here for the digit and the
	// terminator.
	vsnprintf(grown + orig_len, new_size - orig_len, format, args);
	return grown;
}

char *velk_sprintf_append_realloc(char *buffer, const char *format, ...)
{
	va_list args;

	va_start(args, format);
	char *result = velk_vsprintf_append_realloc(buffer, format, args);
	va_end(args);
	return result;
}

char *velk_vsprintf_alloc(const char *format, va_list args)
{
	return velk_vsprintf_append_realloc(NULL, format, args);
}

char *velk_sprintf_alloc(const char *format, ...)
{
	va_list args;

	va_start(args, format);
	char *result = velk_vsprintf_alloc(format, args);
	va_end(args);
	return result;
}

char *velk_strlwr(char *s)
{
	if (s == NULL) {
		return NULL;
	}
	for (char *p = s; *p != '\0'; p++) {
		*p = (char)tolower((unsigned char)*p);
	}
	return s;
}

/* strchr would find the terminator in any set. */
static bool is_delim(char c, const char *delim)
{
	return c != '\0' && strchr(delim, c) != NULL;
}

// Cuts the next token out of the string in place, removing quotes and escapes. With "," as
// delimiter, x'y,z',,w yields "xy,z" and leaves *stringp at w; it becomes NULL once the text is
// used up. The write position never passes the read position, because characters are only dropped.
char *velk_strsepq(char **stringp, const char *delim)
{
	if (*stringp == NULL) {
		return NULL;
	}
	char *start = *stringp;
	char *rd = start;
	char *wr = start;
	char quote = '\0';
	bool escape = false;

	while (*rd != '\0' && *rd != '\n') {
		char c = *rd;

		if (escape) {
			escape = false;
			*wr++ = *rd++;
		} else if (quote != '\0') {
			// A backslash escapes only outside quotes or within double quotes; single quotes keep
			// it as text.
			if (c == '\\' && quote == '"') {
				escape = true;
				rd++;
			} else if (c == quote) {
				quote = '\0';
				rd++;
			} else {
				*wr++ = *rd++;
			}
		} else if (c == '\\') {
			escape = true;
			rd++;
		} else if (c == '"' || c == '\'') {
			quote = c;
			rd++;
		} else if (is_delim(c, delim)) {
			// Moving past the delimiter first keeps the terminator written below from landing on
			// unread text.
			rd++;
			break;
		} else {
			*wr++ = *rd++;
		}
	}
	*wr = '\0';
	// A run of delimiters after a token counts as one.
	while (is_delim(*rd, delim)) {
		rd++;
	}
	*stringp = *rd == '\0' ? NULL : rd;
	return start;
}

char *velk_str_trim(char *s)
{
	if (s == NULL) {
		return NULL;
	}
	char *first = s;
	while (isspace((unsigned char)*first)) {
		first++;
	}
	char *end = first + strlen(first);
	while (end > first && isspace((unsigned char)end[-1])) {
		*--end = '\0';
	}
	if (first > s) {
		// The ranges can overlap, hence memmove; the extra byte carries the terminator. Shifting
		// the text keeps s itself valid for a later free.
		memmove(s, first, (size_t)(end - first) + 1);
	}
	return s;
}

// Fills a fixed-width field: a longer src is cut, and one that fills the field gets no terminator.
void velk_strcpy_pad(void *dst, const char *src, size_t size, int pad)
{
	size_t len = strnlen(src, size);

	memcpy(dst, src, len);
	if (len < size) {
		memset((char *)dst + len, pad, size - len);
	}
}

// Counts back from the end, so text that itself ends in the pad byte loses those bytes too.
size_t velk_strlen_pad(const void *str, size_t size, int pad)
{
	const unsigned char *bytes = (const unsigned char *)str;

	while (size > 0 && bytes[size - 1] == (unsigned char)pad) {
		size--;
	}
	return size;
}

size_t velk_str_chomp(char *s)
{
	size_t len = strlen(s);
	size_t removed = 0;

	while (len > 0 && (s[len - 1] == '\r' || s[len - 1] == '\n')) {
		s[--len] = '\0';
		removed++;
	}
	return removed;
}

bool velk_mem_all_zero(const void *data, size_t size)
{
	const unsigned char *bytes = (const unsigned char *)data;

	for (size_t i = 0; i < size; i++) {
		if (bytes[i] != 0) {
			return false;
		}
	}
	return true;
}

// Splits the text in place, so host and port point into ip and live only as long as it does.
// "[::1]:80" gives "::1" and "80"; a missing or empty port stays NULL.
int velk_parse_ip_addr(char *ip, char **host, char **port)
{
	if (ip == NULL) {
		return -EINVAL;
	}
	*host = NULL;
	*port = NULL;

	if (ip[0] == '[') {
		char *close = strchr(ip, ']');
		if (close == NULL) {
			return -EINVAL;
		}
		*host = ip + 1;
		*close = '\0';
		char *rest = close + 1;
		if (*rest == '\0') {
			return 0;
		}
		if (*rest != ':') {
			return -EINVAL;
		}
		if (rest[1] != '\0') {
			*port = rest + 1;
		}
		return 0;
	}

	*host = ip;
	// Without brackets the first colon ends the host, so an IPv6 address needs the bracketed form.
	char *colon = strchr(ip, ':');
	if (colon != NULL) {
		*colon = '\0';
		if (colon[1] != '\0') {
			*port = colon + 1;
		}
	}
	return 0;
}

void velk_strerror_r(int errnum, char *buf, size_t buflen)
{
	/* The GNU form: the text may be a static string instead of buf. */
	const char *msg = strerror_r(errnum, buf, buflen);

	if (msg == buf) {
		return;
	}
	if (msg != NULL) {
		snprintf(buf, buflen, "%s", msg);
	} else {
		snprintf(buf, buflen, "Unknown error %d", errnum);
	}
}

// Reads a number with an optional binary suffix: "4k" gives 4 << 10, or 4096. The plain number is
// stored before the suffix is checked, so *cap may have changed even when an error is returned.
int velk_parse_capacity(const char *cap_str, uint64_t *cap, bool *has_prefix)
{
	const char *p = cap_str;

	while (isspace((unsigned char)*p)) {
		p++;
	}
	/* the conversion would accept it and wrap the value */
	if (*p == '-') {
		return -EINVAL;
	}

	/* errno is cleared only to see an overflow; a text without a number
	 * still reports the value an earlier call left. */
	int old_errno = errno;
	char *end;

	errno = 0;
	unsigned long long value = strtoull(cap_str, &end, 10);
	// Saved before the caller's errno is put back, since that would hide the overflow.
	int conv_errno = errno;
	errno = old_errno;
	if (end == cap_str) {
		return old_errno != 0 ? -old_errno : -EINVAL;
	}
	if (conv_errno == ERANGE) {
		return -ERANGE;
	}
	*cap = value;
	char suffix = *end;
	if (has_prefix) {
		*has_prefix = suffix != '\0';
	}
	if (suffix == '\0') {
		return 0;
	}

	unsigned shift;
	switch (suffix) {
	case 'k':
	case 'K':
		shift = 10;
		break;
	case 'm':
	case 'M':
		shift = 20;
		break;
	case 'g':
	case 'G':
		shift = 30;
		break;
	default:
		return -EINVAL;
	}
	if (value > (UINT64_MAX >> shift)) { /* would lose high bits */
		return -ERANGE;
	}
	*cap = (uint64_t)value << shift;
	return 0;
}

/* A whole-string number of 0 or more, or a negated errno. */
template <typename T>
static T strto_whole(const char *nptr, int base, T (*convert)(const char *, char **, int), T max,
		     T min)
{
	char *end = NULL; /* an invalid base leaves it unwritten */

	// A successful conversion does not reset errno, so an old value would look like a failure.
	errno = 0;
	T val = convert(nptr, &end, base);
	if (errno == 0 && end != NULL && *end != '\0') {
		return -EINVAL;
	}
	if (errno == ERANGE && (val == max || val == min)) {
		return -ERANGE;
	}
	// Covers an invalid base, where the conversion yields 0 and sets errno.
	if (errno != 0 && val == 0) {
		return -errno;
	}
	// Negative results are reserved for errors, so "-5" must not be returned as a value.
	if (val < 0) {
		return -ERANGE;
	}
	return val;
}

long velk_strtol(const char *nptr, int base)
{
	return strto_whole<long>(nptr, base, strtol, LONG_MAX, LONG_MIN);
}

long long velk_strtoll(const char *nptr, int base)
{
	return strto_whole<long long>(nptr, base, strtoll, LLONG_MAX, LLONG_MIN);
}

void velk_strarray_free(char **strarray)
{
	if (strarray == NULL) {
		return;
	}
	for (size_t i = 0; strarray[i] != NULL; i++) {
		free(strarray[i]);
	}
	free(strarray);
}

// Adjacent delimiters give empty fields: "a,,b" becomes "a", "" and "b". An empty str gives one
// empty field.
char **velk_strarray_from_string(const char *str, const char *delim)
{
	assert(str != NULL);
	assert(delim != NULL);

	size_t count = 1;
	for (const char *p = strpbrk(str, delim); p != NULL; p = strpbrk(p + 1, delim)) {
		count++;
	}
	// The extra slot is the closing NULL. Zeroed slots also let a half-filled array go through
	// velk_strarray_free.
	char **result = (char **)calloc(count + 1, sizeof(char *));
	if (result == NULL) {
		return NULL;
	}

	const char *field = str;
	for (size_t i = 0; i < count; i++) {
		const char *next = strpbrk(field, delim);

		result[i] = next ? strndup(field, (size_t)(next - field)) : strdup(field);
		if (result[i] == NULL) {
			velk_strarray_free(result);
			return NULL;
		}
		if (next) {
			field = next + 1;
		}
	}
	return result;
}

// Copies the strings as well, so the result is independent of the source array.
char **velk_strarray_dup(const char **strarray)
{
	assert(strarray != NULL);

	size_t count = 0;
	while (strarray[count] != NULL) {
		count++;
	}
	char **result = (char **)calloc(count + 1, sizeof(char *));
	if (result == NULL) {
		return NULL;
	}
	for (size_t i = 0; i < count; i++) {
		result[i] = strdup(strarray[i]);
		if (result[i] == NULL) {
			velk_strarray_free(result);
			return NULL;
		}
	}
	return result;
}

// Measures first and writes only if the result fits, so dst is untouched on error. Replacing "ab"
// by "x" in "abcab" finds 2 matches, keeps 1 byte and needs 3 plus the terminator.
int velk_strcpy_replace(char *dst, size_t size, const char *src, const char *search,
			const char *replace)
{
	if (dst == NULL || src == NULL || search == NULL || replace == NULL || *search == '\0') {
		return -EINVAL;
	}
	size_t search_len = strlen(search);
	size_t replace_len = strlen(replace);
	size_t count = 0;

	// Resumes after each match, so "aa" is found once in "aaa"; the copying loop must step the
	// same way for the size to hold.
	for (const char *p = strstr(src, search); p != NULL; p = strstr(p + search_len, search)) {
		count++;
	}
	/* the occurrences lie within src, so the subtraction cannot wrap */
	size_t kept = strlen(src) - count * search_len;
	size_t result_len;
	if (__builtin_mul_overflow(count, replace_len, &result_len) ||
	    __builtin_add_overflow(result_len, kept, &result_len) || result_len >= size) {
		return -EINVAL;
	}

	const char *from = src;
	char *to = dst;
	for (const char *p = strstr(from, search); p != NULL; p = strstr(from, search)) {
		memcpy(to, from, (size_t)(p - from));
		to += p - from;
		memcpy(to, replace, replace_len);
		to += replace_len;
		from = p + search_len;
	}
	// Copies the rest after the last match, or all of src if there was none, with its terminator.
	strcpy(to, from);
	return 0;
}

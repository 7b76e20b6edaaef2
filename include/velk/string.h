/* String helpers: formatted allocation, in-place editing, parsing, string
 * arrays and replacement. Heap texts come from the C library's allocator and
 * are freed by the caller; string arrays with velk_strarray_free. */
#ifndef VELK_STRING_H
#define VELK_STRING_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

/* Appends to a heap text (or null); on failure returns null and leaves
 * `buffer` as it was, still the caller's. */
char *velk_vsprintf_append_realloc(char *buffer, const char *format, va_list args)
	__attribute__((format(printf, 2, 0)));
char *velk_sprintf_append_realloc(char *buffer, const char *format, ...)
	__attribute__((format(printf, 2, 3)));
char *velk_vsprintf_alloc(const char *format, va_list args) __attribute__((format(printf, 1, 0)));
char *velk_sprintf_alloc(const char *format, ...) __attribute__((format(printf, 1, 2)));

char *velk_strlwr(char *s);
/* Next token of *stringp split at any character of `delim`, honouring
 * single and double quotes and backslash escapes; rewrites the text. */
char *velk_strsepq(char **stringp, const char *delim);
char *velk_str_trim(char *s);
/* Fixed-width fields padded with `pad` instead of terminated. */
void velk_strcpy_pad(void *dst, const char *src, size_t size, int pad);
size_t velk_strlen_pad(const void *str, size_t size, int pad);
/* Drops trailing CR and LF; returns how many. */
size_t velk_str_chomp(char *s);
bool velk_mem_all_zero(const void *data, size_t size);

/* Splits "host", "host:port", "[host]" or "[host]:port" in place. */
int velk_parse_ip_addr(char *ip, char **host, char **port);
void velk_strerror_r(int errnum, char *buf, size_t buflen);
/* Text of a positive errno value in a per-thread buffer, valid until the
 * thread's next call. */
const char *velk_strerror(int errnum);
/* A decimal number with an optional k, m or g suffix (power-of-two units). */
int velk_parse_capacity(const char *cap_str, uint64_t *cap, bool *has_prefix);
/* Whole-string numbers: the value (0 or more) or a negated errno. */
long velk_strtol(const char *nptr, int base);
long long velk_strtoll(const char *nptr, int base);

char **velk_strarray_from_string(const char *str, const char *delim);
char **velk_strarray_dup(const char **strarray);
void velk_strarray_free(char **strarray);

int velk_strcpy_replace(char *dst, size_t size, const char *src, const char *search,
			const char *replace);

#endif /* VELK_STRING_H */

/* Integer helpers, error strings and string helpers. */
#include "velk/string.h"
#include "velk/util.h"
#include "velk_internal/cunit.h"
#include "velk_internal/mock.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

namespace {

void test_log2_and_align(void)
{
	// The result is rounded down, so 3 gives 1 and UINT32_MAX gives 31. Zero has no logarithm and
	// is defined here as 0.
	const struct {
		uint32_t x, log2;
	} u32[] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {64, 6}, {1u << 31, 31}, {UINT32_MAX, 31}};
	const struct {
		uint64_t x, log2;
	} u64[] = {{0, 0}, {1, 0}, {UINT64_C(1) << 32, 32}, {UINT64_MAX, 63}};
	// Rounds up to a power of two, with 2 as the smallest result for a nonzero input, so 1 gives
	// 2. For example, 65535 * 64 is 4194240 and goes up to 4194304, which is 1 << 22.
	const struct {
		uint32_t x, pow2;
	} align[] = {
		{1, 2}, {2, 2}, {3, 4}, {4, 4}, {5, 8}, {4096, 4096}, {4097, 8192},
		{65535u * 64, 1u << 22}, {1u << 31, 1u << 31},
		/* no 32-bit power of two */
		{0, 0}, {(1u << 31) + 1, 0}, {UINT32_MAX, 0},
	};

	for (const auto &r : u32) {
		CU_ASSERT_EQUAL(velk_u32log2(r.x), r.log2);
	}
	for (const auto &r : u64) {
		CU_ASSERT_EQUAL(velk_u64log2(r.x), r.log2);
	}
	for (const auto &r : align) {
		CU_ASSERT_EQUAL(velk_align32pow2(r.x), r.pow2);
	}
}

void test_strerror_r(void)
{
	char buf[64];
	char guarded[16];

	velk_strerror_r(ENOMEM, buf, sizeof(buf));
	CU_ASSERT_STRING_EQUAL(buf, strerror(ENOMEM));
	velk_strerror_r(12345, buf, sizeof(buf));
	CU_ASSERT_STRING_EQUAL(buf, "Unknown error 12345");

	/* a short buffer gets a cut, terminated text and nothing past it */
	memset(guarded, 'X', sizeof(guarded));
	velk_strerror_r(ENOMEM, guarded, 8);
	// A size of 8 leaves room for 7 characters and the terminator, so index 8 is the first byte
	// that must keep its X.
	CU_ASSERT_EQUAL(strlen(guarded), 7u);
	CU_ASSERT(strncmp(guarded, strerror(ENOMEM), 7) == 0);
	CU_ASSERT_EQUAL(guarded[8], 'X');
	memset(guarded, 'X', sizeof(guarded));
	velk_strerror_r(12345, guarded, 4);
	CU_ASSERT_STRING_EQUAL(guarded, "Unk");
	CU_ASSERT_EQUAL(guarded[4], 'X');
}

// Carries the result out of the second thread. The text is compared inside that thread, because
// its buffer belongs to the thread and must not be read after it ends.
struct thread_result {
	const char *text;
	bool own_text;
};

void *strerror_on_thread(void *arg)
{
	struct thread_result *res = (struct thread_result *)arg;

	res->text = velk_strerror(EINVAL);
	res->own_text = strcmp(res->text, strerror(EINVAL)) == 0;
	return NULL;
}

void test_strerror_tls(void)
{
	const char *first = velk_strerror(ENOMEM);

	CU_ASSERT_STRING_EQUAL(first, strerror(ENOMEM));
	/* one buffer per thread: the second call overwrites the first */
	const char *second = velk_strerror(12345);
	// Both calls return the same address, so a caller that needs the first text must copy it
	// before asking for another.
	CU_ASSERT_PTR_EQUAL(first, second);
	CU_ASSERT_STRING_EQUAL(first, "Unknown error 12345");

	pthread_t thread;
	struct thread_result other = {};
	CU_ASSERT_FATAL(pthread_create(&thread, NULL, strerror_on_thread, &other) == 0);
	// Joining first guarantees that the fields of other are filled in before they are read.
	pthread_join(thread, NULL);
	// Compares addresses only; the text behind the other pointer is not read.
	CU_ASSERT_PTR_NOT_EQUAL(other.text, first);
	CU_ASSERT_TRUE(other.own_text);
	// The call on the other thread did not disturb this thread's buffer.
	CU_ASSERT_STRING_EQUAL(first, "Unknown error 12345");
}

void test_sprintf_alloc(void)
{
	// Must come from malloc, because the append function reallocates it. Three bytes just hold
	// "ab" and its terminator, so the first append already has to grow the block.
	char *s = (char *)malloc(3);

	CU_ASSERT_FATAL(s != NULL);
	strcpy(s, "ab");
	s = velk_sprintf_append_realloc(s, "%d", 42);
	CU_ASSERT_FATAL(s != NULL);
	CU_ASSERT_STRING_EQUAL(s, "ab42");
	/* long appends: each measures and formats from its own argument copy */
	for (int i = 0; i < 3; i++) {
		s = velk_sprintf_append_realloc(s, "%0500d|%s", i, "x");
		CU_ASSERT_FATAL(s != NULL);
	}
	// Each append adds 500 digits, a bar and an x, which is 502 characters. With "ab42" in front
	// the total is 4 + 1506 = 1510.
	CU_ASSERT_EQUAL(strlen(s), 4u + 3 * 502);
	CU_ASSERT(strcmp(s + strlen(s) - 3, "2|x") == 0);
	free(s);

	s = velk_sprintf_alloc("%s-%u", "n", 7u);
	CU_ASSERT_STRING_EQUAL(s, "n-7");
	free(s);
	s = velk_sprintf_alloc("%s", "");
	// An empty result is still an allocated string that the caller frees, not null.
	CU_ASSERT_FATAL(s != NULL);
	CU_ASSERT_STRING_EQUAL(s, "");
	free(s);
}

void test_strsepq(void)
{
	// Runs of delimiters count as one, and a trailing one adds no empty token, but a leading one
	// does. Quotes protect delimiters and are removed. A backslash escapes the next character
	// outside quotes, and a quote inside double quotes, while inside single quotes it stays as
	// text. An unclosed quote runs to the end.
	struct row {
		const char *text, *delim;
		const char *tokens[4]; /* up to the first null */
	} rows[] = {
		{"a,b", ",", {"a", "b"}},
		{"a,,,b", ",", {"a", "b"}},
		{",a", ",", {"", "a"}},
		{"a,", ",", {"a"}},
		{"", ",", {""}},
		{"a b\tc", " \t", {"a", "b", "c"}},
		{"'x,y',z", ",", {"x,y", "z"}},
		{"a\\,b,c", ",", {"a,b", "c"}},
		{"\"a\\\"b\",c", ",", {"a\"b", "c"}},
		{"'a\\b'", ",", {"a\\b"}},
		{"\"it's\"", ",", {"it's"}},
		{"ab\"c,d\"e", ",", {"abc,de"}},
		{"'a,b", ",", {"a,b"}},
		{"a\\", ",", {"a"}},
		/* a newline ends splitting, after an empty token when quotes or
		 * escapes shortened the token, unless it is a delimiter */
		{"a\nb", ",", {"a"}},
		{"'a'\nb", ",", {"a", ""}},
		{"'a'\nb", ",\n", {"a", "b"}},
	};
	char buf[32];

	for (const struct row &r : rows) {
		// Splitting edits the text in place, so each row works on a writable copy.
		strcpy(buf, r.text);
		char *rest = buf;
		size_t n = 0;

		for (char *tok = velk_strsepq(&rest, r.delim); tok; tok = velk_strsepq(&rest, r.delim)) {
			// Fatal, because an extra token would otherwise index past the table or compare with
			// null.
			CU_ASSERT_FATAL(n < 4 && r.tokens[n] != NULL);
			CU_ASSERT_STRING_EQUAL(tok, r.tokens[n]);
			n++;
		}
		// The other half of the count check: stopping early leaves an expected token unread and
		// fails here.
		CU_ASSERT(n == 4 || r.tokens[n] == NULL);
		// The rest pointer becomes null once the text is used up, and a null there makes the next
		// call return null.
		CU_ASSERT_PTR_NULL(rest);
	}
}

void test_edit_in_place(void)
{
	const struct {
		const char *in, *out;
	} trims[] = {
		{"  ab  ", "ab"}, {"   ", ""}, {"ab", "ab"}, {"\t\na b\r\n\v\f", "a b"}, {"", ""},
	};
	const struct {
		const char *in, *out;
		// The number of characters cut, not of lines: "a\n\r\n" loses 3. A newline inside the text
		// stays.
		size_t removed;
	} chomps[] = {
		{"ab\r\n", "ab", 2}, {"", "", 0}, {"a\n\r\n", "a", 3}, {"a\nb", "a\nb", 0},
		{"\n", "", 1},
	};
	char buf[32];

	for (const auto &r : trims) {
		strcpy(buf, r.in);
		// The result starts at the buffer itself even when leading blanks were cut, so the text is
		// moved to the front. A caller can still free the pointer it passed in.
		CU_ASSERT_PTR_EQUAL(velk_str_trim(buf), buf);
		CU_ASSERT_STRING_EQUAL(buf, r.out);
	}
	for (const auto &r : chomps) {
		strcpy(buf, r.in);
		CU_ASSERT_EQUAL(velk_str_chomp(buf), r.removed);
		CU_ASSERT_STRING_EQUAL(buf, r.out);
	}
	strcpy(buf, "AbC1-Z");
	CU_ASSERT_PTR_EQUAL(velk_strlwr(buf), buf);
	CU_ASSERT_STRING_EQUAL(buf, "abc1-z");
	CU_ASSERT_PTR_NULL(velk_strlwr(NULL));
	CU_ASSERT_PTR_NULL(velk_str_trim(NULL));
	char *null_text = NULL;
	CU_ASSERT_PTR_NULL(velk_strsepq(&null_text, ","));
}

void test_padded_fields(void)
{
	char field[8];
	const unsigned char high[3] = {'a', 0xff, 0xff};
	// The length is found from the end: trailing pad bytes are dropped up to the first other byte.
	// A zero byte counts as content when the pad is a blank, so "a\0" followed by blanks has
	// length 2. The pad is compared as a byte, which makes -1 the same as 0xff.
	const struct {
		const void *str;
		size_t size;
		int pad;
		size_t len;
	} lens[] = {
		{"abc   ", 6, ' ', 3}, {"      ", 6, ' ', 0}, {"abc", 0, ' ', 0},
		{"a\0  ", 4, ' ', 2}, {high, 3, 0xff, 1}, {high, 3, -1, 1},
	};

	memset(field, 'X', sizeof(field));
	velk_strcpy_pad(field, "abc", 6, ' ');
	// The field is filled to exactly 6 bytes with no terminator, so the X behind it survives.
	CU_ASSERT(memcmp(field, "abc   X", 7) == 0);
	memset(field, 'X', sizeof(field));
	velk_strcpy_pad(field, "abc", 2, ' ');
	// A text longer than the field is cut without an error: size 2 keeps "ab".
	CU_ASSERT(memcmp(field, "abX", 3) == 0);
	memset(field, 'X', sizeof(field));
	velk_strcpy_pad(field, "abc", 3, ' ');
	CU_ASSERT(memcmp(field, "abcX", 4) == 0);

	for (const auto &r : lens) {
		CU_ASSERT_EQUAL(velk_strlen_pad(r.str, r.size, r.pad), r.len);
	}

	unsigned char zeros[16] = {};
	// No bytes at all count as all zero.
	CU_ASSERT_TRUE(velk_mem_all_zero(zeros, 0));
	CU_ASSERT_TRUE(velk_mem_all_zero(zeros, sizeof(zeros)));
	// Moves a single nonzero byte through all 16 positions and resets it each time, so a check
	// that skips any one position is caught.
	for (size_t i = 0; i < sizeof(zeros); i++) {
		zeros[i] = 1;
		CU_ASSERT_FALSE(velk_mem_all_zero(zeros, sizeof(zeros)));
		zeros[i] = 0;
	}
}

void test_parse_ip_addr(void)
{
	// Without brackets the first colon splits, so "a:b:c" gives host "a" and port "b:c", and an
	// IPv6 address needs brackets. An empty port is reported as null, an empty host as "". For
	// "[::1]x" the host is set even though the call fails.
	struct row {
		const char *in;
		int rc;
		const char *host, *port; /* null: no result */
	} rows[] = {
		{"[::1]:80", 0, "::1", "80"},
		{"[::1]", 0, "::1", NULL},
		{"[::1]:", 0, "::1", NULL},
		{"[::1]x", -EINVAL, "::1", NULL},
		{"[::1", -EINVAL, NULL, NULL},
		{"host:4420", 0, "host", "4420"},
		{"host:", 0, "host", NULL},
		{"host", 0, "host", NULL},
		{"a:b:c", 0, "a", "b:c"},
		{":80", 0, "", "80"},
	};
	char buf[32];
	char *host, *port;

	for (const struct row &r : rows) {
		strcpy(buf, r.in);
		// Neither null nor a possible result, so a pointer the parser forgets to write fails the
		// checks below.
		host = port = buf + 31; /* must be overwritten */
		CU_ASSERT_EQUAL(velk_parse_ip_addr(buf, &host, &port), r.rc);
		if (r.host) {
			CU_ASSERT(host != NULL && strcmp(host, r.host) == 0);
		} else {
			CU_ASSERT_PTR_NULL(host);
		}
		if (r.port) {
			CU_ASSERT(port != NULL && strcmp(port, r.port) == 0);
		} else {
			CU_ASSERT_PTR_NULL(port);
		}
	}
	host = port = buf;
	CU_ASSERT_EQUAL(velk_parse_ip_addr(NULL, &host, &port), -EINVAL);
	// A null address is refused before the outputs are touched, unlike the malformed "[::1", which
	// sets both to null.
	CU_ASSERT(host == buf && port == buf);
}

void test_parse_capacity(void)
{
	// Shows whether the output was written. A failed call may still write it: "4x" stores 4 before
	// the suffix is refused, while a text without a number stores nothing.
	const uint64_t untouched = 0xdeadbeef;
	// The G rows sit on both sides of the 64-bit limit. 17179869183 is 2^34 - 1, and shifted by 30
	// it still fits. One more would be 2^64, so it gives -ERANGE and leaves the unscaled number in
	// cap.
	struct row {
		const char *text;
		int errno_before;
		int rc;
		uint64_t cap;
		bool has_prefix;
	} rows[] = {
		{"4", 0, 0, 4, false},
		{"4k", 0, 0, 4096, true},
		{"4K", 0, 0, 4096, true},
		{"3m", 0, 0, UINT64_C(3) << 20, true},
		{"1G", 0, 0, UINT64_C(1) << 30, true},
		{"4KB", 0, 0, 4096, true},
		{" 8k", 0, 0, 8192, true},
		{"18446744073709551615", 0, 0, UINT64_MAX, false},
		{"17179869183G", 0, 0, ((UINT64_C(1) << 34) - 1) << 30, true},
		{"4 k", 0, -EINVAL, 4, true}, /* the suffix read is the blank */
		{"4x", 0, -EINVAL, 4, true},
		{"k", 0, -EINVAL, untouched, false},
		{"", 0, -EINVAL, untouched, false},
		{"  ", 0, -EINVAL, untouched, false},
		/* a text without a number reports an errno left from before */
		{"k", EBUSY, -EBUSY, untouched, false},
		/* no wrapped values */
		{"17179869184G", 0, -ERANGE, UINT64_C(1) << 34, true},
		{"99999999999999999999", 0, -ERANGE, untouched, false},
		{"-1", 0, -EINVAL, untouched, false},
		{" -4k", 0, -EINVAL, untouched, false},
	};

	for (const struct row &r : rows) {
		uint64_t cap = untouched;
		bool has_prefix = false;

		// Set for each row, since the result can depend on the errno left by earlier calls.
		errno = r.errno_before;
		CU_ASSERT_EQUAL(velk_parse_capacity(r.text, &cap, &has_prefix), r.rc);
		CU_ASSERT_EQUAL(cap, r.cap);
		CU_ASSERT_EQUAL(has_prefix, r.has_prefix);
	}
	uint64_t cap = 0;
	errno = 0;
	// The prefix flag is optional and may be null.
	CU_ASSERT_EQUAL(velk_parse_capacity("2m", &cap, NULL), 0);
	CU_ASSERT_EQUAL(cap, UINT64_C(2) << 20);
}

void test_strtol(void)
{
	// Errors come back as negative numbers in the result itself, so a negative input cannot be
	// told from an error and is refused with -ERANGE. An empty text gives 0. Bases 1 and 37 lie
	// just outside the valid 2 to 36.
	struct row {
		const char *text;
		int base;
		long long value;
	} rows[] = {
		{"123", 10, 123},
		{"0x1f", 16, 31},
		{"ff", 16, 255},
		{" 7", 10, 7},
		{"", 10, 0},
		{"9223372036854775807", 10, LLONG_MAX},
		{"12a", 10, -EINVAL},
		{"abc", 10, -EINVAL},
		{"-5", 10, -ERANGE},
		{"9223372036854775808", 10, -ERANGE},
		{"-9223372036854775809", 10, -ERANGE},
		{"123", 1, -EINVAL},
		{"123", 37, -EINVAL},
	};

	// With a 32-bit long, the LLONG_MAX row could not hold for velk_strtol.
	static_assert(sizeof(long) == sizeof(long long), "one table serves both");
	for (const struct row &r : rows) {
		CU_ASSERT_EQUAL(velk_strtol(r.text, r.base), r.value);
		CU_ASSERT_EQUAL(velk_strtoll(r.text, r.base), r.value);
	}
}

/* Compares a string array against the expected entries up to a null. */
bool strarray_equal(char **got, const char *const *want)
{
	size_t i = 0;

	for (; want[i] != NULL; i++) {
		// The null test comes first so that a shorter array ends the comparison instead of
		// reaching strcmp.
		if (got[i] == NULL || strcmp(got[i], want[i]) != 0) {
			return false;
		}
	}
	// The array must end at the same place: {"a", "b"} against {"a"} is not equal.
	return got[i] == NULL;
}

void test_strarray(void)
{
	// Unlike velk_strsepq, empty fields are kept, so "a,,b" has three entries and "a," has two.
	// Unused slots of want are null and end the list.
	struct row {
		const char *str, *delim;
		const char *want[5];
	} rows[] = {
		{"a,,b", ",", {"a", "", "b"}},
		{"", ",", {""}},
		{"a,", ",", {"a", ""}},
		{"a,b;c", ",;", {"a", "b", "c"}},
		{"abc", ",", {"abc"}},
	};

	for (const struct row &r : rows) {
		char **arr = velk_strarray_from_string(r.str, r.delim);

		CU_ASSERT_FATAL(arr != NULL);
		CU_ASSERT(strarray_equal(arr, r.want));
		char **dup = velk_strarray_dup((const char **)arr);
		CU_ASSERT_FATAL(dup != NULL);
		CU_ASSERT(strarray_equal(dup, r.want));
		// The copy owns its strings, so the two arrays can be freed independently.
		CU_ASSERT(dup[0] != arr[0]);
		velk_strarray_free(arr);
		velk_strarray_free(dup);
	}

	const char *empty[] = {NULL};
	char **dup = velk_strarray_dup(empty);
	CU_ASSERT_FATAL(dup != NULL);
	CU_ASSERT_PTR_NULL(dup[0]);
	velk_strarray_free(dup);
	// Freeing a null array is allowed.
	velk_strarray_free(NULL);

	/* the arrays come from calloc */
	const char *one[] = {"x", NULL};
	ut_override_set(calloc, NULL);
	CU_ASSERT_PTR_NULL(velk_strarray_from_string("a,b", ","));
	CU_ASSERT_PTR_NULL(velk_strarray_dup(one));
	// The override is global, so leaving it set would make later calloc calls in this program fail
	// as well.
	ut_override_clear(calloc);
}

void test_strcpy_replace(void)
{
	// Matches are taken from the left and do not overlap: in "aaa" the first two letters become
	// "b" and the last stays, giving "ba". The size includes the terminator, so "aXYc" needs 5 and
	// fails with 4. An empty search text is refused.
	struct row {
		const char *src, *search, *replace;
		size_t size;
		int rc;
		const char *out; /* null: dst untouched */
	} rows[] = {
		{"aaa", "aa", "b", 16, 0, "ba"},
		{"a-b-c", "-", "--", 16, 0, "a--b--c"},
		{"a-b-c", "-", "", 16, 0, "abc"},
		{"abc", "z", "x", 16, 0, "abc"},
		{"hello", "hello", "", 1, 0, ""},
		{"abc", "b", "XY", 5, 0, "aXYc"}, /* size - 1 characters fit */
		{"abc", "b", "XY", 4, -EINVAL, NULL},
		{"abc", "z", "x", 3, -EINVAL, NULL},
		{"abc", "", "x", 16, -EINVAL, NULL},
		{NULL, "a", "x", 16, -EINVAL, NULL},
		{"abc", NULL, "x", 16, -EINVAL, NULL},
		{"abc", "a", NULL, 16, -EINVAL, NULL},
	};
	char dst[16];

	for (const struct row &r : rows) {
		memset(dst, 'X', sizeof(dst));
		CU_ASSERT_EQUAL(velk_strcpy_replace(dst, r.size, r.src, r.search, r.replace), r.rc);
		if (r.out) {
			// The extra byte brings the terminator into the comparison.
			CU_ASSERT(memcmp(dst, r.out, strlen(r.out) + 1) == 0);
		} else {
			// A refused call must not have started writing the result.
			CU_ASSERT_EQUAL(dst[0], 'X');
		}
	}
	CU_ASSERT_EQUAL(velk_strcpy_replace(NULL, 16, "a", "a", "b"), -EINVAL);
}

} // namespace

int main(int argc, char **argv)
{
	CU_initialize_registry();
	CU_pSuite s = CU_add_suite("util", NULL, NULL);
	CU_add_test(s, "test_log2_and_align", test_log2_and_align);
	CU_add_test(s, "test_strerror_r", test_strerror_r);
	CU_add_test(s, "test_strerror_tls", test_strerror_tls);
	CU_add_test(s, "test_sprintf_alloc", test_sprintf_alloc);
	CU_add_test(s, "test_strsepq", test_strsepq);
	CU_add_test(s, "test_edit_in_place", test_edit_in_place);
	CU_add_test(s, "test_padded_fields", test_padded_fields);
	CU_add_test(s, "test_parse_ip_addr", test_parse_ip_addr);
	CU_add_test(s, "test_parse_capacity", test_parse_capacity);
	CU_add_test(s, "test_strtol", test_strtol);
	CU_add_test(s, "test_strarray", test_strarray);
	CU_add_test(s, "test_strcpy_replace", test_strcpy_replace);
	int rc = velk_ut_run_tests(argc, argv, NULL);
	CU_cleanup_registry();
	return rc;
}

/* The command-line test runner over the CUnit registry. */
#ifndef VELK_INTERNAL_CUNIT_H
#define VELK_INTERNAL_CUNIT_H

#include <CUnit/Basic.h>
#include <getopt.h>

#include <cstddef>
#include <cstdlib>

typedef int (*velk_ut_option_cb)(int opt, const char *optarg, void *cb_arg);
typedef int (*velk_ut_init_cb)(void *cb_arg);
typedef void (*velk_ut_usage_cb)(void *cb_arg);

/* A caller's extension of the command line. */
struct velk_ut_opts {
	const char *optstring;       /* appended to the runner's short options */
	const struct option *opts;   /* the caller's long options */
	size_t optlen;               /* entries in opts, no terminator */
	void *cb_arg;
	velk_ut_option_cb option_cb_fn;
	velk_ut_init_cb init_cb_fn;
	velk_ut_usage_cb usage_cb_fn;
};

/* Runs what the command line selects; returns the process exit status. */
int velk_ut_run_tests(int argc, char **argv, const struct velk_ut_opts *opts);

/* A check after which going on would be unsafe. CUnit leaves the test by
 * longjmp when it fails, so no frame between here and the test function may
 * hold an object with a destructor. */
#define VELK_UT_FATAL_CHECK(cond)                                              \
	do {                                                                   \
		int result_ = (cond) ? 1 : 0;                                  \
		CU_assertImplementation(result_, __LINE__, "result_", __FILE__, \
					"", CU_TRUE);                          \
		if (!result_) {                                                \
			abort();                                               \
		}                                                              \
	} while (0)

#endif /* VELK_INTERNAL_CUNIT_H */

/* Command-line runner: parses the options, then prints help, lists the
 * registry, or runs all tests, one suite or one test. */
#include "velk_internal/cunit.h"

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

enum ut_action {
	// Zero, and also set explicitly by parse_args, so running tests is what happens without -h or
	// -l.
	UT_ACTION_RUN_TESTS = 0,
	UT_ACTION_PRINT_HELP = 1,
	UT_ACTION_LIST_TESTS = 2,
};

// What the command line asked for. The strings point into argv and opts belongs to the caller, so
// nothing here is freed. A null test or suite means that no such filter was given.
struct ut_config {
	const char *app;
	const char *test;
	const char *suite;
	enum ut_action action;
	const struct velk_ut_opts *opts;
};

constexpr size_t UT_OPTSTRING_SIZE = 4096;
constexpr size_t UT_MAX_OPTIONS = 128;
constexpr const char UT_OPTSTRING[] = "hls:t:";

const struct option g_ut_options[] = {
	{"test", required_argument, NULL, 't'},
	{"suite", required_argument, NULL, 's'},
	{"list", no_argument, NULL, 'l'},
	{"help", no_argument, NULL, 'h'},
	{NULL, 0, NULL, 0},
};
// Counts the closing all-zero entry too, so the merged table is terminated by the same copy: with
// 5 entries here a caller can add up to 123.
constexpr size_t UT_NUM_OWN_OPTIONS = sizeof(g_ut_options) / sizeof(g_ut_options[0]);

/* The exit status keeps only 8 bits: 256 failures must not read as success. */
constexpr unsigned UT_MAX_EXIT_STATUS = 255;

void usage(const struct ut_config *config)
{
	printf("Usage: %s [OPTIONS]\n", config->app);
	printf("  -t, --test                       run single test case\n");
	printf("  -s, --suite                      run all tests in a given suite\n");
	printf("  -l, --list                       list registered test suites and test cases\n");
	printf("  -h, --help                       print this help\n");
	// The caller's help text follows the built-in options. Both opts and its callback are
	// optional.
	if (config->opts != NULL && config->opts->usage_cb_fn != NULL) {
		config->opts->usage_cb_fn(config->opts->cb_arg);
	}
}

int parse_args(int argc, char **argv, struct ut_config *config)
{
	char optstring[UT_OPTSTRING_SIZE] = {};
	struct option options[UT_MAX_OPTIONS] = {};
	const struct velk_ut_opts *opts = config->opts;
	const char *shortopts = UT_OPTSTRING;
	const struct option *longopts = g_ut_options;
	int op, rc;

	config->action = UT_ACTION_RUN_TESTS;
	// Set before anything can fail, because error messages and usage print it even after a failed
	// parse.
	config->app = argv[0];

	if (opts != NULL && opts->opts != NULL) {
		size_t total = opts->optlen + UT_NUM_OWN_OPTIONS;

		if (total > UT_MAX_OPTIONS) {
			fprintf(stderr, "%s: unsupported number of options: %zu\n", config->app,
				total);
			return -EINVAL;
		}
		/* The caller's entries come first, so they win a name clash. */
		memcpy(options, opts->opts, opts->optlen * sizeof(options[0]));
		// Copies the zero entry as well, which getopt_long needs to find the end of the table.
		memcpy(&options[opts->optlen], g_ut_options, sizeof(g_ut_options));

		rc = snprintf(optstring, sizeof(optstring), "%s%s", UT_OPTSTRING, opts->optstring);
		// snprintf returns the length it wanted to write, so a value of 4096 or more means the
		// string was cut and options would be missing.
		if (rc < 0 || (size_t)rc >= sizeof(optstring)) {
			fprintf(stderr, "%s: bad optstring\n", config->app);
			return -EINVAL;
		}
		shortopts = optstring;
		longopts = options;
	}

	// Later options override earlier ones: with both -h and -l the last one given decides the
	// action.
	while ((op = getopt_long(argc, argv, shortopts, longopts, NULL)) != -1) {
		switch (op) {
		case 't':
			config->test = optarg;
			break;
		case 's':
			config->suite = optarg;
			break;
		case 'h':
			config->action = UT_ACTION_PRINT_HELP;
			break;
		case 'l':
			config->action = UT_ACTION_LIST_TESTS;
			break;
		// getopt_long returns this for an unknown option or a missing argument.
		case '?':
			return -EINVAL;
		default:
			// Only letters not handled above get here, so the callback never sees h, l, s or t. A
			// nonzero result from it ends parsing and is returned.
			if (opts == NULL || opts->option_cb_fn == NULL) {
				return -EINVAL;
			}
			rc = opts->option_cb_fn(op, optarg, opts->cb_arg);
			if (rc != 0) {
				return rc;
			}
			break;
		}
	}

	return 0;
}

void list_tests(void)
{
	CU_pSuite suite;
	CU_pTest test;

	// CUnit counts positions from 1 and returns NULL past the last one, which ends both loops.
	for (unsigned i = 1; (suite = CU_get_suite_at_pos(i)) != NULL; i++) {
		printf("%s:\n", suite->pName);
		for (unsigned j = 1; (test = CU_get_test_at_pos(suite, j)) != NULL; j++) {
			printf("  %s\n", test->pName);
		}
	}
}

int run_tests(const struct ut_config *config)
{
	CU_pSuite suite = NULL;
	CU_pTest test = NULL;
	unsigned failures;

	// Names are resolved before anything runs, so a wrong suite or test name returns 1 without
	// running a test.
	if (config->suite != NULL) {
		suite = CU_get_suite(config->suite);
		if (suite == NULL) {
			fprintf(stderr, "%s: invalid test suite: '%s'\n", config->app, config->suite);
			return 1;
		}
	}

	if (config->test != NULL) {
		if (suite == NULL) {
			// A test name alone is enough only if one suite exists. A suite at position 2 means
			// there are at least two, and the same test name could occur in both.
			if (CU_get_suite_at_pos(2) != NULL) {
				fprintf(stderr, "%s: there are multiple test suites registered, "
					"select one using the -s option\n", config->app);
				return 1;
			}
			suite = CU_get_suite_at_pos(1);
			if (suite == NULL) {
				fprintf(stderr, "%s: there are no tests registered\n", config->app);
				return 1;
			}
		}
		test = CU_get_test(suite, config->test);
		if (test == NULL) {
			fprintf(stderr, "%s: invalid test case: '%s'\n", config->app, config->test);
			return 1;
		}
	}

	// Makes CUnit abort on an error of the framework itself; failed assertions in tests are
	// counted instead.
	CU_set_error_action(CUEA_ABORT);
	CU_basic_set_mode(CU_BRM_VERBOSE);

	if (test != NULL) {
		CU_basic_run_test(suite, test);
	} else if (suite != NULL) {
		CU_basic_run_suite(suite);
	} else {
		CU_basic_run_tests();
	}

	failures = CU_get_number_of_failures();
	// 3 failures return 3, while 256 return 255, so the status stays nonzero.
	return (int)(failures < UT_MAX_EXIT_STATUS ? failures : UT_MAX_EXIT_STATUS);
}

} // namespace

int velk_ut_run_tests(int argc, char **argv, const struct velk_ut_opts *opts)
{
	struct ut_config config = {};

	config.opts = opts;

	// Suites must be registered before this call, since listing and running only read CUnit's
	// registry.
	if (parse_args(argc, argv, &config) != 0) {
		usage(&config);
		return 1;
	}

	switch (config.action) {
	case UT_ACTION_RUN_TESTS:
		// The caller's setup runs only when tests will run, so help and the list work without it.
		if (opts != NULL && opts->init_cb_fn != NULL &&
		    opts->init_cb_fn(opts->cb_arg) != 0) {
			usage(&config);
			return 1;
		}
		return run_tests(&config);
	case UT_ACTION_PRINT_HELP:
		usage(&config);
		return 0;
	case UT_ACTION_LIST_TESTS:
		list_tests();
		return 0;
	}

	// Every action above returns, so this is reached only with a value outside the enum. The abort
	// also ends the program where asserts are compiled out.
	assert(false && "unknown action");
	abort();
}

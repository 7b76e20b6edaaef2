/* A small program for driving the runner from outside.
 * Usage: runner_fixture MODE [runner options...]; MODE picks the registry
 * and the caller options record. */
#include "velk_internal/cunit.h"

#include <cstdio>
#include <cstring>

namespace {

void test_pass(void)
{
	CU_ASSERT(1 + 1 == 2);
}

// These checks are not fatal, so the test carries on after each one and records three failures.
void test_three_failures(void)
{
	CU_ASSERT(1 == 2);
	CU_ASSERT(2 == 3);
	CU_ASSERT(3 == 4);
}

void test_many_failures(void)
{
	// Each pass fails, giving 256 failures. An exit status keeps only the low eight bits, so a raw
	// count of 256 would look like 0, or success.
	for (int i = 0; i < 256; i++) {
		CU_ASSERT(i < 0);
	}
}

void test_fatal(void)
{
	VELK_UT_FATAL_CHECK(1 == 1);
	// Ends the test here. The negated string below is false, so reaching it would add one more
	// failure.
	VELK_UT_FATAL_CHECK(1 == 2);
	CU_ASSERT(!"not reached after a failed fatal check");
}

void add_alpha(void)
{
	CU_pSuite s = CU_add_suite("alpha", NULL, NULL);
	CU_add_test(s, "test_pass", test_pass);
	CU_add_test(s, "test_three_failures", test_three_failures);
	CU_add_test(s, "test_fatal", test_fatal);
}

void add_beta(void)
{
	CU_pSuite s = CU_add_suite("beta", NULL, NULL);
	CU_add_test(s, "test_pass", test_pass);
}

// Accepts x unless its argument is "bad", and any option numbered 1000 or more. Everything else
// gets -1.
int option_cb(int opt, const char *arg, void *)
{
	if (opt == 'x') {
		printf("option x=%s\n", arg);
		return strcmp(arg, "bad") == 0 ? -1 : 0;
	}
	return opt >= 1000 ? 0 : -1; /* the numbered long options */
}

int init_ok(void *)
{
	printf("init called\n");
	return 0;
}

int init_fail(void *)
{
	printf("init refused\n");
	return 1;
}

void usage_cb(void *)
{
	printf("  -x, --extra                      fixture option\n");
}

// There is no zeroed end entry, so the count has to be given separately in optlen.
const struct option g_extra[] = {{"extra", required_argument, NULL, 'x'}};

struct option g_many[124];
// Holds the texts that the g_many entries point to. The longest, "o123", needs 5 of the 8 bytes.
char g_names[124][8];

} // namespace

int main(int argc, char **argv)
{
	struct velk_ut_opts opts = {};
	const struct velk_ut_opts *popts = NULL;
	const char *mode = argc > 1 ? argv[1] : "two";
	int rc;

	// Removes MODE so that the runner sees an ordinary command line: "prog cb -x 1" becomes "prog
	// -x 1", with argc going from 4 to 3.
	if (argc > 1) {
		argv[1] = argv[0];
		argc--;
		argv++;
	}

	CU_initialize_registry();
	if (strcmp(mode, "none") == 0) {
		/* empty registry */
	} else if (strcmp(mode, "one") == 0 || strcmp(mode, "cb") == 0 ||
		   strcmp(mode, "cb-init-fail") == 0 || strcmp(mode, "short-only") == 0) {
		add_alpha();
	} else if (strcmp(mode, "many") == 0) {
		CU_pSuite s = CU_add_suite("many", NULL, NULL);
		CU_add_test(s, "test_many_failures", test_many_failures);
	} else if (strcmp(mode, "fatal-outside") == 0) {
		VELK_UT_FATAL_CHECK(argc < 0);
		return 0;
	} else {
		// Reached by the default "two", by the "opts" modes and by any unknown mode.
		add_alpha();
		add_beta();
	}

	if (strcmp(mode, "cb") == 0 || strcmp(mode, "cb-init-fail") == 0) {
		opts.optstring = "x:";
		opts.opts = g_extra;
		opts.optlen = 1;
		opts.option_cb_fn = option_cb;
		opts.init_cb_fn = strcmp(mode, "cb") == 0 ? init_ok : init_fail;
		opts.usage_cb_fn = usage_cb;
		popts = &opts;
	} else if (strcmp(mode, "short-only") == 0) {
		opts.optstring = "x:";
		opts.option_cb_fn = option_cb;
		popts = &opts;
	} else if (strncmp(mode, "opts", 4) == 0) {
		// The number follows the mode name, so "opts5" gives 5 and a bare "opts" gives 0.
		size_t n = strtoul(mode + 4, NULL, 10);
		for (size_t i = 0; i < n && i < 124; i++) {
			snprintf(g_names[i], sizeof(g_names[i]), "o%zu", i);
			// Values start at 1000, clear of character codes, which is the range option_cb
			// accepts.
			g_many[i] = {g_names[i], no_argument, NULL, 1000 + (int)i};
		}
		opts.optstring = "";
		opts.opts = g_many;
		opts.optlen = n;
		opts.option_cb_fn = option_cb;
		popts = &opts;
	}

	rc = velk_ut_run_tests(argc, argv, popts);
	CU_cleanup_registry();
	return rc;
}

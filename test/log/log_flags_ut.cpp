/* The log-flag registry from empty: nothing is registered at start-up here. */
#include "velk/log.h"
#include "velk_internal/cunit.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace {

const char g_first_line[] = " -L, --logflag <flag>      enable log flag (all, ";

/* velk_log_usage into a heap text the caller frees. */
char *usage_text(const char *log_arg)
{
	char *text = NULL;
	size_t size = 0;
	FILE *fp = open_memstream(&text, &size);

	if (fp != NULL) {
		velk_log_usage(fp, log_arg);
		fclose(fp);
	}
	return text;
}

void test_empty_registry(void)
{
	CU_ASSERT_PTR_NULL(velk_log_get_first_flag());
	CU_ASSERT_EQUAL(velk_log_set_flag("all"), 0);
	CU_ASSERT_EQUAL(velk_log_clear_flag("ALL"), 0);
	CU_ASSERT_EQUAL(velk_log_set_flag("*"), -EINVAL);
	CU_ASSERT_EQUAL(velk_log_clear_flag("*"), -EINVAL);
	CU_ASSERT_FALSE(velk_log_get_flag("nvme"));

	char *text = usage_text("-L");
	CU_ASSERT_FATAL(text != NULL);
	CU_ASSERT_STRING_EQUAL(text, " -L, --logflag <flag>      enable log flag (all, )\n");
	free(text);
}

/* The first line is 49 characters; a name wraps when it and the separator
 * after it would pass column 100. */
char g_name49[50];
char g_name80[81];
struct velk_log_flag g_a49 = {{}, g_name49, false};
struct velk_log_flag g_b = {{}, "b", false};
struct velk_log_flag g_c80 = {{}, g_name80, false};

void test_usage_wrapping(void)
{
	static char want[512];
	char indent[28];

	CU_ASSERT_EQUAL_FATAL(strlen(g_first_line), 49u);
	memset(g_name49, 'a', 49);
	memset(g_name80, 'c', 80);
	memset(indent, ' ', 27);
	indent[27] = '\0';

	/* 49 + 49 + 2 is exactly 100: no wrap */
	velk_log_register_flag("b", &g_b);
	velk_log_register_flag(g_name49, &g_a49);
	CU_ASSERT_PTR_EQUAL(velk_log_get_first_flag(), &g_a49);
	char *text = usage_text("-L");
	CU_ASSERT_FATAL(text != NULL);
	snprintf(want, sizeof(want), "%s%s, \n%sb)\n", g_first_line, g_name49, indent);
	CU_ASSERT_STRING_EQUAL(text, want);
	free(text);
	/* one column more and the separator no longer fits */
	text = usage_text("-LL");
	CU_ASSERT_FATAL(text != NULL);
	snprintf(want, sizeof(want), " -LL%s\n%s%s, b)\n", g_first_line + 3, indent, g_name49);
	CU_ASSERT_STRING_EQUAL(text, want);
	free(text);

	/* a name longer than a continuation line still goes whole on one */
	velk_log_register_flag(g_name80, &g_c80);
	text = usage_text("-L");
	CU_ASSERT_FATAL(text != NULL);
	snprintf(want, sizeof(want), "%s%s, \n%sb, \n%s%s)\n", g_first_line, g_name49, indent,
		 indent, g_name80);
	CU_ASSERT_STRING_EQUAL(text, want);
	free(text);
	CU_ASSERT_PTR_EQUAL(velk_log_get_next_flag(&g_b), &g_c80);
	CU_ASSERT_PTR_NULL(velk_log_get_next_flag(&g_c80));
}

} // namespace

int main(int argc, char **argv)
{
	CU_initialize_registry();
	CU_pSuite s = CU_add_suite("log_flags", NULL, NULL);
	CU_add_test(s, "test_empty_registry", test_empty_registry);
	CU_add_test(s, "test_usage_wrapping", test_usage_wrapping);
	int rc = velk_ut_run_tests(argc, argv, NULL);
	CU_cleanup_registry();
	return rc;
}

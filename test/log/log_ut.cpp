/* Log lines, the log hook, hex dumps and the populated log-flag registry. */
#include "velk/log.h"
#include "velk_internal/cunit.h"

#include <errno.h>
#include <regex.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include "test/common/capture.h"

// The logger's own hook pointer, declared here because test_hook has to reset it directly.
extern logfunc *g_log;

/* syslog, openlog and closelog are link-time wrapped for this program. */
namespace {

// Holds the arguments of the latest call and the number of calls since begin() last cleared it.
// The text field must hold the 3000-character message of test_long_messages. The ident field keeps
// the caller's pointer, not a copy.
struct syslog_record {
	int calls;
	int priority;
	char text[4096];
	int open_calls;
	const char *ident;
	int option;
	int facility;
	int close_calls;
} g_syslog;

} // namespace

// Needs C linkage, because the linker redirects calls by this exact symbol name. The message is
// formatted right here, since the argument list is valid only during the call.
extern "C" void __wrap_syslog(int priority, const char *format, ...)
{
	va_list ap;

	g_syslog.calls++;
	g_syslog.priority = priority;
	va_start(ap, format);
	vsnprintf(g_syslog.text, sizeof(g_syslog.text), format, ap);
	va_end(ap);
}

extern "C" void __wrap_openlog(const char *ident, int option, int facility)
{
	g_syslog.open_calls++;
	g_syslog.ident = ident;
	g_syslog.option = option;
	g_syslog.facility = facility;
}

// Only counts. test_hook uses the number to tell whether velk_log_close really closed syslog.
extern "C" void __wrap_closelog(void)
{
	g_syslog.close_calls++;
}

/* Flags registered by start-up constructors in no particular order. */
VELK_LOG_REGISTER_FLAG("trace", trace)
VELK_LOG_REGISTER_FLAG("Mid", Mid)
VELK_LOG_REGISTER_FLAG("nvme", nvme)
VELK_LOG_REGISTER_FLAG("alpha", alpha)

namespace {

struct stderr_capture g_cap;
char g_err[8192];

// Pairs with end(): output between the two is collected, and g_err is valid only after end(). The
// syslog record is cleared here and not in end(), so it can still be checked afterwards.
void begin(void)
{
	memset(&g_syslog, 0, sizeof(g_syslog));
	capture_stderr_begin(&g_cap);
}

void end(void)
{
	capture_stderr_end(&g_cap, g_err, sizeof(g_err));
}

// Levels and the timestamp switch are global to the process, so tests that change them call this
// last to keep their settings from reaching the next test.
void reset_levels(void)
{
	velk_log_set_level(VELK_LOG_ERROR);
	velk_log_set_print_level(VELK_LOG_ERROR);
	velk_log_enable_timestamps(true);
}

// A pattern that does not compile counts as no match, so a mistake in it fails the check. Newlines
// get no special treatment, so a closing $ matches only at the very end of the text.
bool matches(const char *text, const char *pattern)
{
	regex_t re;

	if (regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB) != 0) {
		return false;
	}
	bool ok = regexec(&re, text, 0, NULL, 0) == 0;
	regfree(&re);
	return ok;
}

void test_level_routing(void)
{
	// Each output has its own threshold, print for stderr and log for syslog, and a message passes
	// when its level is no more verbose than that. An INFO message with print at DEBUG and log at
	// ERROR reaches stderr only. A message at VELK_LOG_DISABLED reaches neither, even with both
	// thresholds at DEBUG.
	struct row {
		enum velk_log_level level, print, log;
		const char *name; /* null: nothing on that output */
		bool to_stderr, to_syslog;
		int severity;
	} rows[] = {
		{VELK_LOG_INFO, VELK_LOG_ERROR, VELK_LOG_ERROR, "INFO", false, false, 0},
		{VELK_LOG_INFO, VELK_LOG_DEBUG, VELK_LOG_ERROR, "INFO", true, false, 0},
		{VELK_LOG_INFO, VELK_LOG_ERROR, VELK_LOG_DEBUG, "INFO", false, true, LOG_INFO},
		{VELK_LOG_DEBUG, VELK_LOG_ERROR, VELK_LOG_DEBUG, "DEBUG", false, true, LOG_INFO},
		{VELK_LOG_WARN, VELK_LOG_WARN, VELK_LOG_WARN, "WARNING", true, true, LOG_WARNING},
		{VELK_LOG_NOTICE, VELK_LOG_DEBUG, VELK_LOG_DEBUG, "NOTICE", true, true, LOG_NOTICE},
		{VELK_LOG_ERROR, VELK_LOG_ERROR, VELK_LOG_ERROR, "ERROR", true, true, LOG_ERR},
		{VELK_LOG_ERROR, VELK_LOG_DISABLED, VELK_LOG_ERROR, "ERROR", false, true, LOG_ERR},
		{VELK_LOG_ERROR, VELK_LOG_ERROR, VELK_LOG_DISABLED, "ERROR", true, false, 0},
		{VELK_LOG_DISABLED, VELK_LOG_DEBUG, VELK_LOG_DEBUG, "", false, false, 0},
	};
	char want[256];

	for (const struct row &r : rows) {
		velk_log_set_print_level(r.print);
		velk_log_set_level(r.log);
		// Without the timestamp both outputs carry the same line, so one expected text serves for
		// both.
		velk_log_enable_timestamps(false);
		begin();
		velk_log(r.level, "lib/x/y", 45, "fn", "msg %d\n", 7);
		end();
		snprintf(want, sizeof(want), "lib/x/y:  45:fn: *%s*: msg 7\n", r.name);
		CU_ASSERT_STRING_EQUAL(g_err, r.to_stderr ? want : "");
		CU_ASSERT_EQUAL(g_syslog.calls, r.to_syslog ? 1 : 0);
		// The severity is compared only for rows that reach syslog; the 0 in the other rows is a
		// filler.
		if (r.to_syslog) {
			CU_ASSERT_STRING_EQUAL(g_syslog.text, want);
			CU_ASSERT_EQUAL(g_syslog.priority, r.severity);
		}
	}
	reset_levels();

	CU_ASSERT_EQUAL(velk_log_to_syslog_level(VELK_LOG_DISABLED), -1);
	// A value outside the enumeration falls back to LOG_INFO, while VELK_LOG_DISABLED has no
	// severity and gives -1.
	CU_ASSERT_EQUAL(velk_log_to_syslog_level((enum velk_log_level)9), LOG_INFO);
}

void test_line_forms(void)
{
	/* a null file gives the bare message on both outputs */
	velk_log_enable_timestamps(false);
	begin();
	velk_log(VELK_LOG_ERROR, NULL, 0, NULL, "bare %s\n", "text");
	end();
	CU_ASSERT_STRING_EQUAL(g_err, "bare text\n");
	CU_ASSERT_STRING_EQUAL(g_syslog.text, "bare text\n");

	/* five digits widen the line field */
	begin();
	// The line number is padded to four places, as in "  45", and a longer one is printed in full
	// instead of being cut.
	velk_log(VELK_LOG_ERROR, "f", 12345, "fn", "m\n");
	end();
	CU_ASSERT_STRING_EQUAL(g_err, "f:12345:fn: *ERROR*: m\n");

	/* the statement form passes the project-relative file and the function;
	 * syslog never carries the timestamp */
	velk_log_enable_timestamps(true);
	begin();
	VELK_LOG_AT_ERROR("trace is not initialized\n");
	end();
	CU_ASSERT(matches(g_err, "^\\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}\\] "
				 "test/log/log_ut\\.cpp: *[0-9]+:test_line_forms: \\*ERROR\\*: "
				 "trace is not initialized\n$"));
	CU_ASSERT(matches(g_syslog.text, "^test/log/log_ut\\.cpp: *[0-9]+:test_line_forms: "
					 "\\*ERROR\\*: trace is not initialized\n$"));

	// A null file drops the file, line, function and level, but the timestamp still stands before
	// the message.
	begin();
	velk_log(VELK_LOG_ERROR, NULL, 0, NULL, "x\n");
	end();
	CU_ASSERT(matches(g_err, "^\\[[^]]+\\.[0-9]{6}\\] x\n$"));
	reset_levels();
}

/* Messages that do not fit the stack buffer come out whole, every argument
 * formatted (the second pass needs its own copy of the arguments). */
void test_long_messages(void)
{
	static char fill[4000];
	static char want[4100];
	// With its terminator, a message of 1023 characters takes exactly 1024 bytes, and 1024 is the
	// first length beyond that. The tail "|12345|end\n" has 11 characters, so the fills are 1012,
	// 1013 and 2989 long.
	const size_t lengths[] = {1023, 1024, 3000};

	memset(fill, 'a', sizeof(fill) - 1);
	velk_log_enable_timestamps(false);
	for (size_t len : lengths) {
		/* "<fill>|<number>|end\n" of exactly len characters */
		int fill_len = (int)len - (int)strlen("|12345|end\n");
		snprintf(want, sizeof(want), "%.*s|%d|%s\n", fill_len, fill, 12345, "end");
		CU_ASSERT_EQUAL(strlen(want), len);
		begin();
		velk_log(VELK_LOG_ERROR, NULL, 0, NULL, "%.*s|%d|%s\n", fill_len, fill, 12345, "end");
		end();
		// The number and the word after the fill would come out wrong if the arguments were used
		// up by a first formatting pass.
		CU_ASSERT_STRING_EQUAL(g_err, want);
		CU_ASSERT_STRING_EQUAL(g_syslog.text, want);
	}
	reset_levels();
}

void test_flog(void)
{
	static char big[2001];
	char *text = NULL;
	size_t size = 0;
	// A memory stream updates text and size only on a flush or close. Checking them before fclose
	// therefore also tests that velk_flog flushes.
	FILE *fp = open_memstream(&text, &size);

	CU_ASSERT_FATAL(fp != NULL);
	velk_log_enable_timestamps(false);
	/* no level, no threshold: written even with printing disabled */
	velk_log_set_print_level(VELK_LOG_DISABLED);
	velk_flog(fp, "f", 45, "fn", "x %d\n", 1);
	CU_ASSERT_EQUAL(size, strlen("f:  45:fn: x 1\n")); /* flushed by the call */
	CU_ASSERT_STRING_EQUAL(text, "f:  45:fn: x 1\n");
	fclose(fp);
	free(text);

	memset(big, 'b', sizeof(big) - 1);
	fp = open_memstream(&text, &size);
	CU_ASSERT_FATAL(fp != NULL);
	velk_flog(fp, NULL, 0, NULL, "%s", big);
	// Of the 2000 characters 1023 are written: velk_flog cuts a long message where velk_log prints
	// it whole.
	CU_ASSERT_EQUAL(size, 1023u);
	CU_ASSERT(strspn(text, "b") == 1023);
	fclose(fp);
	free(text);
	reset_levels();
}

// Not cleared by begin(), so calls counts from program start. The total of 4 in test_hook holds
// only if that test runs once and no other test installs the hook.
struct hook_record {
	int calls;
	int level;
	const char *file;
	int line;
	const char *func;
	char text[64];
} g_hook;

void hook(int level, const char *file, const int line, const char *func, const char *format,
	  va_list args)
{
	g_hook.calls++;
	g_hook.level = level;
	g_hook.file = file;
	g_hook.line = line;
	g_hook.func = func;
	vsnprintf(g_hook.text, sizeof(g_hook.text), format, args);
}

void test_hook(void)
{
	// Both thresholds are at ERROR at this point, yet the hook must see the DISABLED and DEBUG
	// messages too: with a hook installed, filtering is left to it.
	const enum velk_log_level levels[] = {VELK_LOG_DISABLED, VELK_LOG_ERROR, VELK_LOG_DEBUG};

	velk_log_open(hook);
	begin();
	for (enum velk_log_level level : levels) {
		velk_log(level, "f", 3, "fn", "h %d\n", (int)level);
		CU_ASSERT_EQUAL(g_hook.level, level);
	}
	/* syslog opens, the hook stays and close leaves syslog open */
	velk_log_open(NULL);
	velk_log(VELK_LOG_ERROR, "f", 3, "fn", "after %s\n", "open");
	velk_log_close();
	end();
	// Three calls come from the loop and one from after velk_log_open(NULL), which shows that
	// opening with null does not remove the hook. The remaining fields describe that last call.
	CU_ASSERT_EQUAL(g_hook.calls, 4);
	CU_ASSERT_STRING_EQUAL(g_hook.file, "f");
	CU_ASSERT_EQUAL(g_hook.line, 3);
	CU_ASSERT_STRING_EQUAL(g_hook.func, "fn");
	CU_ASSERT_STRING_EQUAL(g_hook.text, "after open\n");
	CU_ASSERT_STRING_EQUAL(g_err, "");
	CU_ASSERT_EQUAL(g_syslog.calls, 0);
	CU_ASSERT_EQUAL(g_syslog.open_calls, 1);
	CU_ASSERT_STRING_EQUAL(g_syslog.ident, "velk");
	CU_ASSERT_EQUAL(g_syslog.option, LOG_PID);
	CU_ASSERT_EQUAL(g_syslog.facility, LOG_LOCAL7);
	CU_ASSERT_EQUAL(g_syslog.close_calls, 0);

	// While the hook was set, velk_log_close did not reach closelog. With the pointer cleared it
	// does, and later tests get their output on stderr and syslog again.
	g_log = NULL; /* nothing in the interface removes a hook */
	velk_log_close();
	CU_ASSERT_EQUAL(g_syslog.close_calls, 1);
}

int g_evaluated;

// Returns the new count, so the number in a printed message tells which evaluation produced it: i1
// for the first, d2 for the second.
int side_effect(void)
{
	return ++g_evaluated;
}

void test_flag_gated_statements(void)
{
	struct velk_log_flag flag = {{}, "local", false};

	velk_log_enable_timestamps(false);
	// Raised to DEBUG so that the flag alone holds the messages back in the first half.
	velk_log_set_print_level(VELK_LOG_DEBUG);
	begin();
	VELK_LOG_AT_INFO(flag, "%d\n", side_effect());
	VELK_LOG_AT_DEBUG(flag, "%d\n", side_effect());
	end();
	// A statement whose flag is off does not evaluate its arguments, so nothing the program
	// depends on may be done inside them.
	CU_ASSERT_EQUAL(g_evaluated, 0);
	CU_ASSERT_STRING_EQUAL(g_err, "");

	flag.enabled = true;
	begin();
	VELK_LOG_AT_INFO(flag, "i%d\n", side_effect());
	VELK_LOG_AT_DEBUG(flag, "d%d\n", side_effect());
	end();
	CU_ASSERT_EQUAL(g_evaluated, 2);
	CU_ASSERT(strstr(g_err, "test_flag_gated_statements: *INFO*: i1\n") != NULL);
	CU_ASSERT(strstr(g_err, "test_flag_gated_statements: *DEBUG*: d2\n") != NULL);

	/* the flag only gates: the thresholds still apply */
	velk_log_set_print_level(VELK_LOG_ERROR);
	begin();
	VELK_LOG_AT_DEBUG(flag, "d%d\n", side_effect());
	end();
	// With the flag on, the argument is evaluated even though the threshold then drops the
	// message.
	CU_ASSERT_EQUAL(g_evaluated, 3);
	CU_ASSERT_STRING_EQUAL(g_err, "");
	CU_ASSERT_EQUAL(g_syslog.calls, 0);
	reset_levels();
}

// Each bad level has its own function without arguments, because run_in_child takes only such a
// function. The values -2 and 5 lie just outside what the setters accept.
void set_level_low(void)
{
	velk_log_set_level((enum velk_log_level)-2);
}

void set_level_high(void)
{
	velk_log_set_level((enum velk_log_level)5);
}

void set_print_level_low(void)
{
	velk_log_set_print_level((enum velk_log_level)-2);
}

void set_print_level_high(void)
{
	velk_log_set_print_level((enum velk_log_level)5);
}

void test_level_setters(void)
{
	struct row {
		void (*fn)(void);
		const char *expr;
	} rows[] = {
		{set_level_low, "level >= VELK_LOG_DISABLED"},
		{set_level_high, "level <= VELK_LOG_DEBUG"},
		{set_print_level_low, "level >= VELK_LOG_DISABLED"},
		{set_print_level_high, "level <= VELK_LOG_DEBUG"},
	};
	char err[1024];

	// Sets the two ends of the permitted range, one on each level, which also shows that the two
	// are stored separately.
	velk_log_set_level(VELK_LOG_DISABLED);
	velk_log_set_print_level(VELK_LOG_DEBUG);
	CU_ASSERT_EQUAL(velk_log_get_level(), VELK_LOG_DISABLED);
	CU_ASSERT_EQUAL(velk_log_get_print_level(), VELK_LOG_DEBUG);
	reset_levels();

	for (const struct row &r : rows) {
		CU_ASSERT_EQUAL(run_in_child(r.fn, err, sizeof(err)), SIGABRT);
		CU_ASSERT(strstr(err, r.expr) != NULL);
	}
	// The aborts happened in children, so the level in this process is still the one
	// reset_levels() set.
	CU_ASSERT_EQUAL(velk_log_get_level(), VELK_LOG_ERROR);
}

// Compares whole dumps, spaces included. A row holds 16 bytes, with an extra space after the
// eighth, and a short row is padded to keep its text in place. A full row that ends the dump has
// three spaces before its text, while one with a row after it has two. An empty dump still prints
// a blank row below the label.
void test_dump(void)
{
	static unsigned char data[33];
	struct row {
		size_t len;
		const char *want;
	} rows[] = {
		{0, "L\n  \n"},
		{5, "L\n00000000  00 20 7f 80 41                                     . ..A\n"},
		{16, "L\n00000000  41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50   "
		     "ABCDEFGHIJKLMNOP\n"},
		{20, "L\n00000000  41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  "
		     "ABCDEFGHIJKLMNOP\n"
		     "00000010  51 52 53 54                                        QRST\n"},
		{25, "L\n00000000  41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  "
		     "ABCDEFGHIJKLMNOP\n"
		     "00000010  51 52 53 54 55 56 57 58  59                        QRSTUVWXY\n"},
		{33, "L\n00000000  41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  "
		     "ABCDEFGHIJKLMNOP\n"
		     "00000010  51 52 53 54 55 56 57 58  59 5a 5b 5c 5d 5e 5f 60  "
		     "QRSTUVWXYZ[\\]^_`\n"
		     "00000020  ff                                                 .\n"},
	};
	// Values around the printable range: 0x20 is shown as a space, while 0x00, 0x7f and 0x80
	// become dots. Only the row of length 5 uses them.
	const unsigned char odd[5] = {0x00, 0x20, 0x7f, 0x80, 'A'};

	for (size_t i = 0; i < 32; i++) {
		data[i] = (unsigned char)('A' + i);
	}
	data[32] = 0xff;
	for (const struct row &r : rows) {
		char *text = NULL;
		size_t size = 0;
		FILE *fp = open_memstream(&text, &size);

		CU_ASSERT_FATAL(fp != NULL);
		velk_log_dump(fp, "L", r.len == 5 ? odd : data, r.len);
		CU_ASSERT_STRING_EQUAL(text, r.want); /* flushed by the dump */
		fclose(fp);
		free(text);
	}
}

// The registry's order ignores case. By byte value "Mid" would come before "alpha", because
// capitals sort first.
const char *const g_sorted[] = {"alpha", "Mid", "nvme", "trace"};

/* Bit i: whether the i-th flag in registry order is on. */
unsigned enabled_mask(void)
{
	// With the four flags of this program the bits are alpha 1, Mid 2, nvme 4 and trace 8, so 0xf
	// means that all are on.
	unsigned mask = 0, i = 0;

	for (struct velk_log_flag *f = velk_log_get_first_flag(); f; f = velk_log_get_next_flag(f)) {
		mask |= f->enabled ? 1u << i : 0;
		i++;
	}
	return mask;
}

void test_flag_registry_order(void)
{
	struct velk_log_flag *f = velk_log_get_first_flag();

	for (const char *name : g_sorted) {
		CU_ASSERT_FATAL(f != NULL);
		CU_ASSERT_STRING_EQUAL(f->name, name);
		f = velk_log_get_next_flag(f);
	}
	// The walk ends right after the fourth name, so no other flag may be registered in this
	// program without updating g_sorted.
	CU_ASSERT_PTR_NULL(f);
	CU_ASSERT_PTR_EQUAL(velk_log_get_first_flag(), &VELK_LOG_alpha);
	CU_ASSERT_PTR_EQUAL(velk_log_get_next_flag(&VELK_LOG_trace), NULL);
}

void test_flag_set_clear(void)
{
	// The rows build on each other, each starting from the mask the previous one left. "*a*" turns
	// on alpha and trace, 1 + 8, and Mid is still on from "m?D", which gives 0xb. A pattern that
	// matches nothing returns -EINVAL and changes no flag.
	struct row {
		bool set;
		const char *pattern;
		int rc;
		unsigned mask; /* alpha, Mid, nvme, trace */
	} rows[] = {
		{true, "ALL", 0, 0xf},
		{false, "all", 0, 0x0},
		{true, "nv*", 0, 0x4},
		{false, "NVME", 0, 0x0},
		{true, "m?D", 0, 0x2},
		{true, "nomatch*", -EINVAL, 0x2},
		{true, "[", -EINVAL, 0x2},
		{true, "*a*", 0, 0xb},
		{false, "*", 0, 0x0},
		{false, "nomatch", -EINVAL, 0x0},
	};

	// Starts from a known state whatever earlier tests have switched on.
	velk_log_clear_flag("all");
	for (const struct row &r : rows) {
		int rc = r.set ? velk_log_set_flag(r.pattern) : velk_log_clear_flag(r.pattern);
		CU_ASSERT_EQUAL(rc, r.rc);
		CU_ASSERT_EQUAL(enabled_mask(), r.mask);
	}

	/* lookup is case-insensitive but no pattern */
	velk_log_set_flag("nv*");
	CU_ASSERT_TRUE(velk_log_get_flag("NvMe"));
	CU_ASSERT_TRUE(VELK_LOG_nvme.enabled);
	CU_ASSERT_FALSE(velk_log_get_flag("nv*"));
	CU_ASSERT_FALSE(velk_log_get_flag("trace"));
	CU_ASSERT_FALSE(velk_log_get_flag("bogus"));
	velk_log_clear_flag("all");
}

void test_flag_usage(void)
{
	char *text = NULL;
	size_t size = 0;
	FILE *fp = open_memstream(&text, &size);

	CU_ASSERT_FATAL(fp != NULL);
	velk_log_usage(fp, "-L");
	fclose(fp);
	CU_ASSERT_STRING_EQUAL(text, " -L, --logflag <flag>      enable log flag (all, alpha, Mid, "
				     "nvme, trace)\n");
	free(text);
}

// Differs from the registered "nvme" only in case, which is enough to count as a duplicate. It is
// passed to the registry only inside children, so the flag list of this process stays as it was.
struct velk_log_flag g_second_nvme = {{}, "NVMe", false};

void register_duplicate(void)
{
	velk_log_register_flag("NVMe", &g_second_nvme);
}

void register_null_name(void)
{
	velk_log_register_flag(NULL, &g_second_nvme);
}

void register_null_record(void)
{
	velk_log_register_flag("x", NULL);
}

void test_flag_register_errors(void)
{
	// Registration errors end the program instead of returning a code, so each case runs in a
	// child and is recognised by its message on stderr.
	struct row {
		void (*fn)(void);
		const char *message;
	} rows[] = {
		{register_duplicate, "*ERROR*: duplicate velk_log_flag 'NVMe'\n"},
		{register_null_name, "*ERROR*: missing velk_log_flag parameters\n"},
		{register_null_record, "*ERROR*: missing velk_log_flag parameters\n"},
	};
	char err[1024];

	for (const struct row &r : rows) {
		CU_ASSERT_EQUAL(run_in_child(r.fn, err, sizeof(err)), SIGABRT);
		CU_ASSERT(strstr(err, r.message) != NULL);
		// The message must carry the location inside the registry's source and the name of the
		// registering function, not the place of the caller.
		CU_ASSERT(strstr(err, "lib/log/log_flags.cpp:") != NULL);
		CU_ASSERT(strstr(err, ":velk_log_register_flag: ") != NULL);
	}
}

} // namespace

int main(int argc, char **argv)
{
	CU_initialize_registry();
	CU_pSuite s = CU_add_suite("log", NULL, NULL);
	CU_add_test(s, "test_level_routing", test_level_routing);
	CU_add_test(s, "test_line_forms", test_line_forms);
	CU_add_test(s, "test_long_messages", test_long_messages);
	CU_add_test(s, "test_flog", test_flog);
	CU_add_test(s, "test_hook", test_hook);
	CU_add_test(s, "test_flag_gated_statements", test_flag_gated_statements);
	CU_add_test(s, "test_level_setters", test_level_setters);
	CU_add_test(s, "test_dump", test_dump);
	CU_add_test(s, "test_flag_registry_order", test_flag_registry_order);
	CU_add_test(s, "test_flag_set_clear", test_flag_set_clear);
	CU_add_test(s, "test_flag_usage", test_flag_usage);
	CU_add_test(s, "test_flag_register_errors", test_flag_register_errors);
	int rc = velk_ut_run_tests(argc, argv, NULL);
	CU_cleanup_registry();
	return rc;
}

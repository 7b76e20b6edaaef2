/* Log lines to standard error and syslog, and hex dumps. */
#include "velk/log.h"

#include <assert.h>
#include <ctype.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <time.h>

/* Constant-initialised: start-up constructors log before main. */
enum velk_log_level g_velk_log_level = VELK_LOG_ERROR;
enum velk_log_level g_velk_log_print_level = VELK_LOG_ERROR;
logfunc *g_log = NULL;
bool g_log_timestamps = true;

/* Indexed by level, ERROR to DEBUG. */
static const char *const velk_level_names[] = {"ERROR", "WARNING", "NOTICE", "INFO", "DEBUG"};

enum { MAX_TMPBUF = 1024, TIMESTAMP_BUF = 64, DATE_BUF = 24 };

void velk_log_set_level(enum velk_log_level level)
{
	assert(level >= VELK_LOG_DISABLED);
	assert(level <= VELK_LOG_DEBUG);
	g_velk_log_level = level;
}

enum velk_log_level velk_log_get_level(void)
{
	return g_velk_log_level;
}

void velk_log_set_print_level(enum velk_log_level level)
{
	assert(level >= VELK_LOG_DISABLED);
	assert(level <= VELK_LOG_DEBUG);
	g_velk_log_print_level = level;
}

enum velk_log_level velk_log_get_print_level(void)
{
	return g_velk_log_print_level;
}

void velk_log_open(logfunc *logf)
{
	if (logf) {
		g_log = logf;
	} else {
		openlog("velk", LOG_PID, LOG_LOCAL7);
	}
}

void velk_log_close(void)
{
	if (!g_log) {
		closelog();
	}
}

void velk_log_enable_timestamps(bool value)
{
	g_log_timestamps = value;
}

int velk_log_to_syslog_level(enum velk_log_level level)
{
	switch (level) {
	case VELK_LOG_DISABLED:
		return -1;
	case VELK_LOG_ERROR:
		return LOG_ERR;
	case VELK_LOG_WARN:
		return LOG_WARNING;
	case VELK_LOG_NOTICE:
		return LOG_NOTICE;
	case VELK_LOG_INFO:
	case VELK_LOG_DEBUG:
	default:
		return LOG_INFO;
	}
}

static void get_timestamp_prefix(char *buf, size_t buf_size)
{
	struct timespec ts;
	struct tm tm;
	char date[DATE_BUF];

	if (!g_log_timestamps) {
		buf[0] = '\0';
		return;
	}
	clock_gettime(CLOCK_REALTIME, &ts);
	long usec = ts.tv_nsec / 1000;
	if (localtime_r(&ts.tv_sec, &tm) == NULL) {
		snprintf(buf, buf_size, "[%s.%06ld] ", "unknown date", usec);
		return;
	}
	strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S", &tm);
	snprintf(buf, buf_size, "[%s.%06ld] ", date, usec);
}

void velk_vlog(enum velk_log_level level, const char *file, const int line, const char *func,
	       const char *format, va_list ap)
{
	if (g_log) {
		g_log(level, file, line, func, format, ap);
		return;
	}
	if (level > g_velk_log_print_level && level > g_velk_log_level) {
		return;
	}
	int severity = velk_log_to_syslog_level(level);
	if (severity < 0) {
		return;
	}
	/* Only enumerators reach here: anything above DEBUG fails the thresholds. */
	assert(level >= VELK_LOG_ERROR && level <= VELK_LOG_DEBUG);

	char buf[MAX_TMPBUF];
	char *heap = NULL;
	const char *msg = buf;
	va_list ap_copy;

	va_copy(ap_copy, ap);
	int len = vsnprintf(buf, sizeof(buf), format, ap);
	if (len >= (int)sizeof(buf)) {
		if (vasprintf(&heap, format, ap_copy) >= 0) {
			msg = heap;
		} else {
			heap = NULL; /* undefined after a failure; keep the cut text */
		}
	}
	va_end(ap_copy);

	const char *name = velk_level_names[level];
	if (level <= g_velk_log_print_level) {
		char prefix[TIMESTAMP_BUF];

		get_timestamp_prefix(prefix, sizeof(prefix));
		if (file) {
			fprintf(stderr, "%s%s:%4d:%s: *%s*: %s", prefix, file, line, func, name, msg);
		} else {
			fprintf(stderr, "%s%s", prefix, msg);
		}
	}
	if (level <= g_velk_log_level) {
		if (file) {
			syslog(severity, "%s:%4d:%s: *%s*: %s", file, line, func, name, msg);
		} else {
			syslog(severity, "%s", msg);
		}
	}
	free(heap);
}

void velk_log(enum velk_log_level level, const char *file, const int line, const char *func,
	      const char *format, ...)
{
	va_list ap;

	va_start(ap, format);
	velk_vlog(level, file, line, func, format, ap);
	va_end(ap);
}

void velk_vflog(FILE *fp, const char *file, const int line, const char *func,
		const char *format, va_list ap)
{
	char buf[MAX_TMPBUF];
	char prefix[TIMESTAMP_BUF];

	vsnprintf(buf, sizeof(buf), format, ap);
	get_timestamp_prefix(prefix, sizeof(prefix));
	if (file) {
		fprintf(fp, "%s%s:%4d:%s: %s", prefix, file, line, func, buf);
	} else {
		fprintf(fp, "%s%s", prefix, buf);
	}
	fflush(fp);
}

void velk_flog(FILE *fp, const char *file, const int line, const char *func,
	       const char *format, ...)
{
	va_list ap;

	va_start(ap, format);
	velk_vflog(fp, file, line, func, format, ap);
	va_end(ap);
}

/* A dump line is at most 77 characters; the buffer never fills. */
struct dump_line {
	char text[MAX_TMPBUF];
	size_t len;
};

static void __attribute__((format(printf, 2, 3))) line_append(struct dump_line *l, const char *fmt,
							      ...)
{
	va_list ap;

	va_start(ap, fmt);
	int n = vsnprintf(l->text + l->len, sizeof(l->text) - l->len, fmt, ap);
	va_end(ap);
	assert(n >= 0 && (size_t)n < sizeof(l->text) - l->len);
	l->len += (size_t)n;
}

static void fdump(FILE *fp, const char *label, const uint8_t *buf, size_t len)
{
	struct dump_line line = {};
	char chars[17] = {};
	uint32_t idx = 0;

	fprintf(fp, "%s\n", label);
	for (size_t i = 0; i < len; i++, idx++) {
		if (idx != 0 && idx % 16 == 0) {
			line_append(&line, " %s", chars);
			fprintf(fp, "%s\n", line.text);
			memset(chars, 0, sizeof(chars));
			line.len = 0;
			line.text[0] = '\0';
		}
		if (idx % 16 == 0) {
			line_append(&line, "%08x ", idx);
		}
		if (idx % 8 == 0) {
			line_append(&line, " ");
		}
		line_append(&line, "%2.2x ", buf[i]);
		chars[idx % 16] = isprint(buf[i]) ? (char)buf[i] : '.';
	}
	for (; idx % 16 != 0; idx++) {
		if (idx % 16 == 8) {
			line_append(&line, " ");
		}
		line_append(&line, "   ");
	}
	line_append(&line, "  %s", chars);
	fprintf(fp, "%s\n", line.text);
	fflush(fp);
}

void velk_log_dump(FILE *fp, const char *label, const void *buf, size_t len)
{
	fdump(fp, label, (const uint8_t *)buf, len);
}

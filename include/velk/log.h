/* Logging: levels, log lines to standard error and syslog, named log flags
 * and hex dumps. */
#ifndef VELK_LOG_H
#define VELK_LOG_H

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

#include "velk/init_order.h"
#include "velk/queue.h"

enum velk_log_level : int {
	VELK_LOG_DISABLED = -1,
	VELK_LOG_ERROR = 0,
	VELK_LOG_WARN = 1,
	VELK_LOG_NOTICE = 2,
	VELK_LOG_INFO = 3,
	VELK_LOG_DEBUG = 4,
};

/* A log hook gets every message, unformatted, instead of both outputs. */
typedef void logfunc(int level, const char *file, const int line, const char *func,
		     const char *format, va_list args);

void velk_log_set_level(enum velk_log_level level);
enum velk_log_level velk_log_get_level(void);
void velk_log_set_print_level(enum velk_log_level level);
enum velk_log_level velk_log_get_print_level(void);

/* A hook replaces standard error and syslog; null opens syslog instead. */
void velk_log_open(logfunc *logf);
void velk_log_close(void);
void velk_log_enable_timestamps(bool value);

/* Every message format ends with "\n": no line end is added. */
void velk_log(enum velk_log_level level, const char *file, const int line, const char *func,
	      const char *format, ...) __attribute__((format(printf, 5, 6)));
void velk_vlog(enum velk_log_level level, const char *file, const int line, const char *func,
	       const char *format, va_list ap) __attribute__((format(printf, 5, 0)));
int velk_log_to_syslog_level(enum velk_log_level level);

/* One line with the timestamp prefix to any stream, without levels; flushes. */
void velk_vflog(FILE *fp, const char *file, const int line, const char *func,
		const char *format, va_list ap) __attribute__((format(printf, 5, 0)));
void velk_flog(FILE *fp, const char *file, const int line, const char *func,
	       const char *format, ...) __attribute__((format(printf, 5, 6)));

void velk_log_dump(FILE *fp, const char *label, const void *buf, size_t len);

/* A named on/off switch for a component's info and debug lines. The record
 * is the component's own and must live as long as the process. */
struct velk_log_flag {
	TAILQ_ENTRY(velk_log_flag) tailq;
	const char *name;
	bool enabled;
};

TAILQ_HEAD(velk_log_flag_head, velk_log_flag);

/* `name` must be the record's own name text. */
void velk_log_register_flag(const char *name, struct velk_log_flag *flag);
bool velk_log_get_flag(const char *name);
/* `name` is a flag name, a shell wildcard pattern or "all". */
int velk_log_set_flag(const char *name);
int velk_log_clear_flag(const char *name);
struct velk_log_flag *velk_log_get_first_flag(void);
struct velk_log_flag *velk_log_get_next_flag(struct velk_log_flag *flag);
void velk_log_usage(FILE *f, const char *log_arg);

/* Defines the record VELK_LOG_<flag> (external linkage: log statements in
 * other files read it) and its start-up registration register_flag_<flag>.
 * Use: VELK_LOG_REGISTER_FLAG("trace", trace) */
#define VELK_LOG_REGISTER_FLAG(str, flag)                                      \
	struct velk_log_flag VELK_LOG_##flag = {                               \
		.tailq = {},                                                   \
		.name = str,                                                   \
		.enabled = false,                                              \
	};                                                                     \
	__attribute__((constructor(VELK_INIT_PRIO_LOG_FLAG))) static void      \
	register_flag_##flag(void)                                             \
	{                                                                      \
		velk_log_register_flag(str, &VELK_LOG_##flag);                 \
	}

/* Log statements. The flag-gated forms take the flag record itself, e.g.
 * VELK_LOG_AT_DEBUG(VELK_LOG_nvme, "...\n"), and evaluate nothing else while
 * it is off. */
#define VELK_LOG_AT_ERROR(...)                                                 \
	do {                                                                   \
		velk_log(VELK_LOG_ERROR, __FILE__, __LINE__, __func__, __VA_ARGS__); \
	} while (0)
#define VELK_LOG_AT_INFO(flag, ...)                                            \
	do {                                                                   \
		if ((flag).enabled)                                            \
			velk_log(VELK_LOG_INFO, __FILE__, __LINE__, __func__, __VA_ARGS__); \
	} while (0)
#define VELK_LOG_AT_DEBUG(flag, ...)                                           \
	do {                                                                   \
		if ((flag).enabled)                                            \
			velk_log(VELK_LOG_DEBUG, __FILE__, __LINE__, __func__, __VA_ARGS__); \
	} while (0)

#endif /* VELK_LOG_H */

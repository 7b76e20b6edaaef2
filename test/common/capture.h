/* Capturing standard error and log lines, and running a call that must
 * stop the process in a child. */
#ifndef TEST_COMMON_CAPTURE_H
#define TEST_COMMON_CAPTURE_H

#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

struct stderr_capture {
	FILE *file;
	int saved_fd;
};

inline void capture_stderr_begin(struct stderr_capture *cap)
{
	fflush(stderr);
	cap->file = tmpfile();
	cap->saved_fd = dup(STDERR_FILENO);
	dup2(fileno(cap->file), STDERR_FILENO);
}

/* Restores standard error and leaves what was written in out (cut to fit). */
inline void capture_stderr_end(struct stderr_capture *cap, char *out, size_t outlen)
{
	fflush(stderr);
	dup2(cap->saved_fd, STDERR_FILENO);
	close(cap->saved_fd);
	rewind(cap->file);
	size_t n = fread(out, 1, outlen - 1, cap->file);
	out[n] = '\0';
	fclose(cap->file);
}

/* Runs fn in a child process with its standard error in err; returns the
 * signal that ended the child, or 0 when it returned. */
inline int run_in_child(void (*fn)(void), char *err, size_t errlen)
{
	int fds[2];
	int status = 0;
	size_t used = 0;
	ssize_t n;

	if (pipe(fds) != 0) {
		return -1;
	}
	fflush(NULL);
	pid_t pid = fork();
	if (pid < 0) {
		close(fds[0]);
		close(fds[1]);
		return -1;
	}
	if (pid == 0) {
		close(fds[0]);
		dup2(fds[1], STDERR_FILENO);
		fn();
		_exit(0);
	}
	close(fds[1]);
	while (used + 1 < errlen && (n = read(fds[0], err + used, errlen - 1 - used)) > 0) {
		used += (size_t)n;
	}
	err[used] = '\0';
	close(fds[0]);
	waitpid(pid, &status, 0);
	return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

/* What the log hook saw: the last call in detail, and every message of the
 * run joined (cut to fit). */
struct log_capture {
	int calls;
	int level;
	const char *file;
	const char *format;
	const char *func;
	bool funcs_differ; /* not every call since the reset came from func */
	char last[1024];
	char all[16384];
	size_t all_len;
	bool echo; /* also write each message to standard error */
};

inline struct log_capture g_log_capture;

/* Install with velk_log_open(log_capture_hook). */
inline void log_capture_hook(int level, const char *file, const int /* line */,
			     const char *func, const char *format, va_list args)
{
	struct log_capture *c = &g_log_capture;
	va_list copy;

	c->funcs_differ |= c->calls > 0 && strcmp(c->func, func) != 0;
	c->calls++;
	c->level = level;
	c->file = file;
	c->func = func;
	c->format = format;
	va_copy(copy, args);
	int n = vsnprintf(c->last, sizeof(c->last), format, copy);
	va_end(copy);
	if (n > 0) {
		snprintf(c->all + c->all_len, sizeof(c->all) - c->all_len, "%s", c->last);
		c->all_len += strlen(c->all + c->all_len);
	}
	if (c->echo) {
		vfprintf(stderr, format, args);
	}
}

/* Forgets what was seen; the echo switch stays. */
inline void log_capture_reset(void)
{
	bool echo = g_log_capture.echo;

	g_log_capture = {};
	g_log_capture.echo = echo;
}

#endif /* TEST_COMMON_CAPTURE_H */

/* The registry of log flags, kept in case-insensitive name order. */
#include <assert.h>
#include <errno.h>
#include <fnmatch.h>
#include <string.h>
#include <strings.h>

#include "velk/log.h"

/* Constant-initialised so that start-up constructors may register in any
 * order, before main. */
static constinit struct velk_log_flag_head g_log_flags = TAILQ_HEAD_INITIALIZER(g_log_flags);

enum { USAGE_WIDTH = 100, USAGE_INDENT = 27 };

static struct velk_log_flag *get_log_flag(const char *name)
{
	struct velk_log_flag *flag;

	TAILQ_FOREACH(flag, &g_log_flags, tailq) {
		if (strcasecmp(name, flag->name) == 0) {
			return flag;
		}
	}
	return NULL;
}

void velk_log_register_flag(const char *name, struct velk_log_flag *flag)
{
	struct velk_log_flag *iter;

	if (name == NULL || flag == NULL) {
		VELK_LOG_AT_ERROR("missing velk_log_flag parameters\n");
		assert(false);
		return;
	}
	if (get_log_flag(name)) {
		VELK_LOG_AT_ERROR("duplicate velk_log_flag '%s'\n", name);
		assert(false);
		return;
	}
	TAILQ_FOREACH(iter, &g_log_flags, tailq) {
		if (strcasecmp(iter->name, flag->name) > 0) {
			/* link in before iter */
			flag->tailq.tqe_next = iter;
			flag->tailq.tqe_prev = iter->tailq.tqe_prev;
			*iter->tailq.tqe_prev = flag;
			iter->tailq.tqe_prev = &flag->tailq.tqe_next;
			return;
		}
	}
	TAILQ_INSERT_TAIL(&g_log_flags, flag, tailq);
}

bool velk_log_get_flag(const char *name)
{
	struct velk_log_flag *flag = get_log_flag(name);

	return flag && flag->enabled;
}

static int log_set_flag(const char *name, bool value)
{
	struct velk_log_flag *flag;
	bool matched = false;

	if (strcasecmp(name, "all") == 0) {
		TAILQ_FOREACH(flag, &g_log_flags, tailq) {
			flag->enabled = value;
		}
		return 0;
	}
	TAILQ_FOREACH(flag, &g_log_flags, tailq) {
		if (fnmatch(name, flag->name, FNM_CASEFOLD) == 0) {
			flag->enabled = value;
			matched = true;
		}
	}
	return matched ? 0 : -EINVAL;
}

int velk_log_set_flag(const char *name)
{
	return log_set_flag(name, true);
}

int velk_log_clear_flag(const char *name)
{
	return log_set_flag(name, false);
}

struct velk_log_flag *velk_log_get_first_flag(void)
{
	return TAILQ_FIRST(&g_log_flags);
}

struct velk_log_flag *velk_log_get_next_flag(struct velk_log_flag *flag)
{
	return TAILQ_NEXT(flag, tailq);
}

void velk_log_usage(FILE *f, const char *log_arg)
{
	char first[USAGE_WIDTH] = {};
	struct velk_log_flag *flag;

	snprintf(first, sizeof(first), " %s, %s", log_arg,
		 "--logflag <flag>      enable log flag (all, ");
	fprintf(f, "%s", first);
	size_t curlen = strlen(first);
	TAILQ_FOREACH(flag, &g_log_flags, tailq) {
		size_t len = strlen(flag->name);

		/* the separator counts even after the last name */
		if (curlen + len + 2 > USAGE_WIDTH) {
			fprintf(f, "\n%*s", USAGE_INDENT, "");
			curlen = USAGE_INDENT;
		}
		fprintf(f, "%s", flag->name);
		curlen += len;
		if (TAILQ_NEXT(flag, tailq) == NULL) {
			break;
		}
		fprintf(f, ", ");
		curlen += 2;
	}
	fprintf(f, ")\n");
}

/* Error texts in a per-thread buffer, for log messages. */
#include "velk/string.h"

static thread_local char strerror_message[64];

const char *velk_strerror(int errnum)
{
	velk_strerror_r(errnum, strerror_message, sizeof(strerror_message));
	return strerror_message;
}

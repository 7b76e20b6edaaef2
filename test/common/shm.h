/* Whether this machine can hold a trace file: shared memory, and enough of
 * it lockable. */
#ifndef TEST_COMMON_SHM_H
#define TEST_COMMON_SHM_H

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

/* Every trace file is over 2 MiB, and all of it is locked in memory. The
 * first call prints a notice naming what is skipped when it cannot. */
inline bool shm_usable(const char *skipped)
{
	static int usable = -1;

	if (usable < 0) {
		struct rlimit rl;
		char probe[64];
		snprintf(probe, sizeof(probe), "/velk_ut_shm.%d.probe", (int)getpid());
		int fd = shm_open(probe, O_RDWR | O_CREAT | O_EXCL, 0600);
		if (fd >= 0) {
			close(fd);
			shm_unlink(probe);
		}
		bool lockable = geteuid() == 0 ||
				(getrlimit(RLIMIT_MEMLOCK, &rl) == 0 &&
				 (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur >= (32u << 20)));
		usable = fd >= 0 && lockable;
		if (!usable) {
			printf("\n  NOTICE: no usable /dev/shm or memory lock; %s skipped\n", skipped);
		}
	}
	return usable;
}

#endif /* TEST_COMMON_SHM_H */

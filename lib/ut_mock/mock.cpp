/* Link-time wrappers: the build routes every call of these C-library
 * functions in the program's own code here (--wrap). */
#include "velk_internal/mock.h"

#include <cerrno>
#include <cstring>

ut_wrapper(calloc, void *, (size_t nmemb, size_t size), (nmemb, size))
ut_wrapper(pthread_mutex_init, int, (pthread_mutex_t *mtx, const pthread_mutexattr_t *attr),
	   (mtx, attr))
ut_wrapper(pthread_mutexattr_init, int, (pthread_mutexattr_t *attr), (attr))
ut_wrapper(recvmsg, ssize_t, (int sockfd, struct msghdr *msg, int flags), (sockfd, msg, flags))
ut_wrapper(sendmsg, ssize_t, (int sockfd, const struct msghdr *msg, int flags),
	   (sockfd, msg, flags))
ut_wrapper(writev, ssize_t, (int fd, const struct iovec *iov, int iovcnt), (fd, iov, iovcnt))

char *g_unlink_path;
void (*g_unlink_callback)(void);

/* Failure is the positive ENOENT, and errno is left alone. */
extern "C" int __wrap_unlink(const char *path)
{
	if (g_unlink_path == NULL || strcmp(path, g_unlink_path) != 0) {
		return ENOENT;
	}
	if (g_unlink_callback != NULL) {
		g_unlink_callback();
	}
	return 0;
}

/* The trace file's lifecycle in POSIX shared memory, user-thread slots and
 * the record writer. */
#include "velk/trace.h"
#include "velk/bit_array.h"
#include "velk/cpuset.h"
#include "velk/env.h"
#include "velk/log.h"
#include "velk/string.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdarg>
#include <cstring>

// Records trace events into rings inside one POSIX shared-memory file that other processes can
// read. Initialisation lays the file out as a header, one ring per dedicated core, one per
// user-thread slot, then the owner records, and publishes the offsets in the header. A thread
// outside the dedicated cores must register to claim a slot before its records are kept; a thread
// on a core uses that core's ring directly. The writer fills entries first and moves the ring's
// next_entry last. Clean-up unmaps the file and deletes it only if no ring was ever written.
struct velk_trace_file *g_trace_file;

// -1 while no shared-memory object is open.
static int g_trace_fd = -1;
static char g_shm_name[64];
/* Our own copy: the header's file_size lives in shared memory. */
static uint64_t g_trace_file_size;
// First ring index for user threads; bit n of g_ut_array stands for ring g_user_thread_index_start
// + n.
static uint32_t g_user_thread_index_start;
static struct velk_bit_array *g_ut_array;
// Guards the bits of g_ut_array during registration. Initialisation and clean-up replace the array
// without taking it, so they must not overlap with registering threads.
static pthread_mutex_t g_ut_array_mutex = PTHREAD_MUTEX_INITIALIZER;
/* Counts successful initialisations, so that a thread's slot from an earlier
 * trace file is never taken for one in the current file. */
static uint64_t g_trace_session;

// Bit index of this thread's slot, relative to g_user_thread_index_start, not a ring index.
static __thread uint32_t t_ut_array_index;
static __thread struct velk_trace_history *t_ut_lcore_history;
static __thread uint64_t t_ut_session;

static constexpr uint64_t TRACE_OWNERS_SIZE =
	uint64_t{VELK_TRACE_NUM_OWNERS} *
	(sizeof(struct velk_trace_owner) + VELK_TRACE_OWNER_DESCRIPTION_SIZE);
/* ftruncate takes an off_t. */
static constexpr uint64_t TRACE_MAX_FILE_SIZE = INT64_MAX;

/* The ring of the calling thread's user-thread slot in the current file. */
static struct velk_trace_history *trace_thread_history(void)
{
	// Before the first initialisation both counters are 0 and match, but the history pointer is
	// still NULL, so the result is NULL all the same.
	return t_ut_session == g_trace_session ? t_ut_lcore_history : NULL;
}

// Leaves t_ut_session alone: a NULL history already reads as having no slot. The caller must have
// finished with t_ut_array_index.
static void trace_thread_drop_slot(void)
{
	t_ut_lcore_history = NULL;
	t_ut_array_index = UINT32_MAX;
}

/* Adds bytes to the file's running size; false when the total would not fit. */
static bool trace_file_grow(uint64_t *file_size, uint64_t bytes)
{
	// Compares against the room left rather than adding first, so the sum cannot wrap. With a
	// limit of 100 and 90 used, 20 more is refused because 20 > 10. The running size must already
	// be within the limit.
	if (bytes > TRACE_MAX_FILE_SIZE - *file_size) {
		VELK_LOG_AT_ERROR("trace file size overflows\n");
		return false;
	}
	*file_size += bytes;
	return true;
}

/* The object must be this user's alone: someone else's could be read or
 * rewritten behind our back. */
static bool trace_shm_is_private(int fd, const char *shm_name)
{
	struct stat st;

	// Checks the open descriptor, not the name, so the object examined is the one that gets
	// mapped.
	if (fstat(fd, &st) != 0) {
		VELK_LOG_AT_ERROR("could not stat shm %s: %s\n", shm_name, velk_strerror(errno));
		return false;
	}
	if (st.st_uid != geteuid()) {
		VELK_LOG_AT_ERROR("shm %s belongs to another user\n", shm_name);
		return false;
	}
	// The mode given to shm_open applies only to a newly created object. One left over with mode
	// 0644 has 044 set under the mask and is narrowed to 0600 here.
	if ((st.st_mode & 077) != 0 && fchmod(fd, 0600) != 0) {
		VELK_LOG_AT_ERROR("could not restrict shm %s to its owner: %s\n", shm_name,
				  velk_strerror(errno));
		return false;
	}
	return true;
}

/* Takes down what initialisation built from the open object on. */
static int trace_init_fail(const char *shm_name, uint64_t file_size)
{
	// g_trace_file is still NULL when sizing or mapping failed, and then there is nothing to
	// unmap.
	if (g_trace_file != NULL) {
		munmap(g_trace_file, file_size);
	}
	close(g_trace_fd);
	g_trace_fd = -1;
	shm_unlink(shm_name);
	velk_bit_array_free(&g_ut_array);
	g_trace_file = NULL;
	return 1;
}

// Returns 0 on success and 1 on failure. Limits and layout are worked out before anything is
// created, so the early failures need no undoing.
int velk_trace_init(const char *shm_name, uint64_t num_entries, uint32_t num_threads)
{
	// Offset 0 marks an index without a ring. No real ring can have it, as the file header
	// occupies the start.
	uint64_t lcore_offsets[VELK_TRACE_MAX_LCORE] = {};
	struct velk_cpuset cpuset;
	uint32_t max_dedicated_cpu = 0;
	uint64_t file_size, owner_offset, history_size;
	void *file;
	int err;

	// Zero entries means tracing is not wanted: success, with no file created.
	if (num_entries == 0) {
		return 0;
	}
	if (num_threads >= VELK_TRACE_MAX_LCORE) {
		VELK_LOG_AT_ERROR("cannot alloc trace entries for %d user threads\n", num_threads);
		VELK_LOG_AT_ERROR("supported maximum %d threads\n", VELK_TRACE_MAX_LCORE - 1);
		return 1;
	}
	/* Clean-up removes the object under the kept copy of the name. */
	if (strlen(shm_name) >= sizeof(g_shm_name)) {
		VELK_LOG_AT_ERROR("shm name %s is too long (at most %zu characters)\n", shm_name,
				  sizeof(g_shm_name) - 1);
		return 1;
	}
	// Bounds the count by division, so that the ring size computed next stays within the limit.
	if (num_entries > (TRACE_MAX_FILE_SIZE - sizeof(struct velk_trace_history)) /
				  sizeof(struct velk_trace_entry)) {
		VELK_LOG_AT_ERROR("trace file size overflows\n");
		return 1;
	}
	history_size = velk_get_trace_history_size(num_entries);

	velk_cpuset_zero(&cpuset);
	file_size = sizeof(struct velk_trace_file);
	for (uint32_t c = velk_env_get_first_core(); c != VELK_ENV_NO_CORE; c = velk_env_get_next_core(c)) {
		if (c >= VELK_TRACE_MAX_LCORE) {
			VELK_LOG_AT_ERROR("core %u is beyond the %u trace slots\n", c, VELK_TRACE_MAX_LCORE);
			return 1;
		}
		velk_cpuset_set_cpu(&cpuset, c, true);
		lcore_offsets[c] = file_size;
		if (!trace_file_grow(&file_size, history_size)) {
			return 1;
		}
		max_dedicated_cpu = c;
	}

	// User rings follow the last core visited, which must therefore be the highest. With cores 0,
	// 2 and 5 and two user threads, the threads get rings 6 and 7, while 1, 3 and 4 keep offset 0.
	g_user_thread_index_start = max_dedicated_cpu + 1;
	if (g_user_thread_index_start + num_threads > VELK_TRACE_MAX_LCORE) {
		VELK_LOG_AT_ERROR("user threads overlap with the threads on dedicated cpus\n");
		return 1;
	}
	for (uint32_t i = g_user_thread_index_start; i < g_user_thread_index_start + num_threads; i++) {
		lcore_offsets[i] = file_size;
		if (!trace_file_grow(&file_size, history_size)) {
			return 1;
		}
	}
	owner_offset = file_size;
	if (!trace_file_grow(&file_size, TRACE_OWNERS_SIZE)) {
		return 1;
	}

	g_ut_array = velk_bit_array_create(num_threads);
	if (g_ut_array == NULL) {
		VELK_LOG_AT_ERROR("could not create bit array for threads\n");
		return 1;
	}

	snprintf(g_shm_name, sizeof(g_shm_name), "%s", shm_name);
	g_trace_fd = shm_open(shm_name, O_RDWR | O_CREAT, 0600);
	if (g_trace_fd == -1) {
		// Kept at once, since logging may change errno.
		err = errno;
		VELK_LOG_AT_ERROR("could not shm_open velk_trace\n");
		VELK_LOG_AT_ERROR("errno=%d %s\n", err, velk_strerror(err));
		velk_bit_array_free(&g_ut_array);
		return 1;
	}
	/* Not ours: left in place, never unlinked. */
	if (!trace_shm_is_private(g_trace_fd, shm_name)) {
		close(g_trace_fd);
		g_trace_fd = -1;
		velk_bit_array_free(&g_ut_array);
		return 1;
	}

	// The object must have its full size before it is used through the mapping: touching pages
	// past its end raises SIGBUS.
	if (ftruncate(g_trace_fd, file_size) != 0) {
		VELK_LOG_AT_ERROR("could not truncate shm\n");
		return trace_init_fail(shm_name, file_size);
	}

	file = mmap(NULL, file_size, PROT_READ | PROT_WRITE, MAP_SHARED, g_trace_fd, 0);
	if (file == MAP_FAILED) {
		VELK_LOG_AT_ERROR("could not mmap shm\n");
		return trace_init_fail(shm_name, file_size);
	}
	g_trace_file = static_cast<struct velk_trace_file *>(file);

	// Locks the pages in memory, so that writing a record does not wait for one to be brought in.
	if (mlock(g_trace_file, file_size) != 0) {
		err = errno;
		VELK_LOG_AT_ERROR("Could not mlock shm for tracing - %s.\n", velk_strerror(err));
		if (err == ENOMEM) {
			VELK_LOG_AT_ERROR("Check /dev/shm for old tracing files that can be deleted.\n");
		}
		return trace_init_fail(shm_name, file_size);
	}

	// A reused object may hold old records. Clean-up takes a zero tick as an unused ring, so they
	// must be wiped.
	memset(g_trace_file, 0, file_size);
	g_trace_file->tsc_rate = velk_get_ticks_hz();

	for (uint32_t i = 0; i < VELK_TRACE_MAX_LCORE; i++) {
		struct velk_trace_history *lcore_history;

		// Stored before the ring is looked up through the file header below.
		g_trace_file->lcore_history_offsets[i] = lcore_offsets[i];
		if (lcore_offsets[i] == 0) {
			continue;
		}
		if (i <= max_dedicated_cpu) {
			assert(velk_cpuset_get_cpu(&cpuset, i));
		}
		lcore_history = velk_get_per_lcore_history(g_trace_file, i);
		lcore_history->lcore = i;
		lcore_history->num_entries = num_entries;
	}
	g_trace_file->file_size = file_size;
	g_trace_file->num_owners = VELK_TRACE_NUM_OWNERS;
	g_trace_file->owner_description_size = VELK_TRACE_OWNER_DESCRIPTION_SIZE;
	g_trace_file->owner_offset = owner_offset;
	g_trace_file_size = file_size;

	if (trace_flags_init() != 0) {
		return trace_init_fail(shm_name, file_size);
	}
	// Raised only after full success; from here on, slots taken in an earlier file no longer
	// match.
	g_trace_session++;
	return 0;
}

void velk_trace_cleanup(void)
{
	bool remove_file = true;

	if (g_trace_file == NULL) {
		return;
	}
	trace_flags_fini();

	/* A ring's first record lands in its entry 0: a tick there means the
	 * file holds records worth keeping. */
	for (uint32_t i = 0; i < VELK_TRACE_MAX_LCORE; i++) {
		struct velk_trace_history *lcore_history = velk_get_per_lcore_history(g_trace_file, i);

		if (lcore_history == NULL) {
			continue;
		}
		// One used ring is enough to keep the file, hence the break. The test still holds after a
		// ring wraps, because whatever overwrites entry 0 also carries a tick.
		remove_file = lcore_history->entries[0].tsc == 0;
		if (!remove_file) {
			break;
		}
	}

	// The rings must be scanned before this point, as they vanish with the mapping.
	munmap(g_trace_file, g_trace_file_size);
	g_trace_file = NULL;
	close(g_trace_fd);
	g_trace_fd = -1;
	velk_bit_array_free(&g_ut_array);
	if (remove_file) {
		shm_unlink(g_shm_name);
	}
}

// Points at the static buffer, which outlives clean-up and is overwritten by a later
// initialisation.
const char *trace_get_shm_name(void)
{
	return g_shm_name;
}

// Gives the calling thread a ring of its own. Registering again in the same session succeeds and
// changes nothing. Fails with -ENOENT when all slots are taken; a failed name lookup returns the
// positive error number of pthread_getname_np instead.
int velk_trace_register_user_thread(void)
{
	uint32_t ut_index, core;
	int ret;

	if (g_ut_array == NULL) {
		VELK_LOG_AT_ERROR("user thread array not created\n");
		return -ENOMEM;
	}
	core = velk_env_get_current_core();
	if (core != VELK_ENV_NO_CORE) {
		VELK_LOG_AT_ERROR("cannot register an user thread from a dedicated cpu %d\n", (int)core);
		return -EINVAL;
	}

	pthread_mutex_lock(&g_ut_array_mutex);
	/* A second slot would be lost for good. */
	if (trace_thread_history() != NULL) {
		pthread_mutex_unlock(&g_ut_array_mutex);
		return 0;
	}

	t_ut_array_index = velk_bit_array_find_first_clear(g_ut_array, 0);
	if (t_ut_array_index == UINT32_MAX) {
		VELK_LOG_AT_ERROR("could not find an entry in the user thread array\n");
		trace_thread_drop_slot();
		pthread_mutex_unlock(&g_ut_array_mutex);
		return -ENOENT;
	}

	// With user rings starting at 6, bit 1 selects ring 7.
	ut_index = t_ut_array_index + g_user_thread_index_start;
	t_ut_lcore_history = velk_get_per_lcore_history(g_trace_file, ut_index);
	assert(t_ut_lcore_history != NULL);

	memset(g_trace_file->tname[ut_index], 0, sizeof(g_trace_file->tname[ut_index]));
	ret = pthread_getname_np(pthread_self(), g_trace_file->tname[ut_index],
				 sizeof(g_trace_file->tname[ut_index]));
	if (ret != 0) {
		VELK_LOG_AT_ERROR("cannot get thread name\n");
		trace_thread_drop_slot();
		pthread_mutex_unlock(&g_ut_array_mutex);
		return ret;
	}

	// The bit is set last, so the failure paths above only have to forget the thread's own
	// variables. The lock keeps another thread from finding the same clear bit meanwhile.
	velk_bit_array_set(g_ut_array, t_ut_array_index);
	t_ut_session = g_trace_session;
	pthread_mutex_unlock(&g_ut_array_mutex);
	return 0;
}

// Must run on the thread that registered, since the slot is held in thread-local variables.
// Returns -EINVAL if it has none in the current session.
int velk_trace_unregister_user_thread(void)
{
	uint32_t core;

	if (g_ut_array == NULL) {
		VELK_LOG_AT_ERROR("user thread array not created\n");
		return -ENOMEM;
	}
	core = velk_env_get_current_core();
	if (core != VELK_ENV_NO_CORE) {
		VELK_LOG_AT_ERROR("cannot unregister an user thread from a dedicated cpu %d\n", (int)core);
		return -EINVAL;
	}

	pthread_mutex_lock(&g_ut_array_mutex);
	/* Without a slot there is nothing to give back, and bit 0 may be
	 * another thread's. */
	if (trace_thread_history() == NULL) {
		pthread_mutex_unlock(&g_ut_array_mutex);
		return -EINVAL;
	}
	// The bit goes first: dropping the slot overwrites the index.
	velk_bit_array_clear(g_ut_array, t_ut_array_index);
	trace_thread_drop_slot();
	pthread_mutex_unlock(&g_ut_array_mutex);
	return 0;
}

/* Record writer */

static struct velk_trace_entry *get_trace_entry(struct velk_trace_history *history, uint64_t offset)
{
	// next_entry only ever grows, and the mask wraps it. This needs num_entries to be a power of
	// two: with 8 entries, offset 10 lands in entry 2.
	return &history->entries[offset & (history->num_entries - 1)];
}

/* The argument bytes of an entry, seen as a continuation entry's data. */
static uint8_t *trace_entry_data(struct velk_trace_entry *entry)
{
	// Lets the first entry and its continuations be filled with the same base and offset
	// arithmetic.
	return reinterpret_cast<uint8_t *>(entry) + offsetof(struct velk_trace_entry_buffer, data);
}

// Writes one record, spilling arguments into continuation entries when they do not fit. The
// variable arguments must match the registered tracepoint in number, order and width. Nothing here
// locks the ring, so it must have one writer at a time. A thread with no ring returns without
// recording.
void _velk_trace_record(uint64_t tsc, uint16_t tpoint_id, uint16_t owner_id, uint32_t size,
			uint64_t object_id, int num_args, ...)
{
	static constexpr size_t data_size = sizeof(velk_trace_entry_buffer::data);
	struct velk_trace_history *lcore_history;
	struct velk_trace_entry *next_entry;
	const struct velk_trace_tpoint *tpoint;
	uint32_t lcore;
	uint64_t num_entries = 1;
	size_t offset;
	uint8_t *data;
	va_list vl;

	lcore = velk_env_get_current_core();
	if (lcore != VELK_ENV_NO_CORE) {
		lcore_history = velk_get_per_lcore_history(g_trace_file, lcore);
	} else {
		lcore_history = trace_thread_history();
	}
	if (lcore_history == NULL) {
		return;
	}

	if (tsc == 0) {
		tsc = velk_get_ticks();
	}
	assert(tpoint_id < VELK_TRACE_MAX_TPOINT_ID);
	lcore_history->tpoint_count[tpoint_id]++;

	tpoint = &g_trace_file->tpoint[tpoint_id];
	if (tpoint->num_args != num_args) {
		assert(0 && "Unexpected number of tracepoint arguments");
	}

	next_entry = get_trace_entry(lcore_history, lcore_history->next_entry);
	next_entry->tsc = tsc;
	next_entry->tpoint_id = tpoint_id;
	next_entry->owner_id = owner_id;
	next_entry->size = size;
	next_entry->object_id = object_id;

	data = trace_entry_data(next_entry);
	// In the first entry the arguments begin after the record's own fields, so offset starts
	// part-way into data; in continuations it starts at 0.
	offset = offsetof(struct velk_trace_entry, args) - offsetof(struct velk_trace_entry_buffer, data);

	va_start(vl, num_args);
	for (int i = 0; i < tpoint->num_args; i++) {
		const struct velk_trace_argument *argument = &tpoint->args[i];
		const void *argval;
		uint64_t intval;
		size_t arglen;

		switch (argument->type) {
		case VELK_TRACE_ARGUMENT_STRING:
			argval = va_arg(vl, const char *);
			assert(argval != NULL);
			// Counts the terminator and never exceeds the field. For a field of 8, "abc" gives 4,
			// and a string of 10 characters gives 8.
			arglen = strnlen(static_cast<const char *>(argval), argument->size - 1) + 1;
			break;
		case VELK_TRACE_ARGUMENT_INTEGER:
		case VELK_TRACE_ARGUMENT_POINTER:
			// Integers narrower than 32 bits are promoted when passed through the ellipsis, so
			// they are read as 32 bits and only argument->size bytes are copied.
			intval = argument->size == 8 ? va_arg(vl, uint64_t) : va_arg(vl, uint32_t);
			argval = &intval;
			arglen = argument->size;
			break;
		default:
			assert(0 && "Invalid trace argument type");
			// next_entry has not moved, so the half-written record stays unpublished and the next
			// one reuses its slot.
			va_end(vl);
			return;
		}

		for (size_t argoff = 0; argoff < argument->size;) {
			// Checked before each piece, so a continuation is opened only when bytes remain to be
			// stored. A field of 8 with 3 bytes left in the entry puts 3 here and 5 in the next.
			if (offset == data_size) {
				struct velk_trace_entry *cont =
					get_trace_entry(lcore_history, lcore_history->next_entry + num_entries);

				// Real tracepoint ids lie below this value, so it marks the entry as a
				// continuation.
				cont->tpoint_id = VELK_TRACE_MAX_TPOINT_ID;
				cont->tsc = tsc;
				data = trace_entry_data(cont);
				num_entries++;
				offset = 0;
			}
			size_t curlen = std::min(data_size - offset, argument->size - argoff);
			// Past the end of a short string nothing is copied, but the offset still advances over
			// the whole field, so the next argument starts at its fixed position.
			if (argoff < arglen) {
				memcpy(data + offset, static_cast<const uint8_t *>(argval) + argoff,
				       std::min(curlen, arglen - argoff));
			}
			offset += curlen;
			argoff += curlen;
		}

		if (argument->type == VELK_TRACE_ARGUMENT_STRING) {
			assert(offset > 0);
			// Ends the field at its last byte, which cuts a string that was too long. data already
			// points at the entry where the field finished, even if it was split.
			data[offset - 1] = '\0';
		}
	}
	va_end(vl);

	/* Readers in other processes trust next_entry: the entries go first. */
	asm volatile("" ::: "memory");
	// Publishes the record and its continuations in one step.
	lcore_history->next_entry += num_entries;
}

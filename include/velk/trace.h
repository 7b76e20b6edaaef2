/* Tracing: the trace file in shared memory, the record writer, tracepoint
 * groups and masks, owners, objects and tracepoint descriptions.
 *
 * The trace file is a raw memory image read by other processes, so every
 * record below is part of the file format: sizes, offsets and padding are
 * fixed and checked at compile time. Integers are little-endian.
 */
#ifndef VELK_TRACE_H
#define VELK_TRACE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the trace file is little-endian");
static_assert(sizeof(int) == 4, "a ring's slot number is 4 bytes");

inline constexpr uint32_t VELK_TRACE_MAX_GROUP_ID = 16;
inline constexpr uint32_t VELK_TRACE_MAX_TPOINT_ID = VELK_TRACE_MAX_GROUP_ID * 64;
inline constexpr uint32_t VELK_TRACE_MAX_LCORE = 1024; /* ring slots */
inline constexpr uint32_t VELK_TRACE_MAX_OWNER_TYPE = 256;
inline constexpr uint32_t VELK_TRACE_MAX_OBJECT = 256;
inline constexpr uint32_t VELK_TRACE_MAX_ARGS_COUNT = 8;
inline constexpr uint32_t VELK_TRACE_MAX_RELATIONS = 16;
inline constexpr uint32_t VELK_TRACE_THREAD_NAME_LEN = 16;
inline constexpr uint16_t VELK_TRACE_NUM_OWNERS = 16384;
inline constexpr uint16_t VELK_TRACE_OWNER_DESCRIPTION_SIZE = 119;

enum velk_trace_argument_type : uint8_t {
	VELK_TRACE_ARGUMENT_INTEGER = 0,
	VELK_TRACE_ARGUMENT_POINTER = 1,
	VELK_TRACE_ARGUMENT_STRING = 2,
};

struct velk_trace_owner_type {
	uint8_t type; /* 0: unused */
	char id_prefix;
};

struct velk_trace_object {
	uint8_t type; /* 0: unused */
	char id_prefix;
};

struct velk_trace_argument {
	char name[14];
	uint8_t type;
	uint8_t size; /* bytes in a record */
};

struct velk_trace_relation {
	uint8_t object_type; /* 0: unused */
	uint8_t arg_index;
};

struct velk_trace_tpoint {
	char name[24];
	uint16_t tpoint_id; /* 0: unused */
	uint8_t owner_type;
	uint8_t object_type;
	uint8_t new_object;
	uint8_t num_args;
	struct velk_trace_argument args[VELK_TRACE_MAX_ARGS_COUNT];
	struct velk_trace_relation related_objects[VELK_TRACE_MAX_RELATIONS];
};

/* The first entry of a record. */
struct velk_trace_entry {
	uint64_t tsc;
	uint16_t tpoint_id;
	uint16_t owner_id;
	uint32_t size;
	uint64_t object_id;
	uint8_t args[8];
};

/* An entry that continues a record: tpoint_id is VELK_TRACE_MAX_TPOINT_ID. */
struct velk_trace_entry_buffer {
	uint64_t tsc;
	uint16_t tpoint_id;
	uint8_t data[22];
};

/* The ring of one slot. Counter value c lives in entries[c & (num_entries - 1)]. */
struct velk_trace_history {
	int lcore;
	uint8_t reserved[4];
	uint64_t num_entries; /* a power of two */
	uint64_t tpoint_count[VELK_TRACE_MAX_TPOINT_ID];
	uint64_t next_entry; /* entries written so far; only grows */
	struct velk_trace_entry entries[];
};

struct __attribute__((packed)) velk_trace_owner {
	uint64_t tsc;
	uint8_t type;
	char description[]; /* owner_description_size bytes */
};

/* The header at offset 0 of the file. Rings and owner slots follow it at the
 * offsets it gives. */
struct velk_trace_file {
	uint64_t file_size;
	uint64_t tsc_rate;
	uint64_t tpoint_mask[VELK_TRACE_MAX_GROUP_ID];
	char tname[VELK_TRACE_MAX_LCORE][VELK_TRACE_THREAD_NAME_LEN];
	struct velk_trace_owner_type owner_type[VELK_TRACE_MAX_OWNER_TYPE];
	struct velk_trace_object object[VELK_TRACE_MAX_OBJECT];
	struct velk_trace_tpoint tpoint[VELK_TRACE_MAX_TPOINT_ID];
	uint16_t num_owners;
	uint16_t owner_description_size;
	uint8_t reserved[4];
	uint64_t lcore_history_offsets[VELK_TRACE_MAX_LCORE]; /* 0: no ring */
	uint64_t owner_offset;
	uint8_t data[];
};

static_assert(sizeof(struct velk_trace_owner_type) == 2);
static_assert(offsetof(struct velk_trace_owner_type, id_prefix) == 1);
static_assert(sizeof(struct velk_trace_object) == 2);
static_assert(offsetof(struct velk_trace_object, id_prefix) == 1);

static_assert(sizeof(struct velk_trace_argument) == 16);
static_assert(offsetof(struct velk_trace_argument, type) == 14);
static_assert(offsetof(struct velk_trace_argument, size) == 15);
static_assert(sizeof(struct velk_trace_relation) == 2);

static_assert(sizeof(struct velk_trace_tpoint) == 190);
static_assert(alignof(struct velk_trace_tpoint) == 2);
static_assert(offsetof(struct velk_trace_tpoint, tpoint_id) == 24);
static_assert(offsetof(struct velk_trace_tpoint, owner_type) == 26);
static_assert(offsetof(struct velk_trace_tpoint, object_type) == 27);
static_assert(offsetof(struct velk_trace_tpoint, new_object) == 28);
static_assert(offsetof(struct velk_trace_tpoint, num_args) == 29);
static_assert(offsetof(struct velk_trace_tpoint, args) == 30);
static_assert(offsetof(struct velk_trace_tpoint, related_objects) == 158);

static_assert(sizeof(struct velk_trace_entry) == 32);
static_assert(offsetof(struct velk_trace_entry, tpoint_id) == 8);
static_assert(offsetof(struct velk_trace_entry, owner_id) == 10);
static_assert(offsetof(struct velk_trace_entry, size) == 12);
static_assert(offsetof(struct velk_trace_entry, object_id) == 16);
static_assert(offsetof(struct velk_trace_entry, args) == 24);

static_assert(sizeof(struct velk_trace_entry_buffer) == 32);
static_assert(offsetof(struct velk_trace_entry_buffer, tpoint_id) == 8);
static_assert(offsetof(struct velk_trace_entry_buffer, data) == 10);
/* The writer treats a record as one byte stream starting at data[14]. */
static_assert(offsetof(struct velk_trace_entry, args) ==
	      offsetof(struct velk_trace_entry_buffer, data) + 14);

static_assert(sizeof(struct velk_trace_history) == 8216);
static_assert(offsetof(struct velk_trace_history, num_entries) == 8);
static_assert(offsetof(struct velk_trace_history, tpoint_count) == 16);
static_assert(offsetof(struct velk_trace_history, next_entry) == 8208);
static_assert(offsetof(struct velk_trace_history, entries) == 8216);

static_assert(sizeof(struct velk_trace_owner) == 9);
static_assert(offsetof(struct velk_trace_owner, type) == 8);
static_assert(offsetof(struct velk_trace_owner, description) == 9);
static_assert(sizeof(struct velk_trace_owner) + VELK_TRACE_OWNER_DESCRIPTION_SIZE == 128);

static_assert(sizeof(struct velk_trace_file) == 220320);
static_assert(offsetof(struct velk_trace_file, tsc_rate) == 8);
static_assert(offsetof(struct velk_trace_file, tpoint_mask) == 16);
static_assert(offsetof(struct velk_trace_file, tname) == 144);
static_assert(offsetof(struct velk_trace_file, owner_type) == 16528);
static_assert(offsetof(struct velk_trace_file, object) == 17040);
static_assert(offsetof(struct velk_trace_file, tpoint) == 17552);
static_assert(offsetof(struct velk_trace_file, num_owners) == 212112);
static_assert(offsetof(struct velk_trace_file, owner_description_size) == 212114);
static_assert(offsetof(struct velk_trace_file, reserved) == 212116);
static_assert(offsetof(struct velk_trace_file, lcore_history_offsets) == 212120);
static_assert(offsetof(struct velk_trace_file, owner_offset) == 220312);
static_assert(offsetof(struct velk_trace_file, data) == 220320);

/* The mapped file; null while tracing is off. */
extern struct velk_trace_file *g_trace_file;

/* Bytes of a ring of num_entries entries. */
static inline uint64_t velk_get_trace_history_size(uint64_t num_entries)
{
	return sizeof(struct velk_trace_history) + num_entries * sizeof(struct velk_trace_entry);
}

/* The ring of slot lcore, or null when the slot has none. */
static inline struct velk_trace_history *velk_get_per_lcore_history(struct velk_trace_file *trace_file,
								   unsigned int lcore)
{
	if (lcore >= VELK_TRACE_MAX_LCORE) {
		return NULL;
	}
	uint64_t offset = trace_file->lcore_history_offsets[lcore];
	if (offset == 0) {
		return NULL;
	}
	return reinterpret_cast<struct velk_trace_history *>(reinterpret_cast<char *>(trace_file) +
							     offset);
}

/* The slot of owner_id, placed from the header's fields; null past the last. */
static inline struct velk_trace_owner *velk_get_trace_owner(const struct velk_trace_file *trace_file,
							    uint16_t owner_id)
{
	if (owner_id >= trace_file->num_owners) {
		return NULL;
	}
	uint64_t slot_size = sizeof(struct velk_trace_owner) + trace_file->owner_description_size;
	const char *slot = reinterpret_cast<const char *>(trace_file) + trace_file->owner_offset +
			   owner_id * slot_size;
	return reinterpret_cast<struct velk_trace_owner *>(const_cast<char *>(slot));
}

/* Lifecycle. num_entries (a power of two) is the size of every ring, 0 turns
 * tracing off; num_threads slots are kept for threads on no core.
 * velk_trace_init: 0 on success, 1 on failure. */
int velk_trace_init(const char *shm_name, uint64_t num_entries, uint32_t num_threads);
void velk_trace_cleanup(void);
/* Gives the calling thread, which must run on no core, a slot of its own.
 * 0 (also when it already holds one), -ENOMEM without a trace file, -EINVAL
 * on a core, -ENOENT when no slot is free, or the positive error of the
 * thread-name query. */
int velk_trace_register_user_thread(void);
/* 0, -ENOMEM without a trace file, -EINVAL on a core or when the thread
 * holds no slot. */
int velk_trace_unregister_user_thread(void);
const char *trace_get_shm_name(void);

/* Appends a record to the ring of the calling thread's core or user-thread
 * slot; tsc 0 means now. The arguments follow the tracepoint's description:
 * an integer or pointer of size 8 as a uint64_t, of size 4 as a uint32_t, a
 * string as a non-null const char *. */
void _velk_trace_record(uint64_t tsc, uint16_t tpoint_id, uint16_t owner_id, uint32_t size,
			uint64_t object_id, int num_args, ...);

/* The tracing statement: nothing, not even the arguments, is evaluated
 * unless tracing is on and the tracepoint enabled. */
#define velk_trace_record_if_enabled(tpoint_id, owner_id, size, object_id, num_args, ...)      \
	do {                                                                                    \
		struct velk_trace_file *velk_trace_file_ = g_trace_file;                        \
		uint32_t velk_tpoint_id_ = (tpoint_id);                                         \
		if (velk_trace_file_ != NULL &&                                                 \
		    (velk_trace_file_->tpoint_mask[velk_tpoint_id_ / 64] &                      \
		     (1ULL << (velk_tpoint_id_ % 64))) != 0) {                                  \
			_velk_trace_record(0, velk_tpoint_id_, (owner_id), (size), (object_id), \
					   (num_args)__VA_OPT__(, ) __VA_ARGS__);               \
		}                                                                               \
	} while (0)

/* Tracepoint groups: a component's static record, linked (never copied) in
 * ascending tgroup_id from a start-up constructor. */
struct velk_trace_register_fn {
	const char *name; /* unique, not "all" */
	uint8_t tgroup_id; /* unique, below 64 */
	void (*reg_fn)(void);
	struct velk_trace_register_fn *next;
};

void velk_trace_add_register_fn(struct velk_trace_register_fn *reg_fn);
struct velk_trace_register_fn *velk_trace_get_first_register_fn(void);
struct velk_trace_register_fn *velk_trace_get_next_register_fn(struct velk_trace_register_fn *register_fn);

uint64_t velk_trace_get_tpoint_mask(uint32_t group_id);
void velk_trace_set_tpoints(uint32_t group_id, uint64_t tpoint_mask);
void velk_trace_clear_tpoints(uint32_t group_id, uint64_t tpoint_mask);
/* Group masks: bit g stands for group g. */
uint64_t velk_trace_get_tpoint_group_mask(void);
void velk_trace_set_tpoint_group_mask(uint64_t tpoint_group_mask);
void velk_trace_clear_tpoint_group_mask(uint64_t tpoint_group_mask);
/* A group's name or "all", matched exactly; 0 when nothing matches. */
uint64_t velk_trace_create_tpoint_group_mask(const char *group_name);
/* 0, or -1 without a trace file or a match. */
int velk_trace_enable_tpoint_group(const char *group_name);
int velk_trace_disable_tpoint_group(const char *group_name);
void velk_trace_mask_usage(FILE *f, const char *tmask_arg);

/* Owner types, owners and their descriptions. Owner id 0 means none. */
void velk_trace_register_owner_type(uint8_t type, char id_prefix);
uint16_t velk_trace_register_owner(uint8_t owner_type, const char *description);
void velk_trace_unregister_owner(uint16_t owner_id);
void velk_trace_owner_set_description(uint16_t owner_id, const char *description);
void velk_trace_owner_append_description(uint16_t owner_id, const char *description);

/* Objects and tracepoint descriptions, registered from a group's reg_fn. */
struct velk_trace_tpoint_opts {
	const char *name;
	uint16_t tpoint_id;
	uint8_t owner_type;
	uint8_t object_type;
	uint8_t new_object;
	struct {
		const char *name; /* null or empty ends the list */
		uint8_t type;
		uint8_t size;
	} args[VELK_TRACE_MAX_ARGS_COUNT];
};

void velk_trace_register_object(uint8_t type, char id_prefix);
void velk_trace_register_description_ext(const struct velk_trace_tpoint_opts *opts, size_t num_opts);
/* At most one argument, always of 8 bytes. */
void velk_trace_register_description(const char *name, uint16_t tpoint_id, uint8_t owner_type,
				     uint8_t object_type, uint8_t new_object, uint8_t arg1_type,
				     const char *arg1_name);
void velk_trace_tpoint_register_relation(uint16_t tpoint_id, uint8_t object_type, uint8_t arg_index);

/* Between the two halves of the library: start (runs every group's reg_fn)
 * and end of the registry on a freshly set-up file. trace_flags_init: 0,
 * -ENOMEM, or the positive error of the spin lock's set-up. */
int trace_flags_init(void);
void trace_flags_fini(void);

#endif /* VELK_TRACE_H */

/* The trace registry: tracepoint groups and masks, owner types, owners and
 * their descriptions, objects, tracepoint descriptions and relations. */
#include "velk/trace.h"
#include "velk/env.h"
#include "velk/log.h"
#include "velk_internal/trace_defs.h"

#include <pthread.h>

#include <bitset>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>

/* constinit: start-up constructors of other files may register first. */
constinit VELK_LOG_REGISTER_FLAG("trace", trace)

constinit static struct velk_trace_register_fn *g_reg_fn_head = NULL;

/* Free owner ids, handed out first in, first out. */
struct owner_ids {
	uint16_t *ring; /* null while owner tracing is off */
	// Slot of the next id to hand out. Head and tail move forward and wrap at size, and head ==
	// tail means no id is free.
	uint32_t head;
	// Slot that takes the next id given back, so a returned id waits behind the ids already free.
	uint32_t tail;
	uint32_t size;
	pthread_spinlock_t lock;
	/* Ids handed out and not yet given back: a stray or repeated give-back
	 * would otherwise hand one id to two owners, or one without a slot. */
	std::bitset<VELK_TRACE_NUM_OWNERS> issued;
};

// All zero until trace_flags_init fills it. The null ring makes the owner functions return early,
// so they don't touch the lock before it is initialised.
constinit static struct owner_ids g_owner_ids = {};

// Ids below this are never put in the ring, so velk_trace_register_owner can return 0 to mean "no
// owner".
static constexpr uint32_t TRACE_FIRST_OWNER_ID = 256;

/* Tracepoint groups */

void velk_trace_add_register_fn(struct velk_trace_register_fn *reg_fn)
{
	// Links the caller's node into a list kept in ascending tgroup_id order. The node is not
	// copied, so it must outlive the registry. A refused node is logged, stops a build with
	// asserts, and is otherwise left out of the list.
	struct velk_trace_register_fn *_reg_fn;

	if (reg_fn->name == NULL) {
		VELK_LOG_AT_ERROR("missing name for registering velk trace tpoint group\n");
		assert(false);
		return;
	}
	// "all" is the wildcard of velk_trace_create_tpoint_group_mask, so a group of that name could
	// not be picked on its own.
	if (strcmp(reg_fn->name, "all") == 0) {
		VELK_LOG_AT_ERROR("illegal name (%s) for tpoint group\n", reg_fn->name);
		assert(false);
		return;
	}
	/* A group mask is a 64-bit word. */
	if (reg_fn->tgroup_id >= 64) {
		VELK_LOG_AT_ERROR("illegal tgroup_id %d for tpoint group %s\n", reg_fn->tgroup_id,
				  reg_fn->name);
		assert(false);
		return;
	}
	// Ids and names must both be unique: the id picks the group's bit and mask word, and a lookup
	// by name stops at the first match.
	for (_reg_fn = g_reg_fn_head; _reg_fn != NULL; _reg_fn = _reg_fn->next) {
		if (reg_fn->tgroup_id == _reg_fn->tgroup_id) {
			VELK_LOG_AT_ERROR("group %d, %s has duplicate tgroup_id with %s\n",
					  reg_fn->tgroup_id, reg_fn->name, _reg_fn->name);
			assert(false);
			return;
		}
		if (strcmp(reg_fn->name, _reg_fn->name) == 0) {
			VELK_LOG_AT_ERROR("name %s is duplicated between groups with ids %d and %d\n",
					  reg_fn->name, reg_fn->tgroup_id, _reg_fn->tgroup_id);
			assert(false);
			return;
		}
	}

	// Covers the empty list and an id below the first one, the two cases in which the head itself
	// changes.
	if (g_reg_fn_head == NULL || reg_fn->tgroup_id < g_reg_fn_head->tgroup_id) {
		reg_fn->next = g_reg_fn_head;
		g_reg_fn_head = reg_fn;
		return;
	}
	for (_reg_fn = g_reg_fn_head; _reg_fn != NULL; _reg_fn = _reg_fn->next) {
		// Stops at the last node with a smaller id. Adding 3 to the list 1, 5 stops at 1, because
		// 5 > 3, and links 3 between them. The NULL test makes the largest id go to the end.
		if (_reg_fn->next == NULL || _reg_fn->next->tgroup_id > reg_fn->tgroup_id) {
			reg_fn->next = _reg_fn->next;
			_reg_fn->next = reg_fn;
			return;
		}
	}
}

struct velk_trace_register_fn *velk_trace_get_first_register_fn(void)
{
	// Together with the next function this walks the groups in ascending id order; NULL means the
	// end or an empty registry.
	return g_reg_fn_head;
}

struct velk_trace_register_fn *velk_trace_get_next_register_fn(struct velk_trace_register_fn *register_fn)
{
	return register_fn->next;
}

/* Masks */

uint64_t velk_trace_get_tpoint_mask(uint32_t group_id)
{
	// An invalid group and a missing trace file both read as 0, the same as a group with nothing
	// enabled. Only the invalid group is logged.
	if (group_id >= VELK_TRACE_MAX_GROUP_ID) {
		VELK_LOG_AT_ERROR("invalid group ID %d\n", group_id);
		return 0ULL;
	}
	if (g_trace_file == NULL) {
		return 0ULL;
	}
	return g_trace_file->tpoint_mask[group_id];
}

/* Set and clear test the file first, unlike reading. */
static uint64_t *trace_mask_word(uint32_t group_id)
{
	if (g_trace_file == NULL) {
		VELK_LOG_AT_ERROR("trace is not initialized\n");
		return NULL;
	}
	if (group_id >= VELK_TRACE_MAX_GROUP_ID) {
		VELK_LOG_AT_ERROR("invalid group ID %d\n", group_id);
		return NULL;
	}
	return &g_trace_file->tpoint_mask[group_id];
}

void velk_trace_set_tpoints(uint32_t group_id, uint64_t tpoint_mask)
{
	// ORs the bits in, so tracepoints that are already enabled stay enabled. A NULL word has been
	// logged by trace_mask_word and changes nothing.
	uint64_t *word = trace_mask_word(group_id);

	if (word != NULL) {
		*word |= tpoint_mask;
	}
}

void velk_trace_clear_tpoints(uint32_t group_id, uint64_t tpoint_mask)
{
	uint64_t *word = trace_mask_word(group_id);

	if (word != NULL) {
		*word &= ~tpoint_mask;
	}
}

uint64_t velk_trace_get_tpoint_group_mask(void)
{
	// Folds the per-group words into one bit per group: a bit is set if at least one tracepoint of
	// the group is on. With 0x4 in group 1 and 0x1 in group 3 the result is 0xa.
	uint64_t mask = 0x0;

	for (uint32_t i = 0; i < VELK_TRACE_MAX_GROUP_ID; i++) {
		if (velk_trace_get_tpoint_mask(i) != 0) {
			mask |= (1ULL << i);
		}
	}
	return mask;
}

static void trace_change_group_mask(uint64_t tpoint_group_mask,
				    void (*change)(uint32_t group_id, uint64_t tpoint_mask))
{
	// Tested once here, so that a missing trace file gives one message instead of one for each
	// selected group.
	if (g_trace_file == NULL) {
		VELK_LOG_AT_ERROR("trace is not initialized\n");
		return;
	}
	for (uint32_t i = 0; i < VELK_TRACE_MAX_GROUP_ID; i++) {
		if (tpoint_group_mask & (1ULL << i)) {
			// All 64 bits: with the set function every tracepoint of the group goes on, with the
			// clear function the word becomes 0. Groups whose bit is not in the mask keep their
			// word.
			change(i, -1ULL);
		}
	}
}

void velk_trace_set_tpoint_group_mask(uint64_t tpoint_group_mask)
{
	trace_change_group_mask(tpoint_group_mask, velk_trace_set_tpoints);
}

void velk_trace_clear_tpoint_group_mask(uint64_t tpoint_group_mask)
{
	trace_change_group_mask(tpoint_group_mask, velk_trace_clear_tpoints);
}

uint64_t velk_trace_create_tpoint_group_mask(const char *group_name)
{
	// Stays 0 for an unknown name, and for "all" while no group is registered. Callers take 0 as
	// "no such group".
	uint64_t tpoint_group_mask = 0;
	bool all = strcmp(group_name, "all") == 0;
	struct velk_trace_register_fn *register_fn;

	for (register_fn = g_reg_fn_head; register_fn != NULL; register_fn = register_fn->next) {
		if (all) {
			// The shift is in range because registration refuses ids of 64 and above.
			tpoint_group_mask |= (1ULL << register_fn->tgroup_id);
		} else if (strcmp(group_name, register_fn->name) == 0) {
			return 1ULL << register_fn->tgroup_id;
		}
	}
	return tpoint_group_mask;
}

static int trace_change_group(const char *group_name, void (*change)(uint64_t tpoint_group_mask))
{
	// Shared by enable and disable: turns the name into a group mask and passes it to the given
	// function. The result is -1 without a trace file or when the name matches nothing, and no
	// mask has changed then.
	if (g_trace_file == NULL) {
		return -1;
	}
	uint64_t tpoint_group_mask = velk_trace_create_tpoint_group_mask(group_name);
	if (tpoint_group_mask == 0) {
		return -1;
	}
	change(tpoint_group_mask);
	return 0;
}

int velk_trace_enable_tpoint_group(const char *group_name)
{
	return trace_change_group(group_name, velk_trace_set_tpoint_group_mask);
}

int velk_trace_disable_tpoint_group(const char *group_name)
{
	return trace_change_group(group_name, velk_trace_clear_tpoint_group_mask);
}

void velk_trace_mask_usage(FILE *f, const char *tmask_arg)
{
	static constexpr char indent[] = "                           ";
	static constexpr char opening[] = "group_name - tracepoint group name for velk trace buffers (";
	static constexpr char list_end[] = "all).";
	static constexpr size_t max_line = 100;
	// Column reached on the current output line, counted by hand so that the list of names can be
	// wrapped at max_line.
	size_t cur_line;

	fprintf(f, " %s, --tpoint-group <group-name>[:<tpoint_mask>]\n", tmask_arg);
	fprintf(f, "%s%s", indent, opening);
	cur_line = strlen(indent) + strlen(opening);
	for (struct velk_trace_register_fn *register_fn = g_reg_fn_head; register_fn != NULL;
	     register_fn = register_fn->next) {
		// The 2 stands for the comma and space after each name, so "bdev" takes 6 columns. A name
		// that would pass the limit starts a new indented line.
		if (cur_line + strlen(register_fn->name) + 2 > max_line) {
			fprintf(f, "\n%s", indent);
			cur_line = strlen(indent);
		}
		fprintf(f, "%s, ", register_fn->name);
		cur_line += strlen(register_fn->name) + 2;
	}
	// "all" is printed last in every case, which is why each name before it can end in a comma. It
	// gets the same wrap test.
	if (cur_line + strlen(list_end) > max_line) {
		fprintf(f, "\n%s", indent);
	}
	fprintf(f, "%s\n", list_end);
	fprintf(f, "%stpoint_mask - tracepoint mask for enabling individual tpoints inside\n", indent);
	fprintf(f, "%sa tracepoint group. First tpoint inside a group can be enabled by\n", indent);
	fprintf(f, "%ssetting tpoint_mask to 1 (e.g. bdev:0x1). Groups and masks can be\n", indent);
	fprintf(f, "%scombined (e.g. thread,bdev:0x1). All available tpoints can be found\n", indent);
	fprintf(f, "%sin /include/velk_internal/trace_defs\n", indent);
}

/* Owner types and owners */

void velk_trace_register_owner_type(uint8_t type, char id_prefix)
{
	struct velk_trace_owner_type *owner_type;

	// The type is the index into the owner_type table, and each type may be registered once: the
	// second assert expects a slot still at 0.
	assert(type != OWNER_TYPE_NONE);
	if (g_trace_file == NULL) {
		VELK_LOG_AT_ERROR("trace is not initialized\n");
		return;
	}
	owner_type = &g_trace_file->owner_type[type];
	assert(owner_type->type == 0);
	owner_type->type = type;
	owner_type->id_prefix = id_prefix;
}

/* The caller holds the lock. */
static void _owner_set_description(uint16_t owner_id, const char *description, bool append)
{
	struct velk_trace_owner *owner;
	// Starts out empty, so without append the "%s%s%s" below yields just the new description.
	char old[256] = {};

	// The copy below takes the whole description field, so the field must fit in the buffer.
	assert(sizeof(old) >= g_trace_file->owner_description_size);
	owner = velk_get_trace_owner(g_trace_file, owner_id);
	assert(owner != NULL);
	if (append) {
		// The old text is copied out first because snprintf must not read from the buffer it
		// writes. Appending "q1" to "disk" gives "disk q1"; text beyond the field's size is cut
		// off and still ends in a NUL.
		memcpy(old, owner->description, g_trace_file->owner_description_size);
	}
	snprintf(owner->description, g_trace_file->owner_description_size, "%s%s%s", old,
		 append ? " " : "", description);
}

uint16_t velk_trace_register_owner(uint8_t owner_type, const char *description)
{
	struct velk_trace_owner *owner;
	uint16_t owner_id;

	// Takes the oldest free id and fills in its record. Returns 0 when owner tracing is off or no
	// id is free, and the give-back and append functions accept that 0 and ignore it.
	if (g_owner_ids.ring == NULL) {
		return 0;
	}
	pthread_spin_lock(&g_owner_ids.lock);
	if (g_owner_ids.head == g_owner_ids.tail) {
		pthread_spin_unlock(&g_owner_ids.lock);
		return 0;
	}
	owner_id = g_owner_ids.ring[g_owner_ids.head];
	// Wraps to slot 0 after the last slot; unregistering moves the tail in the same way.
	if (++g_owner_ids.head == g_owner_ids.size) {
		g_owner_ids.head = 0;
	}
	// Marked under the same lock as the ring change, so that a give-back can tell this id from one
	// that is still free.
	g_owner_ids.issued.set(owner_id);
	owner = velk_get_trace_owner(g_trace_file, owner_id);
	owner->tsc = velk_get_ticks();
	owner->type = owner_type;
	_owner_set_description(owner_id, description, false);
	pthread_spin_unlock(&g_owner_ids.lock);
	return owner_id;
}

void velk_trace_unregister_owner(uint16_t owner_id)
{
	// Puts an id back at the tail of the ring. The owner's record is left untouched and is
	// overwritten only when the id is handed out again.
	if (g_owner_ids.ring == NULL || owner_id == 0) {
		return;
	}
	pthread_spin_lock(&g_owner_ids.lock);
	/* Only ids that are out: anything else would corrupt the ring. */
	if (owner_id >= TRACE_FIRST_OWNER_ID && owner_id < g_owner_ids.size &&
	    g_owner_ids.issued.test(owner_id)) {
		// Cleared before the id goes back into the ring, so a second give-back of the same id
		// fails the test above and does nothing.
		g_owner_ids.issued.reset(owner_id);
		g_owner_ids.ring[g_owner_ids.tail] = owner_id;
		if (++g_owner_ids.tail == g_owner_ids.size) {
			g_owner_ids.tail = 0;
		}
	}
	pthread_spin_unlock(&g_owner_ids.lock);
}

void velk_trace_owner_set_description(uint16_t owner_id, const char *description)
{
	if (g_owner_ids.ring == NULL) {
		return;
	}
	pthread_spin_lock(&g_owner_ids.lock);
	_owner_set_description(owner_id, description, false);
	pthread_spin_unlock(&g_owner_ids.lock);
}

void velk_trace_owner_append_description(uint16_t owner_id, const char *description)
{
	// Id 0 is what a failed registration returns, so callers may append without checking for it.
	if (g_owner_ids.ring == NULL || owner_id == 0) {
		return;
	}
	pthread_spin_lock(&g_owner_ids.lock);
	_owner_set_description(owner_id, description, true);
	pthread_spin_unlock(&g_owner_ids.lock);
}

int trace_flags_init(void)
{
	struct velk_trace_register_fn *reg_fn;
	// Read before anything else, so g_trace_file must be set before this function is called.
	uint16_t num_owners = g_trace_file->num_owners;
	int rc;

	// Lets each group register its types, objects and tracepoints, in ascending tgroup_id order.
	// On a first start the ring is still null here, so a callback that registers an owner gets 0.
	for (reg_fn = g_reg_fn_head; reg_fn != NULL; reg_fn = reg_fn->next) {
		reg_fn->reg_fn();
	}

	// The upper bound keeps every id within the issued bitset, the lower one keeps the subtraction
	// for the tail from going below zero.
	assert(num_owners >= TRACE_FIRST_OWNER_ID && num_owners <= VELK_TRACE_NUM_OWNERS);
	g_owner_ids.ring = static_cast<uint16_t *>(calloc(num_owners, sizeof(uint16_t)));
	if (g_owner_ids.ring == NULL) {
		VELK_LOG_AT_ERROR("could not allocate g_owner_ids.ring\n");
		return -ENOMEM;
	}
	g_owner_ids.head = 0;
	// With 1024 owners there are 768 ids, 256 to 1023, in slots 0 to 767. The ring has 1024 slots,
	// so it can never fill up, and head == tail can only mean empty.
	g_owner_ids.tail = num_owners - TRACE_FIRST_OWNER_ID;
	g_owner_ids.size = num_owners;
	g_owner_ids.issued.reset();
	for (uint32_t i = 0; i < g_owner_ids.tail; i++) {
		g_owner_ids.ring[i] = i + TRACE_FIRST_OWNER_ID;
	}

	rc = pthread_spin_init(&g_owner_ids.lock, PTHREAD_PROCESS_PRIVATE);
	if (rc != 0) {
		free(g_owner_ids.ring);
		// A null ring marks owner tracing as off, so no later call uses a lock that failed to
		// initialise.
		g_owner_ids.ring = NULL;
	}
	return rc;
}

void trace_flags_fini(void)
{
	// The ring is also null if start-up failed or this has already run, and then there is no lock
	// to destroy.
	if (g_owner_ids.ring == NULL) {
		return;
	}
	pthread_spin_destroy(&g_owner_ids.lock);
	free(g_owner_ids.ring);
	g_owner_ids.ring = NULL;
}

/* Objects, tracepoint descriptions and relations */

void velk_trace_register_object(uint8_t type, char id_prefix)
{
	struct velk_trace_object *object;

	// The type is the index into the object table; as with owner types, the slot is expected to be
	// unused.
	assert(type != OBJECT_NONE);
	if (g_trace_file == NULL) {
		VELK_LOG_AT_ERROR("trace is not initialized\n");
		return;
	}
	object = &g_trace_file->object[type];
	assert(object->type == 0);
	object->type = type;
	object->id_prefix = id_prefix;
}

static void trace_register_description(const struct velk_trace_tpoint_opts *opts)
{
	struct velk_trace_tpoint *tpoint;
	size_t i, max_name_length;

	assert(opts->tpoint_id < VELK_TRACE_MAX_TPOINT_ID);

	// A length equal to the field size means there is no room for the NUL. The name is only logged
	// here, and the snprintf below stores it cut short.
	if (strnlen(opts->name, sizeof(tpoint->name)) == sizeof(tpoint->name)) {
		VELK_LOG_AT_ERROR("name (%s) too long\n", opts->name);
	}

	// The tracepoint id is the index into the table, so each id has one slot, expected to be
	// unused.
	tpoint = &g_trace_file->tpoint[opts->tpoint_id];
	assert(tpoint->tpoint_id == 0);

	snprintf(tpoint->name, sizeof(tpoint->name), "%s", opts->name);
	tpoint->tpoint_id = opts->tpoint_id;
	tpoint->object_type = opts->object_type;
	tpoint->owner_type = opts->owner_type;
	tpoint->new_object = opts->new_object;

	max_name_length = sizeof(tpoint->args[0].name);
	for (i = 0; i < VELK_TRACE_MAX_ARGS_COUNT; ++i) {
		// The first argument without a name ends the list, so arguments must be given without
		// gaps: names "a", "b", NULL, "c" register two.
		if (!opts->args[i].name || opts->args[i].name[0] == '\0') {
			break;
		}

		switch (opts->args[i].type) {
		case VELK_TRACE_ARGUMENT_INTEGER:
		case VELK_TRACE_ARGUMENT_POINTER:
			/* The writer packs only 4- and 8-byte numbers. */
			assert(opts->args[i].size == 4 || opts->args[i].size == 8);
			break;
		case VELK_TRACE_ARGUMENT_STRING:
			/* Room for the NUL at least. */
			assert(opts->args[i].size > 0);
			break;
		default:
			assert(0 && "invalid trace argument type");
			break;
		}

		if (strnlen(opts->args[i].name, max_name_length) == max_name_length) {
			VELK_LOG_AT_ERROR("argument name (%s) is too long\n", opts->args[i].name);
		}

		snprintf(tpoint->args[i].name, sizeof(tpoint->args[i].name), "%s",
			 opts->args[i].name);
		tpoint->args[i].type = opts->args[i].type;
		tpoint->args[i].size = opts->args[i].size;
	}

	// The loop index is the number of arguments stored, up to VELK_TRACE_MAX_ARGS_COUNT when none
	// is unnamed.
	tpoint->num_args = i;
}

void velk_trace_register_description_ext(const struct velk_trace_tpoint_opts *opts, size_t num_opts)
{
	if (g_trace_file == NULL) {
		VELK_LOG_AT_ERROR("trace is not initialized\n");
		return;
	}
	for (size_t i = 0; i < num_opts; ++i) {
		trace_register_description(&opts[i]);
	}
}

void velk_trace_register_description(const char *name, uint16_t tpoint_id, uint8_t owner_type,
				     uint8_t object_type, uint8_t new_object, uint8_t arg1_type,
				     const char *arg1_name)
{
	// Shorthand for a tracepoint with at most one argument. The zeroed rest of opts ends the
	// argument list after args[0], and a null or empty arg1_name registers no argument at all.
	struct velk_trace_tpoint_opts opts = {};

	opts.name = name;
	opts.tpoint_id = tpoint_id;
	opts.owner_type = owner_type;
	opts.object_type = object_type;
	opts.new_object = new_object;
	opts.args[0].name = arg1_name;
	opts.args[0].type = arg1_type;
	// Eight bytes is one of the two sizes accepted for integers and pointers.
	opts.args[0].size = 8;

	velk_trace_register_description_ext(&opts, 1);
}

void velk_trace_tpoint_register_relation(uint16_t tpoint_id, uint8_t object_type, uint8_t arg_index)
{
	struct velk_trace_tpoint *tpoint;
	uint16_t i;

	// OBJECT_NONE marks a free relation slot, so a relation stored with it would be overwritten by
	// the next one.
	assert(object_type != OBJECT_NONE);
	assert(tpoint_id != OBJECT_NONE);
	/* Past the table lie the header's offsets. */
	assert(tpoint_id < VELK_TRACE_MAX_TPOINT_ID);

	if (g_trace_file == NULL) {
		VELK_LOG_AT_ERROR("trace is not initialized\n");
		return;
	}

	tpoint = &g_trace_file->tpoint[tpoint_id];
	// Takes the first free slot, so relations keep the order in which they were registered. When
	// all slots are taken the new one is logged and dropped.
	for (i = 0; i < VELK_TRACE_MAX_RELATIONS; ++i) {
		if (tpoint->related_objects[i].object_type == OBJECT_NONE) {
			tpoint->related_objects[i].object_type = object_type;
			tpoint->related_objects[i].arg_index = arg_index;
			return;
		}
	}
	VELK_LOG_AT_ERROR("Unable to register new relation for tpoint %u, object %u\n", tpoint_id,
			  object_type);
}

/* Tracing: record packing, groups and masks, owners, descriptions on a heap
 * image of the trace file; the file's lifecycle and user-thread slots on real
 * shared memory. */
#include "velk/env.h"
#include "velk/log.h"
#include "velk/trace.h"
#include "velk_internal/cunit.h"
#include "velk_internal/mock.h"
#include "velk_internal/trace_defs.h"

#include "test/common/capture.h"
#include "test/common/shm.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

/* Log lines: kept for the checks, echoed to standard error in a child that
 * must die, so the parent can read them. */
bool log_has(const char *text)
{
	// Searches everything captured since the last reset, so the text may span several lines, and a
	// line left from an earlier step would match too.
	return strstr(g_log_capture.all, text) != NULL;
}

/* Tracepoint groups. The registry only grows, so every test sees the same
 * four groups once the first test has added them. */
int g_grp3_calls;

void reg_nvme_like(void)
{
	// The argument sizes fix how records are packed. A submit carries 8 + 6 * 4 = 32 bytes and a
	// completion 8 + 3 * 4 = 20, which the writer test relies on when it counts entries.
	static const struct velk_trace_tpoint_opts k_opts[] = {
		{
			.name = "NVME_PCIE_SUBMIT",
			.tpoint_id = TPOINT_NVME_PCIE_SUBMIT,
			.owner_type = OWNER_TYPE_PCIE_QPAIR,
			.object_type = OBJECT_PCIE_REQUEST,
			.new_object = 1,
			.args = {{"ctx", VELK_TRACE_ARGUMENT_POINTER, 8},
				 {"cid", VELK_TRACE_ARGUMENT_INTEGER, 4},
				 {"opc", VELK_TRACE_ARGUMENT_INTEGER, 4},
				 {"dw10", VELK_TRACE_ARGUMENT_POINTER, 4},
				 {"dw11", VELK_TRACE_ARGUMENT_POINTER, 4},
				 {"dw12", VELK_TRACE_ARGUMENT_POINTER, 4},
				 {"qd", VELK_TRACE_ARGUMENT_INTEGER, 4}},
		},
		{
			.name = "NVME_PCIE_COMPLETE",
			.tpoint_id = TPOINT_NVME_PCIE_COMPLETE,
			.owner_type = OWNER_TYPE_PCIE_QPAIR,
			.object_type = OBJECT_PCIE_REQUEST,
			.new_object = 0,
			.args = {{"ctx", VELK_TRACE_ARGUMENT_POINTER, 8},
				 {"cid", VELK_TRACE_ARGUMENT_INTEGER, 4},
				 {"cpl", VELK_TRACE_ARGUMENT_POINTER, 4},
				 {"qd", VELK_TRACE_ARGUMENT_INTEGER, 4}},
		},
	};
	/* From the stack, as the transport does. */
	struct velk_trace_tpoint_opts opts[2];

	// The array is gone once this function returns, so registration has to copy what it needs and
	// may not keep a pointer to it.
	memcpy(opts, k_opts, sizeof(opts));
	velk_trace_register_object(OBJECT_PCIE_REQUEST, 'p');
	velk_trace_register_owner_type(OWNER_TYPE_PCIE_QPAIR, 'q');
	velk_trace_register_description_ext(opts, 2);
}

void reg_count(void)
{
	// Shows how often registration ran. The count grows over the whole run, so a test that checks
	// it must set it to zero first.
	g_grp3_calls++;
}

void reg_nothing(void) {}

// The registry hands back these same objects, so they need static storage. They are added in the
// order 11, 3, 7, 20 to show that the walk sorts by id, and 20 is an id without a mask word of its
// own.
struct velk_trace_register_fn g_grp11 = {"nvme_pcie", TGROUP_NVME_PCIE, reg_nvme_like, NULL};
struct velk_trace_register_fn g_grp3 = {"grp3", 3, reg_count, NULL};
struct velk_trace_register_fn g_grp7 = {"grp7", 7, reg_nothing, NULL};
struct velk_trace_register_fn g_grp20 = {"grp20", 20, reg_nothing, NULL};

void ensure_groups(void)
{
	// A non-empty registry is taken to hold all four groups. Adding them again is not an option,
	// because a duplicate group name aborts the process.
	if (velk_trace_get_first_register_fn() == NULL) {
		velk_trace_add_register_fn(&g_grp11);
		velk_trace_add_register_fn(&g_grp3);
		velk_trace_add_register_fn(&g_grp7);
		velk_trace_add_register_fn(&g_grp20);
	}
}

/* A heap image of the trace file with rings for the given slots. */
struct velk_trace_file *g_image;

// Lays the image out as the header, then one ring per listed slot, then the owner table. For slot
// 2 alone, its ring starts right after the header and the owners start one ring later. With no
// slots the list may be NULL, as it is never read.
void image_create(uint64_t num_entries, const uint32_t *slots, size_t num_slots)
{
	uint64_t ring = velk_get_trace_history_size(num_entries);
	// The last term is the owner table: 16384 records of 128 bytes, or 2097152 bytes.
	uint64_t size = sizeof(struct velk_trace_file) + num_slots * ring + 16384 * 128;

	/* Not calloc: a test may have mocked it. */
	g_image = static_cast<struct velk_trace_file *>(aligned_alloc(64, (size + 63) / 64 * 64));
	VELK_UT_FATAL_CHECK(g_image != NULL);
	// Zero matters here: an lcore_history_offsets value of 0 means that the slot has no ring.
	memset(g_image, 0, size);
	g_image->file_size = size;
	g_image->tsc_rate = 1000000;
	for (size_t i = 0; i < num_slots; i++) {
		// The position in the list decides where a ring lies, not the slot number. The offset must
		// be stored first, because the lookup on the next line goes through it.
		g_image->lcore_history_offsets[slots[i]] = sizeof(struct velk_trace_file) + i * ring;
		struct velk_trace_history *h = velk_get_per_lcore_history(g_image, slots[i]);
		h->lcore = (int)slots[i];
		h->num_entries = num_entries;
	}
	g_image->num_owners = 16384;
	g_image->owner_description_size = 119;
	g_image->owner_offset = sizeof(struct velk_trace_file) + num_slots * ring;
	// From here on the image is the active trace file. heap_teardown detaches it before freeing
	// it.
	g_trace_file = g_image;
}

// Overrides outlive the test that set them. A calloc left returning NULL, or a leftover current
// core, would change the outcome of later tests.
void clear_doubles(void)
{
	ut_override_clear(velk_env_get_current_core);
	ut_override_clear(velk_get_ticks);
	ut_velk_get_ticks = 0;
	ut_override_clear(velk_get_ticks_hz);
	ut_override_clear(calloc);
	ut_override_clear(velk_realloc);
}

void heap_setup(void)
{
	// No image is made here, because some tests first check how the calls behave without a trace
	// file.
	log_capture_reset();
}

void heap_teardown(void)
{
	trace_flags_fini();
	// The active pointer is dropped before the memory is released, so it never refers to a freed
	// image. A test that made no image passes NULL to free, which does nothing.
	g_trace_file = NULL;
	free(g_image);
	g_image = NULL;
	clear_doubles();
}

uint64_t le(const uint8_t *p, size_t n)
{
	uint64_t v = 0;
	// Goes from the highest byte down, so the first byte ends up lowest: f4 f3 gives 0xf3f4. It
	// reads single bytes and needs no alignment, and n may be at most 8 before high bytes are
	// shifted out.
	for (size_t i = n; i > 0; i--) {
		v = v << 8 | p[i - 1];
	}
	return v;
}

// Returns a copy of one ring entry seen as a continuation. The index is a position in the ring,
// not the running counter, so counter value 8 in a ring of 8 is index 0.
struct velk_trace_entry_buffer cont_entry(const struct velk_trace_history *h, uint64_t index)
{
	struct velk_trace_entry_buffer b;
	memcpy(&b, &h->entries[index], sizeof(b));
	return b;
}

/* Groups, masks and the usage text */

const char k_indent[] = "                           ";

// Compares the whole usage text. The caller supplies just the part that changes with the registry:
// the group names, their line breaks and the closing words.
void expect_usage(const char *list_lines)
{
	char buf[2048], expected[2048];
	FILE *f = fmemopen(buf, sizeof(buf), "w");

	VELK_UT_FATAL_CHECK(f != NULL);
	velk_trace_mask_usage(f, "-e");
	// Closing the stream flushes it and ends the buffer with a NUL, so buf may not be read as a
	// string before this.
	fclose(f);
	snprintf(expected, sizeof(expected),
		 " -e, --tpoint-group <group-name>[:<tpoint_mask>]\n"
		 "%sgroup_name - tracepoint group name for velk trace buffers (%s\n"
		 "%stpoint_mask - tracepoint mask for enabling individual tpoints inside\n"
		 "%sa tracepoint group. First tpoint inside a group can be enabled by\n"
		 "%ssetting tpoint_mask to 1 (e.g. bdev:0x1). Groups and masks can be\n"
		 "%scombined (e.g. thread,bdev:0x1). All available tpoints can be found\n"
		 "%sin /include/velk_internal/trace_defs\n",
		 k_indent, list_lines, k_indent, k_indent, k_indent, k_indent, k_indent);
	CU_ASSERT_STRING_EQUAL(buf, expected);
}

/* Runs first: the registry is still empty. */
void test_group_registry_and_usage(void)
{
	char list[128];

	VELK_UT_FATAL_CHECK(velk_trace_get_first_register_fn() == NULL);
	/* 86 + 5 fits the line */
	expect_usage("all).");

	velk_trace_add_register_fn(&g_grp11);
	/* 97 + 5 does not */
	snprintf(list, sizeof(list), "nvme_pcie, \n%sall).", k_indent);
	// The text before the list is 86 columns wide and "nvme_pcie, " adds 11. So 91 columns stayed
	// on one line above, while 102 are broken here.
	expect_usage(list);

	velk_trace_add_register_fn(&g_grp3);
	velk_trace_add_register_fn(&g_grp7);
	velk_trace_add_register_fn(&g_grp20);
	/* 98 + 11 wraps before the name */
	snprintf(list, sizeof(list), "grp3, grp7, \n%snvme_pcie, grp20, all).", k_indent);
	// "grp3, " and "grp7, " bring the 86 columns to 98, and the 11 of "nvme_pcie, " no longer fit.
	// The list follows the group ids, not the order in which the groups were added.
	expect_usage(list);
	// The closing NULL makes the loop check that the walk ends after the fourth group. If it ends
	// early, the loop keeps comparing NULL and does not ask for a successor of nothing.
	const struct velk_trace_register_fn *order[] = {&g_grp3, &g_grp7, &g_grp11, &g_grp20, NULL};
	struct velk_trace_register_fn *r = velk_trace_get_first_register_fn();
	for (const auto *want : order) {
		CU_ASSERT_PTR_EQUAL(r, want);
		r = r != NULL ? velk_trace_get_next_register_fn(r) : NULL;
	}

	const struct {
		const char *name;
		uint64_t mask;
	} names[] = {
		{"all", 0x100888}, {"nvme_pcie", 0x800}, {"NVME_PCIE", 0}, {"ALL", 0}, {"nvme", 0},
	};
	// A group's mask has the bit of its id: 0x800 is 1 << 11, and "all" is bits 3, 7, 11 and 20,
	// or 0x100888. Names match in full and by case, and an unknown name gives 0.
	for (const auto &n : names) {
		CU_ASSERT_EQUAL(velk_trace_create_tpoint_group_mask(n.name), n.mask);
	}
}

void test_masks(void)
{
	ensure_groups();
	/* no file: reading tests the id first, set and clear the file first */
	CU_ASSERT_EQUAL(velk_trace_enable_tpoint_group("nvme_pcie"), -1);
	CU_ASSERT_EQUAL(velk_trace_get_tpoint_mask(3), 0);
	CU_ASSERT_EQUAL(velk_trace_get_tpoint_group_mask(), 0);
	CU_ASSERT_EQUAL(g_log_capture.all_len, 0);
	CU_ASSERT_EQUAL(velk_trace_get_tpoint_mask(16), 0);
	CU_ASSERT_STRING_EQUAL(g_log_capture.all, "invalid group ID 16\n");
	log_capture_reset();
	velk_trace_set_tpoints(16, 1);
	velk_trace_set_tpoint_group_mask(1);
	CU_ASSERT_STRING_EQUAL(g_log_capture.all, "trace is not initialized\ntrace is not initialized\n");

	// Masks live in the header, so an image without rings is enough.
	image_create(1, NULL, 0);
	log_capture_reset();
	CU_ASSERT_EQUAL(velk_trace_enable_tpoint_group("nvme_pcie"), 0);
	// Enabling a group switches on all 64 of its tracepoints. The group mask then shows bit 11
	// because that word is not zero.
	CU_ASSERT_EQUAL(g_image->tpoint_mask[11], UINT64_MAX);
	CU_ASSERT_EQUAL(velk_trace_get_tpoint_group_mask(), 0x800);
	CU_ASSERT_EQUAL(velk_trace_disable_tpoint_group("nvme_pcie"), 0);
	CU_ASSERT_EQUAL(g_image->tpoint_mask[11], 0);
	CU_ASSERT_EQUAL(velk_trace_enable_tpoint_group("NVME_PCIE"), -1);

	velk_trace_set_tpoints(3, 0x5);
	velk_trace_clear_tpoints(3, 0x1);
	// Single tracepoints can be cleared: 0x5 without 0x1 leaves 0x4. Clearing the group afterwards
	// empties the whole word, this remaining bit included.
	CU_ASSERT_EQUAL(velk_trace_get_tpoint_mask(3), 0x4);
	velk_trace_clear_tpoint_group_mask(1ULL << 3);
	CU_ASSERT_EQUAL(velk_trace_get_tpoint_mask(3), 0);
	/* group 20 has no mask word */
	velk_trace_set_tpoint_group_mask(1ULL << 20);
	CU_ASSERT_EQUAL(velk_trace_enable_tpoint_group("grp20"), 0);
	// Enabling group 20 reports success yet may not store anything, so each mask word is checked
	// for a stray write.
	for (uint64_t word : g_image->tpoint_mask) {
		CU_ASSERT_EQUAL(word, 0);
	}
	CU_ASSERT_EQUAL(velk_trace_enable_tpoint_group("all"), 0);
	// Bit 20 of the "all" mask is dropped for lack of a mask word, so 0x100888 reads back as
	// 0x888.
	CU_ASSERT_EQUAL(velk_trace_get_tpoint_group_mask(), 0x888);
	CU_ASSERT_EQUAL(g_log_capture.all_len, 0);
	velk_trace_set_tpoints(16, 1);
	CU_ASSERT_STRING_EQUAL(g_log_capture.all, "invalid group ID 16\n");
}

/* Record writer */

int g_evaluated;

// Passes its value through and counts the call, which shows whether the recording macro evaluated
// its arguments. The counter is not reset, so test_writer_records can expect the totals 0, 1 and
// 2.
uint32_t counted(uint32_t v)
{
	g_evaluated++;
	return v;
}

void record_submit(uint64_t ctx)
{
	// The argument types must match the registered sizes, one 8-byte value and six of 4 bytes.
	// Each byte of the 4-byte values is different, so a swapped or misplaced byte shows.
	velk_trace_record_if_enabled(TPOINT_NVME_PCIE_SUBMIT, 0x0102, 0, 0xabcdef, 7, ctx,
				     counted(0xa1a2a3a4), (uint32_t)0xb1b2b3b4, (uint32_t)0xc1c2c3c4,
				     (uint32_t)0xd1d2d3d4, (uint32_t)0xe1e2e3e4, (uint32_t)0xf1f2f3f4);
}

void test_writer_records(void)
{
	static const uint32_t slots[] = {2};
	ensure_groups();
	// The image must exist before trace_flags_init, because the group callbacks write their
	// descriptions into the active file. The single ring is at slot 2, and the core override below
	// steers records there.
	image_create(8, slots, 1);
	VELK_UT_FATAL_CHECK(trace_flags_init() == 0);
	velk_trace_register_description("NOARG", 5, 0, 0, 0, 0, NULL);
	struct velk_trace_history *h = velk_get_per_lcore_history(g_image, 2);
	ut_override_set(velk_env_get_current_core, 2);
	ut_velk_get_ticks = 4242;

	/* disabled: no argument evaluated, nothing counted */
	record_submit(1);
	CU_ASSERT_EQUAL(g_evaluated, 0);
	CU_ASSERT_EQUAL(h->next_entry, 0);
	CU_ASSERT_EQUAL(h->tpoint_count[TPOINT_NVME_PCIE_SUBMIT], 0);

	// Bits 0 and 1 are the submit and completion tracepoints. Submit has id 704 = 11 * 64 + 0,
	// which is bit 0 in the word of group 11.
	velk_trace_set_tpoints(TGROUP_NVME_PCIE, 0x3);
	record_submit(0x1122334455667788);
	CU_ASSERT_EQUAL(g_evaluated, 1);
	// The 32 argument bytes split into 8 in the first entry, 22 in a continuation and 2 in
	// another, so one record takes three entries. next_entry counts entries, while tpoint_count
	// counts records.
	CU_ASSERT_EQUAL(h->next_entry, 3);
	CU_ASSERT_EQUAL(h->tpoint_count[TPOINT_NVME_PCIE_SUBMIT], 1);
	const struct velk_trace_entry *e = &h->entries[0];
	CU_ASSERT_EQUAL(e->tsc, 4242);
	CU_ASSERT_EQUAL(e->tpoint_id, TPOINT_NVME_PCIE_SUBMIT);
	CU_ASSERT_EQUAL(e->owner_id, 0x0102);
	CU_ASSERT_EQUAL(e->size, 0);
	CU_ASSERT_EQUAL(e->object_id, 0xabcdef);
	CU_ASSERT_EQUAL(le(e->args, 8), 0x1122334455667788);
	struct velk_trace_entry_buffer c1 = cont_entry(h, 1), c2 = cont_entry(h, 2);
	CU_ASSERT(c1.tsc == 4242 && c2.tsc == 4242);
	// Continuations carry an id just past the valid ones, and repeat the tick of the entry they
	// belong to.
	CU_ASSERT(c1.tpoint_id == VELK_TRACE_MAX_TPOINT_ID && c2.tpoint_id == VELK_TRACE_MAX_TPOINT_ID);
	const uint64_t words[] = {0xa1a2a3a4, 0xb1b2b3b4, 0xc1c2c3c4, 0xd1d2d3d4, 0xe1e2e3e4};
	for (size_t i = 0; i < 5; i++) {
		CU_ASSERT_EQUAL(le(c1.data + 4 * i, 4), words[i]);
	}
	// Five words fill bytes 0 to 19 of the first continuation, which leaves room for half of the
	// sixth. Of 0xf1f2f3f4 the low half lands here and the high half starts the second
	// continuation.
	CU_ASSERT_EQUAL(le(c1.data + 20, 2), 0xf3f4);
	CU_ASSERT_EQUAL(le(c2.data, 2), 0xf1f2);

	/* the completion shape: one continuation; a given tick is kept */
	_velk_trace_record(99, TPOINT_NVME_PCIE_COMPLETE, 1, 0, 2, 4, (uint64_t)0x55, (uint32_t)0x66,
			   (uint32_t)0x77, (uint32_t)0x88);
	// Of the 20 argument bytes, 8 sit in the first entry and 12 in one continuation, so the
	// counter goes from 3 to 5.
	CU_ASSERT_EQUAL(h->next_entry, 5);
	CU_ASSERT_EQUAL(h->entries[3].tsc, 99);
	CU_ASSERT_EQUAL(le(h->entries[3].args, 8), 0x55);
	struct velk_trace_entry_buffer c = cont_entry(h, 4);
	CU_ASSERT(c.tpoint_id == VELK_TRACE_MAX_TPOINT_ID && c.tsc == 99);
	CU_ASSERT(le(c.data, 4) == 0x66 && le(c.data + 4, 4) == 0x77 && le(c.data + 8, 4) == 0x88);

	/* no arguments: one entry */
	_velk_trace_record(0, 5, 7, 9, 0xabc, 0);
	CU_ASSERT_EQUAL(h->next_entry, 6);
	CU_ASSERT(h->entries[5].tpoint_id == 5 && h->entries[5].owner_id == 7 &&
		  h->entries[5].size == 9 && h->entries[5].object_id == 0xabc);

	/* counter values 6, 7 and then 8, which is entry 0 again */
	record_submit(0x99);
	// The counter itself does not wrap, it goes on to 9. With 8 entries, value 8 falls on index 0
	// and overwrites the start of the oldest record with this record's second continuation.
	CU_ASSERT_EQUAL(h->next_entry, 9);
	CU_ASSERT_EQUAL(le(h->entries[6].args, 8), 0x99);
	CU_ASSERT_EQUAL(h->entries[0].tpoint_id, VELK_TRACE_MAX_TPOINT_ID);
	CU_ASSERT_EQUAL(le(cont_entry(h, 0).data, 2), 0xf1f2);
	CU_ASSERT_EQUAL(h->tpoint_count[TPOINT_NVME_PCIE_SUBMIT], 2);

	/* tracing off: not evaluated either */
	g_trace_file = NULL;
	record_submit(1);
	CU_ASSERT_EQUAL(g_evaluated, 2);
}

void test_writer_strings(void)
{
	static const uint32_t slots[] = {0};
	struct velk_trace_tpoint_opts opts = {};
	image_create(4, slots, 1);
	opts.name = "STR";
	opts.tpoint_id = 9;
	opts.args[0] = {"text", VELK_TRACE_ARGUMENT_STRING, 16};
	opts.args[1] = {"num", VELK_TRACE_ARGUMENT_INTEGER, 4};
	velk_trace_register_description_ext(&opts, 1);
	struct velk_trace_history *h = velk_get_per_lcore_history(g_image, 0);
	// The fill makes visible which bytes the writer leaves alone.
	memset(h->entries, 0xee, 4 * sizeof(struct velk_trace_entry));
	ut_override_set(velk_env_get_current_core, 0);

	_velk_trace_record(1, 9, 0, 0, 0, 2, "abc", (uint32_t)0x01020304);
	// The 16-byte text field puts its first 8 bytes in the first entry: "abc" and its NUL are
	// stored, and the four bytes after them keep the fill.
	const uint8_t first[8] = {'a', 'b', 'c', 0, 0xee, 0xee, 0xee, 0xee};
	CU_ASSERT(memcmp(h->entries[0].args, first, 8) == 0);
	struct velk_trace_entry_buffer c = cont_entry(h, 1);
	uint8_t rest[22];
	memset(rest, 0xee, sizeof(rest));
	// Bytes 0 to 7 here are the second half of the text field. Its last byte is set to NUL even
	// for a short text, the seven before it stay unwritten, and the integer follows at byte 8, low
	// byte first.
	rest[7] = 0; /* the field's last byte */
	rest[8] = 4, rest[9] = 3, rest[10] = 2, rest[11] = 1;
	CU_ASSERT(memcmp(c.data, rest, sizeof(rest)) == 0);

	/* cut to 15 characters and a NUL */
	_velk_trace_record(1, 9, 0, 0, 0, 2, "ABCDEFGHIJKLMNOPQRST", (uint32_t)0);
	// Two records of two entries each just fill the ring of 4, so neither overwrites the other.
	CU_ASSERT_EQUAL(h->next_entry, 4);
	CU_ASSERT(memcmp(h->entries[2].args, "ABCDEFGH", 8) == 0);
	c = cont_entry(h, 3);
	CU_ASSERT(memcmp(c.data, "IJKLMNO", 8) == 0);
}

void test_writer_without_ring(void)
{
	static const uint32_t slots[] = {0};
	image_create(4, slots, 1);
	velk_trace_register_description("NOARG", 5, 0, 0, 0, 0, NULL);
	// Tracepoint 5 is bit 5 of group 0. It has to be enabled, or the calls below would stop at the
	// mask and never get as far as looking for a ring.
	velk_trace_set_tpoints(0, 1ULL << 5);
	struct velk_trace_history *h = velk_get_per_lcore_history(g_image, 0);

	/* a core without a ring, then no core and no registration */
	ut_override_queue(velk_env_get_current_core, 1);
	velk_trace_record_if_enabled(5, 0, 0, 0, 0);
	velk_trace_record_if_enabled(5, 0, 0, 0, 0);
	// Neither call may fall back to slot 0, the one slot that has a ring.
	CU_ASSERT(h->next_entry == 0 && h->tpoint_count[5] == 0);
	CU_ASSERT_PTR_NULL(velk_get_per_lcore_history(g_image, 1));
	CU_ASSERT_PTR_NULL(velk_get_per_lcore_history(g_image, 1024));
}

/* Owners */

void test_owner_ids(void)
{
	image_create(1, NULL, 0);
	// Until trace_flags_init has run there are no ids to hand out. Registering returns 0, which
	// stands for no owner, and the other owner calls must simply come back.
	CU_ASSERT_EQUAL(velk_trace_register_owner(3, "off"), 0);
	velk_trace_unregister_owner(256);
	velk_trace_owner_set_description(256, "off");
	velk_trace_owner_append_description(256, "off");

	VELK_UT_FATAL_CHECK(trace_flags_init() == 0);
	/* ids that are not out are ignored: no id comes twice */
	velk_trace_unregister_owner(256);
	// Both ids lie outside the range handed out. Had any of these releases been accepted, the
	// drain below would meet an extra or repeated id.
	velk_trace_unregister_owner(20000);
	velk_trace_unregister_owner(0);
	ut_velk_get_ticks = 31;
	// Ids start at 256. The type is stored as given, although no owner type 77 was registered.
	CU_ASSERT_EQUAL(velk_trace_register_owner(77, "first"), 256);
	CU_ASSERT_EQUAL(velk_trace_register_owner(3, "second"), 257);
	struct velk_trace_owner *o = velk_get_trace_owner(g_image, 256);
	CU_ASSERT(o->tsc == 31 && o->type == 77 && strcmp(o->description, "first") == 0);
	velk_trace_unregister_owner(256);
	velk_trace_unregister_owner(256);
	// The released 256 does not come back at once. It waits behind the ids never used so far, so
	// the next one is 258.
	CU_ASSERT_EQUAL(velk_trace_register_owner(3, ""), 258);

	/* drain: 259 to 16383, then 256 once, then none */
	bool in_order = true;
	for (uint32_t want = 259; want < 16384; want++) {
		// The results are gathered into one flag, so the 16125 steps make a single check.
		in_order &= velk_trace_register_owner(3, "") == want;
	}
	CU_ASSERT(in_order);
	// Although 256 was released twice it comes out once, and after it the pool is empty and
	// returns 0.
	CU_ASSERT_EQUAL(velk_trace_register_owner(3, ""), 256);
	CU_ASSERT_EQUAL(velk_trace_register_owner(3, ""), 0);

	velk_trace_unregister_owner(300);
	velk_trace_unregister_owner(300);
	velk_trace_unregister_owner(100);
	velk_trace_unregister_owner(16384);
	// Of the four releases one counts. The second release of 300 is a repeat, and 100 and 16384
	// lie below and above the valid range.
	CU_ASSERT_EQUAL(velk_trace_register_owner(3, ""), 300);
	CU_ASSERT_EQUAL(velk_trace_register_owner(3, ""), 0);

	// A second shutdown must be harmless, since heap_teardown calls it once more after this test.
	trace_flags_fini();
	trace_flags_fini();
	CU_ASSERT_EQUAL(velk_trace_register_owner(3, ""), 0);

	// Slot 16383 is the last, and its address shows the 128-byte step between owner records. The
	// next index has no record and gives NULL.
	CU_ASSERT_PTR_EQUAL(velk_get_trace_owner(g_image, 16383),
			    (char *)g_image + g_image->owner_offset + 16383 * 128);
	CU_ASSERT_PTR_NULL(velk_get_trace_owner(g_image, 16384));
}

void test_owner_descriptions(void)
{
	char long_text[201], cut[119];
	image_create(1, NULL, 0);
	VELK_UT_FATAL_CHECK(trace_flags_init() == 0);

	uint16_t id = velk_trace_register_owner(3, "abc");
	velk_trace_owner_append_description(id, "def");
	// Appending puts a space between the old text and the new one. It does so after an empty
	// description too, which gives " def" below.
	CU_ASSERT_STRING_EQUAL(velk_get_trace_owner(g_image, id)->description, "abc def");
	velk_trace_owner_set_description(id, "");
	velk_trace_owner_append_description(id, "def");
	CU_ASSERT_STRING_EQUAL(velk_get_trace_owner(g_image, id)->description, " def");

	memset(long_text, 'x', 200);
	long_text[200] = '\0';
	// The field has 119 bytes, so 118 of the 200 characters are kept before the NUL. Once it is
	// full, appending changes nothing.
	memcpy(cut, long_text, 118);
	cut[118] = '\0';
	velk_trace_owner_set_description(id, long_text);
	CU_ASSERT_STRING_EQUAL(velk_get_trace_owner(g_image, id)->description, cut);
	velk_trace_owner_append_description(id, "more");
	CU_ASSERT_STRING_EQUAL(velk_get_trace_owner(g_image, id)->description, cut);

	/* slot 0 can be set, not appended to */
	velk_trace_owner_set_description(0, "zero");
	velk_trace_owner_append_description(0, "more");
	CU_ASSERT_STRING_EQUAL(velk_get_trace_owner(g_image, 0)->description, "zero");
}

void test_flags_init_allocation_failure(void)
{
	ensure_groups();
	image_create(1, NULL, 0);
	// Earlier tests have already run the callbacks, so the count must start from zero here.
	g_grp3_calls = 0;
	ut_override_set(calloc, NULL);
	CU_ASSERT_EQUAL(trace_flags_init(), -ENOMEM);
	ut_override_clear(calloc);
	CU_ASSERT_STRING_EQUAL(g_log_capture.all, "could not allocate g_owner_ids.ring\n");
	CU_ASSERT_EQUAL(g_grp3_calls, 1);
	/* the groups ran anyway */
	CU_ASSERT_EQUAL(g_image->tpoint[TPOINT_NVME_PCIE_SUBMIT].tpoint_id, TPOINT_NVME_PCIE_SUBMIT);
	// Without the id ring, owner registration goes on answering 0, while the tracepoint
	// descriptions checked above are in place.
	CU_ASSERT_EQUAL(velk_trace_register_owner(3, ""), 0);
}

/* Objects, descriptions and relations */

void test_descriptions(void)
{
	static const struct {
		uint16_t id;
		const char *name;
		// The types and sizes run in parallel with the argument names below. In the types, 1 is a
		// pointer and 0 an integer, and the first num_args places are the ones compared.
		uint8_t new_object, num_args, types[7], sizes[7];
	} transport[] = {
		{TPOINT_NVME_PCIE_SUBMIT, "NVME_PCIE_SUBMIT", 1, 7, {1, 0, 0, 1, 1, 1, 0}, {8, 4, 4, 4, 4, 4, 4}},
		{TPOINT_NVME_PCIE_COMPLETE, "NVME_PCIE_COMPLETE", 0, 4, {1, 0, 1, 0}, {8, 4, 4, 4}},
	};
	const char *arg_names[2][7] = {{"ctx", "cid", "opc", "dw10", "dw11", "dw12", "qd"},
				       {"ctx", "cid", "cpl", "qd"}};

	ensure_groups();
	/* no file: one line per call */
	struct velk_trace_tpoint_opts two[2] = {};
	// Two descriptions are passed in one call, yet a single line is expected: the file is tested
	// once per call and not per description.
	velk_trace_register_description_ext(two, 2);
	velk_trace_register_object(3, 'p');
	velk_trace_tpoint_register_relation(9, 3, 0);
	CU_ASSERT_STRING_EQUAL(g_log_capture.all, "trace is not initialized\ntrace is not initialized\n"
				      "trace is not initialized\n");

	image_create(1, NULL, 0);
	log_capture_reset();
	// This runs the group callbacks, and the objects, owner types and tracepoints checked next
	// come from reg_nvme_like.
	VELK_UT_FATAL_CHECK(trace_flags_init() == 0);
	CU_ASSERT_EQUAL(g_log_capture.all_len, 0);
	CU_ASSERT(g_image->object[3].type == 3 && g_image->object[3].id_prefix == 'p');
	CU_ASSERT(g_image->owner_type[3].type == 3 && g_image->owner_type[3].id_prefix == 'q');
	for (size_t t = 0; t < 2; t++) {
		const struct velk_trace_tpoint *tp = &g_image->tpoint[transport[t].id];
		CU_ASSERT_STRING_EQUAL(tp->name, transport[t].name);
		CU_ASSERT(tp->tpoint_id == transport[t].id && tp->owner_type == 3 &&
			  tp->object_type == 3 && tp->new_object == transport[t].new_object);
		// Fatal, because the loop below uses this count as its bound and the expected arrays have
		// just 7 places.
		CU_ASSERT_EQUAL_FATAL(tp->num_args, transport[t].num_args);
		for (size_t i = 0; i < tp->num_args; i++) {
			CU_ASSERT_STRING_EQUAL(tp->args[i].name, arg_names[t][i]);
			CU_ASSERT(tp->args[i].type == transport[t].types[i] &&
				  tp->args[i].size == transport[t].sizes[i]);
		}
	}

	/* names at and past their fields' width */
	struct velk_trace_tpoint_opts opts = {};
	opts.name = "ABCDEFGHIJKLMNOPQRSTUVW"; /* 23 */
	opts.tpoint_id = 1;
	opts.args[0] = {"abcdefghijklm", VELK_TRACE_ARGUMENT_STRING, 1}; /* 13 */
	opts.args[1] = {"abcdefghijklmn", VELK_TRACE_ARGUMENT_INTEGER, 8}; /* 14 */
	// An empty name ends the argument list. Its type 9 is not looked at, and the named argument
	// after it is dropped, so num_args is 2.
	opts.args[2] = {"", 9, 2};
	opts.args[3] = {"ignored", 9, 2};
	log_capture_reset();
	velk_trace_register_description_ext(&opts, 1);
	CU_ASSERT_STRING_EQUAL(g_log_capture.all, "argument name (abcdefghijklmn) is too long\n");
	CU_ASSERT_STRING_EQUAL(g_image->tpoint[1].name, "ABCDEFGHIJKLMNOPQRSTUVW");
	CU_ASSERT_STRING_EQUAL(g_image->tpoint[1].args[0].name, "abcdefghijklm");
	// The 14-character name is reported and cut to 13, but the argument is still registered.
	CU_ASSERT_STRING_EQUAL(g_image->tpoint[1].args[1].name, "abcdefghijklm");
	CU_ASSERT_EQUAL(g_image->tpoint[1].num_args, 2);

	opts.name = "ABCDEFGHIJKLMNOPQRSTUVWX"; /* 24 */
	opts.tpoint_id = 2;
	// All eight arguments are named, so no empty name ends the list and the count must stop at 8
	// by itself.
	for (int i = 0; i < 8; i++) {
		opts.args[i] = {"a", VELK_TRACE_ARGUMENT_POINTER, 4};
	}
	log_capture_reset();
	velk_trace_register_description_ext(&opts, 1);
	CU_ASSERT_STRING_EQUAL(g_log_capture.all, "name (ABCDEFGHIJKLMNOPQRSTUVWX) too long\n");
	CU_ASSERT_STRING_EQUAL(g_image->tpoint[2].name, "ABCDEFGHIJKLMNOPQRSTUVW");
	CU_ASSERT_EQUAL(g_image->tpoint[2].num_args, 8);

	/* the one-argument form: always 8 bytes; no name, no argument */
	velk_trace_register_description("ONE", 3, 1, 2, 0, VELK_TRACE_ARGUMENT_INTEGER, "v");
	velk_trace_register_description("NONE", 4, 1, 2, 0, VELK_TRACE_ARGUMENT_INTEGER, NULL);
	CU_ASSERT(g_image->tpoint[3].num_args == 1 && g_image->tpoint[3].args[0].size == 8);
	CU_ASSERT_EQUAL(g_image->tpoint[4].num_args, 0);

	/* sixteen relations fit, the seventeenth is refused */
	log_capture_reset();
	// Indexes 0 to 15 fill the table. Index 16 is logged and dropped, leaving the first and last
	// entries as they were.
	for (uint8_t i = 0; i < 17; i++) {
		velk_trace_tpoint_register_relation(TPOINT_NVME_PCIE_SUBMIT, 3, i);
	}
	const struct velk_trace_tpoint *tp = &g_image->tpoint[TPOINT_NVME_PCIE_SUBMIT];
	CU_ASSERT(tp->related_objects[0].arg_index == 0 && tp->related_objects[15].arg_index == 15 &&
		  tp->related_objects[15].object_type == 3);
	CU_ASSERT_STRING_EQUAL(g_log_capture.all, "Unable to register new relation for tpoint 704, object 3\n");
}

/* Registration faults that stop the process */

void die_group_id_64(void)
{
	static struct velk_trace_register_fn big = {"big", 64, reg_nothing, NULL};
	// This runs in a child process, so the log line must go to standard error for the parent to
	// see it. The parent's own registry is not changed.
	g_log_capture.echo = true;
	velk_trace_add_register_fn(&big);
}

void die_group_duplicate_name(void)
{
	// The id 12 is unused, so the repeated name alone causes the abort. The parent must have added
	// g_grp11 before the child starts, which ensure_groups takes care of.
	static struct velk_trace_register_fn dup = {"nvme_pcie", 12, reg_nothing, NULL};
	g_log_capture.echo = true;
	velk_trace_add_register_fn(&dup);
}

void die_relation_beyond_table(void)
{
	// Index 1024 is one past the last tracepoint. The expected text is the asserted condition
	// itself, so no log echo is needed.
	velk_trace_tpoint_register_relation(1024, 3, 0);
}

void die_argument_size(void)
{
	struct velk_trace_tpoint_opts opts = {};
	opts.name = "BAD";
	opts.tpoint_id = 6;
	// An integer argument must be 4 or 8 bytes wide, so 2 trips the assertion.
	opts.args[0] = {"n", VELK_TRACE_ARGUMENT_INTEGER, 2};
	velk_trace_register_description_ext(&opts, 1);
}

void test_registration_faults_stop(void)
{
	static const struct {
		void (*fn)(void);
		const char *text;
	} rows[] = {
		{die_group_id_64, "illegal tgroup_id 64 for tpoint group big\n"},
		{die_group_duplicate_name, "name nvme_pcie is duplicated between groups with ids 12 and 11\n"},
		{die_relation_beyond_table, "tpoint_id < VELK_TRACE_MAX_TPOINT_ID"},
		{die_argument_size, "opts->args[i].size == 4 || opts->args[i].size == 8"},
	};
	char err[4096];

	ensure_groups();
	// Without a file the relation and description calls log a line and return, and would never get
	// to their assertions.
	image_create(1, NULL, 0);
	for (const auto &row : rows) {
		// Every row gets its own child, so one abort does not keep the other faults from being
		// tried.
		CU_ASSERT_EQUAL(run_in_child(row.fn, err, sizeof(err)), SIGABRT);
		CU_ASSERT_PTR_NOT_NULL(strstr(err, row.text));
	}
}

/* Real shared memory */

char g_names[8][64];
// Number of names handed out in the current test. Teardown unlinks this many, and setup starts
// again at 0, so later tests reuse the same names.
int g_num_names;

const char *shm_name_new(void)
{
	VELK_UT_FATAL_CHECK(g_num_names < 8);
	char *name = g_names[g_num_names++];
	// The process id keeps parallel runs apart. The number starts at 1 because the count has
	// already gone up.
	snprintf(name, sizeof(g_names[0]), "/velk_ut_trace.%d.%d", (int)getpid(), g_num_names);
	// Removes an object left by an earlier process that had the same id and did not clean up.
	shm_unlink(name);
	return name;
}

// Also fills st for the caller. On false its contents are not to be used, since the object may not
// exist.
bool shm_exists(const char *name, struct stat *st)
{
	int fd = shm_open(name, O_RDONLY, 0);
	if (fd < 0) {
		return false;
	}
	bool ok = fstat(fd, st) == 0;
	close(fd);
	return ok;
}

void shm_setup(void)
{
	ensure_groups();
	log_capture_reset();
	g_num_names = 0;
}

void shm_teardown(void)
{
	// Cleanup comes first to detach the file. It keeps a file that holds records, so the names are
	// unlinked afterwards in any case.
	velk_trace_cleanup();
	for (int i = 0; i < g_num_names; i++) {
		shm_unlink(g_names[i]);
	}
	free_cores();
	clear_doubles();
}

/* Refusals that create nothing; runs before any real initialisation. */
void test_init_refusals(void)
{
	char long_name[66];

	// Zero entries means that tracing is off. That counts as success, but no file is made and the
	// calls for user threads answer -ENOMEM.
	CU_ASSERT_EQUAL(velk_trace_init("/velk_ut_trace.none", 0, 1), 0);
	CU_ASSERT_PTR_NULL(g_trace_file);
	CU_ASSERT_EQUAL(velk_trace_register_user_thread(), -ENOMEM);
	CU_ASSERT_EQUAL(velk_trace_unregister_user_thread(), -ENOMEM);
	CU_ASSERT_STRING_EQUAL(trace_get_shm_name(), "");

	long_name[0] = '/';
	memset(long_name + 1, 'n', 63);
	// A slash and 63 letters make 64 characters, one more than the limit.
	long_name[64] = '\0';
	const char *name = shm_name_new();
	const struct {
		uint32_t cores;
		const char *name;
		uint64_t num_entries;
		uint32_t num_threads;
		// Slot 0 is not given to user threads, so 1023 is their maximum even without cores, and 4
		// cores with 1021 threads exceed the 1024 slots by one. At 32 bytes an entry, 2^59 entries
		// come to 2^64 bytes. With 2^57 a ring takes 2^62, but two cores and a thread need three,
		// which is more than a signed 64-bit size can hold.
		const char *log;
	} rows[] = {
		{0, name, 16, 1024,
		 "cannot alloc trace entries for 1024 user threads\nsupported maximum 1023 threads\n"},
		{4, name, 16, 1021, "user threads overlap with the threads on dedicated cpus\n"},
		{1025, name, 16, 0, "core 1024 is beyond the 1024 trace slots\n"},
		{0, long_name, 16, 1, "is too long (at most 63 characters)\n"},
		{0, name, 1ULL << 59, 1, "trace file size overflows\n"},
		{2, name, 1ULL << 57, 1, "trace file size overflows\n"},
		{0, "/velk_ut_trace/bad", 16, 1, "could not shm_open velk_trace\nerrno=22 Invalid argument\n"},
	};
	for (const auto &row : rows) {
		struct stat st;
		if (row.cores != 0) {
			// The cores must be set up before the init call that counts them. They are freed at
			// the end of each row so the next one starts without any.
			allocate_cores(row.cores);
		}
		log_capture_reset();
		CU_ASSERT_EQUAL(velk_trace_init(row.name, row.num_entries, row.num_threads), 1);
		CU_ASSERT(log_has(row.log));
		CU_ASSERT_PTR_NULL(g_trace_file);
		CU_ASSERT(!shm_exists(row.name, &st));
		CU_ASSERT_EQUAL(velk_trace_register_user_thread(), -ENOMEM);
		free_cores();
	}

	// This name did not come from shm_name_new, so teardown does not know it.
	shm_unlink(long_name);

	// Makes the allocation of the thread bit array fail, which init must report without going on.
	ut_override_set(velk_realloc, NULL);
	log_capture_reset();
	CU_ASSERT_EQUAL(velk_trace_init(name, 16, 1), 1);
	CU_ASSERT_STRING_EQUAL(g_log_capture.all, "could not create bit array for threads\n");
}

void test_init_layout_and_cleanup(void)
{
	if (!shm_usable("shared-memory tests")) {
		return;
	}
	const struct {
		uint32_t cores, threads;
		uint32_t slots[4];
	} rows[] = {
		{0, 1, {1}},
		{2, 2, {0, 1, 2, 3}},
	};
	// The sizes are written as numbers and not with sizeof, so a change to a structure in the file
	// format fails here. For 16 entries a ring is 8216 + 512 = 8728 bytes.
	const uint64_t n = 16, ring = 8216 + 32 * n;
	ut_override_set(velk_get_ticks_hz, 2500000);

	for (const auto &row : rows) {
		const char *name = shm_name_new();
		uint32_t nslots = row.cores + row.threads;
		// One ring gives 220320 + 8728 + 2097152 = 2326200 bytes, and the row with four rings
		// gives 2352384.
		uint64_t want_size = 220320 + nslots * ring + 16384 * 128;
		struct stat st;

		if (row.cores != 0) {
			allocate_cores(row.cores);
		}
		VELK_UT_FATAL_CHECK(velk_trace_init(name, n, row.threads) == 0);
		CU_ASSERT_STRING_EQUAL(trace_get_shm_name(), name);
		struct velk_trace_file *f = g_trace_file;
		VELK_UT_FATAL_CHECK(f != NULL && shm_exists(name, &st));
		CU_ASSERT_EQUAL(st.st_mode & 0777, 0600);
		CU_ASSERT_EQUAL((uint64_t)st.st_size, want_size);
		CU_ASSERT_EQUAL(f->file_size, want_size);
		CU_ASSERT_EQUAL(f->owner_offset, 220320 + nslots * ring);
		CU_ASSERT_EQUAL(f->tsc_rate, 2500000);
		CU_ASSERT(f->num_owners == 16384 && f->owner_description_size == 119);
		uint32_t rings = 0;
		for (uint32_t s = 0; s < 1024; s++) {
			// Counts the slots in use over the whole table, so a ring at an unexpected slot is
			// noticed as well.
			rings += f->lcore_history_offsets[s] != 0;
		}
		CU_ASSERT_EQUAL(rings, nslots);
		for (uint32_t i = 0; i < nslots; i++) {
			// Cores take their own numbers and user threads the slots after them: with two cores
			// and two threads, 0 and 1 are cores and 2 and 3 threads. Without cores the first
			// thread slot is 1.
			uint32_t s = row.slots[i];
			CU_ASSERT_EQUAL(f->lcore_history_offsets[s], 220320 + i * ring);
			struct velk_trace_history *h = velk_get_per_lcore_history(f, s);
			CU_ASSERT(h != NULL && h->lcore == (int)s && h->num_entries == n);
		}
		/* the groups registered into the new file */
		CU_ASSERT_EQUAL(f->tpoint[TPOINT_NVME_PCIE_SUBMIT].num_args, 7);

		// No record was written, so cleanup removes the object. The second call below finds
		// nothing to do and must be harmless.
		velk_trace_cleanup();
		CU_ASSERT_PTR_NULL(g_trace_file);
		CU_ASSERT(!shm_exists(name, &st));
		velk_trace_cleanup();
		free_cores();
	}

	/* no core: the user-thread slots run from 1 up to the last slot */
	VELK_UT_FATAL_CHECK(velk_trace_init(shm_name_new(), 1, 1023) == 0);
	// Slot 0 stays empty, so slot 1023 has the ring with index 1022. With one entry each ring is
	// 8216 + 32 bytes.
	CU_ASSERT(g_trace_file->lcore_history_offsets[0] == 0 &&
		  g_trace_file->lcore_history_offsets[1023] == 220320 + 1022 * (8216 + 32));
}

void test_cleanup_keeps_records(void)
{
	if (!shm_usable("shared-memory tests")) {
		return;
	}
	const struct {
		uint64_t tick;
		// Both rows write one record and move next_entry to 2. They differ in the tick alone,
		// which shows that a record stamped 0 does not count as a reason to keep the file.
		bool kept;
	} rows[] = {{0, false}, {5, true}};

	for (const auto &row : rows) {
		const char *name = shm_name_new();
		struct stat st;

		allocate_cores(1);
		VELK_UT_FATAL_CHECK(velk_trace_init(name, 4, 0) == 0);
		velk_trace_set_tpoints(TGROUP_NVME_PCIE, 0x2);
		ut_override_set(velk_env_get_current_core, 0);
		ut_velk_get_ticks = row.tick;
		velk_trace_record_if_enabled(TPOINT_NVME_PCIE_COMPLETE, 1, 0, 2, 4, (uint64_t)1,
					     (uint32_t)2, (uint32_t)3, (uint32_t)4);
		CU_ASSERT_EQUAL(velk_get_per_lcore_history(g_trace_file, 0)->next_entry, 2);
		velk_trace_cleanup();
		CU_ASSERT_EQUAL(shm_exists(name, &st), row.kept);
		free_cores();
		clear_doubles();
	}

	/* a kept file of our own is opened again and zeroed */
	VELK_UT_FATAL_CHECK(velk_trace_init(g_names[g_num_names - 1], 4, 1) == 0);
	// The last name belongs to the kept file, which had a ring at slot 0. The new layout has no
	// core, so an offset still found there would be left over from the old contents.
	CU_ASSERT_PTR_NULL(velk_get_per_lcore_history(g_trace_file, 0));
	CU_ASSERT_EQUAL(velk_get_per_lcore_history(g_trace_file, 1)->next_entry, 0);
}

void test_init_failures_clean_up(void)
{
	if (!shm_usable("shared-memory tests")) {
		return;
	}
	const char *name = shm_name_new();
	struct stat st;

	/* the registry fails: everything is taken down */
	ut_override_set(calloc, NULL);
	// The owner ids are allocated after the file exists, so this failure must undo everything: the
	// active pointer, the shared object and the user-thread slots.
	CU_ASSERT_EQUAL(velk_trace_init(name, 4, 1), 1);
	ut_override_clear(calloc);
	CU_ASSERT_STRING_EQUAL(g_log_capture.all, "could not allocate g_owner_ids.ring\n");
	CU_ASSERT_PTR_NULL(g_trace_file);
	CU_ASSERT(!shm_exists(name, &st));
	CU_ASSERT_EQUAL(velk_trace_register_user_thread(), -ENOMEM);

	/* an object of ours readable by others is narrowed to 0600 */
	int fd = shm_open(name, O_RDWR | O_CREAT, 0600);
	VELK_UT_FATAL_CHECK(fd >= 0);
	// The mode is set with fchmod, because the one given to shm_open is reduced by the umask.
	CU_ASSERT_EQUAL(fchmod(fd, 0666), 0);
	close(fd);
	CU_ASSERT_EQUAL(velk_trace_init(name, 4, 1), 0);
	CU_ASSERT(shm_exists(name, &st) && (st.st_mode & 0777) == 0600);
	velk_trace_cleanup();

	// Giving an object to another user takes root rights, so the rest of the test cannot run
	// without them.
	if (geteuid() != 0) {
		printf("\n  NOTICE: not root; the foreign-owner case is skipped\n");
		return;
	}
	/* someone else's object is refused and left alone */
	fd = shm_open(name, O_RDWR | O_CREAT, 0666);
	VELK_UT_FATAL_CHECK(fd >= 0);
	CU_ASSERT_EQUAL(fchown(fd, 65534, 65534), 0);
	CU_ASSERT_EQUAL(fchmod(fd, 0666), 0);
	close(fd);
	log_capture_reset();
	CU_ASSERT_EQUAL(velk_trace_init(name, 4, 1), 1);
	CU_ASSERT(log_has("belongs to another user\n"));
	CU_ASSERT_PTR_NULL(g_trace_file);
	// The refused object must keep its owner, its mode and its size of 0, so init may not have
	// resized or narrowed it before checking who owns it.
	CU_ASSERT(shm_exists(name, &st) && st.st_uid == 65534 && st.st_size == 0 &&
		  (st.st_mode & 0777) == 0666);
	CU_ASSERT_EQUAL(velk_trace_register_user_thread(), -ENOMEM);
}

// The thread fills this in and the main thread reads it after the join, so no lock is needed. The
// two results start at 1, a value no check expects, so a field that was never written is noticed.
struct thread_result {
	const char *name;
	int reg, unreg;
	bool recorded;
};

void record_complete(void)
{
	velk_trace_record_if_enabled(TPOINT_NVME_PCIE_COMPLETE, 1, 0, 2, 4, (uint64_t)1, (uint32_t)2,
				     (uint32_t)3, (uint32_t)4);
}

// Needs an active file with rings at slots 1 and 2, meaning no cores and two user threads. The
// rings are read without a null check.
uint64_t records_in_slots(void)
{
	uint64_t n = 0;
	for (uint32_t s = 1; s <= 2; s++) {
		n += velk_get_per_lcore_history(g_trace_file, s)->next_entry;
	}
	return n;
}

/* Registers, records and, when the slot was refused, tries to give it back. */
void *user_thread(void *arg)
{
	auto *r = static_cast<struct thread_result *>(arg);
	// The name must be set before registering, since registration copies it into the file's tname
	// table.
	pthread_setname_np(pthread_self(), r->name);
	r->reg = velk_trace_register_user_thread();
	uint64_t before = records_in_slots();
	record_complete();
	// A change in the sum can come only from this thread, because the threads run one at a time
	// and the main thread is waiting in the join.
	r->recorded = records_in_slots() != before;
	// A thread that got a slot ends without returning it, and the slot stays taken. That is how
	// the second thread leaves the table full for the next one.
	r->unreg = r->reg == 0 ? 0 : velk_trace_unregister_user_thread();
	return NULL;
}

void run_user_thread(struct thread_result *r)
{
	pthread_t t;
	VELK_UT_FATAL_CHECK(pthread_create(&t, NULL, user_thread, r) == 0);
	pthread_join(t, NULL);
}

void test_user_threads(void)
{
	if (!shm_usable("shared-memory tests")) {
		return;
	}
	struct thread_result second = {"ut-second", 1, 1, false};
	struct thread_result full = {"ut-full", 1, 1, false};
	struct thread_result third = {"ut-third", 1, 1, false};
	char main_name[16];

	VELK_UT_FATAL_CHECK(velk_trace_init(shm_name_new(), 4, 2) == 0);
	velk_trace_set_tpoints(TGROUP_NVME_PCIE, 0x2);
	// The lowest free slot is given out first. The main thread is the first to register, so its
	// records go to slot 1.
	struct velk_trace_history *h1 = velk_get_per_lcore_history(g_trace_file, 1);

	/* a second registration keeps the one slot */
	CU_ASSERT_EQUAL(velk_trace_register_user_thread(), 0);
	CU_ASSERT_EQUAL(velk_trace_register_user_thread(), 0);
	pthread_getname_np(pthread_self(), main_name, sizeof(main_name));
	CU_ASSERT_STRING_EQUAL(g_trace_file->tname[1], main_name);
	record_complete();
	CU_ASSERT_EQUAL(h1->next_entry, 2);

	run_user_thread(&second);
	// Success here also proves that the repeated registration above did not use up slot 2.
	CU_ASSERT(second.reg == 0 && second.recorded);
	CU_ASSERT_STRING_EQUAL(g_trace_file->tname[2], "ut-second");

	/* refused: no ring, and nothing of the others' is given back */
	log_capture_reset();
	run_user_thread(&full);
	// A thread without a slot cannot give one back, so its unregister call is refused and the
	// slots in use stay with their owners.
	CU_ASSERT(full.reg == -ENOENT && !full.recorded && full.unreg == -EINVAL);
	CU_ASSERT_STRING_EQUAL(g_log_capture.all, "could not find an entry in the user thread array\n");

	CU_ASSERT_EQUAL(velk_trace_unregister_user_thread(), 0);
	record_complete();
	// Having given up its slot, the main thread no longer records. The ring keeps its earlier
	// contents, so the counter stays at 2.
	CU_ASSERT_EQUAL(h1->next_entry, 2);
	CU_ASSERT_EQUAL(velk_trace_unregister_user_thread(), -EINVAL);

	run_user_thread(&third);
	CU_ASSERT(third.reg == 0 && third.recorded);
	// The freed slot 1 is handed out again, and the new thread's name replaces the old one.
	CU_ASSERT_STRING_EQUAL(g_trace_file->tname[1], "ut-third");

	/* not from a core */
	ut_override_set(velk_env_get_current_core, 3);
	log_capture_reset();
	CU_ASSERT_EQUAL(velk_trace_register_user_thread(), -EINVAL);
	CU_ASSERT_EQUAL(velk_trace_unregister_user_thread(), -EINVAL);
	CU_ASSERT_STRING_EQUAL(g_log_capture.all, "cannot register an user thread from a dedicated cpu 3\n"
				      "cannot unregister an user thread from a dedicated cpu 3\n");
	// The steps below need a thread that is not on a core, as registration would be refused
	// otherwise.
	ut_override_clear(velk_env_get_current_core);

	/* a slot of an earlier file is no slot in the next one */
	velk_trace_cleanup();
	VELK_UT_FATAL_CHECK(velk_trace_init(g_names[0], 4, 2) == 0);
	CU_ASSERT_EQUAL(velk_trace_register_user_thread(), 0);
	// The file goes away while the main thread still holds a slot in it. In the next file that
	// slot must not count: recording changes nothing and unregistering gives -EINVAL until the
	// thread registers again.
	velk_trace_cleanup();
	VELK_UT_FATAL_CHECK(velk_trace_init(g_names[0], 4, 2) == 0);
	velk_trace_set_tpoints(TGROUP_NVME_PCIE, 0x2);
	record_complete();
	CU_ASSERT_EQUAL(records_in_slots(), 0);
	CU_ASSERT_EQUAL(velk_trace_unregister_user_thread(), -EINVAL);
	CU_ASSERT_EQUAL(velk_trace_register_user_thread(), 0);
	CU_ASSERT_STRING_EQUAL(g_trace_file->tname[1], main_name);
}

} // namespace

int main(int argc, char **argv)
{
	// The hook is installed before any test runs, because the tests compare the captured log text
	// exactly.
	velk_log_open(log_capture_hook);

	CU_initialize_registry();
	// Setup and teardown run around each test, so every test starts with an empty log and without
	// a trace file.
	CU_pSuite heap = CU_add_suite_with_setup_and_teardown("trace_image", NULL, NULL, heap_setup,
							       heap_teardown);
	/* The registry test must see the registry empty: it goes first. */
	CU_add_test(heap, "test_group_registry_and_usage", test_group_registry_and_usage);
	CU_add_test(heap, "test_masks", test_masks);
	CU_add_test(heap, "test_writer_records", test_writer_records);
	CU_add_test(heap, "test_writer_strings", test_writer_strings);
	CU_add_test(heap, "test_writer_without_ring", test_writer_without_ring);
	CU_add_test(heap, "test_owner_ids", test_owner_ids);
	CU_add_test(heap, "test_owner_descriptions", test_owner_descriptions);
	CU_add_test(heap, "test_flags_init_allocation_failure", test_flags_init_allocation_failure);
	CU_add_test(heap, "test_descriptions", test_descriptions);
	CU_add_test(heap, "test_registration_faults_stop", test_registration_faults_stop);

	CU_pSuite shm = CU_add_suite_with_setup_and_teardown("trace_shm", NULL, NULL, shm_setup,
							      shm_teardown);
	/* Before any real initialisation: the name is still empty. */
	CU_add_test(shm, "test_init_refusals", test_init_refusals);
	CU_add_test(shm, "test_init_layout_and_cleanup", test_init_layout_and_cleanup);
	CU_add_test(shm, "test_cleanup_keeps_records", test_cleanup_keeps_records);
	CU_add_test(shm, "test_init_failures_clean_up", test_init_failures_clean_up);
	CU_add_test(shm, "test_user_threads", test_user_threads);

	int rc = velk_ut_run_tests(argc, argv, NULL);
	CU_cleanup_registry();
	return rc;
}

/* The transport's tracepoints in a real trace file on shared memory: their
 * descriptions, the records a submission and a completion write, and the
 * mask bits that gate them. */
#include "test/nvme/nvme_pcie_fixture.h"
#include "test/common/shm.h"

#include "velk/trace.h"
#include "velk_internal/trace_defs.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

/* A trace file with one ring, that of core 0, which the test runs on; null
 * when shared memory cannot hold one. */
struct velk_trace_history *trace_open(void)
{
	char name[64];

	if (!shm_usable("trace tests")) {
		return NULL;
	}
	snprintf(name, sizeof(name), "/velk_ut_nvme_pcie_trace.%d", (int)getpid());
	shm_unlink(name);
	allocate_cores(1);
	VELK_UT_FATAL_CHECK(velk_trace_init(name, 16, 0) == 0);
	/* The mapping outlives the name, and a run that dies leaves no file. */
	shm_unlink(name);
	ut_override_set(velk_env_get_current_core, 0);
	return velk_get_per_lcore_history(g_trace_file, 0);
}

void trace_teardown(void)
{
	velk_trace_cleanup();
	free_cores();
	ut_override_clear(velk_env_get_current_core);
}

uint64_t le(const uint8_t *p, size_t n)
{
	uint64_t v = 0;
	for (size_t i = n; i > 0; i--) {
		v = v << 8 | p[i - 1];
	}
	return v;
}

/* The argument bytes of the record at counter value at: eight in its first
 * entry, then 22 in each continuation. */
void record_args(const char *id, const struct velk_trace_history *h, uint64_t at,
		 uint64_t entries, uint8_t *out)
{
	memcpy(out, h->entries[at & (h->num_entries - 1)].args, 8);
	for (uint64_t i = 1; i < entries; i++) {
		struct velk_trace_entry_buffer b;
		memcpy(&b, &h->entries[(at + i) & (h->num_entries - 1)], sizeof(b));
		CHECK_ROW(id, b.tpoint_id == VELK_TRACE_MAX_TPOINT_ID);
		memcpy(out + 8 + 22 * (i - 1), b.data, sizeof(b.data));
	}
}

/* The transport's group registration ran into the new file. */
void test_trace_descriptions(void)
{
	const struct {
		const char *id;
		uint16_t tpoint_id;
		uint8_t new_object, num_args;
		const char *args[7];
	} cases[] = {
		{"NVME_PCIE_SUBMIT", 0x2c0, 1, 7, {"ctx", "cid", "opc", "dw10", "dw11", "dw12", "qd"}},
		{"NVME_PCIE_COMPLETE", 0x2c1, 0, 4, {"ctx", "cid", "cpl", "qd"}},
	};

	if (trace_open() == NULL) {
		return;
	}
	const struct velk_trace_file *f = g_trace_file;
	CU_ASSERT(f->object[OBJECT_PCIE_REQUEST].type == OBJECT_PCIE_REQUEST &&
		  f->object[OBJECT_PCIE_REQUEST].id_prefix == 'p');
	CU_ASSERT(f->owner_type[OWNER_TYPE_PCIE_QPAIR].type == OWNER_TYPE_PCIE_QPAIR &&
		  f->owner_type[OWNER_TYPE_PCIE_QPAIR].id_prefix == 'q');
	for (const auto &c : cases) {
		const struct velk_trace_tpoint *tp = &f->tpoint[c.tpoint_id];
		CHECK_ROW(c.id, tp->tpoint_id == c.tpoint_id);
		CHECK_ROW(c.id, strcmp(tp->name, c.id) == 0);
		CHECK_ROW(c.id, tp->owner_type == OWNER_TYPE_PCIE_QPAIR);
		CHECK_ROW(c.id, tp->object_type == OBJECT_PCIE_REQUEST);
		CHECK_ROW(c.id, tp->new_object == c.new_object);
		CHECK_ROW(c.id, tp->num_args == c.num_args);
		for (uint8_t i = 0; i < c.num_args && i < tp->num_args; i++) {
			CHECK_ROW(c.id, strcmp(tp->args[i].name, c.args[i]) == 0);
		}
	}
}

/* One submission and its completion on queue 5, with two other requests
 * outstanding so that the depth differs from every other value. */
void test_trace_records(void)
{
	struct velk_trace_history *h = trace_open();
	struct nvme_request others[2];

	if (h == NULL) {
		return;
	}
	velk_trace_set_tpoints(TGROUP_NVME_PCIE, 0x3);
	fixture_ready(5, 16);
	for (auto &o : others) {
		request_init(&o, VELK_NVME_OPC_WRITE, 0);
		bind_request(&o);
	}
	request_init(&g_req, VELK_NVME_OPC_WRITE_ZEROES, 0);
	g_req.cb_arg = (void *)(uintptr_t)0x8877665544332211;
	g_req.cmd.cdw10 = 0xA10A10A1;
	g_req.cmd.cdw11 = 0xB11B11B1;
	g_req.cmd.cdw12 = 0xC12C12C1;
	struct nvme_tracker *tr = bind_request(&g_req);
	struct velk_nvme_cpl cpl = {};
	cpl.cid = tr->cid;
	cpl.status.p = 1;

	nvme_pcie_qpair_submit_tracker(g_fx.qpair, tr);
	nvme_pcie_qpair_complete_tracker(g_fx.qpair, tr, &cpl, true);

	const struct {
		const char *id;
		uint64_t at, entries;
		uint16_t tpoint_id;
		uint32_t num_words;
		uint32_t words[6];
	} records[] = {
		{"submit", 0, 3, 0x2c0, 6,
		 {tr->cid, VELK_NVME_OPC_WRITE_ZEROES, 0xA10A10A1, 0xB11B11B1, 0xC12C12C1, 3}},
		{"complete", 3, 2, 0x2c1, 3, {tr->cid, 1, 3}},
	};
	CU_ASSERT_EQUAL_FATAL(h->next_entry, 5);
	for (const auto &r : records) {
		const struct velk_trace_entry *e = &h->entries[r.at];
		uint8_t args[8 + 2 * 22];

		CHECK_ROW(r.id, e->tpoint_id == r.tpoint_id);
		CHECK_ROW(r.id, e->owner_id == 5);
		CHECK_ROW(r.id, e->object_id == (uintptr_t)&g_req);
		record_args(r.id, h, r.at, r.entries, args);
		CHECK_ROW(r.id, le(args, 8) == 0x8877665544332211);
		for (uint32_t i = 0; i < r.num_words; i++) {
			CHECK_ROW(r.id, le(args + 8 + 4 * i, 4) == r.words[i]);
		}
	}
	fixture_qpair_free();
}

/* Bit 0 of the group's word gates the submission's record, bit 1 the
 * completion's. */
void test_trace_mask(void)
{
	const struct {
		const char *id;
		uint64_t mask;
		uint64_t submits, completes;
	} cases[] = {
		{"none", 0x0, 0, 0},
		{"submit only", 0x1, 1, 0},
		{"complete only", 0x2, 0, 1},
	};
	struct velk_trace_history *h = trace_open();

	if (h == NULL) {
		return;
	}
	for (const auto &c : cases) {
		velk_trace_clear_tpoints(TGROUP_NVME_PCIE, UINT64_MAX);
		velk_trace_set_tpoints(TGROUP_NVME_PCIE, c.mask);
		uint64_t entries = h->next_entry;
		uint64_t submits = h->tpoint_count[TPOINT_NVME_PCIE_SUBMIT];
		uint64_t completes = h->tpoint_count[TPOINT_NVME_PCIE_COMPLETE];
		fixture_ready(5, 8);
		request_init(&g_req, VELK_NVME_OPC_READ, 0);
		struct nvme_tracker *tr = bind_request(&g_req);
		struct velk_nvme_cpl cpl = {};
		cpl.cid = tr->cid;

		nvme_pcie_qpair_submit_tracker(g_fx.qpair, tr);
		nvme_pcie_qpair_complete_tracker(g_fx.qpair, tr, &cpl, true);

		CHECK_ROW(c.id, h->tpoint_count[TPOINT_NVME_PCIE_SUBMIT] - submits == c.submits);
		CHECK_ROW(c.id, h->tpoint_count[TPOINT_NVME_PCIE_COMPLETE] - completes == c.completes);
		CHECK_ROW(c.id, h->next_entry - entries == 3 * c.submits + 2 * c.completes);
		fixture_qpair_free();
	}
}

} // namespace

int main(int argc, char **argv)
{
	return fixture_main(argc, argv, "nvme_pcie_trace",
			    {
				    FIXTURE_TEST(test_trace_descriptions),
				    FIXTURE_TEST(test_trace_records),
				    FIXTURE_TEST(test_trace_mask),
			    }, trace_teardown);
}

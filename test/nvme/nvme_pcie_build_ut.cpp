/* Transport paths the suite does not reach: building the data description
 * of a request from its payload. */
#include "test/nvme/nvme_pcie_fixture.h"

#include <cinttypes>
#include <cstdint>
#include <cstring>

namespace {

/* A scattered payload of up to four elements; the element callback fails
 * at element fail_at. A rewind to an offset skips whole elements, as a
 * caller resuming a request would. */
struct sg_payload {
	struct {
		uintptr_t addr;
		uint32_t len;
	} el[4];
	int pos;
	int fail_at;
};

struct sg_payload g_sg;

void sg_reset(void *arg, uint32_t offset)
{
	struct sg_payload *sg = (struct sg_payload *)arg;

	for (sg->pos = 0; offset != 0; sg->pos++) {
		VELK_UT_FATAL_CHECK(sg->pos < 4 && offset >= sg->el[sg->pos].len);
		offset -= sg->el[sg->pos].len;
	}
}

int sg_next(void *arg, void **address, uint32_t *length)
{
	struct sg_payload *sg = (struct sg_payload *)arg;

	VELK_UT_FATAL_CHECK(sg->pos < 4);
	if (sg->pos == sg->fail_at) {
		return -1;
	}
	*address = (void *)sg->el[sg->pos].addr;
	*length = sg->el[sg->pos].len;
	sg->pos++;
	return 0;
}

/* buf 0 stands for g_sg. */
struct nvme_payload payload_of(uintptr_t buf)
{
	if (buf == 0) {
		return nvme_payload_from_sgl_callbacks(sg_reset, sg_next, &g_sg, NULL);
	}
	return nvme_payload_from_buffer((void *)buf, NULL);
}

/* The builder that submission picks for the payload without SGLs. */
int build(struct velk_nvme_qpair *qpair, struct nvme_request *req, struct nvme_tracker *tr)
{
	if (nvme_payload_type(&req->payload) == NVME_PAYLOAD_TYPE_SGL) {
		return nvme_pcie_qpair_build_prps_sgl_request(qpair, req, tr, false);
	}
	return nvme_pcie_qpair_build_contig_request(qpair, req, tr, true);
}

/* Outside completion context a failed build only marks the tracker and the
 * queue pair: the request stays outstanding, nothing completes, and the
 * failure path logs nothing of its own. */
void test_build_fail_marks(void)
{
	const struct {
		uintptr_t buf;
		uint32_t size;
		uint32_t len0;
		uintptr_t addr1;
		uint32_t len1;
		int fail_at;
		const char *log; /* the builder's own line, or NULL */
	} cases[] = {
		{0x100001, 0x1000, 0, 0, 0, -1, "virt_addr 0x100001 not dword aligned\n"},
		{0x100000, (NVME_MAX_PRP_LIST_ENTRIES + 2) * 0x1000, 0, 0, 0, -1,
		 "out of PRP entries\n"},
		/* the element callback fails: no line at all */
		{0, 0x2000, 0x1000, 0x101000, 0x1000, 1, NULL},
		/* an element that ends inside a page before the transfer ends:
		 * PRP entries would send the rest of its page to the device */
		{0, 0x2000, 0x800, 0x200000, 0x1800, -1,
		 "element 0x100000 of 2048 bytes ends inside a page\n"},
		/* an element after the first that starts inside a page */
		{0, 0x1800, 0x1000, 0x101800, 0x800, -1, "PRP 1 not page aligned (0x101800)\n"},
	};

	for (const auto &c : cases) {
		fixture_ready(1, 8);
		g_fx.pctrlr.ctrlr.page_size = 0x1000;
		g_sg = {};
		g_sg.el[0] = {0x100000, c.len0};
		g_sg.el[1] = {c.addr1, c.len1};
		g_sg.fail_at = c.fail_at;
		request_init(&g_req, VELK_NVME_OPC_WRITE, 0);
		g_req.payload = payload_of(c.buf);
		g_req.payload_size = c.size;
		struct nvme_tracker *tr = bind_request(&g_req);

		g_cb_count = 0;
		log_capture_reset();
		CU_ASSERT_EQUAL(build(g_fx.qpair, &g_req, tr), -EFAULT);
		CU_ASSERT_EQUAL(tr->bad_vtophys, 1);
		CU_ASSERT_EQUAL(g_fx.pqpair->flags.has_pending_vtophys_failures, 1);
		CU_ASSERT(TAILQ_FIRST(&g_fx.pqpair->outstanding_tr) == tr);
		CU_ASSERT(tr->req == &g_req);
		CU_ASSERT_EQUAL(g_fx.qpair->queue_depth, 1);
		CU_ASSERT_EQUAL(g_cb_count, 0);
		CU_ASSERT(logged(c.log));
		fixture_qpair_free();
	}
}

/* Inside completion context the request completes at once with generic
 * status, invalid field and do-not-retry; a retry rule that says yes does
 * not send the half-built command back to the device. */
void test_build_fail_in_completion_context(void)
{
	fixture_ready(1, 8);
	g_fx.pctrlr.ctrlr.page_size = 0x1000;
	g_fx.qpair->in_completion_context = 1;
	g_fx.pqpair->retry_count = 2;
	ut_override_set(nvme_completion_is_retry, true);
	request_init(&g_req, VELK_NVME_OPC_WRITE, 0);
	g_req.payload = payload_of(0x100001);
	g_req.payload_size = 0x1000;
	struct nvme_tracker *tr = bind_request(&g_req);

	g_cb_count = 0;
	log_capture_reset();
	CU_ASSERT_EQUAL(build(g_fx.qpair, &g_req, tr), -EFAULT);
	CU_ASSERT_EQUAL(g_log_capture.calls, 2);
	CU_ASSERT_STRING_EQUAL(g_log_capture.last, "vtophys or other payload buffer related error\n");
	CU_ASSERT_EQUAL(g_cb_count, 1);
	CU_ASSERT_EQUAL(g_cb_cpl.cid, tr->cid);
	CU_ASSERT_EQUAL(g_cb_cpl.status.sct, VELK_NVME_SCT_GENERIC);
	CU_ASSERT_EQUAL(g_cb_cpl.status.sc, VELK_NVME_SC_INVALID_FIELD);
	CU_ASSERT_EQUAL(g_cb_cpl.status.dnr, 1);
	CU_ASSERT_EQUAL(g_req.retries, 0);
	CU_ASSERT_EQUAL(g_fx.pqpair->sq_tail, 0);
	CU_ASSERT_EQUAL(tr->bad_vtophys, 0);
	CU_ASSERT_EQUAL(g_fx.pqpair->flags.has_pending_vtophys_failures, 0);
	check_finished(tr, &g_req);

	fixture_stub_reset(nvme_completion_is_retry, false);
	fixture_qpair_free();
}

struct nvme_pcie_qpair g_pq;
struct nvme_pcie_qpair g_pq_before;
struct nvme_tracker g_tr;

/* A successful build writes neither the PCIe record around the queue pair
 * nor the queue pair. Elements are cut to the transfer, and an empty one on
 * a page boundary adds no entry. */
void test_build_success(void)
{
	const struct {
		const char *id;
		uintptr_t buf;
		uint32_t size;
		uint32_t offset;
		uint64_t prp1;
		uint64_t prp2; /* UINT64_MAX: the list */
	} cases[] = {
		{"contig, one page", 0x100000, 0x800, 0x100, 0x100100, 0},
		{"contig, two pages", 0x100000, 0x1000, 0x800, 0x100800, 0x101000},
		/* 0x800 up to the page end, an empty element, then 0x2000 of
		 * an element of 0x3000 */
		{"scattered, list", 0, 0x2800, 0, 0x100800, UINT64_MAX},
		/* the offset skips the first element */
		{"scattered, offset", 0, 0x2000, 0x800, 0x200000, 0x201000},
	};

	fixture_ctrlr();
	g_fx.pctrlr.ctrlr.page_size = 0x1000;
	for (const auto &c : cases) {
		unsigned int failures = CU_get_number_of_failures();

		g_sg = {};
		g_sg.el[0] = {0x100800, 0x800};
		g_sg.el[1] = {0x300000, 0};
		g_sg.el[2] = {0x200000, 0x3000};
		g_sg.fail_at = -1;
		request_init(&g_req, VELK_NVME_OPC_WRITE, 0);
		g_req.payload = payload_of(c.buf);
		g_req.payload_size = c.size;
		g_req.payload_offset = c.offset;
		g_req.cmd.psdt = VELK_NVME_PSDT_SGL_MPTR_CONTIG;
		g_req.cmd.dptr.prp.prp2 = 0xBAD;
		memset(&g_tr, 0, sizeof(g_tr));
		g_tr.req = &g_req;
		g_tr.prp_sgl_bus_addr = 0x7000;
		memset(&g_pq, 0x5A, sizeof(g_pq));
		memset(&g_pq.qpair, 0, sizeof(g_pq.qpair));
		g_pq.qpair.ctrlr = &g_fx.pctrlr.ctrlr;
		g_pq_before = g_pq;

		CU_ASSERT_EQUAL(build(&g_pq.qpair, &g_req, &g_tr), 0);
		CU_ASSERT(memcmp(&g_pq, &g_pq_before, sizeof(g_pq)) == 0);
		CU_ASSERT_EQUAL(g_req.cmd.psdt, VELK_NVME_PSDT_PRP);
		CU_ASSERT_EQUAL(g_req.cmd.dptr.prp.prp1, c.prp1);
		if (c.prp2 == UINT64_MAX) {
			CU_ASSERT_EQUAL(g_req.cmd.dptr.prp.prp2, 0x7000);
			CU_ASSERT_EQUAL(g_tr.u.prp[0], 0x200000);
			CU_ASSERT_EQUAL(g_tr.u.prp[1], 0x201000);
			CU_ASSERT_EQUAL(g_tr.u.prp[2], 0);
			CU_ASSERT_EQUAL(g_sg.pos, 3);
		} else {
			CU_ASSERT_EQUAL(g_req.cmd.dptr.prp.prp2, c.prp2);
		}
		CU_ASSERT_EQUAL(g_tr.bad_vtophys, 0);
		report_row(c.id, failures);
	}
}

/* The first entry's place in its page comes from the virtual address; the
 * later entries are checked on their bus addresses. A failed append leaves
 * the index, psdt and PRP2 as they were. */
void test_prp_append_bus_addresses(void)
{
	struct velk_nvme_ctrlr *ctrlr = &g_fx.pctrlr.ctrlr;
	uint32_t prp_index = 0;

	fixture_ctrlr();
	request_init(&g_req, VELK_NVME_OPC_WRITE, 0);
	g_req.cmd.psdt = VELK_NVME_PSDT_SGL_MPTR_CONTIG;
	memset(&g_tr, 0, sizeof(g_tr));
	g_tr.req = &g_req;

	ut_override_queue(velk_vtophys, 0x200000);
	ut_override_queue(velk_vtophys, 0x300000);
	CU_ASSERT_EQUAL(nvme_pcie_prp_list_append(ctrlr, &g_tr, &prp_index, (void *)0x100800,
						  0x1000, 0x1000), 0);
	CU_ASSERT_EQUAL(prp_index, 2);
	CU_ASSERT_EQUAL(g_req.cmd.psdt, VELK_NVME_PSDT_PRP);
	CU_ASSERT_EQUAL(g_req.cmd.dptr.prp.prp1, 0x200000);
	CU_ASSERT_EQUAL(g_req.cmd.dptr.prp.prp2, 0x300000);

	g_req.cmd.psdt = VELK_NVME_PSDT_SGL_MPTR_SGL;
	ut_override_queue(velk_vtophys, 0x500800);
	log_capture_reset();
	CU_ASSERT_EQUAL(nvme_pcie_prp_list_append(ctrlr, &g_tr, &prp_index, (void *)0x900000,
						  0x1000, 0x1000), -EFAULT);
	CU_ASSERT(logged_once("PRP 2 not page aligned (0x900000)\n"));
	CU_ASSERT_EQUAL(prp_index, 2);
	CU_ASSERT_EQUAL(g_req.cmd.psdt, VELK_NVME_PSDT_SGL_MPTR_SGL);
	CU_ASSERT_EQUAL(g_req.cmd.dptr.prp.prp2, 0x300000);
	ut_override_clear(velk_vtophys);
}

/* The list path for either controller type with the debug flag off and on:
 * only PCIe controllers translate, and each debug line comes from the
 * appender, in order. */
void test_prp_append_variants(void)
{
	const struct {
		const char *id;
		bool pcie;
		bool debug;
	} cases[] = {
		{"pcie", true, false},
		{"pcie, debug", true, true},
		{"tcp", false, false},
		{"tcp, debug", false, true},
	};

	for (const auto &c : cases) {
		unsigned int failures = CU_get_number_of_failures();
		struct velk_nvme_ctrlr *ctrlr = &g_fx.pctrlr.ctrlr;
		uint64_t bus = c.pcie ? 0x7000000 : 0; /* added by translation */
		uint32_t prp_index = 0;
		char expect[512];

		fixture_ctrlr();
		if (!c.pcie) {
			ctrlr->trid.trtype = VELK_NVME_TRANSPORT_TCP;
			/* a translation would fail the append */
			ut_override_set(velk_vtophys, VELK_VTOPHYS_FAILED);
		}
		for (uint64_t page = 0; c.pcie && page < 4; page++) {
			ut_override_queue(velk_vtophys, bus + 0x100800 + (page ? page * 0x1000 - 0x800 : 0));
		}
		request_init(&g_req, VELK_NVME_OPC_WRITE, 0);
		memset(&g_tr, 0, sizeof(g_tr));
		g_tr.req = &g_req;
		g_tr.prp_sgl_bus_addr = 0xABC000;
		VELK_LOG_nvme.enabled = c.debug;
		log_capture_reset();

		CU_ASSERT_EQUAL(nvme_pcie_prp_list_append(ctrlr, &g_tr, &prp_index, (void *)0x100800,
							  0x3800, 0x1000), 0);
		VELK_LOG_nvme.enabled = false;
		CU_ASSERT_EQUAL(prp_index, 4);
		CU_ASSERT_EQUAL(g_req.cmd.dptr.prp.prp1, bus + 0x100800);
		CU_ASSERT_EQUAL(g_req.cmd.dptr.prp.prp2, 0xABC000);
		for (uint32_t k = 0; k < 3; k++) {
			CU_ASSERT_EQUAL(g_tr.u.prp[k], bus + 0x101000 + k * 0x1000);
		}
		snprintf(expect, sizeof(expect),
			 "prp_index:0 virt_addr:0x100800 len:14336\n"
			 "prp1 = %#" PRIx64 "\nprp[0] = %#" PRIx64 "\nprp[1] = %#" PRIx64
			 "\nprp[2] = %#" PRIx64 "\nprp2 = 0xabc000 (PRP list)\n",
			 bus + 0x100800, bus + 0x101000, bus + 0x102000, bus + 0x103000);
		CU_ASSERT_STRING_EQUAL(g_log_capture.all, c.debug ? expect : "");
		CU_ASSERT(!c.debug || (!g_log_capture.funcs_differ &&
				       strcmp(g_log_capture.func, "nvme_pcie_prp_list_append") == 0));
		ut_override_clear(velk_vtophys);
		report_row(c.id, failures);
	}
}

/* SGL builders */

constexpr uintptr_t BIT_BUCKET = UINTPTR_MAX;

struct sgl_desc {
	uint8_t type;
	uint32_t length;
	uint64_t address;
};

/* Whether sgl holds exactly type, length and address. */
bool sgl_is(const struct velk_nvme_sgl_descriptor &sgl, const struct sgl_desc &want)
{
	return sgl.unkeyed.type == want.type && sgl.unkeyed.length == want.length &&
	       sgl.address == want.address && sgl.unkeyed.subtype == 0;
}

/* What sgl_build leaves in the descriptors before the builder runs. */
constexpr uint8_t STALE_LIST = 0xA5;
constexpr uint8_t STALE_SGL1 = 0x5A;

bool reserved_hold(const struct velk_nvme_sgl_descriptor &sgl, uint8_t byte)
{
	return std::all_of(std::begin(sgl.unkeyed.reserved), std::end(sgl.unkeyed.reserved),
			   [byte](uint8_t b) { return b == byte; });
}

/* Identity translation, with no mapped length reported. */
void vtophys_reset(void)
{
	g_vtophys_size = 0;
	g_vtophys_size_forced = false;
	ut_override_clear(velk_vtophys);
}

/* A request of the fixture's queue pair, built by the scattered SGL builder
 * from g_sg (scattered) or by the contiguous one from buf; the tracker is
 * outstanding as submission leaves it. The first two list descriptors and
 * SGL1 start stale, so that a builder clearing bytes it must leave shows;
 * g_pq_before is the PCIe record as the builder found it. */
int sgl_build(bool scattered, uint8_t opc, uintptr_t buf, uint32_t size, uint32_t offset,
	      bool dword_aligned, struct nvme_tracker **tr)
{
	struct velk_nvme_sgl_descriptor *sgl1 = &g_req.cmd.dptr.sgl1;

	request_init(&g_req, opc, 0);
	g_req.payload = payload_of(scattered ? 0 : buf);
	g_req.payload_size = size;
	g_req.payload_offset = offset;
	*tr = bind_request(&g_req);
	memset((*tr)->u.sgl, STALE_LIST, 2 * sizeof((*tr)->u.sgl[0]));
	memset(sgl1->unkeyed.reserved, STALE_SGL1, sizeof(sgl1->unkeyed.reserved));
	sgl1->unkeyed.subtype = 0xF;
	memcpy(&g_pq_before, g_fx.pqpair, sizeof(g_pq_before));
	log_capture_reset();
	return scattered ? nvme_pcie_qpair_build_hw_sgl_request(g_fx.qpair, &g_req, *tr, dword_aligned)
			 : nvme_pcie_qpair_build_contig_hw_sgl_request(g_fx.qpair, &g_req, *tr,
									 dword_aligned);
}

/* What each builder makes of its payload: merging of touching bus ranges,
 * bit buckets, SGL1 inline or through the list, and the refusals, which
 * leave the tracker marked. Translation is the identity unless the row
 * makes it fail, each mapping reported as "mapped" bytes when that is
 * non-zero. A success leaves the PCIe record alone and the descriptors'
 * reserved bytes as they were. */
void test_sgl_build(void)
{
	enum { LIST = 0xF }; /* SGL1 expected through the list */
	enum row_setup { PLAIN, UNTRANSLATED, NEXT_FAILS, DEBUG }; /* what else the row changes */
	const struct {
		const char *id;
		bool scattered;
		uint8_t opc;
		bool no_merge;
		sgl_desc el[2]; /* elements: address in .address, length */
		uint32_t size;
		uint32_t offset; /* payload_offset */
		uint64_t mapped;
		bool zero_mapped;
		row_setup setup;
		int rc;
		const char *log;
		uint32_t nseg;
		sgl_desc desc[2];
		uint8_t sgl1; /* LIST, or the inline type */
	} cases[] = {
		{"touching elements merge", true, VELK_NVME_OPC_WRITE, false,
		 {{0, 0x1000, 0x10000}, {0, 0x1000, 0x11000}}, 0x2000, 0, 0, false, PLAIN, 0, NULL, 1,
		 {{VELK_NVME_SGL_TYPE_DATA_BLOCK, 0x2000, 0x10000}}, VELK_NVME_SGL_TYPE_DATA_BLOCK},
		/* the count is of descriptors, not elements */
		{"merged, debug", true, VELK_NVME_OPC_WRITE, false,
		 {{0, 0x1000, 0x10000}, {0, 0x1000, 0x11000}}, 0x2000, 0, 0, false, DEBUG, 0,
		 "Number of SGL descriptors: 1\n", 1, {{VELK_NVME_SGL_TYPE_DATA_BLOCK, 0x2000, 0x10000}},
		 VELK_NVME_SGL_TYPE_DATA_BLOCK},
		{"merging disabled", true, VELK_NVME_OPC_WRITE, true,
		 {{0, 0x1000, 0x10000}, {0, 0x1000, 0x11000}}, 0x2000, 0, 0, false, PLAIN, 0, NULL, 2,
		 {{VELK_NVME_SGL_TYPE_DATA_BLOCK, 0x1000, 0x10000},
		  {VELK_NVME_SGL_TYPE_DATA_BLOCK, 0x1000, 0x11000}},
		 LIST},
		{"mappings of one element merge", true, VELK_NVME_OPC_WRITE, false,
		 {{0, 0x2000, 0x10000}}, 0x2000, 0, 0x800, false, PLAIN, 0, NULL, 1,
		 {{VELK_NVME_SGL_TYPE_DATA_BLOCK, 0x2000, 0x10000}}, VELK_NVME_SGL_TYPE_DATA_BLOCK},
		{"apart elements", true, VELK_NVME_OPC_WRITE, false,
		 {{0, 0x1000, 0x10000}, {0, 0x1000, 0x20000}}, 0x2000, 0, 0, false, PLAIN, 0, NULL, 2,
		 {{VELK_NVME_SGL_TYPE_DATA_BLOCK, 0x1000, 0x10000},
		  {VELK_NVME_SGL_TYPE_DATA_BLOCK, 0x1000, 0x20000}},
		 LIST},
		/* only an element starting exactly where the previous ends merges */
		{"element at the previous start", true, VELK_NVME_OPC_WRITE, false,
		 {{0, 0x1000, 0x10000}, {0, 0x1000, 0x10000}}, 0x2000, 0, 0, false, PLAIN, 0, NULL, 2,
		 {{VELK_NVME_SGL_TYPE_DATA_BLOCK, 0x1000, 0x10000},
		  {VELK_NVME_SGL_TYPE_DATA_BLOCK, 0x1000, 0x10000}},
		 LIST},
		{"element inside the previous", true, VELK_NVME_OPC_WRITE, false,
		 {{0, 0x1000, 0x10000}, {0, 0x1000, 0x10FFC}}, 0x2000, 0, 0, false, PLAIN, 0, NULL, 2,
		 {{VELK_NVME_SGL_TYPE_DATA_BLOCK, 0x1000, 0x10000},
		  {VELK_NVME_SGL_TYPE_DATA_BLOCK, 0x1000, 0x10FFC}},
		 LIST},
		{"element ending at the previous start", true, VELK_NVME_OPC_WRITE, false,
		 {{0, 0x1000, 0x10000}, {0, 0x1000, 0xF000}}, 0x2000, 0, 0, false, PLAIN, 0, NULL, 2,
		 {{VELK_NVME_SGL_TYPE_DATA_BLOCK, 0x1000, 0x10000},
		  {VELK_NVME_SGL_TYPE_DATA_BLOCK, 0x1000, 0xF000}},
		 LIST},
		{"offset skips an element", true, VELK_NVME_OPC_WRITE, false,
		 {{0, 0x1000, 0x10000}, {0, 0x1000, 0x20000}}, 0x1000, 0x1000, 0, false, PLAIN, 0, NULL,
		 1, {{VELK_NVME_SGL_TYPE_DATA_BLOCK, 0x1000, 0x20000}}, VELK_NVME_SGL_TYPE_DATA_BLOCK},
		{"bit bucket in a write", true, VELK_NVME_OPC_WRITE, false, {{0, 0x200, BIT_BUCKET}},
		 0x200, 0, 0, false, PLAIN, -EFAULT, "Only READ command can be supported\n", 0, {}, 0},
		{"bit bucket in a compare", true, VELK_NVME_OPC_COMPARE, false,
		 {{0, 0x200, BIT_BUCKET}}, 0x200, 0, 0, false, PLAIN, -EFAULT,
		 "Only READ command can be supported\n", 0, {}, 0},
		/* moves data to the host, yet is no READ */
		{"bit bucket in a reservation report", true, VELK_NVME_OPC_RESERVATION_REPORT, false,
		 {{0, 0x200, BIT_BUCKET}}, 0x200, 0, 0, false, PLAIN, -EFAULT,
		 "Only READ command can be supported\n", 0, {}, 0},
		/* inline as a data block it would send the device to address 0 */
		{"lone bit bucket", true, VELK_NVME_OPC_READ, false, {{0, 0x200, BIT_BUCKET}}, 0x200,
		 0, 0, false, PLAIN, 0, NULL, 1, {{VELK_NVME_SGL_TYPE_BIT_BUCKET, 0x200, 0}}, LIST},
		/* the data starts where the bucket's (address 0) range ends */
		{"data after a bit bucket", true, VELK_NVME_OPC_READ, false,
		 {{0, 0x200, BIT_BUCKET}, {0, 0x200, 0x200}}, 0x400, 0, 0, false, PLAIN, 0, NULL, 2,
		 {{VELK_NVME_SGL_TYPE_BIT_BUCKET, 0x200, 0},
		  {VELK_NVME_SGL_TYPE_DATA_BLOCK, 0x200, 0x200}},
		 LIST},
		{"bit bucket past the transfer", true, VELK_NVME_OPC_READ, false,
		 {{0, 0x200, 0x10000}, {0, 0x1000, BIT_BUCKET}}, 0x400, 0, 0, false, PLAIN, 0, NULL, 2,
		 {{VELK_NVME_SGL_TYPE_DATA_BLOCK, 0x200, 0x10000},
		  {VELK_NVME_SGL_TYPE_BIT_BUCKET, 0x200, 0}},
		 LIST},
		{"element past the transfer", true, VELK_NVME_OPC_WRITE, false, {{0, 0x2000, 0x10000}},
		 0x1800, 0, 0, false, PLAIN, 0, NULL, 1,
		 {{VELK_NVME_SGL_TYPE_DATA_BLOCK, 0x1800, 0x10000}}, VELK_NVME_SGL_TYPE_DATA_BLOCK},
		{"scattered, misaligned", true, VELK_NVME_OPC_WRITE, false, {{0, 0x1000, 0x10002}},
		 0x1000, 0, 0, false, PLAIN, -EFAULT, "virt_addr 0x10002 not dword aligned\n", 0, {},
		 0},
		{"scattered, no bytes mapped", true, VELK_NVME_OPC_WRITE, false,
		 {{0, 0x1000, 0x10000}}, 0x1000, 0, 0, true, PLAIN, -EFAULT, NULL, 0, {}, 0},
		{"scattered, untranslated", true, VELK_NVME_OPC_WRITE, false, {{0, 0x1000, 0x10000}},
		 0x1000, 0, 0, false, UNTRANSLATED, -EFAULT, NULL, 0, {}, 0},
		{"element callback fails", true, VELK_NVME_OPC_WRITE, false, {{0, 0x1000, 0x10000}},
		 0x1000, 0, 0, false, NEXT_FAILS, -EFAULT, NULL, 0, {}, 0},
		{"contig, no bytes mapped", false, VELK_NVME_OPC_WRITE, false, {{0, 0, 0x10000}},
		 0x1000, 0, 0, true, PLAIN, -EFAULT, NULL, 0, {}, 0},
		{"contig, untranslated", false, VELK_NVME_OPC_WRITE, false, {{0, 0, 0x10000}}, 0x1000,
		 0, 0, false, UNTRANSLATED, -EFAULT, NULL, 0, {}, 0},
		{"contig, misaligned", false, VELK_NVME_OPC_WRITE, false, {{0, 0, 0x10002}}, 0x1000,
		 0, 0, false, PLAIN, -EFAULT, "virt_addr 0x10002 not dword aligned\n", 0, {}, 0},
		/* each mapping is checked, not only the first */
		{"contig, later mapping misaligned", false, VELK_NVME_OPC_WRITE, false,
		 {{0, 0, 0x10000}}, 0x1000, 0, 0x402, false, PLAIN, -EFAULT,
		 "virt_addr 0x10402 not dword aligned\n", 0, {}, 0},
		/* touching bus ranges still give two descriptors */
		{"contig never merges", false, VELK_NVME_OPC_WRITE, false, {{0, 0, 0x10000}}, 0x1800,
		 0, 0x1000, false, PLAIN, 0, NULL, 2,
		 {{VELK_NVME_SGL_TYPE_DATA_BLOCK, 0x1000, 0x10000},
		  {VELK_NVME_SGL_TYPE_DATA_BLOCK, 0x800, 0x11000}},
		 LIST},
		{"contig, debug", false, VELK_NVME_OPC_WRITE, false, {{0, 0, 0x10000}}, 0x1800, 0,
		 0x1000, false, DEBUG, 0, "Number of SGL descriptors: 2\n", 2,
		 {{VELK_NVME_SGL_TYPE_DATA_BLOCK, 0x1000, 0x10000},
		  {VELK_NVME_SGL_TYPE_DATA_BLOCK, 0x800, 0x11000}},
		 LIST},
		{"contig, offset", false, VELK_NVME_OPC_WRITE, false, {{0, 0, 0x10000}}, 0x800, 0x800,
		 0, false, PLAIN, 0, NULL, 1, {{VELK_NVME_SGL_TYPE_DATA_BLOCK, 0x800, 0x10800}},
		 VELK_NVME_SGL_TYPE_DATA_BLOCK},
	};

	for (const auto &c : cases) {
		unsigned int failures = CU_get_number_of_failures();
		bool debug = VELK_LOG_nvme.enabled;
		struct nvme_tracker *tr;

		vtophys_reset();
		fixture_ready(1, 8);
		g_fx.pqpair->flags.disable_pcie_sgl_merge = c.no_merge;
		g_sg = {};
		g_sg.fail_at = c.setup == NEXT_FAILS ? 0 : -1;
		for (int k = 0; k < 2; k++) {
			g_sg.el[k] = {c.el[k].address, c.el[k].length};
		}
		g_vtophys_size = c.mapped;
		g_vtophys_size_forced = c.zero_mapped;
		if (c.setup == UNTRANSLATED) {
			ut_override_set(velk_vtophys, VELK_VTOPHYS_FAILED);
		}
		VELK_LOG_nvme.enabled = c.setup == DEBUG;

		int rc = sgl_build(c.scattered, c.opc, c.el[0].address, c.size, c.offset, true, &tr);
		VELK_LOG_nvme.enabled = debug;
		CU_ASSERT_EQUAL(rc, c.rc);
		CU_ASSERT(logged(c.log, c.setup == DEBUG ? VELK_LOG_DEBUG : VELK_LOG_ERROR));
		CU_ASSERT_EQUAL(tr->bad_vtophys, c.rc != 0);
		CU_ASSERT_EQUAL(g_fx.pqpair->flags.has_pending_vtophys_failures, c.rc != 0);
		if (c.rc == 0) {
			const struct velk_nvme_sgl_descriptor &sgl1 = g_req.cmd.dptr.sgl1;

			CU_ASSERT(memcmp(g_fx.pqpair, &g_pq_before, sizeof(g_pq_before)) == 0);
			CU_ASSERT_EQUAL(g_req.cmd.psdt, VELK_NVME_PSDT_SGL_MPTR_CONTIG);
			for (uint32_t k = 0; k < c.nseg; k++) {
				CU_ASSERT(sgl_is(tr->u.sgl[k], c.desc[k]));
				CU_ASSERT(reserved_hold(tr->u.sgl[k], STALE_LIST));
			}
			CU_ASSERT(c.sgl1 == LIST ? sgl_is(sgl1, {VELK_NVME_SGL_TYPE_LAST_SEGMENT,
							       c.nseg * 16, tr->prp_sgl_bus_addr})
						 : sgl_is(sgl1, c.desc[0]));
			CU_ASSERT(reserved_hold(sgl1, STALE_SGL1));
		}
		vtophys_reset();
		fixture_qpair_free();
		report_row(c.id, failures);
	}
}

/* At most 250 descriptors: a 251st mapping fails the request, in the
 * scattered builder even where it would have merged. */
void test_sgl_build_limit(void)
{
	const struct {
		const char *id;
		bool scattered;
		bool no_merge;
		bool bucket; /* 250 bytes, then a bucket of one */
		bool gapped; /* mappings two bytes apart, the 251st touching the 250th */
		uint32_t size; /* one byte per mapping */
		int rc;
		const char *log;
	} cases[] = {
		{"contig, 250", false, false, false, false, 250, 0, NULL},
		{"contig, 251", false, false, false, false, 251, -EFAULT, NULL},
		{"scattered, 250", true, true, false, false, 250, 0, NULL},
		{"scattered, 251", true, true, false, false, 251, -EFAULT, "Too many SGL entries\n"},
		/* the list is full before the bucket */
		{"scattered, 250 and a bucket", true, true, true, false, 251, -EFAULT,
		 "Too many SGL entries\n"},
		{"scattered, 251st would merge", true, false, false, true, 251, -EFAULT,
		 "Too many SGL entries\n"},
	};

	for (const auto &c : cases) {
		unsigned int failures = CU_get_number_of_failures();
		struct nvme_tracker *tr;

		vtophys_reset();
		fixture_ready(1, 8);
		g_fx.pqpair->flags.disable_pcie_sgl_merge = c.no_merge;
		g_sg = {};
		g_sg.fail_at = -1;
		g_sg.el[0] = {0x10000, c.bucket ? 250 : c.size};
		g_sg.el[1] = {BIT_BUCKET, 1};
		g_vtophys_size = 1;
		for (uint64_t k = 0; c.gapped && k < 250; k++) {
			ut_override_queue(velk_vtophys, 0x10000 + 2 * k);
		}
		if (c.gapped) {
			ut_override_queue(velk_vtophys, 0x10000 + 2 * 249 + 1);
		}

		int rc = sgl_build(c.scattered, c.bucket ? VELK_NVME_OPC_READ : VELK_NVME_OPC_WRITE,
				   0x10000, c.size, 0, false, &tr);
		CU_ASSERT_EQUAL(rc, c.rc);
		CU_ASSERT(logged(c.log));
		if (rc == 0) {
			CU_ASSERT(sgl_is(g_req.cmd.dptr.sgl1, {VELK_NVME_SGL_TYPE_LAST_SEGMENT, 250 * 16,
							       tr->prp_sgl_bus_addr}));
			CU_ASSERT(sgl_is(tr->u.sgl[249], {VELK_NVME_SGL_TYPE_DATA_BLOCK, 1, 0x10000 + 249}));
		}
		vtophys_reset();
		fixture_qpair_free();
		report_row(c.id, failures);
	}
}

/* The metadata pointer at md_offset into the buffer: through a descriptor
 * in the tracker when the controller takes SGLs for data and metadata and
 * the request is dword aligned, else directly. The buffer may lie inside a
 * longer mapping, never past the end of one. psdt says SGL from before the
 * translation on. */
void test_build_metadata(void)
{
	const uintptr_t md = 0x40000;
	constexpr uint8_t SGL = VELK_NVME_PSDT_SGL_MPTR_SGL;
	constexpr uint8_t CONTIG = VELK_NVME_PSDT_SGL_MPTR_CONTIG;
	const struct {
		const char *id;
		bool sgl;      /* sgl_supported */
		bool mptr_sgl; /* mptr_sgl_supported */
		bool dword;    /* dword_aligned */
		uintptr_t md;
		uint32_t md_offset;
		uint64_t mapped;
		bool untranslated;
		int rc;
		const char *log;
		uint8_t psdt;
	} cases[] = {
		{"sgl, longer mapping", true, true, true, md, 0x100, 0x2000, false, 0, NULL, SGL},
		{"sgl, exact mapping", true, true, true, md, 0, 0x1000, false, 0, NULL, SGL},
		{"sgl, shorter mapping", true, true, true, md, 0, 0xFFF, false, -EINVAL, NULL, SGL},
		{"sgl, untranslated", true, true, true, md, 0, 0, true, -EINVAL, NULL, SGL},
		{"pointer, longer mapping", true, false, true, md, 0x100, 0x2000, false, 0, NULL,
		 CONTIG},
		{"pointer, shorter mapping", true, false, true, md, 0, 0xFFF, false, -EINVAL, NULL,
		 CONTIG},
		{"pointer, untranslated", true, false, true, md, 0, 0, true, -EINVAL, NULL, CONTIG},
		/* nor is the start checked */
		{"pointer, not dword aligned", true, true, false, md + 2, 0, 0x2000, false, 0, NULL,
		 CONTIG},
		{"pointer, no data SGLs", false, true, true, md, 0, 0x2000, false, 0, NULL, CONTIG},
		{"misaligned start", true, true, true, md + 2, 0, 0, false, -EINVAL,
		 "virt_addr 0x40002 not dword aligned\n", CONTIG},
		/* the address checked is the one at the offset, not the buffer's */
		{"misaligned offset", true, true, true, md, 2, 0, false, -EINVAL,
		 "virt_addr 0x40002 not dword aligned\n", CONTIG},
		{"offset aligns the start", true, true, true, md + 2, 2, 0x2000, false, 0, NULL, SGL},
		{"no metadata", true, true, true, 0, 0x100, 0, false, 0, NULL, CONTIG},
	};

	for (const auto &c : cases) {
		unsigned int failures = CU_get_number_of_failures();

		vtophys_reset();
		fixture_ready(1, 8);
		request_init(&g_req, VELK_NVME_OPC_WRITE, 0);
		g_req.payload = nvme_payload_from_buffer((void *)0x10000, (void *)c.md);
		g_req.md_offset = c.md_offset;
		g_req.md_size = 0x1000;
		g_req.cmd.psdt = VELK_NVME_PSDT_SGL_MPTR_CONTIG;
		g_req.cmd.mptr = 0x1234;
		struct nvme_tracker *tr = bind_request(&g_req);
		g_vtophys_size = c.mapped;
		if (c.untranslated) {
			ut_override_set(velk_vtophys, VELK_VTOPHYS_FAILED);
		}
		log_capture_reset();

		CU_ASSERT_EQUAL(nvme_pcie_qpair_build_metadata(g_fx.qpair, tr, c.sgl, c.mptr_sgl,
							       c.dword),
				c.rc);
		CU_ASSERT(logged(c.log));
		CU_ASSERT_EQUAL(tr->bad_vtophys, c.rc != 0);
		CU_ASSERT_EQUAL(g_req.cmd.psdt, c.psdt);
		if (c.rc == 0 && c.md == 0) {
			CU_ASSERT_EQUAL(g_req.cmd.mptr, 0x1234);
		} else if (c.rc == 0 && c.psdt == SGL) {
			CU_ASSERT(sgl_is(tr->meta_sgl, {VELK_NVME_SGL_TYPE_DATA_BLOCK, 0x1000,
							c.md + c.md_offset}));
			CU_ASSERT_EQUAL(g_req.cmd.mptr, tr->prp_sgl_bus_addr - 16);
		} else if (c.rc == 0) {
			CU_ASSERT_EQUAL(g_req.cmd.mptr, c.md + c.md_offset);
		}
		vtophys_reset();
		fixture_qpair_free();
		report_row(c.id, failures);
	}
}

/* Every way an append fails leaves the index, psdt and PRP2 as they were,
 * whether it fails before PRP1 is written or after. */
void test_prp_append_failures(void)
{
	const uint64_t failed = VELK_VTOPHYS_FAILED;
	const struct {
		const char *id;
		uint32_t prp_index;
		uintptr_t addr;
		size_t len;
		uint64_t xlate[2]; /* translations answered, 0 ends */
		const char *msg;
	} cases[] = {
		{"not dword aligned", 0, 0x100002, 0x1000, {}, "virt_addr 0x100002 not dword aligned\n"},
		{"prp1 untranslated", 0, 0x100000, 0x1000, {failed}, "vtophys(0x100000) failed\n"},
		{"list entry untranslated", 0, 0x100800, 0x1000, {0x200800, failed},
		 "vtophys(0x101000) failed\n"},
		{"list entry off a page", 0, 0x100800, 0x1000, {0x200800, 0x300800},
		 "PRP 1 not page aligned (0x101000)\n"},
		{"list already full", NVME_MAX_PRP_LIST_ENTRIES + 1, 0x100000, 0x1000, {},
		 "out of PRP entries\n"},
		{"list overflows", 0, 0x100000, (NVME_MAX_PRP_LIST_ENTRIES + 2) * 0x1000, {},
		 "out of PRP entries\n"},
	};

	fixture_ctrlr();
	for (const auto &c : cases) {
		unsigned int failures = CU_get_number_of_failures();
		uint32_t prp_index = c.prp_index;

		request_init(&g_req, VELK_NVME_OPC_WRITE, 0);
		g_req.cmd.psdt = VELK_NVME_PSDT_SGL_MPTR_CONTIG;
		g_req.cmd.dptr.prp.prp2 = 0xBAD;
		memset(&g_tr, 0, sizeof(g_tr));
		g_tr.req = &g_req;
		for (uint64_t x : c.xlate) {
			if (x != 0) {
				ut_override_queue(velk_vtophys, x);
			}
		}
		log_capture_reset();
		CU_ASSERT_EQUAL(nvme_pcie_prp_list_append(&g_fx.pctrlr.ctrlr, &g_tr, &prp_index,
							  (void *)c.addr, c.len, 0x1000), -EFAULT);
		CU_ASSERT(logged_once(c.msg));
		CU_ASSERT(called(ut_mqh_velk_vtophys));
		CU_ASSERT_EQUAL(prp_index, c.prp_index);
		CU_ASSERT_EQUAL(g_req.cmd.psdt, VELK_NVME_PSDT_SGL_MPTR_CONTIG);
		CU_ASSERT_EQUAL(g_req.cmd.dptr.prp.prp2, 0xBAD);
		report_row(c.id, failures);
		ut_override_clear(velk_vtophys);
	}
}

void test_build_invariants(void)
{
	/* no payload has the invalid type */
	CU_ASSERT(dies_by_assertion([] {
		nvme_pcie_qpair_build_request_invalid(NULL, NULL, NULL, false);
	}));
	/* the scattered builder needs a scattered payload */
	CU_ASSERT(dies_by_assertion([] {
		fixture_ctrlr();
		g_pq.qpair.ctrlr = &g_fx.pctrlr.ctrlr;
		request_init(&g_req, VELK_NVME_OPC_WRITE, 0);
		g_req.payload = payload_of(0x100000);
		g_req.payload_size = 0x1000;
		nvme_pcie_qpair_build_prps_sgl_request(&g_pq.qpair, &g_req, &g_tr, false);
	}));
}

} // namespace

int main(int argc, char **argv)
{
	return fixture_main(argc, argv, "nvme_pcie_build",
			    {
				    FIXTURE_TEST(test_build_fail_marks),
				    FIXTURE_TEST(test_build_fail_in_completion_context),
				    FIXTURE_TEST(test_build_success),
				    FIXTURE_TEST(test_prp_append_bus_addresses),
				    FIXTURE_TEST(test_prp_append_variants),
				    FIXTURE_TEST(test_prp_append_failures),
				    FIXTURE_TEST(test_sgl_build),
				    FIXTURE_TEST(test_sgl_build_limit),
				    FIXTURE_TEST(test_build_metadata),
				    FIXTURE_TEST(test_build_invariants),
			    });
}

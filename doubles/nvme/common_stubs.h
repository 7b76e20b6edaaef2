/* Stand-ins for the parts of the NVMe driver core that a transport calls.
 *
 * Definitions, not declarations: include this header into exactly one
 * translation unit of a test program, after the transport source, and never
 * into a library. The prototypes come from the driver's headers, so a
 * definition here that drifts from its prototype fails to link.
 */
#ifndef VELK_DOUBLES_NVME_COMMON_STUBS_H
#define VELK_DOUBLES_NVME_COMMON_STUBS_H

#include "velk_internal/cunit.h"
#include "velk_internal/mock.h"

#include "lib/nvme/nvme_internal.h"
#include "velk/nvme.h"
#include "velk/string.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>

ut_declare(nvme_request_check_timeout, int);
ut_declare(nvme_ctrlr_construct, int);
ut_declare(nvme_ctrlr_get_vs, int);
ut_declare(nvme_ctrlr_get_cap, int);
ut_declare(nvme_transport_ctrlr_connect_qpair, int);
ut_declare(nvme_ctrlr_get_current_process, struct velk_nvme_ctrlr_process *);
ut_declare(nvme_ctrlr_add_process, int);
ut_declare(nvme_get_transport, const struct velk_nvme_transport *);
ut_declare(velk_nvme_qpair_process_completions, int32_t);
ut_declare(nvme_ctrlr_disable_poll, int);
ut_declare(nvme_fabric_ctrlr_set_reg_4, int);
ut_declare(nvme_fabric_ctrlr_set_reg_8, int);
ut_declare(nvme_fabric_ctrlr_get_reg_4, int);
ut_declare(nvme_fabric_ctrlr_get_reg_8, int);
ut_declare(nvme_fabric_ctrlr_set_reg_4_async, int);
ut_declare(nvme_fabric_ctrlr_set_reg_8_async, int);
ut_declare(nvme_fabric_ctrlr_get_reg_4_async, int);
ut_declare(nvme_fabric_ctrlr_get_reg_8_async, int);
ut_declare(nvme_fabric_ctrlr_scan, int);
ut_declare(nvme_fabric_qpair_connect, int);
ut_declare(nvme_fabric_qpair_connect_async, int);
ut_declare(nvme_fabric_qpair_connect_poll, int);
ut_declare(nvme_poll_group_disconnect_qpair, int);

const char *velk_nvme_transport_id_trtype_str(enum velk_nvme_transport_type trtype)
{
	switch (trtype) {
	case VELK_NVME_TRANSPORT_PCIE:
		return "PCIe";
	case VELK_NVME_TRANSPORT_RDMA:
		return "RDMA";
	case VELK_NVME_TRANSPORT_FC:
		return "FC";
	default:
		return NULL;
	}
}

int velk_nvme_transport_id_populate_trstring(struct velk_nvme_transport_id *trid,
					     const char *trstring)
{
	constexpr size_t max_len = sizeof(trid->trstring) - 1;

	if (trstring == NULL) {
		return -EINVAL;
	}
	size_t len = strnlen(trstring, max_len);
	if (len == max_len) {
		return -EINVAL;
	}
	for (size_t i = 0; i < len; i++) {
		/* toupper of a negative char other than EOF is undefined */
		trid->trstring[i] = (char)toupper((unsigned char)trstring[i]);
	}
	trid->trstring[len] = '\0';
	return 0;
}

/* Counted, with the arguments of the first calls and the lock depth of the
 * request's controller at each. Answers as a fixed-value stub: queued,
 * else the last set value (0 at first). */
struct ut_check_timeout_call {
	struct nvme_request *req;
	uint16_t cid;
	struct velk_nvme_ctrlr_process *active_proc;
	uint64_t now_tick;
	uint32_t lock_depth;
};

constexpr int UT_CHECK_TIMEOUT_CALLS_KEPT = 16;

struct ut_check_timeout_calls {
	int calls;
	struct ut_check_timeout_call call[UT_CHECK_TIMEOUT_CALLS_KEPT];
};

struct ut_check_timeout_calls g_check_timeout_calls;

ut_overridable(nvme_request_check_timeout, int)
int nvme_request_check_timeout(struct nvme_request *req, uint16_t cid,
			       struct velk_nvme_ctrlr_process *active_proc, uint64_t now_tick)
{
	if (g_check_timeout_calls.calls < UT_CHECK_TIMEOUT_CALLS_KEPT) {
		const struct velk_nvme_qpair *qpair = req != NULL ? req->qpair : NULL;

		g_check_timeout_calls.call[g_check_timeout_calls.calls] = {
			req, cid, active_proc, now_tick,
			qpair != NULL && qpair->ctrlr != NULL ? qpair->ctrlr->lock_depth : 0};
	}
	g_check_timeout_calls.calls++;
	ut_override_check(nvme_request_check_timeout);
	return ut_nvme_request_check_timeout;
}
ut_stub_void(nvme_ctrlr_destruct_finish, (struct velk_nvme_ctrlr *ctrlr))
ut_stub_fixed(nvme_ctrlr_construct, int, 0, (struct velk_nvme_ctrlr *ctrlr))
/* Counted, so a test sees a controller handed to the core's teardown. */
int g_ctrlr_destruct_calls;

void nvme_ctrlr_destruct(struct velk_nvme_ctrlr * /* ctrlr */)
{
	g_ctrlr_destruct_calls++;
}

ut_stub_fixed(nvme_ctrlr_get_vs, int, 0,
	      (struct velk_nvme_ctrlr *ctrlr, union velk_nvme_vs_register *vs))
ut_stub_fixed(nvme_ctrlr_get_cap, int, 0,
	      (struct velk_nvme_ctrlr *ctrlr, union velk_nvme_cap_register *cap))
ut_stub_void(nvme_qpair_deinit, (struct velk_nvme_qpair *qpair))
ut_stub_void(velk_nvme_transport_register, (const struct velk_nvme_transport_ops *ops))
ut_stub_fixed(nvme_transport_ctrlr_connect_qpair, int, 0,
	      (struct velk_nvme_ctrlr *ctrlr, struct velk_nvme_qpair *qpair))
/* Counted, so a test sees whether a disconnection was reported done. */
int g_disconnect_qpair_done_calls;

void nvme_transport_ctrlr_disconnect_qpair_done(struct velk_nvme_qpair * /* qpair */)
{
	g_disconnect_qpair_done_calls++;
}

/* A non-null marker that refers to no record: callers that read through
 * the current process need a record of their own set first. */
ut_stub_fixed(nvme_ctrlr_get_current_process, struct velk_nvme_ctrlr_process *,
	      (struct velk_nvme_ctrlr_process *)1, (struct velk_nvme_ctrlr *ctrlr))
ut_stub_fixed(nvme_ctrlr_add_process, int, 0,
	      (struct velk_nvme_ctrlr *ctrlr, void *devhandle))
ut_stub_void(velk_nvme_trid_populate_transport,
	     (struct velk_nvme_transport_id *trid, enum velk_nvme_transport_type trtype))
ut_stub_fixed(nvme_get_transport, const struct velk_nvme_transport *, NULL,
	      (const char *transport_name))
/* Counted, with the last call's queue pair and limit. A test may give each
 * call the effect of the completions it would run (the hook, called before
 * the answer is taken). Answers as a fixed-value stub: queued, else the
 * last set value (0 at first). */
struct ut_process_completions_calls {
	int calls;
	struct velk_nvme_qpair *qpair;
	uint32_t max_completions;
};

struct ut_process_completions_calls g_process_completions_calls;
void (*g_process_completions_hook)(struct velk_nvme_qpair *qpair);

ut_overridable(velk_nvme_qpair_process_completions, int32_t)
int32_t velk_nvme_qpair_process_completions(struct velk_nvme_qpair *qpair,
					    uint32_t max_completions)
{
	g_process_completions_calls = {g_process_completions_calls.calls + 1, qpair,
				       max_completions};
	if (g_process_completions_hook != NULL) {
		g_process_completions_hook(qpair);
	}
	ut_override_check(velk_nvme_qpair_process_completions);
	return ut_velk_nvme_qpair_process_completions;
}
ut_stub_void(nvme_ctrlr_disable, (struct velk_nvme_ctrlr *ctrlr))
ut_stub_fixed(nvme_ctrlr_disable_poll, int, 0, (struct velk_nvme_ctrlr *ctrlr))
ut_stub_void(nvme_ctrlr_disconnect_qpair, (struct velk_nvme_qpair *qpair))
ut_stub_fixed(nvme_fabric_ctrlr_set_reg_4, int, 0,
	      (struct velk_nvme_ctrlr *ctrlr, uint32_t offset, uint32_t value))
ut_stub_fixed(nvme_fabric_ctrlr_set_reg_8, int, 0,
	      (struct velk_nvme_ctrlr *ctrlr, uint32_t offset, uint64_t value))
ut_stub_fixed(nvme_fabric_ctrlr_get_reg_4, int, 0,
	      (struct velk_nvme_ctrlr *ctrlr, uint32_t offset, uint32_t *value))
ut_stub_fixed(nvme_fabric_ctrlr_get_reg_8, int, 0,
	      (struct velk_nvme_ctrlr *ctrlr, uint32_t offset, uint64_t *value))
ut_stub_fixed(nvme_fabric_ctrlr_set_reg_4_async, int, 0,
	      (struct velk_nvme_ctrlr *ctrlr, uint32_t offset, uint32_t value,
	       velk_nvme_reg_cb cb, void *ctx))
ut_stub_fixed(nvme_fabric_ctrlr_set_reg_8_async, int, 0,
	      (struct velk_nvme_ctrlr *ctrlr, uint32_t offset, uint64_t value,
	       velk_nvme_reg_cb cb, void *ctx))
ut_stub_fixed(nvme_fabric_ctrlr_get_reg_4_async, int, 0,
	      (struct velk_nvme_ctrlr *ctrlr, uint32_t offset, velk_nvme_reg_cb cb,
	       void *ctx))
ut_stub_fixed(nvme_fabric_ctrlr_get_reg_8_async, int, 0,
	      (struct velk_nvme_ctrlr *ctrlr, uint32_t offset, velk_nvme_reg_cb cb,
	       void *ctx))
ut_stub_fixed(nvme_fabric_ctrlr_scan, int, 0,
	      (struct velk_nvme_probe_ctx *probe_ctx, bool direct_connect))
ut_stub_fixed(nvme_fabric_qpair_connect, int, 0,
	      (struct velk_nvme_qpair *qpair, uint32_t num_entries))
ut_stub_fixed(nvme_fabric_qpair_connect_async, int, 0,
	      (struct velk_nvme_qpair *qpair, uint32_t num_entries))
ut_stub_fixed(nvme_fabric_qpair_connect_poll, int, 0, (struct velk_nvme_qpair *qpair))
ut_stub_void(nvme_transport_ctrlr_disconnect_qpair,
	     (struct velk_nvme_ctrlr *ctrlr, struct velk_nvme_qpair *qpair))
ut_stub_fixed(nvme_poll_group_disconnect_qpair, int, 0, (struct velk_nvme_qpair *qpair))

/* Creates no requests. The lists still get their empty form: the transport
 * allocates queue pairs zero-filled, and a zeroed tail-queue head has no
 * valid last pointer for a later append. The poll group is a marker that
 * points at no poll group. */
int nvme_qpair_init(struct velk_nvme_qpair *qpair, uint16_t id, struct velk_nvme_ctrlr *ctrlr,
		    enum velk_nvme_qprio qprio, uint32_t /* num_requests */, bool async)
{
	qpair->ctrlr = ctrlr;
	qpair->id = id;
	qpair->qprio = (uint8_t)((unsigned)qprio & 0x3);
	qpair->async = async;
	qpair->trtype = VELK_NVME_TRANSPORT_TCP;
	qpair->poll_group = (struct velk_nvme_transport_poll_group *)(uintptr_t)0xDEADBEEF;
	STAILQ_INIT(&qpair->free_req);
	STAILQ_INIT(&qpair->queued_req);
	TAILQ_INIT(&qpair->err_cmd_head);
	STAILQ_INIT(&qpair->err_req_head);
	STAILQ_INIT(&qpair->aborting_queued_req);
	return 0;
}

/* Returns getaddrinfo's own code (an EAI value, not an errno) when the
 * address does not resolve. */
int nvme_parse_addr(struct sockaddr_storage *sa, int family, const char *addr,
		    const char *service, long *port)
{
	VELK_UT_FATAL_CHECK(service != NULL);

	*port = velk_strtol(service, 10);
	if (*port <= 0 || *port >= 65536) {
		return -EINVAL;
	}

	struct addrinfo hints;
	memset(&hints, 0, sizeof(hints));
	hints.ai_family = family;
	hints.ai_socktype = SOCK_STREAM;

	struct addrinfo *res = NULL;
	int ret = getaddrinfo(addr, service, &hints, &res);
	if (ret == 0) {
		if (sa != NULL && res != NULL) {
			memcpy(sa, res->ai_addr,
			       std::min<size_t>(res->ai_addrlen, sizeof(*sa)));
		}
		freeaddrinfo(res);
	}
	return ret;
}

#endif /* VELK_DOUBLES_NVME_COMMON_STUBS_H */

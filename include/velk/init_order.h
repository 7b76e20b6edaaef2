/* Priorities of the start-up constructors that register with the kit's
 * registries. */
#ifndef VELK_INIT_ORDER_H
#define VELK_INIT_ORDER_H

/* Constructors of one unit otherwise run in definition order, and across
 * units in link order: the transport source includes its queue-pair source,
 * tracepoint group and all, at its top. Explicit priorities keep drivers and
 * transports registered before the tracepoint groups and log flags, whatever
 * the layout of the sources. 0 to 100 belong to the implementation; the
 * gaps let a test observe the steps in between. */
inline constexpr int VELK_INIT_PRIO_PCI_DRIVER = 110;
inline constexpr int VELK_INIT_PRIO_TRANSPORT = 120;
inline constexpr int VELK_INIT_PRIO_TRACE_GROUP = 130;
inline constexpr int VELK_INIT_PRIO_LOG_FLAG = 140;

#endif /* VELK_INIT_ORDER_H */

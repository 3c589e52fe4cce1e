/*
 * dns_sd.h: the host's link to the Avahi daemon (DNS-SD over multicast
 * DNS) through libavahi-client, which talks to the daemon over D-Bus. Its
 * watches and timeouts run on the main loop's own poll, so the link has no
 * thread: every function here, and every report, runs on the main thread,
 * and none calls Lua.
 *
 * One client serves every browse, resolution and publication. It is made
 * when first needed; when the daemon goes away, every browse and
 * resolution under way is told so and ends, and the next call makes a new
 * client (and fails at once while the daemon is still gone).
 *
 * Reports are cargo tables handed to search_deliver (net_service_search.cpp):
 *   {kind="found", search=, name=, serviceType=, domain=, moreComing=}
 *   {kind="removed", search=, name=, moreComing=}
 *   {kind="error", search=, message=}   the browse has ended
 *   {kind="resolved", resolution=, hostName=, address=, port=, txt=,
 *    interface=, protocol=}  or  {kind="resolved", resolution=, error=}
 * A browse reports each service once however many interfaces and
 * protocols it is seen on, and its removal when the last of them goes.
 */
#ifndef ZO_DNS_SD_H
#define ZO_DNS_SD_H

#include <stddef.h>

#include <string>
#include <vector>

#include "zo_runtime.h"

/* Takes the report; defined by the search module. */
void search_deliver(ZoTransitCargo *report);

/* True when the browse runs; otherwise its error report is on its way. */
bool dnssd_browse(long search, const char *serviceType);
/* Ends the browse; it reports nothing more. */
void dnssd_stopBrowse(long search);
/* Exactly one "resolved" report follows. addressFamily: "IPv4", "IPv6" or
 * null for whichever comes first. */
void dnssd_resolve(long resolution, const char *name, const char *serviceType, const char *domain,
                   const char *addressFamily);

struct DnssdPublication;
/* Announces the service on every interface until withdrawn, or null with
 * the reason in err; a name taken by another service is replaced by
 * Avahi's next alternative. */
DnssdPublication *dnssd_publish(const char *name, const char *serviceType, int port,
                                const std::vector<std::string> &txt, char *err, size_t errSize);
/* The name announced now, or the reason the announcement ended. */
const char *dnssd_publicationName(const DnssdPublication *p);
const char *dnssd_publicationError(const DnssdPublication *p);
void dnssd_withdraw(DnssdPublication *p);

/* Frees the client and everything under it (the main Lua state ends). */
void dnssd_close(void);

#endif /* ZO_DNS_SD_H */

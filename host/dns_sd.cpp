/*
 * dns_sd.cpp: browses, resolutions and publications over libavahi-client,
 * and the AvahiPoll that runs the client on the main loop (see dns_sd.h).
 *
 * Client states, as this file keeps them:
 *   none --first use--> running --daemon gone (FAILURE)--> failed
 *   failed --reaper (a timeout at once, outside libdbus)--> none
 *   failed --next use, before the reaper ran--> none, then a new client
 * A client is freed only from the reaper or from a call of the search
 * module, never inside one of its own callbacks, which libdbus is still
 * running.
 *
 * Callbacks from libavahi-client are C: no C++ exception leaves them.
 */
#include "dns_sd.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <net/if.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include <map>
#include <memory>
#include <set>
#include <utility>

#include "host_internal.h"

/* ---- the AvahiPoll over the main loop -------------------------------- */

/* Freed entries are only marked dead while a dispatch may still reach
 * them, and swept afterwards. */
struct AvahiWatch {
  int fd;
  AvahiWatchEvent events;
  AvahiWatchEvent revents; /* of the last dispatch, for watch_get_events */
  AvahiWatchCallback callback;
  void *userdata;
  bool dead;
  long slot; /* its place among the polled descriptors, or -1 */
};

struct AvahiTimeout {
  bool armed;
  struct timeval due; /* absolute, gettimeofday's clock, as Avahi gives it */
  AvahiTimeoutCallback callback;
  void *userdata;
  bool dead;
};

static std::vector<AvahiWatch *> g_watches;
static std::vector<AvahiTimeout *> g_timeouts;

static void poll_prepare(std::vector<struct pollfd> *fds, int *timeoutMs);
static void poll_dispatch(const struct pollfd *fds, size_t count);
static const LoopPollSource g_pollSource = {poll_prepare, poll_dispatch};

template <typename Entry> static void free_dead(std::vector<Entry *> *entries) {
  for (size_t i = 0; i < entries->size();) {
    if ((*entries)[i]->dead) {
      delete (*entries)[i];
      entries->erase(entries->begin() + i);
    } else {
      i++;
    }
  }
}

/* The loop looks at the link only while it has something to watch. */
static void poll_sweep(void) {
  free_dead(&g_watches);
  free_dead(&g_timeouts);
  loop_setPollSource(g_watches.empty() && g_timeouts.empty() ? nullptr : &g_pollSource);
}

static void poll_prepare(std::vector<struct pollfd> *fds, int *timeoutMs) {
  poll_sweep();
  for (AvahiWatch *w : g_watches) {
    w->slot = -1;
    if (w->events == 0) continue;
    w->slot = (long)fds->size() - 1; /* the loop's own wake pipe comes first */
    fds->push_back(pollfd{w->fd, (short)w->events, 0});
  }
  struct timeval now;
  gettimeofday(&now, nullptr);
  for (AvahiTimeout *t : g_timeouts) {
    if (!t->armed) continue;
    long long us =
        (long long)(t->due.tv_sec - now.tv_sec) * 1000000 + (t->due.tv_usec - now.tv_usec);
    int ms = us <= 0 ? 0 : (int)((us + 999) / 1000);
    if (*timeoutMs < 0 || ms < *timeoutMs) *timeoutMs = ms;
  }
}

static void poll_dispatch(const struct pollfd *fds, size_t count) {
  /* Entries added by a callback wait for the next round. */
  size_t watches = g_watches.size();
  for (size_t i = 0; i < watches; i++) {
    AvahiWatch *w = g_watches[i];
    if (w->dead || w->slot < 0 || (size_t)w->slot >= count) continue;
    w->revents = (AvahiWatchEvent)fds[w->slot].revents;
    if (w->revents != 0) w->callback(w, w->fd, w->revents, w->userdata);
  }
  struct timeval now;
  gettimeofday(&now, nullptr);
  size_t timeouts = g_timeouts.size();
  for (size_t i = 0; i < timeouts; i++) {
    AvahiTimeout *t = g_timeouts[i];
    if (t->dead || !t->armed || timercmp(&t->due, &now, >)) continue;
    t->armed = false; /* fired: the owner arms it again if it wants */
    t->callback(t, t->userdata);
  }
  poll_sweep();
}

static AvahiWatch *watch_new(const AvahiPoll *, int fd, AvahiWatchEvent events,
                             AvahiWatchCallback callback, void *userdata) {
  try {
    AvahiWatch *w = new AvahiWatch{fd, events, (AvahiWatchEvent)0, callback, userdata, false, -1};
    g_watches.push_back(w);
    loop_setPollSource(&g_pollSource);
    return w;
  } catch (...) {
    return nullptr;
  }
}

static void watch_update(AvahiWatch *w, AvahiWatchEvent events) { w->events = events; }

static AvahiWatchEvent watch_get_events(AvahiWatch *w) { return w->revents; }

static void watch_free(AvahiWatch *w) { w->dead = true; }

static void timeout_update(AvahiTimeout *t, const struct timeval *due) {
  t->armed = due != nullptr;
  if (due != nullptr) t->due = *due;
}

static AvahiTimeout *timeout_new(const AvahiPoll *, const struct timeval *due,
                                 AvahiTimeoutCallback callback, void *userdata) {
  try {
    AvahiTimeout *t = new AvahiTimeout{false, {0, 0}, callback, userdata, false};
    timeout_update(t, due);
    g_timeouts.push_back(t);
    loop_setPollSource(&g_pollSource);
    return t;
  } catch (...) {
    return nullptr;
  }
}

static void timeout_free(AvahiTimeout *t) { t->dead = true; }

static const AvahiPoll g_poll = {
    nullptr,    watch_new,   watch_update,   watch_get_events,
    watch_free, timeout_new, timeout_update, timeout_free,
};

/* ---- records --------------------------------------------------------- */

/* The instances of one service (name, type, domain) a browse has seen:
 * Avahi reports each interface and protocol apart. */
typedef std::set<std::pair<AvahiIfIndex, AvahiProtocol>> Instances;

struct Browse {
  AvahiServiceBrowser *browser; /* null once the client has failed */
  bool failed;                  /* its own failure has been reported */
  bool allForNow;
  std::map<std::string, Instances> services; /* key: name, type, domain joined by NULs */
};

struct DnssdPublication {
  std::string name;
  std::string serviceType;
  int port;
  std::vector<std::string> txt;
  AvahiEntryGroup *group; /* null until the client runs, or after a failure */
  std::string error;      /* why the announcement ended, or empty */
};

static AvahiClient *g_client;
static bool g_clientFailed;
static AvahiTimeout *g_reaper;
static std::map<long, Browse> g_browses;
static std::map<long, AvahiServiceResolver *> g_resolutions;
static std::set<DnssdPublication *> g_publications;

/* ---- reports --------------------------------------------------------- */

static void push_field(ZoTransitCargo *c, const char *key, const char *value) {
  ZoTransitCargo_pushString(c, key);
  ZoTransitCargo_pushString(c, value);
}

static void push_number(ZoTransitCargo *c, const char *key, double value) {
  ZoTransitCargo_pushString(c, key);
  ZoTransitCargo_pushNumber(c, value);
}

/* A report for a search or resolution: kind, its id under `idKey`, and
 * `more` pairs that the caller pushes next. */
static ZoTransitCargo *new_report(const char *kind, const char *idKey, long id, int more) {
  ZoTransitCargo *c = ZoTransitQueue_newCargo();
  ZoTransitCargo_newTable(c, 2 + more);
  push_field(c, "kind", kind);
  push_number(c, idKey, (double)id);
  return c;
}

static void report_search_error(long search, const char *message) {
  ZoTransitCargo *c = new_report("error", "search", search, 1);
  push_field(c, "message", message);
  search_deliver(c);
}

static void report_resolution_error(long resolution, const char *message) {
  ZoTransitCargo *c = new_report("resolved", "resolution", resolution, 1);
  push_field(c, "error", message);
  search_deliver(c);
}

/* ---- the client ------------------------------------------------------ */

static void publication_start(DnssdPublication *p);
static void rename_publication(DnssdPublication *p);

/* Everything under way ends with the reason; the client itself goes in
 * the reaper. */
static void fail_all(const char *why) {
  for (auto &entry : g_browses) {
    if (entry.second.browser == nullptr) continue;
    entry.second.browser = nullptr; /* freed with the client */
    /* A search ends with one error: a browse that failed has had it. */
    if (!entry.second.failed) report_search_error(entry.first, why);
  }
  for (auto &entry : g_resolutions) report_resolution_error(entry.first, why);
  g_resolutions.clear();
  for (DnssdPublication *p : g_publications) {
    p->group = nullptr;
    p->error = why;
  }
}

static void client_free(void) {
  if (g_reaper != nullptr) timeout_free(g_reaper);
  g_reaper = nullptr;
  if (g_client != nullptr) avahi_client_free(g_client);
  g_client = nullptr;
  g_clientFailed = false;
}

static void reap_client(AvahiTimeout *, void *) { client_free(); }

static void client_callback(AvahiClient *c, AvahiClientState state, void *) {
  try {
    switch (state) {
      case AVAHI_CLIENT_FAILURE: {
        char why[200];
        snprintf(why, sizeof why, "the Avahi daemon went away (%s)",
                 avahi_strerror(avahi_client_errno(c)));
        fail_all(why);
        g_clientFailed = true;
        struct timeval now;
        gettimeofday(&now, nullptr);
        if (g_reaper == nullptr) g_reaper = timeout_new(&g_poll, &now, reap_client, nullptr);
        break;
      }
      case AVAHI_CLIENT_S_RUNNING:
        /* Called inside avahi_client_new too, before g_client is set. */
        g_client = c;
        for (DnssdPublication *p : g_publications) {
          if (p->group == nullptr && p->error.empty()) publication_start(p);
        }
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        /* The host's own name changes: announcements wait for it. */
        for (DnssdPublication *p : g_publications) {
          if (p->group != nullptr) avahi_entry_group_reset(p->group);
        }
        break;
      case AVAHI_CLIENT_CONNECTING:
        break;
    }
  } catch (...) {
  }
}

/* The running client, made when needed; null with the reason in err. */
static AvahiClient *client_get(char *err, size_t errSize) {
  if (g_clientFailed) client_free();
  if (g_client != nullptr) return g_client;
  int error = 0;
  AvahiClient *c = avahi_client_new(&g_poll, (AvahiClientFlags)0, client_callback, nullptr, &error);
  if (c == nullptr) {
    if (error == AVAHI_ERR_NO_DAEMON) {
      snprintf(err, errSize, "the Avahi daemon is not running");
    } else {
      snprintf(err, errSize, "the Avahi daemon cannot be reached: %s", avahi_strerror(error));
    }
    return nullptr;
  }
  g_client = c;
  return c;
}

/* ---- browsing -------------------------------------------------------- */

static void report_change(long search, const Browse &b, const char *kind, const char *name,
                          const char *serviceType, const char *domain) {
  bool found = strcmp(kind, "found") == 0;
  ZoTransitCargo *c = new_report(kind, "search", search, found ? 4 : 2);
  push_field(c, "name", name);
  if (found) {
    push_field(c, "serviceType", serviceType);
    push_field(c, "domain", domain);
  }
  ZoTransitCargo_pushString(c, "moreComing");
  ZoTransitCargo_pushBoolean(c, !b.allForNow);
  search_deliver(c);
}

static void browse_callback(AvahiServiceBrowser *browser, AvahiIfIndex interface,
                            AvahiProtocol protocol, AvahiBrowserEvent event, const char *name,
                            const char *serviceType, const char *domain, AvahiLookupResultFlags,
                            void *userdata) {
  try {
    long search = (long)(intptr_t)userdata;
    auto it = g_browses.find(search);
    if (it == g_browses.end() || it->second.browser != browser) return;
    Browse &b = it->second;
    switch (event) {
      case AVAHI_BROWSER_NEW:
      case AVAHI_BROWSER_REMOVE: {
        std::string key = std::string(name) + '\0' + serviceType + '\0' + domain;
        Instances &seen = b.services[key];
        bool wasSeen = !seen.empty();
        if (event == AVAHI_BROWSER_NEW) {
          seen.insert(std::make_pair(interface, protocol));
          if (!wasSeen) report_change(search, b, "found", name, serviceType, domain);
        } else {
          seen.erase(std::make_pair(interface, protocol));
          if (seen.empty()) {
            b.services.erase(key);
            if (wasSeen) report_change(search, b, "removed", name, serviceType, domain);
          }
        }
        break;
      }
      case AVAHI_BROWSER_ALL_FOR_NOW:
        b.allForNow = true;
        break;
      case AVAHI_BROWSER_CACHE_EXHAUSTED:
        break;
      case AVAHI_BROWSER_FAILURE: {
        char why[200];
        snprintf(why, sizeof why, "the search for %s failed: %s",
                 serviceType ? serviceType : "services",
                 avahi_strerror(avahi_client_errno(avahi_service_browser_get_client(browser))));
        /* Freed when the search closes, outside this callback. */
        b.failed = true;
        report_search_error(search, why);
        break;
      }
    }
  } catch (...) {
  }
}

bool dnssd_browse(long search, const char *serviceType) {
  char err[256];
  AvahiClient *c = client_get(err, sizeof err);
  if (c == nullptr) {
    report_search_error(search, err);
    return false;
  }
  AvahiServiceBrowser *browser =
      avahi_service_browser_new(c, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, serviceType, nullptr,
                                (AvahiLookupFlags)0, browse_callback, (void *)(intptr_t)search);
  if (browser == nullptr) {
    snprintf(err, sizeof err, "the Avahi daemon refuses the search for \"%s\": %s", serviceType,
             avahi_strerror(avahi_client_errno(c)));
    report_search_error(search, err);
    return false;
  }
  Browse &b = g_browses[search];
  b.browser = browser;
  b.allForNow = false;
  b.failed = false;
  return true;
}

void dnssd_stopBrowse(long search) {
  auto it = g_browses.find(search);
  if (it == g_browses.end()) return;
  if (it->second.browser != nullptr && !g_clientFailed)
    avahi_service_browser_free(it->second.browser);
  g_browses.erase(it);
}

/* ---- resolving ------------------------------------------------------- */

/* The address as text; a link-local IPv6 address carries its interface,
 * without which it cannot be reached. */
static void format_address(const AvahiAddress *address, AvahiIfIndex interface, char *out,
                           size_t size) {
  char text[AVAHI_ADDRESS_STR_MAX];
  avahi_address_snprint(text, sizeof text, address);
  bool linkLocal = address->proto == AVAHI_PROTO_INET6 && address->data.ipv6.address[0] == 0xfe &&
                   (address->data.ipv6.address[1] & 0xc0) == 0x80;
  char ifname[IF_NAMESIZE];
  if (!linkLocal) {
    snprintf(out, size, "%s", text);
  } else if (if_indextoname((unsigned)interface, ifname) != nullptr) {
    snprintf(out, size, "%s%%%s", text, ifname);
  } else {
    snprintf(out, size, "%s%%%d", text, (int)interface);
  }
}

/* TXT records as key = value; a key without "=" maps to true, and a
 * repeated key keeps the first value Avahi lists. */
static void push_txt(ZoTransitCargo *c, AvahiStringList *txt) {
  std::map<std::string, std::pair<bool, std::string>> pairs;
  for (AvahiStringList *l = txt; l != nullptr; l = avahi_string_list_get_next(l)) {
    char *key = nullptr, *value = nullptr;
    size_t size = 0;
    if (avahi_string_list_get_pair(l, &key, &value, &size) != 0) continue;
    pairs.emplace(key, std::make_pair(value != nullptr,
                                      value != nullptr ? std::string(value, size) : std::string()));
    avahi_free(key);
    avahi_free(value);
  }
  ZoTransitCargo_newTable(c, (int)pairs.size());
  for (const auto &p : pairs) {
    ZoTransitCargo_pushLString(c, p.first.data(), p.first.size());
    if (p.second.first) {
      ZoTransitCargo_pushLString(c, p.second.second.data(), p.second.second.size());
    } else {
      ZoTransitCargo_pushBoolean(c, 1);
    }
  }
}

static void resolve_callback(AvahiServiceResolver *resolver, AvahiIfIndex interface,
                             AvahiProtocol protocol, AvahiResolverEvent event, const char *name,
                             const char *, const char *, const char *hostName,
                             const AvahiAddress *address, uint16_t port, AvahiStringList *txt,
                             AvahiLookupResultFlags, void *userdata) {
  try {
    long resolution = (long)(intptr_t)userdata;
    auto it = g_resolutions.find(resolution);
    if (it == g_resolutions.end() || it->second != resolver) return;
    g_resolutions.erase(it);
    if (event == AVAHI_RESOLVER_FOUND) {
      char text[AVAHI_ADDRESS_STR_MAX + IF_NAMESIZE + 2];
      format_address(address, interface, text, sizeof text);
      ZoTransitCargo *c = new_report("resolved", "resolution", resolution, 6);
      push_field(c, "hostName", hostName);
      push_field(c, "address", text);
      push_number(c, "port", port);
      push_number(c, "interface", interface);
      push_field(c, "protocol", protocol == AVAHI_PROTO_INET6 ? "IPv6" : "IPv4");
      ZoTransitCargo_pushString(c, "txt");
      push_txt(c, txt);
      search_deliver(c);
    } else {
      char why[200];
      snprintf(why, sizeof why, "\"%s\" could not be resolved: %s", name,
               avahi_strerror(avahi_client_errno(avahi_service_resolver_get_client(resolver))));
      report_resolution_error(resolution, why);
    }
    /* A resolver may be freed in its own callback. */
    avahi_service_resolver_free(resolver);
  } catch (...) {
  }
}

void dnssd_resolve(long resolution, const char *name, const char *serviceType, const char *domain,
                   const char *addressFamily) {
  AvahiProtocol family = AVAHI_PROTO_UNSPEC;
  if (addressFamily != nullptr)
    family = strcmp(addressFamily, "IPv6") == 0 ? AVAHI_PROTO_INET6 : AVAHI_PROTO_INET;
  char err[256];
  AvahiClient *c = client_get(err, sizeof err);
  if (c == nullptr) {
    report_resolution_error(resolution, err);
    return;
  }
  /* Asked over the family's own protocol: Avahi announces IPv4 addresses
   * over IPv4 only, unless configured otherwise. */
  AvahiServiceResolver *r = avahi_service_resolver_new(
      c, AVAHI_IF_UNSPEC, family, name, serviceType, domain, family, (AvahiLookupFlags)0,
      resolve_callback, (void *)(intptr_t)resolution);
  if (r == nullptr) {
    snprintf(err, sizeof err, "\"%s\" could not be resolved: %s", name,
             avahi_strerror(avahi_client_errno(c)));
    report_resolution_error(resolution, err);
    return;
  }
  g_resolutions[resolution] = r;
}

/* ---- publishing ------------------------------------------------------ */

/* The announcement ended with Avahi's error code. */
static void publication_end(DnssdPublication *p, int error) {
  char why[200];
  snprintf(why, sizeof why, "the announcement failed: %s", avahi_strerror(error));
  p->error = why;
}

static void group_callback(AvahiEntryGroup *group, AvahiEntryGroupState state, void *userdata) {
  try {
    DnssdPublication *p = (DnssdPublication *)userdata;
    if (g_publications.count(p) == 0 || p->group != group) return;
    if (state == AVAHI_ENTRY_GROUP_COLLISION) {
      rename_publication(p);
      publication_start(p);
    } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
      publication_end(p, avahi_client_errno(avahi_entry_group_get_client(group)));
    }
  } catch (...) {
  }
}

/* Avahi's next name: "Name #2" after "Name". */
static void rename_publication(DnssdPublication *p) {
  char *next = avahi_alternative_service_name(p->name.c_str());
  p->name = next;
  avahi_free(next);
  avahi_entry_group_reset(p->group);
}

/* Adds the service to the publication's group (made on first use) and
 * commits it; a name this host already announces is replaced at once. */
static void publication_start(DnssdPublication *p) {
  static const int kRenames = 100;
  if (p->group == nullptr) p->group = avahi_entry_group_new(g_client, group_callback, p);
  if (p->group == nullptr) {
    publication_end(p, avahi_client_errno(g_client));
    return;
  }
  AvahiStringList *txt = nullptr;
  for (const std::string &t : p->txt) txt = avahi_string_list_add(txt, t.c_str());
  int rc = AVAHI_ERR_COLLISION;
  for (int i = 0; i < kRenames && rc == AVAHI_ERR_COLLISION; i++) {
    if (i > 0) rename_publication(p);
    rc = avahi_entry_group_add_service_strlst(
        p->group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, (AvahiPublishFlags)0, p->name.c_str(),
        p->serviceType.c_str(), nullptr, nullptr, (uint16_t)p->port, txt);
  }
  avahi_string_list_free(txt);
  if (rc == 0) rc = avahi_entry_group_commit(p->group);
  if (rc != 0) publication_end(p, rc);
}

DnssdPublication *dnssd_publish(const char *name, const char *serviceType, int port,
                                const std::vector<std::string> &txt, char *err, size_t errSize) {
  AvahiClient *c = client_get(err, errSize);
  if (c == nullptr) return nullptr;
  std::unique_ptr<DnssdPublication> made(
      new DnssdPublication{name, serviceType, port, txt, nullptr, std::string()});
  g_publications.insert(made.get());
  DnssdPublication *p = made.release();
  if (avahi_client_get_state(c) == AVAHI_CLIENT_S_RUNNING) publication_start(p);
  if (!p->error.empty()) {
    snprintf(err, errSize, "%s", p->error.c_str());
    dnssd_withdraw(p);
    return nullptr;
  }
  return p;
}

const char *dnssd_publicationName(const DnssdPublication *p) { return p->name.c_str(); }

const char *dnssd_publicationError(const DnssdPublication *p) {
  return p->error.empty() ? nullptr : p->error.c_str();
}

void dnssd_withdraw(DnssdPublication *p) {
  if (p->group != nullptr && !g_clientFailed) avahi_entry_group_free(p->group);
  g_publications.erase(p);
  delete p;
}

void dnssd_close(void) {
  for (DnssdPublication *p : g_publications) delete p;
  g_publications.clear();
  g_browses.clear();
  g_resolutions.clear();
  client_free();
  poll_sweep();
}

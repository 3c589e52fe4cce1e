/*
 * fuzz_engine.h: what the engine's fuzz targets share. A context built
 * without threads or sockets, and connections whose transport reads the
 * fuzz input and throws away what the engine writes back.
 */
#ifndef NET_CLIENT_FUZZ_ENGINE_H
#define NET_CLIENT_FUZZ_ENGINE_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "internal.h"

/* A context with the option pairs given (null-ended), the defaults for the
 * rest and callback (fuzz_quiet_callback when null). No listener, no thread. */
struct mg_context *fuzz_new_context(const char **options, mg_callback_t callback);
void fuzz_free_context(struct mg_context *ctx);

/* Consumes every engine message, declines every request. */
void *fuzz_quiet_callback(enum mg_event event, struct mg_connection *conn,
                          struct mg_request_info *ri);

/* A connection of ctx with a request buffer of buffer_size bytes whose reads
 * deliver data (at most chunk bytes per read, then 0 for the end) and whose
 * writes succeed without going anywhere. Only one such input at a time. */
struct mg_connection *fuzz_new_connection(struct mg_context *ctx, int buffer_size,
                                          const uint8_t *data, size_t size, size_t chunk);
/* Bytes the engine wrote to the connection so far, and the first 64 KiB of them. */
size_t fuzz_bytes_written(void);
const std::string &fuzz_written(void);
void fuzz_free_connection(struct mg_connection *conn);

#endif

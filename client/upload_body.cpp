/*
 * upload_body.cpp: the body of a streamed upload, as libcurl's read
 * callback takes it. Two sources:
 *
 *   queue  pieces that the main thread makes one at a time and sends through
 *          dataQueue (a data getter); once sent they are gone, so such a
 *          body cannot be sent a second time.
 *   parts  a list of strings and files (a multipart form) read here on the
 *          worker, files straight into libcurl's buffer; it starts again
 *          from its first byte whenever libcurl or a redirect asks.
 *
 * A parts upload with a progress function stops before a piece when the
 * counted file bytes have grown by more than 5% of the body since the last
 * report: it hands the fraction to the main thread (progressQueue, then
 * dataAction) and waits on dataQueue for the verdict, "" to stop or any
 * other text to go on.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "http_client.h"

static const double kProgressStep = 0.05;
/* With a progress function, files are read at most a 40th of the body at a
 * time (and at least 4096 bytes), so that every 5% step can be seen. */
static const uint64_t kMinProgressRead = 4096;
static const uint64_t kProgressReadsPerBody = 40;

/* ---- the parts list -------------------------------------------------------- */

void upload_read_parts(lua_State *L, HttpRequest *req, int t) {
  size_t n = lua_objlen(L, t);
  req->parts = (UploadPart *)calloc(n ? n : 1, sizeof *req->parts);
  if (!req->parts) luaL_error(L, "parts: out of memory");
  uint64_t total = 0;
  for (size_t i = 0; i < n; i++) {
    UploadPart *part = &req->parts[i];
    lua_rawgeti(L, t, (int)i + 1);
    if (lua_type(L, -1) == LUA_TSTRING) {
      size_t len;
      part->data = lua_tolstring(L, -1, &len);
      part->size = len;
    } else if (lua_istable(L, -1)) {
      size_t len;
      part->path = ZoLuaTable_checkNativeString(L, lua_gettop(L), "path", &len);
      lua_Number size = ZoLuaTable_optNumber(L, lua_gettop(L), "size", -1);
      if (strlen(part->path) != len || !(size >= 0 && size <= 4294967295.0))
        luaL_argerror(L, 1, "a file part needs a path and a size");
      part->size = (uint64_t)size;
    } else {
      luaL_argerror(L, 1, "parts must be strings or file tables");
    }
    lua_pop(L, 1);
    req->partCount = i + 1;
    total += part->size;
  }
  if (total != req->totalSize) luaL_argerror(L, 1, "parts must add up to totalSize");
  req->partFd = -1;
}

void upload_close(HttpRequest *req) {
  if (req->partFd >= 0) close(req->partFd);
  req->partFd = -1;
}

int upload_rewind(HttpRequest *req) {
  if (req->bodySource == BODY_QUEUE) return req->uploaded == 0;
  if (req->bodySource != BODY_PARTS) return 1;
  upload_close(req);
  req->partIndex = 0;
  req->partOffset = 0;
  req->countedBytes = 0;
  req->uploaded = 0;
  return 1;
}

static int parts_seek(void *userdata, curl_off_t offset, int origin) {
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  upload_rewind((HttpRequest *)userdata);
  return CURL_SEEKFUNC_OK;
}

static void fail_upload(HttpRequest *req, const char *fmt, const char *path, const char *detail) {
  char message[600];
  snprintf(message, sizeof message, fmt, path, detail);
  free(req->uploadFailure);
  req->uploadFailure = strdup(message);
}

/* Asks the main thread about the progress when it has grown enough.
 * Returns 0 when the upload is to stop. */
static int report_progress(HttpRequest *req) {
  if (!req->progressQueue || req->totalSize == 0) return 1;
  double fraction = (double)req->countedBytes / req->totalSize;
  if (fraction - req->reportedFraction <= kProgressStep) return 1;
  ZoTransitCargo *cargo = ZoTransitQueue_newCargo();
  if (!cargo) return 0;
  ZoTransitCargo_pushNumber(cargo, fraction);
  ZoTransitQueue_enqueueAndReleaseCargo(req->progressQueue, cargo);
  ZoMainThreadAction_trigger(req->action);
  ZoTransitString *verdict = ZoTransitQueue_dequeueCopyOfString(req->queue, 0);
  size_t len = 0;
  if (verdict) ZoTransitQueue_stringToCString(verdict, &len);
  ZoTransitQueue_releaseString(verdict);
  request_note_activity(req);
  if (len == 0) {
    req->stoppedByProgress = 1;
    return 0;
  }
  req->reportedFraction = fraction;
  return 1;
}

/* Reads up to `want` bytes of the current file part into out; 0 when the
 * upload has failed (the reason is kept). */
static size_t read_file_part(HttpRequest *req, const UploadPart *part, char *out, size_t want) {
  if (req->partFd < 0) {
    req->partFd = open(part->path, O_RDONLY | O_CLOEXEC);
    if (req->partFd < 0) {
      fail_upload(req, "Could not open %s (%s)", part->path, strerror(errno));
      return 0;
    }
    if (req->partOffset && lseek(req->partFd, (off_t)req->partOffset, SEEK_SET) < 0) {
      fail_upload(req, "Could not read %s (%s)", part->path, strerror(errno));
      return 0;
    }
  }
  ssize_t n;
  do {
    n = read(req->partFd, out, want);
  } while (n < 0 && errno == EINTR);
  if (n < 0) fail_upload(req, "Could not read %s (%s)", part->path, strerror(errno));
  if (n == 0) fail_upload(req, "%s ended before its announced size%s", part->path, "");
  return n > 0 ? (size_t)n : 0;
}

static size_t parts_read(char *buffer, size_t size, size_t nitems, void *userdata) {
  HttpRequest *req = (HttpRequest *)userdata;
  size_t room = size * nitems, filled = 0;
  if (!report_progress(req)) return CURL_READFUNC_ABORT;
  uint64_t progressRead = req->totalSize / kProgressReadsPerBody;
  if (progressRead < kMinProgressRead) progressRead = kMinProgressRead;
  while (filled < room && req->partIndex < req->partCount) {
    const UploadPart *part = &req->parts[req->partIndex];
    uint64_t left = part->size - req->partOffset;
    if (left == 0) {
      upload_close(req);
      req->partIndex++;
      req->partOffset = 0;
      continue;
    }
    size_t want = room - filled < left ? room - filled : (size_t)left;
    if (part->data) {
      memcpy(buffer + filled, part->data + req->partOffset, want);
    } else {
      if (req->progressQueue && want > progressRead) want = (size_t)progressRead;
      want = read_file_part(req, part, buffer + filled, want);
      if (want == 0) return CURL_READFUNC_ABORT;
      req->countedBytes += want;
    }
    filled += want;
    req->partOffset += want;
    /* With a progress function, one file read per call: the next call
     * reports first. */
    if (req->progressQueue && !part->data) break;
  }
  req->uploaded += filled;
  request_note_activity(req);
  return filled;
}

/* ---- the queue ------------------------------------------------------------- */

void upload_drop_piece(HttpRequest *req) {
  if (req->pieceString) ZoTransitQueue_releaseString(req->pieceString);
  req->pieceString = nullptr;
  req->piece = nullptr;
}

/* Takes the next piece from the queue, waiting for it. Returns 0 when there
 * is none to send: the end marker (an empty string) or an item that is not
 * a string. */
static int take_piece(HttpRequest *req) {
  req->pieceString = ZoTransitQueue_dequeueCopyOfString(req->queue, 0.0);
  request_note_activity(req);
  if (!req->pieceString) {
    req->badItem = 1;
    return 0;
  }
  req->piece = ZoTransitQueue_stringToCString(req->pieceString, &req->pieceLen);
  req->pieceOffset = 0;
  if (req->pieceLen == 0) {
    upload_drop_piece(req);
    req->uploadEnded = 1;
    return 0;
  }
  return 1;
}

/* Hands libcurl the body piece by piece. The action is triggered once a
 * piece is handed over, so the main thread makes the next one while this
 * one is sent. A body that ends short of its announced size stops the
 * transfer at once, rather than leaving the server waiting for the rest. */
static size_t queue_read(char *buffer, size_t size, size_t nitems, void *userdata) {
  HttpRequest *req = (HttpRequest *)userdata;
  size_t room = size * nitems;
  if (!req->piece) {
    if (req->uploadEnded || !take_piece(req))
      return req->uploaded == req->totalSize && !req->badItem ? 0 : CURL_READFUNC_ABORT;
    if (req->pieceLen > req->totalSize - req->uploaded) {
      upload_drop_piece(req);
      req->oversizedUpload = 1;
      return CURL_READFUNC_ABORT;
    }
  }
  size_t n = req->pieceLen - req->pieceOffset;
  if (n > room) n = room;
  memcpy(buffer, req->piece + req->pieceOffset, n);
  req->pieceOffset += n;
  req->uploaded += n;
  if (req->pieceOffset == req->pieceLen) {
    upload_drop_piece(req);
    ZoMainThreadAction_trigger(req->action);
  }
  return n;
}

void upload_set_callbacks(HttpRequest *req) {
  CURL *h = req->easy;
  if (req->bodySource == BODY_PARTS) {
    curl_easy_setopt(h, CURLOPT_READFUNCTION, parts_read);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, parts_seek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, req);
  } else if (req->bodySource == BODY_QUEUE) {
    curl_easy_setopt(h, CURLOPT_READFUNCTION, queue_read);
  } else {
    return;
  }
  curl_easy_setopt(h, CURLOPT_READDATA, req);
}

/*
 * error_codes.cpp: libcurl's failures as the Windows internet error numbers
 * that the Lua client's error table knows, and their message texts.
 */
#include <stdio.h>
#include <string.h>

#include "http_client.h"

/* Certificate check results of OpenSSL's verifier (x509_vfy.h), which
 * libcurl reports through CURLINFO_SSL_VERIFYRESULT. */
enum {
  // These values are compared with the raw number that libcurl hands over, so each must stay equal
  // to OpenSSL's own; no OpenSSL header is included here to check them.
  kX509UnableToGetIssuerCert = 2,
  kX509CertNotYetValid = 9,
  kX509CertHasExpired = 10,
  kX509DepthZeroSelfSigned = 18,
  kX509SelfSignedInChain = 19,
  kX509UnableToGetIssuerCertLocally = 20,
  kX509UnableToVerifyLeafSignature = 21
};

static const struct {
  CURLcode rc;
  int code;
} kCurlToWindows[] = {
    {CURLE_OPERATION_TIMEDOUT, ZO_ERROR_TIMEOUT},
    {CURLE_URL_MALFORMAT, ZO_ERROR_INVALID_URL},
    {CURLE_UNSUPPORTED_PROTOCOL, ZO_ERROR_UNRECOGNIZED_SCHEME},
    {CURLE_COULDNT_RESOLVE_HOST, ZO_ERROR_NAME_NOT_RESOLVED},
    {CURLE_COULDNT_RESOLVE_PROXY, ZO_ERROR_NAME_NOT_RESOLVED},
    {CURLE_COULDNT_CONNECT, ZO_ERROR_CANNOT_CONNECT},
    {CURLE_SEND_ERROR, ZO_ERROR_CONNECTION_RESET},
    {CURLE_RECV_ERROR, ZO_ERROR_CONNECTION_RESET},
    {CURLE_PARTIAL_FILE, ZO_ERROR_CONNECTION_RESET},
    {CURLE_GOT_NOTHING, ZO_ERROR_INVALID_SERVER_RESPONSE},
    {CURLE_WEIRD_SERVER_REPLY, ZO_ERROR_INVALID_SERVER_RESPONSE},
    {CURLE_BAD_CONTENT_ENCODING, ZO_ERROR_INVALID_SERVER_RESPONSE},
    {CURLE_HTTP2, ZO_ERROR_INVALID_SERVER_RESPONSE},
    {CURLE_HTTP2_STREAM, ZO_ERROR_INVALID_SERVER_RESPONSE},
    {CURLE_ABORTED_BY_CALLBACK, ZO_ERROR_OPERATION_CANCELLED},
    {CURLE_TOO_MANY_REDIRECTS, ZO_ERROR_REDIRECT_FAILED},
    {CURLE_SSL_CONNECT_ERROR, ZO_ERROR_SECURITY_CHANNEL},
    {CURLE_SSL_ENGINE_NOTFOUND, ZO_ERROR_SECURITY_CHANNEL},
    {CURLE_SSL_ENGINE_SETFAILED, ZO_ERROR_SECURITY_CHANNEL},
    {CURLE_SSL_CERTPROBLEM, ZO_ERROR_SECURITY_CHANNEL},
    {CURLE_SSL_CIPHER, ZO_ERROR_SECURITY_CHANNEL},
    {CURLE_USE_SSL_FAILED, ZO_ERROR_SECURITY_CHANNEL},
    {CURLE_SSL_ENGINE_INITFAILED, ZO_ERROR_SECURITY_CHANNEL},
    {CURLE_SSL_CACERT_BADFILE, ZO_ERROR_SECURITY_CHANNEL},
    {CURLE_SSL_SHUTDOWN_FAILED, ZO_ERROR_SECURITY_CHANNEL},
    {CURLE_SSL_CRL_BADFILE, ZO_ERROR_SECURITY_CHANNEL},
    {CURLE_SSL_ISSUER_ERROR, ZO_ERROR_SECURITY_CHANNEL},
    {CURLE_SSL_PINNEDPUBKEYNOTMATCH, ZO_ERROR_SECURITY_CHANNEL},
    {CURLE_SSL_INVALIDCERTSTATUS, ZO_ERROR_SECURITY_CHANNEL},
    {CURLE_SSL_CLIENTCERT, ZO_ERROR_SECURITY_CHANNEL},
};

/* A failed certificate check: the date, the issuer, or anything else (a
 * name that does not match the host included). */
static int error_code_for_certificate(long verifyResult) {
  // For example, 10 (expired) gives 12037 and 18 (self-signed) gives 12038, while 0, where the
  // chain itself passed, falls to the default and gives 12055.
  switch (verifyResult) {
    case kX509CertNotYetValid:
    case kX509CertHasExpired:
      return ZO_ERROR_SEC_CERT_DATE_INVALID;
    case kX509UnableToGetIssuerCert:
    case kX509DepthZeroSelfSigned:
    case kX509SelfSignedInChain:
    case kX509UnableToGetIssuerCertLocally:
    case kX509UnableToVerifyLeafSignature:
      return ZO_ERROR_SEC_CERT_CN_INVALID_ROOT;
    default:
      return ZO_ERROR_SECURITY_CHANNEL;
  }
}

// The verify result counts only for a failed peer check; with any other rc it is ignored.
int error_code_for_curl(CURLcode rc, long sslVerifyResult) {
  if (rc == CURLE_PEER_FAILED_VERIFICATION) return error_code_for_certificate(sslVerifyResult);
  for (size_t i = 0; i < sizeof kCurlToWindows / sizeof kCurlToWindows[0]; i++)
    if (kCurlToWindows[i].rc == rc) return kCurlToWindows[i].code;
  // Any code without a row ends here as 12004, CURLE_OK included, so callers must pass only failed
  // results.
  return ZO_ERROR_INTERNAL;
}

// The text is cut to fit outSize, terminator included. A null errbuf is allowed and leaves
// libcurl's general text alone.
void error_message_for_curl(CURLcode rc, const char *errbuf, char *out, size_t outSize) {
  const char *text = curl_easy_strerror(rc);
  // The detail is added in parentheses only when it says something new: an empty buffer would give
  // "text ()", and an equal one would print the same sentence twice.
  if (errbuf && errbuf[0] && strcmp(errbuf, text) != 0)
    snprintf(out, outSize, "%s (%s)", text, errbuf);
  else
    snprintf(out, outSize, "%s", text);
}

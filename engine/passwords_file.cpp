/*
 * Editing passwords files: mg_modify_passwords_file adds, rewrites or removes
 * the line of one user in the context's authentication domain. The new
 * content is written to a temporary file beside the old one, which replaces
 * it only when it is complete.
 */
#include "internal.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

int mg_modify_passwords_file(struct mg_context *ctx, const char *fname, const char *user,
                             const char *pass) {
  const char *domain = ctx->option_values[AUTHENTICATION_DOMAIN];
  int remove_user = pass[0] == '\0';
  /* A colon or line end in a name would split its line into other fields. */
  if (user[0] == '\0' || strpbrk(user, ":\r\n") != nullptr || strpbrk(domain, ":\r\n") != nullptr) {
    log_context_error(ctx, "%s: invalid user name or domain", "mg_modify_passwords_file");
    return 0;
  }

  char tmp[PATH_SIZE];
  if (snprintf(tmp, sizeof(tmp), "%s.tmp", fname) >= (int)sizeof(tmp)) {
    log_context_error(ctx, "Cannot open %s: %s", fname, strerror(ENAMETOOLONG));
    return 0;
  }

  /* Opening for appending creates a missing file, so that a first user can
   * be added to a file that does not exist yet. */
  FILE *fp = fs_open(fname, "a+");
  if (fp != nullptr) fclose(fp);
  fp = fs_open(fname, "r");
  if (fp == nullptr) {
    log_context_error(ctx, "Cannot open %s: %s", fname, strerror(errno));
    return 0;
  }
  FILE *out = fs_open(tmp, "w+");
  if (out == nullptr) {
    log_context_error(ctx, "Cannot open %s: %s", tmp, strerror(errno));
    fclose(fp);
    return 0;
  }

  char ha1[33];
  if (!remove_user) mg_md5(ha1, user, ":", domain, ":", pass, (char *)nullptr);
  int found = 0;
  char line[512], u[512], d[512];
  while (fgets(line, sizeof(line), fp) != nullptr) {
    if (sscanf(line, "%511[^:]:%511[^:]:%*s", u, d) != 2) continue;
    if (strcmp(u, user) == 0 && strcmp(d, domain) == 0) {
      found = 1;
      if (!remove_user) fprintf(out, "%s:%s:%s\n", user, domain, ha1);
    } else {
      fputs(line, out);
    }
  }
  if (!found && !remove_user) fprintf(out, "%s:%s:%s\n", user, domain, ha1);
  fclose(fp);

  /* A full disk shows up here at the latest; the old file then stays. */
  int failed = fflush(out) != 0 || ferror(out);
  if (fclose(out) != 0) failed = 1;
  if (failed) {
    log_context_error(ctx, "Cannot write %s: %s", tmp, strerror(errno));
    fs_remove(tmp);
    return 0;
  }
  /* rename replaces the old file in one step, so readers see either the old
   * or the new content, never a missing file. */
  if (fs_rename(tmp, fname) != 0) {
    log_context_error(ctx, "Cannot rename %s: %s", tmp, strerror(errno));
    fs_remove(tmp);
    return 0;
  }
  return 1;
}

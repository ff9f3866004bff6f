// Topic checks, subscription matching and tokenising.
#include <cstdlib>
#include <cstring>

#include "gnatwire_internal.h"

extern "C" {

int gnatwire_pub_topic_check(const char *topic) {
  if (!topic) return GNAT_ERR_INVAL;
  size_t len = 0;
  for (const char *c = topic; *c; c++) {
    if (*c == '+' || *c == '#') return GNAT_ERR_INVAL;
    // At most 65535 bytes pass, the largest length a 16-bit prefix can hold.
    if (++len >= 65536) return GNAT_ERR_INVAL;
  }
  return GNAT_ERR_SUCCESS;
}

int gnatwire_sub_topic_check(const char *str) {
  if (!str) return GNAT_ERR_INVAL;
  size_t len = 0;
  char prev = 0;
  for (const char *c = str; *c; c++) {
    if (*c == '+') {
      // A '+' must fill a whole level: "a/+/b" passes, while "a+" fails on prev and "+b" fails on
      // c[1]. Reading c[1] stays in bounds because *c is not the terminator.
      if ((c != str && prev != '/') || (c[1] != 0 && c[1] != '/')) return GNAT_ERR_INVAL;
    } else if (*c == '#') {
      if ((c != str && prev != '/') || c[1] != 0) return GNAT_ERR_INVAL;
    }
    if (++len >= 65536) return GNAT_ERR_INVAL;
    prev = *c;
  }
  return GNAT_ERR_SUCCESS;
}

int gnatwire_topic_matches_sub(const char *sub, const char *topic, bool *result) {
  if (!sub || !topic || !result) return GNAT_ERR_INVAL;
  *result = false;
  size_t slen = strlen(sub);
  size_t tlen = strlen(topic);
  if (!slen || !tlen) return GNAT_ERR_SUCCESS;
  // A leading '$' must be present on both sides or on neither, so "#" does not match "$SYS/x".
  if ((sub[0] == '$') != (topic[0] == '$')) return GNAT_ERR_SUCCESS;

  size_t spos = 0, tpos = 0;
  while (spos < slen && tpos < tlen) {
    if (sub[spos] == topic[tpos]) {
      // "a/#" also covers its parent "a": at the topic's last character exactly "/#" is left in
      // sub.
      if (tpos == tlen - 1 && spos + 3 == slen && sub[spos + 1] == '/' && sub[spos + 2] == '#') {
        *result = true;
        return GNAT_ERR_SUCCESS;
      }
      spos++;
      tpos++;
      if (spos == slen && tpos == tlen) {
        *result = true;
        return GNAT_ERR_SUCCESS;
      }
      // '+' accepts an empty last level, so "a/+" matches "a/".
      if (tpos == tlen && spos + 1 == slen && sub[spos] == '+') {
        *result = true;
        return GNAT_ERR_SUCCESS;
      }
    } else if (sub[spos] == '+') {
      // The topic skips to its next '/', which stays in place for the next turn to compare with
      // sub.
      spos++;
      while (tpos < tlen && topic[tpos] != '/') tpos++;
      if (tpos == tlen && spos == slen) {
        *result = true;
        return GNAT_ERR_SUCCESS;
      }
    } else if (sub[spos] == '#') {
      *result = spos + 1 == slen;
      return GNAT_ERR_SUCCESS;
    } else {
      return GNAT_ERR_SUCCESS;
    }
  }
  // One string ended before the other, as with "a/b" against "a", so *result stays false.
  return GNAT_ERR_SUCCESS;
}

// One entry per level, where an empty level is a null pointer left by calloc: "a//b" gives "a",
// null, "b" and a count of 3. The outputs are written only on success. The caller then owns the
// array and releases it with gnatwire_sub_topic_tokens_free and the same count.
int gnatwire_sub_topic_tokenise(const char *subtopic, char ***topics, int *count) {
  if (!subtopic || !topics || !count) return GNAT_ERR_INVAL;
  int levels = 1;
  for (const char *c = subtopic; *c; c++) {
    if (*c == '/') levels++;
  }
  char **array = static_cast<char **>(calloc(static_cast<size_t>(levels), sizeof(char *)));
  if (!array) return GNAT_ERR_NOMEM;
  const char *start = subtopic;
  for (int i = 0; i < levels; i++) {
    const char *end = strchr(start, '/');
    size_t len = end ? static_cast<size_t>(end - start) : strlen(start);
    if (len > 0) {
      array[i] = static_cast<char *>(malloc(len + 1));
      if (!array[i]) {
        // Entries before i may be null for empty levels, which free accepts.
        for (int j = 0; j < i; j++) free(array[j]);
        free(array);
        return GNAT_ERR_NOMEM;
      }
      memcpy(array[i], start, len);
      array[i][len] = 0;
    }
    if (end) start = end + 1;
  }
  *topics = array;
  *count = levels;
  return GNAT_ERR_SUCCESS;
}

// Clears the caller's pointer, so a second call with it returns GNAT_ERR_INVAL instead of freeing
// twice.
int gnatwire_sub_topic_tokens_free(char ***topics, int count) {
  if (!topics || !*topics || count <= 0) return GNAT_ERR_INVAL;
  for (int i = 0; i < count; i++) free((*topics)[i]);
  free(*topics);
  *topics = nullptr;
  return GNAT_ERR_SUCCESS;
}

}  // extern "C"

// Compile-time checks at program scope: static_assert(condition, tag), with a tag identifier
// instead of a message text. A false condition declares an array of negative size, so the build
// stops with an error that names the tag and the line.
#ifndef __MIRA_STATIC_ASSERT_H__
#define __MIRA_STATIC_ASSERT_H__

#ifndef static_assert
#define assert_paste_(msg, line) msg##_##line
#define assert_impl_(cond, line, msg)                                \
  struct assert_paste_(assert_##msg, line) {                         \
    char assert_paste_(assert_failed_##msg, line)[2 * !!(cond) - 1]; \
  }
#define static_assert(cond, msg) assert_impl_(cond, __LINE__, msg)
#endif

#endif  // __MIRA_STATIC_ASSERT_H__

// Which policies this build of the book allocator runs. One source serves two
// profiles, chosen at build time:
// - the specified profile (book_bench, the book_alloc library and the tests
//   that pin its behaviour): frees stay with the releasing thread, class spans
//   never return, nothing given back to the kernel but huge blocks;
// - the production profile (BOOK_PROFILE_PRODUCTION: libbookmalloc.so and the
//   book_alloc_production static library), with the policies a general
//   malloc needs.
// Every point where the two differ reads one of the constants below, so this
// file is the whole list of what differs; no other file tests the macro.
#ifndef BOOK_ALLOC_BOOK_PROFILE_H
#define BOOK_ALLOC_BOOK_PROFILE_H

namespace book_alloc {

#ifdef BOOK_PROFILE_PRODUCTION
inline constexpr bool kProductionProfile = true;
#else
inline constexpr bool kProductionProfile = false;
#endif

}  // namespace book_alloc

#endif

// Which policies this build of the span allocator runs. One source serves two
// profiles, chosen at build time:
// - the specified profile (span_bench, the span_alloc library and the tests
//   that pin its behaviour): bump before reuse, the cache limits as given,
//   nothing given back to the kernel but huge blocks;
// - the production profile (SPAN_PROFILE_PRODUCTION: libspanmalloc.so and the
//   span_alloc_production static library), with the policies a general
//   malloc needs.
// Every point where the two differ reads one of the constants below, so this
// file is the whole list of what differs; no other file tests the macro.
#ifndef SPAN_ALLOC_SPAN_PROFILE_H
#define SPAN_ALLOC_SPAN_PROFILE_H

namespace span_alloc {

#ifdef SPAN_PROFILE_PRODUCTION
inline constexpr bool PRODUCTION_PROFILE = true;
#else
inline constexpr bool PRODUCTION_PROFILE = false;
#endif

}  // namespace span_alloc

#endif

# libspanmalloc.so: the span allocator under the standard allocation functions
# (see face/dropin.cmake). The processor count comes from sysconf: a library
# that sits under malloc must not start a program. Its page heap starts below
# the one a carried copy of the allocator starts at (0x600000001000), and the
# 1000 reservations it may grow to end below it. It runs the production
# profile (span_profile.h).
add_dropin_library(spanmalloc SOURCES ${SPAN_ALLOC_SOURCES}
  DEFS SPAN_PROFILE_PRODUCTION SPAN_CPU_COUNT_SYSCONF SPAN_FIRST_RESERVATION_HINT=0x500000001000)

# libbookmalloc.so: the book allocator's production profile (book_profile.h)
# under the standard allocation functions (see face/dropin.cmake).
add_dropin_library(bookmalloc SOURCES ${BOOK_ALLOC_SOURCES} DEFS BOOK_PROFILE_PRODUCTION)

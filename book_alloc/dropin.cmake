# libbookmalloc.so: the book allocator under the standard allocation functions
# (see face/dropin.cmake).
add_dropin_library(bookmalloc SOURCES ${BOOK_ALLOC_SOURCES})

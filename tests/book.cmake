# Tests of the book allocator: its layers through their internal headers,
# its public functions, and book_bench as a program.
set(book_test_defs BOOK_BENCH="$<TARGET_FILE:book_bench>")
if(NOT ALLOC_SANITIZE STREQUAL "")
  list(APPEND book_test_defs BOOK_SANITIZED=1)
endif()
add_suite(book_test
  SOURCES book_books_test.cpp book_pages_test.cpp book_cache_test.cpp
          book_api_test.cpp book_mend_test.cpp
  LIBS book_alloc
  DEFS ${book_test_defs})
add_dependencies(book_test book_bench)

# The production profile (the policies of libbookmalloc.so) in its own
# program, linked against the same sources built with that profile.
set(book_production_defs ${book_test_defs})
if(TARGET bookmalloc)
  list(APPEND book_production_defs BOOKMALLOC_SO="$<TARGET_FILE:bookmalloc>")
endif()
add_suite(book_production_test SOURCES book_production_test.cpp
  LIBS book_alloc_production DEFS ${book_production_defs})
if(TARGET bookmalloc)
  add_dependencies(book_production_test bookmalloc)
endif()

# The production profile's bound on free pages that may be resident.
add_suite(book_idle_bound_test SOURCES book_idle_bound_test.cpp
  LIBS book_alloc_production DEFS ${book_test_defs})

# The production profile's thread-cache side: frees that go home, class
# spans given back, thread churn with remote releases.
add_suite(book_production_cache_test SOURCES book_production_cache_test.cpp
  LIBS book_alloc_production DEFS ${book_test_defs})

# Threads whose key destructors allocate after the allocator's own: against
# each profile's functions and, where it is built, the drop-in library's
# standard functions.
add_suite(book_key_exit_test SOURCES book_key_exit_test.cpp
  LIBS book_alloc DEFS KEY_EXIT_SUITE=BookKeyExit)
add_suite(book_key_exit_production_test SOURCES book_key_exit_test.cpp
  LIBS book_alloc_production DEFS KEY_EXIT_SUITE=BookKeyExitProduction)
if(TARGET bookmalloc)
  add_suite(book_key_exit_dropin_test SOURCES book_key_exit_test.cpp
    LIBS bookmalloc DEFS KEY_EXIT_SUITE=BookKeyExitDropin KEY_EXIT_MALLOC=1)
endif()

# Huge blocks resized in every way a mapping allows (stay, grow in place,
# move, keep within the room it has), in both profiles.
add_suite(book_huge_resize_test SOURCES book_huge_resize_test.cpp
  LIBS book_alloc DEFS HUGE_RESIZE_SUITE=BookHugeResize)
add_suite(book_huge_resize_production_test SOURCES book_huge_resize_test.cpp
  LIBS book_alloc_production DEFS HUGE_RESIZE_SUITE=BookHugeResizeProduction)

# How books become resident (at once or as written), in both profiles.
add_suite(book_page_backing_test SOURCES book_page_backing_test.cpp
  LIBS book_alloc DEFS BOOK_PAGE_BACKING_SPECIFIED=1)
add_suite(book_page_backing_production_test SOURCES book_page_backing_test.cpp
  LIBS book_alloc_production)

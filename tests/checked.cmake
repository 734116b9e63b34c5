# Checked storage: the code and its kernels alone, then regions on the book
# allocator.
add_suite(checked_code_test SOURCES checked_code_test.cpp LIBS checked_storage)
add_suite(checked_storage_test SOURCES checked_storage_test.cpp LIBS checked_storage)

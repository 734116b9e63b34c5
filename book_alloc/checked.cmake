# Checked storage: regions with one check byte per data byte, on top of the
# book allocator. The kernels pick their instruction set at run time, so the
# library builds with the default target flags.
add_library(checked_storage STATIC
  checked_code.cpp
  checked_kernels.cpp
  checked_storage.cpp)
target_include_directories(checked_storage PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(checked_storage PUBLIC book_alloc PRIVATE alloc_flags)

# The full-store generator as a library, for the benchmarks and for the tests
# that need a store filled to every tier's retention (included from both).
include_guard(GLOBAL)
add_library(xoq_full_store STATIC ${CMAKE_CURRENT_LIST_DIR}/full_store.cpp)
target_include_directories(xoq_full_store PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(xoq_full_store PUBLIC xoq_metrics)

ixsentry_add_test(plumbing_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/log_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/bounded_queue_test.cpp LIBS ixsentry_plumbing)

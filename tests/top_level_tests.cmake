ixsentry_add_test(plumbing_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/log_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/bounded_queue_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/url_redaction_test.cpp LIBS ixsentry_plumbing)
# The option parser is compiled in directly: its tests need nothing but the
# plumbing.
ixsentry_add_test(options_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/options_test.cpp ${CMAKE_SOURCE_DIR}/src/options.cpp LIBS ixsentry_plumbing)
# Start-up as a process: runs the built daemon binary.
if(TARGET ixsentry)
  ixsentry_add_test(startup_process_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/startup_process_test.cpp)
  target_compile_definitions(startup_process_test PRIVATE IXSENTRY_DAEMON_PATH="$<TARGET_FILE:ixsentry>")
  add_dependencies(startup_process_test ixsentry)
endif()
# Watchdog and statistics log, compiled in directly over the plumbing.
ixsentry_add_test(watchdog_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/watchdog_test.cpp ${CMAKE_SOURCE_DIR}/src/watchdog.cpp ${CMAKE_SOURCE_DIR}/src/heap_usage.cpp LIBS ixsentry_plumbing)
ixsentry_add_test(statistics_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/statistics_test.cpp ${CMAKE_SOURCE_DIR}/src/statistics.cpp LIBS ixsentry_plumbing)

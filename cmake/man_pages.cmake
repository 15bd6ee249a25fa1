# The manual pages: one scdoc source beside each program's code, turned into
# roff by scdoc (Debian's `scdoc`, a small C program made for exactly this)
# and installed under share/man/manN. The `man` target is part of the default
# build; without scdoc the pages are left out of the build and the install,
# and configuring says so.
include(GNUInstallDirs)

set(IXSENTRY_MANUAL_PAGES
    src/daemon/ixsentry.8.scd
    src/arpnd/ixsentry-arpnd.8.scd
    src/receiver/ixsentry-receiver.8.scd
    src/inspect/ixsentry-inspect.1.scd
    src/quarantine/ixsentry-quarantine.1.scd)

find_program(IXSENTRY_SCDOC scdoc)
if(NOT IXSENTRY_SCDOC)
  message(STATUS "scdoc not found: the manual pages are not built (Debian: apt-get install scdoc)")
  return()
endif()

set(manual_outputs)
foreach(source IN LISTS IXSENTRY_MANUAL_PAGES)
  get_filename_component(page ${source} NAME_WLE)  # ixsentry.8
  string(REGEX MATCH "[0-9]$" section ${page})
  set(output ${CMAKE_BINARY_DIR}/man/${page})
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND sh -c "\"$0\" <\"$1\" >\"$2\" || { rm -f \"$2\"; exit 1; }" ${IXSENTRY_SCDOC}
            ${PROJECT_SOURCE_DIR}/${source} ${output}
    DEPENDS ${PROJECT_SOURCE_DIR}/${source}
    COMMENT "Writing the manual page ${page}"
    VERBATIM)
  list(APPEND manual_outputs ${output})
  install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_target(man ALL DEPENDS ${manual_outputs})

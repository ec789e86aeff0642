# The manual pages: scdoc sources beside this file, built with the programs into
# gzipped man(7) pages that the package installs. biometryservice(8) lists every
# setting from the daemon's own table of known keys (src/config/knownkeys.cpp),
# put in by settings_page, so that the page cannot drift from the daemon. scdoc
# (Debian's package of the same name) is made for manual pages: its sources read
# as plain text and it has no dependencies.
find_program(SCDOC_EXECUTABLE scdoc REQUIRED)

add_executable(settings_page ${CMAKE_CURRENT_LIST_DIR}/settings_page.cpp)
target_link_libraries(settings_page PRIVATE biometrycore)

set(BIOMETRY_MAN_PAGES "")
foreach(page biometryservice.8 biometry-face.1 biometry-capture.1 biometry-settings.1)
  set(source ${CMAKE_CURRENT_LIST_DIR}/${page}.scd)
  set(output ${CMAKE_BINARY_DIR}/man/${page}.gz)
  set(generator "")
  set(generator_dependency "")
  if(page STREQUAL "biometryservice.8")
    set(generator $<TARGET_FILE:settings_page>)
    set(generator_dependency settings_page)
  endif()
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DSOURCE=${source} -DOUTPUT=${output} -DSCDOC=${SCDOC_EXECUTABLE}
            -DGENERATOR=${generator} -P ${CMAKE_SOURCE_DIR}/cmake/ManPage.cmake
    DEPENDS ${source} ${generator_dependency} ${CMAKE_SOURCE_DIR}/cmake/ManPage.cmake
    COMMENT "Manual page ${page}"
    VERBATIM)
  list(APPEND BIOMETRY_MAN_PAGES ${output})
endforeach()
add_custom_target(manpages ALL DEPENDS ${BIOMETRY_MAN_PAGES})

# Install layout and the Debian package.
#
# The package is made by CPack's DEB generator from this build tree: the test
# command builds the project once and packs that build, where a debian/
# directory would build everything a second time (1.5-3 min on the CI machine).
# Configure with -DCMAKE_INSTALL_PREFIX=/usr for the package (tests/stages/package.sh
# does); that changes one generated source, the models directory the binaries know.

set(BIOMETRY_MODELS_SOURCE_DIR "/usr/local/share/biometryservice/models"
    CACHE PATH "Where scripts/setup.d/models.sh put the face models; packed from here")

if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  # Debian 12 keeps units of packages under /lib, config under /etc, state under /var.
  set(BIOMETRY_UNIT_DIR "/lib/systemd/system")
else()
  set(BIOMETRY_UNIT_DIR "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
set(BIOMETRY_CONFIG_DIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/biometryservice")
set(BIOMETRY_STATE_DIR "${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/lib/biometryservice")
set(BIOMETRY_DOC_DIR "${CMAKE_INSTALL_FULL_DATAROOTDIR}/doc/biometryservice")
set(BIOMETRY_DAEMON "${CMAKE_INSTALL_FULL_SBINDIR}/biometryservice")

install(TARGETS biometryservice RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS ${BIOMETRY_TOOLS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

configure_file(${CMAKE_CURRENT_LIST_DIR}/biometryservice.service.in
               ${CMAKE_BINARY_DIR}/packaging/biometryservice.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/biometryservice.service DESTINATION ${BIOMETRY_UNIT_DIR})

# The settings file may hold the client key's pass phrase: readable by root only.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/App.config DESTINATION ${BIOMETRY_CONFIG_DIR}
        PERMISSIONS OWNER_READ OWNER_WRITE)

# The daemon reads ../config/App.config from its working directory: the unit
# runs it in <state>/run, and <state>/config leads to the config directory.
install(DIRECTORY DESTINATION ${BIOMETRY_STATE_DIR}/run)
install(CODE "file(MAKE_DIRECTORY \"\$ENV{DESTDIR}${BIOMETRY_STATE_DIR}\")
file(CREATE_LINK \"${BIOMETRY_CONFIG_DIR}\" \"\$ENV{DESTDIR}${BIOMETRY_STATE_DIR}/config\" SYMBOLIC)")

# The face models, each checked against its SHA-256 before it is packed.
install(CODE "set(BIOMETRY_MODELS_SOURCE_DIR \"${BIOMETRY_MODELS_SOURCE_DIR}\")
set(BIOMETRY_MODELS_LIST \"${CMAKE_CURRENT_LIST_DIR}/models.sha256\")
set(BIOMETRY_MODELS_DIR \"${BIOMETRY_MODELS_DIR}\")")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/InstallModels.cmake)

install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${BIOMETRY_DOC_DIR})
# The manual pages, built by docs/man/ManPages.cmake: the daemon's in section 8, the tools' in 1.
foreach(page ${BIOMETRY_MAN_PAGES})
  string(REGEX MATCH "[0-9]\\.gz$" section "${page}")
  string(SUBSTRING "${section}" 0 1 section)
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
install(CODE "file(MAKE_DIRECTORY \"\$ENV{DESTDIR}${BIOMETRY_DOC_DIR}\")
execute_process(COMMAND gzip -9 -n -c \"${CMAKE_CURRENT_LIST_DIR}/changelog\"
                OUTPUT_FILE \"\$ENV{DESTDIR}${BIOMETRY_DOC_DIR}/changelog.gz\" COMMAND_ERROR_IS_FATAL ANY)")

# Packing installs what is built; tests/stages/package.sh builds just the packed programs first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
foreach(script postinst prerm postrm)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${script} ${CMAKE_BINARY_DIR}/packaging/control/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/packaging/control/conffiles "${BIOMETRY_CONFIG_DIR}/App.config\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME biometryservice)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(BIOMETRY_PACKAGE_MAINTAINER "biometryservice maintainers <maintainers@biometryservice.example.org>"
    CACHE STRING "The package's Maintainer field")
set(CPACK_PACKAGE_CONTACT "${BIOMETRY_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "biometric presence client for Linux workstations")
set(CPACK_PACKAGE_DESCRIPTION "The daemon asks the login manager who is logged in, takes camera frames,
turns each face into a descriptor with liveness scores and sends them to a
backend, which answers whether to lock or unlock the user's session. Comes
with its face models, a systemd unit and the biometry-* diagnostic tools.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What the daemon runs besides its libraries: the relay's GStreamer elements
# (v4l2src and v4l2sink, videoconvert and appsink, avenc_mjpeg), notify-send
# through sudo for the user, and ps for the VDI viewer list.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "gstreamer1.0-plugins-good, gstreamer1.0-plugins-base, gstreamer1.0-libav, sudo, libnotify-bin, procps")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_BINARY_DIR}/packaging/control/conffiles;${CMAKE_BINARY_DIR}/packaging/control/postinst;${CMAKE_BINARY_DIR}/packaging/control/prerm;${CMAKE_BINARY_DIR}/packaging/control/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
include(CPack)

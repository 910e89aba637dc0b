# What `cmake --install` puts where, and the Debian package built from it
# (`cpack -G DEB` in the build directory). The file list is checked by
# tests/install/install_test.sh: change both together.
include(GNUInstallDirs)

install(TARGETS gleaner arcfeed msgscan uplink RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# gleaner loads it from ../lib/gleaner beside its own directory for --cp437.
install(TARGETS gleaner-cp437 LIBRARY DESTINATION lib/gleaner)
install(FILES man/gleaner.1 man/arcfeed.1 man/msgscan.1 man/uplink.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES man/msgbase.5 man/uplink.conf.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(PROGRAMS contrib/newsfeed DESTINATION ${CMAKE_INSTALL_DATADIR}/gleaner)
install(FILES contrib/newsfeed.service contrib/newsfeed.timer contrib/newsfeed.cron
        DESTINATION ${CMAKE_INSTALL_DATADIR}/gleaner)

set(GLEANER_MAINTAINER "the gleaner authors <gleaner@example.org>"
    CACHE STRING "Maintainer named in the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME gleaner)
set(CPACK_PACKAGE_VENDOR "the gleaner authors")
set(CPACK_PACKAGE_CONTACT "${GLEANER_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Usenet news into DOS bulletin-board message bases")
set(CPACK_PACKAGE_DESCRIPTION
    "gleaner tosses rnews batches (.bag files) into the message bases of a DOS
bulletin-board system, written byte for byte as the board reads them, in a
directory tree the board reads through an emulator's 8.3 mount. arcfeed
unpacks delivered archives of batches one at a time, and msgscan lists and
checks the bases. An example feeding script with systemd and cron examples
is in /usr/share/gleaner.")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # gleaner_VERSION_ARCH.deb
set(CPACK_DEBIAN_PACKAGE_SECTION news)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${GLEANER_MAINTAINER}")
# dpkg-shlibdeps names the runtime packages of whatever the programs link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The feeding script needs bash and flock (util-linux).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "bash, util-linux")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "dosbox")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

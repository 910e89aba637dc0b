# What `cmake --install` puts where, and the Debian package built from it
# (`cpack -G DEB` in the build directory). Both install the same files: the
# man pages gzip-compressed and a machine-readable copyright file, as Debian
# policy asks of a package. The file list is checked by
# tests/install/install_test.sh against its own list and the README's table:
# change all three together.
include(GNUInstallDirs)

set(GLEANER_MAINTAINER "the gleaner authors <gleaner@example.org>"
    CACHE STRING "Maintainer named in the Debian package")

install(TARGETS gleaner arcfeed msgscan uplink RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# gleaner loads it from ../lib/gleaner beside its own directory for --cp437.
install(TARGETS gleaner-cp437 LIBRARY DESTINATION lib/gleaner)

# Man pages compressed with gzip -9n: no name and no time in the header, so
# the same page always makes the same bytes.
set(man_gz)
foreach(page gleaner.1 arcfeed.1 msgscan.1 uplink.1 msgbase.5 uplink.conf.5)
  set(gz ${PROJECT_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${gz}
                     COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/man/${page}
                             ${PROJECT_BINARY_DIR}/man/${page}
                     COMMAND gzip -9nf ${PROJECT_BINARY_DIR}/man/${page}
                     DEPENDS ${PROJECT_SOURCE_DIR}/man/${page}
                     COMMENT "Compressing man page ${page}"
                     VERBATIM)
  list(APPEND man_gz ${gz})
endforeach()
add_custom_target(manpages ALL DEPENDS ${man_gz})
list(FILTER man_gz INCLUDE REGEX "\\.1\\.gz$")
install(FILES ${man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_BINARY_DIR}/man/msgbase.5.gz ${PROJECT_BINARY_DIR}/man/uplink.conf.5.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)

# The copyright file in Debian's machine-readable format, made from LICENSE
# so that the two never disagree; it is the one copy of the licence
# installed (the MIT licence, which the format calls Expat).
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license_text)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
if(NOT license_text MATCHES "^MIT License\n\nCopyright \\(c\\) ([^\n]+)\n\n(.*[^\n])\n*$")
  message(FATAL_ERROR "LICENSE does not begin with 'MIT License' and a Copyright (c) line: "
                      "the Debian copyright file is made from them")
endif()
set(license_holder "${CMAKE_MATCH_1}")
string(REGEX REPLACE "\n\n" "\n.\n" license_body "${CMAKE_MATCH_2}")
string(REPLACE "\n" "\n " license_body " ${license_body}")
file(WRITE ${PROJECT_BINARY_DIR}/copyright
     "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
     "Upstream-Name: gleaner\n"
     "Upstream-Contact: ${GLEANER_MAINTAINER}\n"
     "\n"
     "Files: *\n"
     "Copyright: ${license_holder}\n"
     "License: Expat\n"
     "\n"
     "License: Expat\n"
     "${license_body}\n")
install(FILES README.md ${PROJECT_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The feeding script knows the version of the release it belongs to.
configure_file(contrib/newsfeed ${PROJECT_BINARY_DIR}/contrib/newsfeed @ONLY)
install(PROGRAMS ${PROJECT_BINARY_DIR}/contrib/newsfeed DESTINATION ${CMAKE_INSTALL_DATADIR}/gleaner)
install(FILES contrib/newsfeed.service contrib/newsfeed.timer contrib/newsfeed.cron
        DESTINATION ${CMAKE_INSTALL_DATADIR}/gleaner)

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

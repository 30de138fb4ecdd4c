# Installation: the program, its man page, desktop entry, icon, copyright
# and changelog; and the Debian package, built by CPack.
include(GNUInstallDirs)

set(VORBEL_MAINTAINER "vorbel developers <vorbel@packaging.invalid>"
    CACHE STRING "The Maintainer field of the Debian package")

# One time stamp for every dated file, so that the same commit always
# gives the same bytes: SOURCE_DATE_EPOCH where the builder sets it, as
# Debian's do, else the time of the last commit.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(VORBEL_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
  execute_process(COMMAND git log -1 --format=%ct
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE VORBEL_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE nogit ERROR_QUIET)
  if(nogit OR NOT VORBEL_EPOCH)
    message(WARNING "no SOURCE_DATE_EPOCH and no git history: dating files today")
    string(TIMESTAMP VORBEL_EPOCH "%s" UTC)
  endif()
endif()
set(ENV{SOURCE_DATE_EPOCH} ${VORBEL_EPOCH})  # string(TIMESTAMP) reads it
string(TIMESTAMP VORBEL_DATE "%Y-%m-%d" UTC)
configure_file(docs/vorbel.1.in vorbel.1 @ONLY)

install(TARGETS vorbel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A stripped install, the package's among them, drops what Debian's own
# strip step drops: the compilers' names and versions.
install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/vorbel\"
                  COMMAND_ERROR_IS_FATAL ANY)
endif()")
# Debian's policy wants man pages and changelogs gzip-compressed; -n keeps
# the name and time of the input out of the bytes.
function(vorbel_gzip input output)
  add_custom_command(OUTPUT ${output}
    COMMAND gzip -9 -n -c ${input} > ${output}
    DEPENDS ${input})
endfunction()
vorbel_gzip(${PROJECT_BINARY_DIR}/vorbel.1 vorbel.1.gz)
vorbel_gzip(${PROJECT_SOURCE_DIR}/packaging/changelog changelog.gz)
add_custom_target(docfiles ALL DEPENDS vorbel.1.gz changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/vorbel.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_BINARY_DIR}/changelog.gz packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/vorbel)
install(FILES docs/vorbel.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES docs/vorbel.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

set(CPACK_PACKAGE_NAME vorbel)
set(CPACK_PACKAGE_CONTACT ${VORBEL_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "watch evolutionary search breed curves towards a sine wave")
# CPack puts the summary line before it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "vorbel shows evolutionary search at work. Ten curves of 100 points are
bred, generation after generation, towards one period of a sine wave.
Each generation's ten best children are drawn one after another as bar
charts in a 700 x 600 window, with the target as a row of dots and a zero
line across them, and every generation is counted on standard output.
A run is fully deterministic: every run makes the same generations and
the same pictures. It is a small X11 program on the Motif toolkit.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION x11)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# cpack runs later, in an environment of its own: give it the same time.
configure_file(cmake/cpack-epoch.cmake.in cpack-epoch.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/cpack-epoch.cmake)
include(CPack)
